// The hardware routes of a daemon in this process over real HTTP on
// loopback, through its job service: every built-in module as the
// executable has it, but the hardware module's host power commands run by
// a fake runner, so the host power jobs run to their end and nothing is
// powered off. Every answer is checked against the served document.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/job_submit.h"
#include "api/operations.h"
#include "api/resource_deps.h"
#include "modules/builtin.h"
#include "modules/hardware/module.h"
#include "modules/hardware/routes.h"
#include "platform/fake_runner.h"
#include "platform/platform.h"
#include "support/daemon_here.h"
#include "support/recording_queue.h"

namespace kiln::modules::hardware {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// Starts one daemon per test with a fake runner in the hardware module, and sends requests through
// a client that holds each answer against the served document. SetUp builds the module list,
// starts the daemon and opens the client on its port; a test then queues jobs with runJob and
// reads runner_ to see which commands they ran. TearDown stops the daemon and fails the test if
// its run ended in an error.
class ServeHardware : public ::testing::Test {
 protected:
  void SetUp() override {
    int replaced = 0;
    for (const auto& m : builtin()) {
      // The other modules are kept in their order; only the hardware module is swapped, and the
      // count catches a name that matches no module or several.
      if (m.name != "hardware") {
        modules_.push_back(m);
        continue;
      }
      modules_.push_back(moduleWith(runner_));
      ++replaced;
    }
    // Without the fake the host power jobs would run the real command.
    ASSERT_EQ(replaced, 1);
    daemon_ = std::make_unique<test::DaemonHere>(modules_);
    port_ = daemon_->start();
    // Port 0 means the daemon did not start, and only then is there an error in result() to print.
    ASSERT_NE(port_, 0) << daemon_->result().error().message();
    client_ = std::make_unique<test::DocumentClient>(port_);
  }
  void TearDown() override {
    // GoogleTest calls TearDown even when an assertion in SetUp failed, and a failed module count
    // leaves daemon_ null.
    if (!daemon_) return;
    daemon_->stop();
    auto st = daemon_->result();
    EXPECT_TRUE(st) << st.error().message();
  }

  test::DocumentClient& c() { return *client_; }
  // Reads the list's total instead of counting its items, so the number does not depend on how
  // many jobs one page holds. Tests take it before and after a batch of refused requests to show
  // that none became a job.
  int jobsTotal() { return json::parse(c().send("GET", "/api/jobs?state=all").body)["total"].get<int>(); }
  // An answer without an "error" member gives an empty string, which then fails the caller's
  // comparison; a body that is not JSON makes parse throw.
  std::string errorOf(const api::test::HttpReply& r) { return json::parse(r.body).value("error", ""); }
  // Queues through `method target body`, expecting 202, and waits for the
  // job; the finished job.
  json runJob(const std::string& method, const std::string& target, const std::string& body) {
    auto r = c().send(method, target, body);
    EXPECT_EQ(r.status, 202) << method << " " << target << " " << body << ": " << r.body;
    // A fatal assertion needs a void function, so a refused request is reported by the EXPECT and
    // an empty object returned. The caller's lookups in it then give null and fail as plain
    // mismatches.
    if (r.status != 202) return json::object();
    const json queued = json::parse(r.body);
    EXPECT_EQ(queued["state"], "pending") << r.body;
    return c().waitForJob(queued["id"]);
  }

