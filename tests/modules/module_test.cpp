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
#include "support/daemon_here.h"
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

// Takes args by value, so putting the data directory in front changes only this copy: {"ping"}
// becomes {"--data-dir", <dataDir>, "ping"}. The caller gets the command's status and its captured
// output.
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

// The daemon in this process, with the modules of `list`, and its client.
using Daemon = test::DaemonHere;
using Client = test::DocumentClient;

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
  json job = c.waitForJob(json::parse(queued.body)["id"]);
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
