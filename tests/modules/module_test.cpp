// A module lands through its registration alone: the ping module of these
// tests (its own folder, registered only here) gets its command into the
// tree, and its action, documented operations, event domain and background
// task into a running daemon, whose document lists them and whose answers
// the document checker accepts. A module that takes a name another already
// registered stops the executable, naming both.
#include <stdlib.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/domains.h"
#include "api/http_client.h"
#include "api/operations.h"
#include "api/resource_deps.h"
#include "cli/root.h"
#include "cli/serve.h"
#include "cli/tree.h"
#include "jobs/action.h"
#include "modules/builtin.h"
#include "ping/ping.h"
#include "support/capture_sink.h"
#include "support/openapi_check.h"
#include "support/run_command.h"
#include "support/testsupport.h"
#include "support/ws_client.h"

namespace kiln {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// The built-in modules and `extra`: the one registration line.
std::vector<modules::Module> withModule(const modules::Module& extra) {
  std::vector<modules::Module> out(modules::builtin().begin(), modules::builtin().end());
  out.push_back(extra);
  return out;
}

std::pair<Status, std::string> runCommand(modules::ModuleList list, const std::string& dataDir,
                                          std::vector<std::string> args) {
  args.insert(args.begin(), {"--data-dir", dataDir});
  auto run = test::runKilnHere(list, args);
  return {run.status, run.out};
}

TEST(Modules, AModuleAddsItsCommand) {
  test::TempDir dir;
  const auto withPing = withModule(test::ping::module());
  auto [st, out] = runCommand(withPing, dir.join("data"), {"ping"});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(out, "pong\n");
  // The built-in commands are all still there.
  auto [listed, list] = runCommand(withPing, dir.join("data"), {"vm", "list"});
  EXPECT_TRUE(listed) << listed.error().message();

  auto [without, _] = runCommand(modules::builtin(), dir.join("data"), {"ping"});
  EXPECT_FALSE(without) << "only a registered module adds commands";
}

// The daemon in this process, with the modules of `list`, on a data
// directory of its own.
class Daemon {
 public:
  explicit Daemon(modules::ModuleList list) {
    ::setenv("KILN_WORKDIR", dir_.join("run").c_str(), 1);
    paths_.Root = dir_.join("data");
    EXPECT_TRUE(paths_.EnsureDirs());
    opts_.addr = "127.0.0.1:0";
    opts_.tls = false;
    opts_.reconcile = false;
    opts_.adminPassword = "correct horse battery";
    opts_.modules = list;
    auto [ctx, cancel] = Context::background().withCancel();
    ctx_ = ctx;
    stop_ = cancel;
  }
  ~Daemon() {
    stop_();
    if (served_.valid()) served_.wait();
    ::unsetenv("KILN_WORKDIR");
  }

  // Serves in the background; the port, or 0 when the daemon did not come
  // up (its error in result()).
  uint16_t start() {
    Context served = ctx_.withLogger(Logger(sink_, Level::Info));
    served_ = std::async(std::launch::async, [this, served] { return cli::Serve(served, paths_, opts_); });
    for (int i = 0; i < 500; ++i) {
      for (const auto& r : sink_->records()) {
        if (r.message != "starting web server") continue;
        for (const auto& f : r.fields) {
          if (f.key == "addr") return static_cast<uint16_t>(std::stoi(f.value.substr(f.value.rfind(':') + 1)));
        }
      }
      if (served_.wait_for(20ms) == std::future_status::ready) return 0;
    }
    return 0;
  }
  // How serving ended (after stop(), or when it failed to start).
  Status result() {
    if (served_.wait_for(30s) != std::future_status::ready) return fail("the daemon did not stop");
    return served_.get();
  }
  void stop() { stop_(); }

 private:
  test::TempDir dir_;
  config::Paths paths_;
  cli::ServeOptions opts_;
  std::shared_ptr<test::CaptureSink> sink_ = std::make_shared<test::CaptureSink>();
  Context ctx_ = Context::background();
  std::function<void()> stop_;
  std::future<Status> served_;
};

// A client of one daemon whose every answer is checked against the
// document that daemon serves.
class Client {
 public:
  explicit Client(uint16_t port) : port_(port) {
    auto doc = api::test::httpRequest(port, "GET", "/api/docs/openapi.json");
    EXPECT_TRUE(doc && doc->status == 200);
    if (!doc) return;
    document = json::parse(doc->body);
    auto check = test::OpenAPICheck::load(doc->body);
    EXPECT_TRUE(check) << check.error().message();
    if (check) check_ = std::move(*check);
    auto login = send("POST", "/api/login", R"({"username":"admin","password":"correct horse battery"})");
    EXPECT_EQ(login.status, 200) << login.body;
    token = json::parse(login.body)["token"];
  }

