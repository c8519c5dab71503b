// A module lands through its registration alone: the ping module of these
// tests (its own folder, registered only here) gets its command into the
// tree, and its action and routes into a running daemon.
#include <stdlib.h>

#include <array>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/http_client.h"
#include "cli/root.h"
#include "cli/serve.h"
#include "modules/builtin.h"
#include "modules/vm/module.h"
#include "ping/ping.h"
#include "support/capture_sink.h"
#include "support/run_command.h"
#include "support/testsupport.h"

namespace kiln {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// The built-in modules plus the ping module: the one registration line.
const std::array kWithPing = {modules::vm::module(), test::ping::module()};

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
  auto [st, out] = runCommand(kWithPing, dir.join("data"), {"ping"});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(out, "pong\n");
  // The built-in commands are all still there.
  auto [listed, list] = runCommand(kWithPing, dir.join("data"), {"vm", "list"});
  EXPECT_TRUE(listed) << listed.error().message();

  auto [without, _] = runCommand(modules::builtin(), dir.join("data"), {"ping"});
  EXPECT_FALSE(without) << "only a registered module adds commands";
}

// The daemon, in this process, with the ping module: its route answers and
// the job it queues runs its action.
TEST(Modules, AModuleAddsItsActionAndRoutesToTheDaemon) {
  test::TempDir dir;
  ::setenv("KILN_WORKDIR", dir.join("run").c_str(), 1);
  config::Paths paths;
  paths.Root = dir.join("data");
  ASSERT_TRUE(paths.EnsureDirs());
  // The sink is shared by the logger inside the daemon and by this test, which reads the listening
  // port out of its records.
  auto sink = std::make_shared<test::CaptureSink>();
  // served is derived from ctx, so calling stop() at the end of the test also cancels the context
  // the daemon runs under.
  auto [ctx, stop] = Context::background().withCancel();
  Context served = ctx.withLogger(Logger(sink, Level::Info));
  cli::ServeOptions opts;
  // Port 0 lets the kernel choose a free port, so the real number is known only after the daemon
  // has bound it.
  opts.addr = "127.0.0.1:0";
  opts.tls = false;
  opts.reconcile = false;
  opts.adminPassword = "correct horse battery";
  opts.modules = kWithPing;
  // Serve blocks, so it gets a thread of its own. The lambda borrows served, paths and opts, which
  // must stay alive and unchanged until the future is ready.
  auto daemon = std::async(std::launch::async, [&] { return cli::Serve(served, paths, opts); });

  uint16_t port = 0;
  // Up to 500 rounds with a 20 ms sleep give the daemon about 10 seconds to log its address; port
  // stays 0 if it never does.
  for (int i = 0; i < 500 && port == 0; ++i) {
    for (const auto& r : sink->records()) {
      if (r.message != "starting web server") continue;
      for (const auto& f : r.fields) {
        if (f.key == "addr") port = static_cast<uint16_t>(std::stoi(f.value.substr(f.value.rfind(':') + 1)));
      }
    }
    if (port == 0) std::this_thread::sleep_for(20ms);
  }
  ASSERT_NE(port, 0) << "the daemon did not start";

  auto login = api::test::httpRequest(port, "POST", "/api/login",
                                 R"({"username":"admin","password":"correct horse battery"})");
  ASSERT_TRUE(login);
  ASSERT_EQ(login->status, 200) << login->body;
  // The header line brings its own CRLF, and the same string authorizes each request below.
  std::string auth = "Authorization: Bearer " + json::parse(login->body)["token"].get<std::string>() + "\r\n";

  auto got = api::test::httpRequest(port, "GET", "/api/ping", "", auth);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(json::parse(got->body), json({{"pong", true}}));
  auto refused = api::test::httpRequest(port, "POST", "/api/ping", R"({"message":""})", auth);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400) << "the action's own check runs before anything is queued";

  auto queued = api::test::httpRequest(port, "POST", "/api/ping", R"({"message":"hello"})", auth);
  ASSERT_TRUE(queued);
  ASSERT_EQ(queued->status, 202) << queued->body;
  std::string id = json::parse(queued->body)["id"];
  json job;
  // The job runs apart from the request that queued it, so its state is polled for about 10
  // seconds. On a timeout, job keeps the last answer and the check below prints it.
  for (int i = 0; i < 500; ++i) {
    auto r = api::test::httpRequest(port, "GET", "/api/jobs/" + id, "", auth);
    ASSERT_TRUE(r);
    job = json::parse(r->body);
    if (job["state"] == "succeeded" || job["state"] == "failed") break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(job["state"], "succeeded") << job.dump();
  // The text has made the full trip: request body, Ping::fromFields, queued fields, the action's
  // run, job result.
  EXPECT_EQ(job["result"], "hello");
  EXPECT_EQ(job["label"], "Ping the host");

  stop();
  // The bounded wait comes before get(), which would otherwise block for as long as Serve does not
  // return.
  ASSERT_EQ(daemon.wait_for(30s), std::future_status::ready);
  auto st = daemon.get();
  EXPECT_TRUE(st) << st.error().message();
  ::unsetenv("KILN_WORKDIR");
}

}  // namespace
}  // namespace kiln
