// The backup routes: their handlers called directly with a queue that
// records what they ask for, and a daemon in this process over real HTTP
// on loopback with every built-in module, the backups module's boot check
// replaced by a stand-in, so that each route runs its job to the end with
// the real qemu-img. Every answer is checked against the served document.
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/job_submit.h"
#include "api/operations.h"
#include "api/resource_deps.h"
#include "modules/backups/module.h"
#include "modules/backups/routes.h"
#include "modules/builtin.h"
#include "platform/command.h"
#include "qemu/assets.h"
#include "support/daemon_here.h"
#include "support/recording_queue.h"

namespace kiln::modules::backups {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

using test::RecordingQueue;

// Calls the handlers without a server, so the parameters are still percent-encoded as they stand
// in a path. Each accepted call must queue exactly one request with the decoded target and the
// full payload.
TEST(BackupRoutes, QueueTheirActionTargetAndPayload) {
  auto queue = std::make_shared<RecordingQueue>();
  api::ResourceDeps deps;
  deps.queue = queue;
  api::Operations ops;
  ASSERT_TRUE(registerRoutes(ops, deps));
  const std::string ts = "20250102-030405.123456789-00000000-0000-4000-8000-000000000001";
  // The payload for routes that take neither a timestamp nor options. All three fields are written
  // out even at their defaults, since the comparison below is of the whole object.
  const json none = {{"backup", {{"timestamp", ""}, {"as_new", false}, {"prune", false}}}};
  auto with = [](const std::string& t, bool asNew) {
    return json{{"backup", {{"timestamp", t}, {"as_new", asNew}, {"prune", false}}}};
  };
  struct Case {
    // id and timestamp are given in encoded form: web%201 must arrive as the target "web 1", and
    // ..%2Fx as the timestamp "../x". An empty timestamp stands for a route without that
    // parameter.
    std::string operation, id, timestamp, body;
    std::string action;
    json fields;
  };
  const std::vector<Case> cases = {
      {"createBackup", "web%201", "", "", "vm.backup", none},
      {"pruneBackups", "web", "", "", "vm.backup.prune", none},
      {"deleteBackup", "web", ts, "", "vm.backup.delete", with(ts, false)},
      {"verifyBackup", "web", ts, "", "vm.backup.verify", with(ts, false)},
      {"restoreBackup", "web", ts, "", "vm.backup.restore", with(ts, false)},
      {"restoreBackup", "web", ts, "{}", "vm.backup.restore", with(ts, false)},
      {"restoreBackup", "web", ts, R"({"as_new":true})", "vm.backup.restore", with(ts, true)},
      {"restoreBackup", "web", ts, R"({"as_new":false})", "vm.backup.restore", with(ts, false)},
      // The identifier is the job's to check.
      {"deleteBackup", "web", "..%2Fx", "", "vm.backup.delete", with("../x", false)},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.operation + " " + tc.body);
    const api::Operation* op = ops.find(tc.operation);
    // Asserted, because a missing operation would be a null pointer in the lines that follow.
    ASSERT_TRUE(op && op->handler);
    api::Request req;
    req.method = op->route.method;
    req.body = tc.body;
    req.params["id"] = tc.id;
    if (!tc.timestamp.empty()) req.params["timestamp"] = tc.timestamp;
    // The queue is shared by all cases, so each one measures growth from its own starting size.
    const size_t before = queue->taken.size();
    api::Response r = op->handler(req);
    ASSERT_EQ(r.status, 202) << r.body;
    ASSERT_EQ(queue->taken.size(), before + 1);
    const jobs::Request& queued = queue->taken.back();
    EXPECT_EQ(queued.action, tc.action);
    EXPECT_EQ(queued.target, tc.id == "web%201" ? "web 1" : tc.id);
    EXPECT_EQ(json(queued.fields), tc.fields);
  }