  // Shared with the hardware module, so a test can read the commands it was given and prepare a
  // failure for the next one. Declared before daemon_, it is released after the daemon is gone.
  std::shared_ptr<platform::FakeRunner> runner_ = std::make_shared<platform::FakeRunner>();
  std::vector<Module> modules_;
  std::unique_ptr<test::DaemonHere> daemon_;
  uint16_t port_ = 0;
  std::unique_ptr<test::DocumentClient> client_;
};

using test::RecordingQueue;

// Calls the handlers directly, without a daemon or HTTP. The recording queue keeps each request it
// is given, so the test sees exactly what a route passes on before a job runs.
TEST(HardwareRoutes, QueueTheirActionTargetAndPayload) {
  auto queue = std::make_shared<RecordingQueue>();
  api::ResourceDeps deps;
  deps.queue = queue;
  api::Operations ops;
  ASSERT_TRUE(registerRoutes(ops, deps));
  struct Case {
    std::string operation, id, body;
    std::string action, target;
    json fields;
  };
  // An empty body and "{}" both mean force is false. The ID arrives percent-encoded and becomes
  // "web 1" in the target. A null member is dropped, while the tag " b" keeps its space, so the
  // route does not tidy values.
  const std::vector<Case> cases = {
      {"rebootHost", "", "", "host.reboot", "host", {{"force", false}}},
      {"rebootHost", "", R"({"force":true})", "host.reboot", "host", {{"force", true}}},
      {"powerOffHost", "", "{}", "host.poweroff", "host", {{"force", false}}},
      {"powerOffHost", "", R"({"force":true})", "host.poweroff", "host", {{"force", true}}},
      {"updateHardware", "web%201", R"({"cpus":2,"tags":["a"," b"],"name":null})", "vm.hardware", "web 1",
       {{"hardware", {{"cpus", 2}, {"tags", {"a", " b"}}}}}},
      {"updateHardware", "web", R"({"name":"db","autostart":false,"memory_mib":64,"disk_size_gib":3})",
       "vm.hardware", "web",
       {{"hardware", {{"name", "db"}, {"autostart", false}, {"memory_mib", 64}, {"disk_size_gib", 3}}}}},
      {"updateHardware", "web", "{}", "vm.hardware", "web", {{"hardware", json::object()}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.operation + " " + tc.body);
    const api::Operation* op = ops.find(tc.operation);
    // Fatal, because the lines below dereference op and call its handler.
    ASSERT_TRUE(op && op->handler);
    api::Request req;
    req.method = op->route.method;
    req.body = tc.body;
    if (!tc.id.empty()) req.params["id"] = tc.id;
    // The queue is shared by the cases and keeps growing, so each case checks for exactly one more
    // request and looks at the last.
    const size_t before = queue->taken.size();
    api::Response r = op->handler(req);
    ASSERT_EQ(r.status, 202) << r.body;
    ASSERT_EQ(queue->taken.size(), before + 1);
    const jobs::Request& queued = queue->taken.back();
    EXPECT_EQ(queued.action, tc.action);
    EXPECT_EQ(queued.target, tc.target);
    EXPECT_EQ(json(queued.fields), tc.fields);
  }
}

TEST_F(ServeHardware, HostPowerRoutesQueueJobsThatRunThePowerCommand) {
  // Unreadable options queue nothing.
  const int before = jobsTotal();
  for (const char* target : {"/api/host/poweroff", "/api/host/reboot"}) {
    // Each body is wrong in one way: a number or a string for a boolean, an unknown key beside a
    // valid one, text that is not JSON, and an array instead of an object.
    for (const char* body : {R"({"force":1})", R"({"force":"true"})", R"({"force":true,"now":1})", "not json",
                             "[true]"}) {
      auto r = c().send("POST", target, body);
      EXPECT_EQ(r.status, 400) << target << " " << body;
      EXPECT_EQ(errorOf(r), "invalid request") << target << " " << body;
    }
  }
  EXPECT_EQ(jobsTotal(), before) << "no job was queued";
  EXPECT_TRUE(runner_->lines().empty());

  // The expected command depends on the platform the test runs on. Only its end is listed, and it
  // is the same with and without force.
  const bool onLinux = std::string(platform::name()) == "linux";
  struct Case {
    std::string target, body, action, label;
    std::string command;  // what the fake runner was given
  };
  const std::vector<Case> cases = {
      {"/api/host/reboot", "", "host.reboot", "Reboot host", onLinux ? "systemctl reboot" : "-r now"},
      {"/api/host/poweroff", R"({"force":true})", "host.poweroff", "Power off host",
       onLinux ? "systemctl poweroff" : "-h now"},
      {"/api/host/poweroff", R"({"force":false})", "host.poweroff", "Power off host",
       onLinux ? "systemctl poweroff" : "-h now"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& tc = cases[i];
    SCOPED_TRACE(tc.target + " " + tc.body);
    json job = runJob("POST", tc.target, tc.body);
    EXPECT_EQ(job["state"], "succeeded") << job.dump();
    EXPECT_EQ(job["action"], tc.action);
    EXPECT_EQ(job["label"], tc.label);
    EXPECT_EQ(job["target"], "host");
    EXPECT_THAT(job["logs"].dump(), HasSubstr("Powering host"));
    const auto lines = runner_->lines();
    // The runner's lines add up over the cases, so after the job at index i there must be i + 1 of
    // them.
    ASSERT_EQ(lines.size(), i + 1) << "one command per job";
    EXPECT_THAT(lines.back(), ::testing::EndsWith(tc.command));
  }

  // The command's failure is the job's.
  runner_->pushFailure(1, "Access denied\n");
  json failed = runJob("POST", "/api/host/reboot", R"({"force":true})");
  EXPECT_EQ(failed["state"], "failed");
  // The job's error joins what was being done, the exit status and the command's output, without
  // the output's final newline.
  EXPECT_EQ(failed["error"], "host power command: exit status 1: Access denied") << failed.dump();
}

TEST_F(ServeHardware, HardwareRouteQueuesTheChangeAsAJob) {
  json done = runJob("POST", "/api/vms",
                     json{{"name", "demo"}, {"image", "debian-12-arm64"}, {"cpus", 1}, {"memory_mib", 256},
                          {"disk_size_gib", 1}}
                         .dump());
  ASSERT_EQ(done["state"], "succeeded") << done.dump();
  // The create job's result is the new VM's ID, kept to show at the end that a rename does not
  // change it.
  const std::string id = done["result"];
  auto manifest = [&](const std::string& ref) {
    auto r = c().send("GET", "/api/vms/" + ref);
    EXPECT_EQ(r.status, 200) << ref << ": " << r.body;
    return r.status == 200 ? json::parse(r.body)["manifest"] : json::object();
  };

  // Unreadable bodies: unknown keys, values of the wrong type, no object.
  const int before = jobsTotal();
  // Numbers must be JSON integers: 1.5 and true are refused, and so is 1e12, which nlohmann/json
  // reads as floating-point because of its exponent.
  for (const char* body : {R"({"bogus":1})", R"({"cpus":"two"})", R"({"cpus":1.5})", R"({"cpus":true})",
                           R"({"memory_mib":1e12})", R"({"tags":"a"})", R"({"tags":[1]})", R"({"autostart":1})",
                           R"({"name":5})", R"({"disk_size_gib":[2]})", "not json", "[]"}) {
    auto r = c().send("PATCH", "/api/vms/demo/hardware", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(errorOf(r), "invalid hardware settings") << body;
  }
  EXPECT_EQ(jobsTotal(), before) << "no job was queued";
  EXPECT_EQ(manifest("demo")["cpus"], 1);

  struct Case {
    std::string target, body, state, error;
  };
  // These bodies are readable, so each is accepted with 202 and a bad value shows only in the
  // finished job. The cases share one VM and their order matters: the disk starts at 1 GiB, so 0
  // would shrink it and 4 grows it, and the rename comes last because the earlier cases use the
  // name "demo".
  const std::vector<Case> cases = {
      {"demo", R"({"cpus":2,"memory_mib":512,"tags":[" a","a","b"],"autostart":true})", "succeeded", ""},
      {"demo", R"({"memory_mib":63})", "failed", "memory must be at least 64 MiB"},
      {"demo", R"({"disk_size_gib":0})", "failed", "disk shrinking is not supported"},
      {"demo", R"({"disk_size_gib":4,"tags":[]})", "succeeded", ""},
      {"ghost", R"({"cpus":2})", "failed", "vm not found"},
      {"demo", R"({"name":"renamed"})", "succeeded", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target + " " + tc.body);
    json job = runJob("PATCH", "/api/vms/" + tc.target + "/hardware", tc.body);
    EXPECT_EQ(job["action"], "vm.hardware");
    EXPECT_EQ(job["label"], "Change VM hardware");
    EXPECT_EQ(job["target"], tc.target);
    EXPECT_EQ(job["state"], tc.state) << job.dump();
    if (!tc.error.empty()) {
      EXPECT_EQ(job["error"], tc.error) << job.dump();
    }
  }
  // The sum of the successful changes: CPUs, memory and autostart from the first, disk size and
  // cleared tags from the fourth, the name from the last. The failed ones left no trace.
  const json m = manifest("renamed");
  EXPECT_EQ(m["id"], id);
  EXPECT_EQ(m["name"], "renamed");
  EXPECT_EQ(m["cpus"], 2);
  EXPECT_EQ(m["memory_mib"], 512);
  EXPECT_EQ(m["disk_size_gib"], 4);
  EXPECT_EQ(m["autostart"], true);
  // An empty tag list may be left out of the manifest or written as empty.
  EXPECT_TRUE(!m.contains("tags") || m["tags"].empty()) << m.dump();
  EXPECT_EQ(c().send("GET", "/api/vms/demo").status, 404);
  EXPECT_TRUE(runner_->lines().empty()) << "a hardware change runs no host command";
}

}  // namespace
}  // namespace kiln::modules::hardware