  api::test::HttpReply send(const std::string& method, const std::string& target, const std::string& body = "") {
    std::string auth = token.empty() ? "" : "Authorization: Bearer " + token + "\r\n";
    auto r = api::test::httpRequest(port_, method, target, body, auth);
    EXPECT_TRUE(r) << method << " " << target;
    if (!r) return {};
    if (check_) {
      auto checked = check_->check(method, target, {r->status, std::string(r->header("content-type")), r->body});
      EXPECT_TRUE(checked) << checked.error().message();
    }
    return *r;
  }

  json document;
  std::string token;

 private:
  uint16_t port_;
  std::unique_ptr<test::OpenAPICheck> check_;
};

json waitForJob(Client& c, const std::string& id) {
  json job;
  for (int i = 0; i < 500; ++i) {
    job = json::parse(c.send("GET", "/api/jobs/" + id).body);
    if (job["state"] == "succeeded" || job["state"] == "failed") break;
    std::this_thread::sleep_for(20ms);
  }
  return job;
}

TEST(Modules, AModuleAddsItsActionOperationsDomainAndBackgroundWork) {
  const auto withPing = withModule(test::ping::module());
  Daemon daemon(withPing);
  const uint16_t port = daemon.start();
  ASSERT_NE(port, 0) << daemon.result().error().message();
  Client c(port);

  // The served document lists the module's operations with their schemas.
  EXPECT_EQ(c.document["paths"]["/api/ping"]["get"]["operationId"], "getPing");
  EXPECT_EQ(c.document["paths"]["/api/ping"]["post"]["x-kiln"]["wait"]["operationId"], "waitJob");
  EXPECT_TRUE(c.document["components"]["schemas"].contains("PingStatus"));
  EXPECT_FALSE(c.document["paths"]["/api/ping"]["get"]["responses"].contains("501"));

  auto got = c.send("GET", "/api/ping");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(json::parse(got.body)["pong"], true);
  auto refused = c.send("POST", "/api/ping", R"({"message":""})");
  EXPECT_EQ(refused.status, 400) << "the action's own check runs before anything is queued";
  EXPECT_EQ(json::parse(refused.body)["error"], "message must not be empty");

  auto queued = c.send("POST", "/api/ping", R"({"message":"hello"})");
  ASSERT_EQ(queued.status, 202) << queued.body;
  json job = waitForJob(c, json::parse(queued.body)["id"]);
  EXPECT_EQ(job["state"], "succeeded") << job.dump();
  EXPECT_EQ(job["result"], "hello");
  EXPECT_EQ(job["label"], "Ping the host");

  // The background task queued a job of its own through the job service.
  json background;
  for (int i = 0; i < 250 && background.is_null(); ++i) {
    const json page = json::parse(c.send("GET", "/api/jobs?search=ping").body);
    for (const auto& j : page["items"]) {
      if (j["result"] == test::ping::kBackgroundMessage && j["state"] == "succeeded") background = j;
    }
    if (background.is_null()) std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(background.is_null()) << "the background task's job ran";

  // The hub watches the module's domain: the first pass announces it.
  test::WsClient events(port, "/api/events");
  ASSERT_TRUE(events.connected()) << events.error();
  ASSERT_TRUE(events.sendText(json{{"token", c.token}}.dump()));
  bool announced = false;
  for (int i = 0; i < 20 && !announced; ++i) {
    auto msg = events.read(5s);
    if (!msg) break;
    auto m = json::parse(msg->data);
    if (m["type"] != "invalidate") continue;
    for (const auto& name : m["resources"]) announced = announced || name == "pings";
  }
  EXPECT_TRUE(announced) << "the hub announced the pings domain";

  daemon.stop();
  auto st = daemon.result();
  EXPECT_TRUE(st) << st.error().message();
}

// Modules that each take one name a built-in module registered.
modules::Module clashingAction() {
  return {.name = "clash", .actions = [](jobs::ActionTable& t, engine::Engine&) {
            return t.add(jobs::Action<jobs::NoPayload>{
                .name = "vm.start", .run = [](jobs::RunEnv&, const jobs::NoPayload&) { return jobs::Outcome{}; }});
          }};
}
modules::Module clashingOperation() {
  return {.name = "clash", .routes = [](api::Operations& ops, const api::ResourceDeps&) {
            return ops.add({{"GET", "/all-vms", "listVMs", api::Access::User}, {.tag = "vms"}});
          }};
}
modules::Module clashingRoute() {
  return {.name = "clash", .routes = [](api::Operations& ops, const api::ResourceDeps&) {
            return ops.add({{"GET", "/vms", "listAllVMs", api::Access::User}, {.tag = "vms"}});
          }};
}
modules::Module clashingParameters() {
  return {.name = "clash", .routes = [](api::Operations& ops, const api::ResourceDeps&) {
            return ops.add({{"GET", "/vms/{ref}", "getVMByRef", api::Access::User}, {.tag = "vms"}});
          }};
}
modules::Module clashingSchema() {
  return {.name = "clash", .routes = [](api::Operations& ops, const api::ResourceDeps&) {
            return ops.addSchema("Job", {{"type", "string"}});
          }};
}
modules::Module clashingDomain() {
  return {.name = "clash", .domains = [](api::Domains& d, const api::ResourceDeps&) {
            return d.add({"vms", [](const Context&, api::ResourceHub&) -> Result<std::string> { return ""; }});
          }};
}
modules::Module clashingCommand() {
  return {.name = "clash", .commands = [](cli::Command& root, cli::CLIConfig&) {
            cli::Command& vm = cli::joinGroup(root, "vm", "");
            cli::leaf(vm, "list", "another list", cli::ArgRule::any(), cli::pending());
          }};
}

TEST(Modules, ARegistrationThatClashesStopsTheExecutableNamingBoth) {
  struct Case {
    const char* name;
    modules::Module module;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"action", clashingAction(),
       "register clash actions: action \"vm.start\" is registered twice: by module \"vm\" and by module \"clash\""},
      {"operation", clashingOperation(),
       "register clash routes: operation \"listVMs\" is registered twice: by module \"vm\" and by module \"clash\""},
      {"route", clashingRoute(),
       "register clash routes: route \"GET /api/vms\" is registered twice: by module \"vm\" and by module \"clash\""},
      {"route with other parameter names", clashingParameters(),
       "register clash routes: route \"GET /api/vms/{}\" is registered twice: by module \"vm\" and by module "
       "\"clash\""},
      {"schema of kiln's own", clashingSchema(),
       "register clash routes: schema \"Job\" is registered twice: by kiln itself and by module \"clash\""},
      {"domain", clashingDomain(),
       "register clash domains: domain \"vms\" is registered twice: by module \"vm\" and by module \"clash\""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto list = withModule(tc.module);
    Daemon daemon(list);
    EXPECT_EQ(daemon.start(), 0) << "the daemon refuses to start";
    auto st = daemon.result();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), tc.want);
  }