  // Unreadable restore options queue nothing.
  const api::Operation* restore = ops.find("restoreBackup");
  // In order: a number and a string where a boolean is needed, an unknown member beside a valid
  // one, an array instead of an object, and text that is not JSON.
  for (const char* body : {R"({"as_new":1})", R"({"as_new":"true"})", R"({"as_new":true,"name":"x"})", "[]", "x"}) {
    api::Request req;
    req.method = "POST";
    req.body = body;
    req.params = {{"id", "web"}, {"timestamp", ts}};
    const size_t before = queue->taken.size();
    api::Response r = restore->handler(req);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_THAT(r.body, HasSubstr("invalid restore settings")) << body;
    // An unchanged size shows that the options are read before anything is queued.
    EXPECT_EQ(queue->taken.size(), before);
  }
  // Without a job queue nothing is queued.
  api::ResourceDeps noQueue;
  api::Operations bare;
  // Registration succeeds without a queue; the lack of one shows when a handler is called, as
  // status 503.
  ASSERT_TRUE(registerRoutes(bare, noQueue));
  api::Request req;
  req.method = "POST";
  req.params["id"] = "web";
  EXPECT_EQ(bare.find("createBackup")->handler(req).status, 503);
}

// What the stand-in boot check was asked, and what it answers.
struct FakeChecks {
  // The check is called from the daemon's side while the test reads and fills the vectors, so both
  // take this lock.
  std::mutex mu;
  std::vector<BootCheckRequest> asked;
  std::vector<Result<BootCheckResult>> answers;  // in order; then a pass

  // Records the question, then hands out the prepared answers one by one. When none are left it
  // reports a pass, so a test has to prepare only the outcomes that differ.
  Result<BootCheckResult> check(const BootCheckRequest& r) {
    std::lock_guard lk(mu);
    asked.push_back(r);
    if (answers.empty()) return BootCheckResult{.ok = true, .method = "guest-agent", .duration_ms = 23400};
    // Moved out before the erase, which destroys the slot it came from.
    auto a = std::move(answers.front());
    answers.erase(answers.begin());
    return a;
  }
};

class ServeBackups : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests write and copy real disk images, so a missing qemu-img fails them here with a
    // clear message.
    auto located = qemu::Locate("qemu-img");
    ASSERT_TRUE(located) << "qemu-img is needed: " << located.error().message();
    qemuImg_ = *located;
    int replaced = 0;
    for (const auto& m : builtin()) {
      if (m.name != "backups") {
        modules_.push_back(m);
        continue;
      }
      // The lambda holds a shared pointer by value, so the checks stay alive as long as the daemon
      // can call them, while the test reaches the same object through checks_.
      modules_.push_back(moduleWith([checks = checks_](const Context&, engine::Engine&, const BootCheckRequest& r) {
        return checks->check(r);
      }));
      ++replaced;
    }
    // Without the stand-in a verification would boot a VM.
    ASSERT_EQ(replaced, 1);
    daemon_ = std::make_unique<kiln::test::DaemonHere>(modules_);
    port_ = daemon_->start();
    // A port of 0 means the daemon did not start, and its result then holds the reason.
    ASSERT_NE(port_, 0) << daemon_->result().error().message();
    client_ = std::make_unique<kiln::test::DocumentClient>(port_);
  }
  void TearDown() override {
    // TearDown runs even when SetUp stopped early, in which case there may be no daemon to stop.
    if (!daemon_) return;
    // Stopped before its result is read, so that an error during the shutdown fails the test too.
    daemon_->stop();
    auto st = daemon_->result();
    EXPECT_TRUE(st) << st.error().message();
  }

  kiln::test::DocumentClient& c() { return *client_; }
  // Yields an empty string when the reply has no error member, which then fails the caller's
  // comparison with a readable message.
  std::string errorOf(const api::test::HttpReply& r) { return json::parse(r.body).value("error", ""); }
  // Sends the request, expects it to be accepted as a job and returns that job once it has
  // finished. The job may have failed: callers look at its state themselves.
  json runJob(const std::string& method, const std::string& target, const std::string& body = "") {
    auto r = c().send(method, target, body);
    EXPECT_EQ(r.status, 202) << method << " " << target << " " << body << ": " << r.body;
    // An empty object lets the caller go on: looking up a missing member in it gives null, so the
    // caller's checks fail without a crash.
    if (r.status != 202) return json::object();
    return c().waitForJob(json::parse(r.body)["id"]);
  }
  json get(const std::string& target, int status = 200) {
    auto r = c().send("GET", target);
    EXPECT_EQ(r.status, status) << target << ": " << r.body;
    // An empty body becomes null, as the parser would throw on it.
    return r.body.empty() ? json() : json::parse(r.body);
  }
  int jobsTotal() { return get("/api/jobs?state=all")["total"].get<int>(); }

  // A VM "demo" whose boot disk holds `text`; its ID.
  std::string makeVM(const std::string& name, const std::string& text) {
    json done = runJob("POST", "/api/vms",
                       json{{"name", name}, {"image", "debian-12-arm64"}, {"cpus", 1}, {"memory_mib", 256},
                            {"disk_size_gib", 1}}
                           .dump());
    EXPECT_EQ(done["state"], "succeeded") << done.dump();
    const std::string id = done.value("result", "");
    const std::string dir = daemon_->paths().VMDiskDir(id);
    std::filesystem::create_directories(dir);
    const std::string raw = dir + "/content.raw";
    // Fills the raw image with zero bytes up to 4096, so "DEMO" is followed by 4092 of them. The
    // text must not be longer than 4096 bytes, because the unsigned subtraction would wrap round
    // to a huge length.
    kiln::test::writeText(raw, text + std::string(4096 - text.size(), '\0'));
    auto r = platform::defaultRunner().run(
        Context::background(), {.program = qemuImg_, .args = {"convert", "-q", "-f", "raw", "-O", "qcow2", raw,
                                                               dir + "/disk.qcow2"}});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    // Leaves disk.qcow2 without its raw source beside it, in line with the single disk that the
    // listing is expected to name.
    std::filesystem::remove(raw);
    return id;
  }

  // Made with the fixture object, before SetUp copies the pointer into the replaced module.
  std::shared_ptr<FakeChecks> checks_ = std::make_shared<FakeChecks>();
  std::vector<Module> modules_;
  std::unique_ptr<kiln::test::DaemonHere> daemon_;
  uint16_t port_ = 0;
  std::unique_ptr<kiln::test::DocumentClient> client_;
  std::string qemuImg_;
};

TEST_F(ServeBackups, BackupsListedRestoredVerifiedPrunedAndDeletedThroughJobs) {
  const std::string id = makeVM("demo", "DEMO");
  // A VM without backups answers with an empty array, while an unknown VM is an error with status
  // 404.
  EXPECT_EQ(get("/api/vms/demo/backups"), json::array());
  EXPECT_EQ(errorOf(c().send("GET", "/api/vms/ghost/backups")), "vm not found");
  get("/api/vms/ghost/backups", 404);

  json done = runJob("POST", "/api/vms/demo/backups");
  ASSERT_EQ(done["state"], "succeeded") << done.dump();
  EXPECT_EQ(done["label"], "Back up virtual machine");
  EXPECT_EQ(done["result"], id);
  json list = get("/api/vms/demo/backups");
  ASSERT_EQ(list.size(), 1u) << list.dump();
  // The identifier of the oldest backup, used for the verifications and restores until the prune
  // deletes it.
  const std::string first = list[0]["timestamp"];
  EXPECT_EQ(list[0]["vm_name"], "demo");
  EXPECT_EQ(list[0]["disks"], json::array({"disk.qcow2"}));
  EXPECT_EQ(list[0]["live"], false);
  EXPECT_EQ(list[0]["consistent"], false);
  EXPECT_GT(list[0]["size_bytes"].get<int64_t>(), 0);
  // The verification fields are absent, not empty, until a check has given a verdict.
  EXPECT_FALSE(list[0].contains("verified_at"));

  // The boot check: asked with the backup's files and manifest, its
  // outcome in the job's log and in the listing.
  done = runJob("POST", "/api/vms/demo/backups/" + first + "/verify");
  ASSERT_EQ(done["state"], "succeeded") << done.dump();
  EXPECT_EQ(done["label"], "Verify VM backup");
  EXPECT_THAT(done["logs"].dump(), HasSubstr("verified: guest agent answered after 23.4s"));
  {
    // The job has finished, but the vector belongs to an object that the daemon shares, so it is
    // read under its lock.
    std::lock_guard lk(checks_->mu);
    ASSERT_EQ(checks_->asked.size(), 1u);
    EXPECT_EQ(checks_->asked[0].backupDir, daemon_->paths().VMBackupDir(id) + "/" + first);
    EXPECT_EQ(checks_->asked[0].disks, std::vector<std::string>{"disk.qcow2"});
    EXPECT_EQ(checks_->asked[0].manifest.ID, id);
    EXPECT_EQ(checks_->asked[0].manifest.Name, "demo");
  }
  list = get("/api/vms/demo/backups");
  EXPECT_EQ(list[0]["verify_ok"], true) << list.dump();
  EXPECT_EQ(list[0]["verify_method"], "guest-agent");
  EXPECT_EQ(list[0]["verify_ms"], 23400);
  EXPECT_THAT(list[0]["verified_at"].get<std::string>(), ::testing::MatchesRegex(R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z)"));
  EXPECT_FALSE(list[0].contains("verify_error"));

  // A backup that does not boot fails its job with the reason, and says
  // so in the listing; a check that could not run at all leaves the
  // record of the last one.
  {
    std::lock_guard lk(checks_->mu);
    // Two kinds of failure are queued in this order: first a check that ran and found that the
    // backup does not boot, then one that could not run. Only the first is a verdict on the
    // backup.
    checks_->answers.push_back(BootCheckResult{.ok = false, .method = "serial-console", .reason = "no output on the serial console", .duration_ms = 600000});
    checks_->answers.push_back(fail("could not make the run directory"));
  }
  done = runJob("POST", "/api/vms/" + id + "/backups/" + first + "/verify");
  EXPECT_EQ(done["state"], "failed");
  EXPECT_EQ(done["error"], "backup verification failed: no output on the serial console") << done.dump();
  list = get("/api/vms/demo/backups");
  EXPECT_EQ(list[0]["verify_ok"], false);
  EXPECT_EQ(list[0]["verify_error"], "no output on the serial console");
  done = runJob("POST", "/api/vms/demo/backups/" + first + "/verify");
  EXPECT_EQ(done["state"], "failed");
  // The error of a check that could not run is passed on as it is, without the "backup
  // verification failed" prefix of a real verdict.
  EXPECT_EQ(done["error"], "could not make the run directory");
  // Still the reason from the verdict before, so the failed attempt has not overwritten it.
  EXPECT_EQ(get("/api/vms/demo/backups")[0]["verify_error"], "no output on the serial console");
  // The second identifier is nearly right, but its fraction has eight digits where nine are
  // needed. No answers are queued by now, so a check that ran would pass; the error therefore
  // comes from the identifier.
  for (const std::string bad : {"latest", "20250102-030405.12345678-00000000-0000-4000-8000-000000000001"}) {
    done = runJob("POST", "/api/vms/demo/backups/" + bad + "/verify");
    EXPECT_EQ(done["error"], "invalid backup id") << bad;
  }

  // Schedules: the default, refused settings, stored settings.
  json schedule = get("/api/vms/demo/backups/schedule");
  // Compared as a whole, so the default schedule must have exactly these members, with the VM's ID
  // although it was asked for by name.
  EXPECT_EQ(schedule, (json{{"vm_id", id}, {"enabled", false}, {"interval_hours", 24}, {"keep_last", 0},
                            {"keep_daily", 0}, {"keep_weekly", 0}, {"keep_monthly", 0}, {"keep_yearly", 0},
                            {"last_run_at", 0}}))
      << schedule.dump();
  get("/api/vms/ghost/backups/schedule", 404);
  // Bodies that cannot be read as settings, by type, by form or by an unknown member, share one
  // message. The bodies in the next loop can be read and are refused for their values, each with
  // its own reason.
  for (const char* body : {R"({"enabled":"yes"})", R"({"interval_hours":1.5})", R"({"keep_last":true})",
                           R"({"keep_daily":1e10})", R"({"every":3})", "[]", "not json"}) {
    auto r = c().send("PUT", "/api/vms/demo/backups/schedule", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(errorOf(r), "invalid schedule settings") << body;
  }
  for (const auto& [body, error] : std::vector<std::pair<std::string, std::string>>{
           {R"({"enabled":true})", "interval must be at least 1 hour"},
           {R"({"keep_weekly":-1})", "retention limits cannot be negative"}}) {
    auto r = c().send("PUT", "/api/vms/demo/backups/schedule", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(errorOf(r), error);
  }
  // The keep_last of 1 stored here is what the prune further down works with.
  auto put = c().send("PUT", "/api/vms/demo/backups/schedule", R"({"enabled":true,"interval_hours":12,"keep_last":1})");
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(json::parse(put.body)["keep_last"], 1);
  // Read by ID after a change made by name, which shows that both lead to the same schedule.
  EXPECT_EQ(get("/api/vms/" + id + "/backups/schedule")["interval_hours"], 12);

  // Restores: as a new VM (its ID is the job's result), then in place.
  for (const char* body : {R"({"as_new":"yes"})", R"({"bogus":true})"}) {
    auto r = c().send("POST", "/api/vms/demo/backups/" + first + "/restore", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(errorOf(r), "invalid restore settings");
  }
  // Restoring as new leaves the original in place and makes a second VM, whose ID is the result
  // and whose name gets the suffix -restored.
  done = runJob("POST", "/api/vms/demo/backups/" + first + "/restore", R"({"as_new":true})");
  ASSERT_EQ(done["state"], "succeeded") << done.dump();
  EXPECT_EQ(done["label"], "Restore VM backup");
  const std::string copy = done["result"];
  EXPECT_NE(copy, id);
  EXPECT_EQ(get("/api/vms/" + copy)["manifest"]["name"], "demo-restored");
  // The copy starts with no backups of its own; those of the original are not carried over.
  EXPECT_EQ(get("/api/vms/demo-restored/backups"), json::array());
  // Without a body the restore goes into the original VM, so the result is the ID it had before.
  done = runJob("POST", "/api/vms/demo/backups/" + first + "/restore");
  ASSERT_EQ(done["state"], "succeeded") << done.dump();
  EXPECT_EQ(done["result"], id);
  // This identifier has the right form but names no backup. It passes the check that refused the
  // two above and fails later, as not found.
  done = runJob("POST", "/api/vms/demo/backups/20250102-030405.123456789-00000000-0000-4000-8000-000000000001/restore");
  EXPECT_EQ(done["state"], "failed");
  EXPECT_EQ(done["error"], "backup 20250102-030405.123456789-00000000-0000-4000-8000-000000000001 not found");

  // Prune with keep_last 1 over two backups: the older one goes.
  done = runJob("POST", "/api/vms/demo/backups");
  ASSERT_EQ(done["state"], "succeeded") << done.dump();
  // Asserted before the prune, so that the single backup left afterwards is known to come from a
  // deletion.
  ASSERT_EQ(get("/api/vms/demo/backups").size(), 2u);
  done = runJob("POST", "/api/vms/demo/backups/prune");
  ASSERT_EQ(done["state"], "succeeded") << done.dump();
  EXPECT_EQ(done["label"], "Prune VM backups");
  EXPECT_THAT(done["logs"].dump(), HasSubstr("Deleted backup " + first));
  list = get("/api/vms/demo/backups");
  ASSERT_EQ(list.size(), 1u);
  // The backup that stays is the newer one, whose identifier the test has not seen until now.
  EXPECT_NE(list[0]["timestamp"], first);
  const std::string second = list[0]["timestamp"];

  // Delete, then again.
  done = runJob("DELETE", "/api/vms/demo/backups/" + second);
  ASSERT_EQ(done["state"], "succeeded") << done.dump();
  EXPECT_EQ(done["label"], "Delete VM backup");
  EXPECT_EQ(get("/api/vms/demo/backups"), json::array());
  // Deleting is not repeatable in silence: the request is still accepted, but the second job fails
  // because the backup is gone.
  done = runJob("DELETE", "/api/vms/demo/backups/" + second);
  EXPECT_EQ(done["state"], "failed");
  EXPECT_EQ(done["error"], "backup " + second + " not found");

}

}  // namespace
}  // namespace kiln::modules::backups