  // Every command refuses to run, help included.
  test::TempDir dir;
  const auto list = withModule(clashingCommand());
  for (std::vector<std::string> args : {std::vector<std::string>{"version"}, {"--help"}}) {
    auto [st, out] = runCommand(list, dir.join("data"), args);
    ASSERT_FALSE(st) << args[0];
    EXPECT_EQ(st.error().message(),
              "command \"kiln vm list\" is registered twice: by module \"vm\" and by module \"clash\"");
  }
}

// The registries on their own: the same record documented twice is one
// schema, two records under one name a clash; a second job follow-up too.
TEST(Modules, SchemasAndTheJobFollowUpAreRegisteredOnce) {
  api::Operations ops;
  ops.setOwner("a");
  ASSERT_TRUE(ops.addSchema("Thing", {{"type", "object"}}));
  ASSERT_TRUE(ops.setJobFollowUp({"waitJob", "getJob"}));
  ops.setOwner("b");
  EXPECT_TRUE(ops.addSchema("Thing", {{"type", "object"}})) << "the same schema again";
  auto other = ops.addSchema("Thing", {{"type", "string"}});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "schema \"Thing\" is registered twice: by module \"a\" and by module \"b\"");
  auto again = ops.setJobFollowUp({"waitOther", "getOther"});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "the job follow-up is registered twice: by module \"a\" and by module \"b\"");
}

}  // namespace
}  // namespace kiln
