// The job service's maintenance passes over a real database and a real
// Engine: claims shared by two services, orphan reconcile, purge, the boot
// reconcile job and the loop's timers; and the VM module's screenshot pass
// over two services (with a real qemu-system-aarch64 when there is one),
// the work a module's background task queues through the claims.
#include <algorithm>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/uuid.h"
#include "jobs/service_support.h"
#include "modules/vm/previews.h"
#include "support/firmware_vm.h"
#include "vm/driver.h"
#include "qemu/assets.h"
#include "vm/driver_support.h"

namespace kiln::jobs {
namespace {

class MaintenanceTest : public ServiceTest {
 protected:
  std::string saveFirmwareVM(const std::string& name) {
    auto m = test::firmwareVM(newUUID(), name);
    EXPECT_TRUE(engine_->VMStore().Save(m));
    return m.ID;
  }

  // The integer in the first column of the first row of `sql`.
  template <typename... A>
  std::int64_t count(const std::string& sql, const A&... args) {
    auto c = database().Conn(ctx_);
    EXPECT_TRUE(c);
    auto st = (*c)->prepare(sql, args...);
    EXPECT_TRUE(st) << st.error().message();
    auto row = st->step();
    EXPECT_TRUE(row && *row);
    return st->int64(0);
  }
  template <typename... A>
  void exec(const std::string& sql, const A&... args) {
    auto st = database().Exec(ctx_, sql, args...);
    ASSERT_TRUE(st) << st.error().message();
  }

  // (id, state) of every screenshot job of `vm`, oldest first.
  std::vector<std::pair<std::string, std::string>> screenshotJobs(const std::string& vm) {
    auto c = database().Conn(ctx_);
    EXPECT_TRUE(c);
    auto st = (*c)->prepare(
        "SELECT id, state FROM jobs WHERE action = 'vm.screenshot' AND target = ? ORDER BY created_at, rowid", vm);
    EXPECT_TRUE(st);
    std::vector<std::pair<std::string, std::string>> out;
    while (*st->step()) out.emplace_back(st->text(0), st->text(1));
    return out;
  }

  void finishJob(const std::string& id) {
    std::int64_t now = clock_->millis();
    auto n = database().queries().SaveJob(ctx_, {"succeeded", now, now, "", "", id});
    ASSERT_TRUE(n && *n == 1);
  }

  // Unix milliseconds `age` before the clock's now.
  std::int64_t ago(std::chrono::milliseconds age) const { return clock_->millis() - age.count(); }

  void backdate(const std::string& jobID, std::chrono::milliseconds age) {
    exec("UPDATE jobs SET created_at = ? WHERE id = ?", ago(age), jobID);
  }
  void loseMessage(const std::string& jobID) {
    exec("DELETE FROM job_queue WHERE id = (SELECT message_id FROM jobs WHERE id = ?)", jobID);
  }

  std::int64_t eventsAbout(const std::string& jobID, std::string_view state) {
    return count("SELECT count(*) FROM job_events WHERE json_extract(payload, '$.id') = ? "
                 "AND json_extract(payload, '$.state') = ?",
                 jobID, state);
  }
};

TEST_F(MaintenanceTest, ScreenshotsForRunningVMsOnlyOneInFlightOnePerLease) {
  if (!qemu::Locate("qemu-system-aarch64")) GTEST_SKIP() << "qemu-system-aarch64 is needed";
  vm::testing::ProcessGuard guard(dir_.path());
  const std::string running = saveFirmwareVM("shown");
  const std::string stopped = saveFirmwareVM("off");
  guard.watchPIDFile(vm::Driver(paths_.RunDir()).pidPath(running));
  auto started = engine_->StartVM(ctx_, running);
  ASSERT_TRUE(started) << started.error().message();
  ASSERT_EQ(started->phase, "running");

  // Two daemons on one database run the pass at the same moment: one job.
  auto a = make();
  auto b = make();
  std::thread ta([&] { modules::vm::queuePreviews(ctx_, *engine_, *a); });
  std::thread tb([&] { modules::vm::queuePreviews(ctx_, *engine_, *b); });
  ta.join();
  tb.join();
  auto shots = screenshotJobs(running);
  ASSERT_EQ(shots.size(), 1u);
  EXPECT_EQ(shots[0].second, "pending");
  EXPECT_TRUE(screenshotJobs(stopped).empty()) << "a stopped VM gets none";
  EXPECT_EQ(*a->claimValue(ctx_, "preview:" + running), shots[0].first);
  EXPECT_EQ(count("SELECT private FROM jobs WHERE id = ?", shots[0].first), 1);

  // The lease has run out but the previous job is still pending: no new one.
  ASSERT_TRUE(a->setClaim(ctx_, "preview:" + running + ":lease", "1", -1ms));
  modules::vm::queuePreviews(ctx_, *engine_, *a);
  EXPECT_EQ(screenshotJobs(running).size(), 1u);

  // Once it has finished (and the lease is gone) the next one is queued.
  finishJob(shots[0].first);
  modules::vm::queuePreviews(ctx_, *engine_, *a);
  shots = screenshotJobs(running);
  ASSERT_EQ(shots.size(), 2u);
  EXPECT_EQ(shots[1].second, "pending");
  EXPECT_EQ(*a->claimValue(ctx_, "preview:" + running), shots[1].first);

  // Within the lease there is no third, even with nothing in flight.
  finishJob(shots[1].first);
  modules::vm::queuePreviews(ctx_, *engine_, *b);
  EXPECT_EQ(screenshotJobs(running).size(), 2u);
  EXPECT_TRUE(screenshotJobs(stopped).empty());

  ASSERT_TRUE(engine_->ForceStopVM(ctx_, running));
}

TEST_F(MaintenanceTest, TwoServicesOnOneDatabaseTakeAClaimOnce) {
  auto a = make();
  auto b = make();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::atomic<int> won{0};
    std::atomic<int> errors{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      Service& s = i % 2 == 0 ? *a : *b;
      threads.emplace_back([&, i] {
        auto got = s.claim(ctx_, "schedule:vm", std::to_string(i), 800ms);
        if (!got) ++errors;
        if (got && *got) ++won;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(errors, 0);
    EXPECT_EQ(won, 1);
    // Held until it expires; then it can be taken again (next round).
    EXPECT_FALSE(*b->claim(ctx_, "schedule:vm", "late", 800ms));
    EXPECT_NE(*a->claimValue(ctx_, "schedule:vm"), "late");
    clock_->advance(800ms);
    EXPECT_NE(*a->claimValue(ctx_, "schedule:vm"), "") << "held through its last millisecond";
    EXPECT_FALSE(*b->claim(ctx_, "schedule:vm", "late", 800ms));
    clock_->advance(1ms);
    EXPECT_EQ(*a->claimValue(ctx_, "schedule:vm"), "") << "expired";
  }
}

TEST_F(MaintenanceTest, LostMessageIsLeftAloneForAMinuteThenFailed) {
  auto svc = make();
  Job j = submit(*svc, payload("boot.reconcile", "host"));
  loseMessage(j.ID);

  backdate(j.ID, 30s);
  svc->reconcileOrphans(ctx_);
  EXPECT_EQ(svc->Get(ctx_, j.ID)->State, "pending");

  backdate(j.ID, 61s);
  svc->reconcileOrphans(ctx_);
  Job done = *svc->Get(ctx_, j.ID);
  EXPECT_EQ(done.State, "failed");
  EXPECT_EQ(done.Error, "job was interrupted before it started");
  EXPECT_TRUE(done.FinishedAt);
  EXPECT_FALSE(done.StartedAt);
  ASSERT_EQ(done.Logs.size(), 1u);
  EXPECT_EQ(stripTime(done.Logs[0]), "Failed: job was interrupted before it started");
  EXPECT_EQ(eventsAbout(j.ID, "failed"), 1) << "the change is published";
}

TEST_F(MaintenanceTest, OrphanReconcileFailsOnlyJobsNobodyCanFinish) {
  enum class Msg { Lost, Queued, Held, Abandoned };
  struct Case {
    std::string name;
    bool started;
    Msg message;
    std::chrono::milliseconds age;
    std::string state;  // after the pass
    std::string error;
  };
  const std::vector<Case> cases = {
      {"lost, not started, young", false, Msg::Lost, 30s, "pending", ""},
      {"lost, not started, old", false, Msg::Lost, 61s, "failed", "job was interrupted before it started"},
      {"lost, started, old", true, Msg::Lost, 61s, "failed", "job was interrupted before it finished"},
      {"received by a dead runner, old", true, Msg::Abandoned, 61s, "failed",
       "job was interrupted before it finished"},
      {"still queued, old", false, Msg::Queued, 61s, "pending", ""},
      {"running elsewhere, old", true, Msg::Held, 61s, "running", ""},
  };
  auto svc = make();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Job j = submit(*svc, payload("boot.reconcile", "host"));
    if (tc.started) {
      auto n = database().queries().SaveJob(ctx_, {"running", clock_->millis(), std::nullopt, "", "", j.ID});
      ASSERT_TRUE(n && *n == 1);
    }
    std::optional<std::chrono::milliseconds> deadline;  // from now, of a received message
    switch (tc.message) {
      case Msg::Lost: loseMessage(j.ID); break;
      case Msg::Queued: break;
      case Msg::Held: deadline = 30s; break;
      case Msg::Abandoned: deadline = -1s; break;
    }
    if (deadline) {
      exec("UPDATE job_queue SET received = 1, timeout = ? WHERE id = (SELECT message_id FROM jobs WHERE id = ?)",
           queueTimeFromNow(*deadline), j.ID);
    }
    backdate(j.ID, tc.age);
    svc->reconcileOrphans(ctx_);
    Job after = *svc->Get(ctx_, j.ID);
    EXPECT_EQ(after.State, tc.state);
    EXPECT_EQ(after.Error, tc.error);
    if (tc.state == "failed") {
      ASSERT_FALSE(after.Logs.empty());
      EXPECT_EQ(stripTime(after.Logs.back()), "Failed: " + tc.error);
    }
    // Settle it so that later cases see only their own job.
    if (after.Active()) finishJob(j.ID);
  }
}

TEST_F(MaintenanceTest, PurgeRemovesOldRowsAndKeepsTheRest) {
  auto svc = make();
  db::DB d = database();
  const db::Queries& q = d.queries();

  // Jobs: an old private one with its log lines goes; a young private one
  // and an old public one stay (public history is capped elsewhere).
  Job oldShot = submit(*svc, payload("vm.screenshot", "vm-a"));
  Job youngShot = submit(*svc, payload("vm.screenshot", "vm-b"));
  Job oldPublic = submit(*svc, payload("vm.stop", "vm-c"));
  for (const Job& j : {oldShot, youngShot, oldPublic}) {
    ASSERT_TRUE(q.InsertJobLog(ctx_, j.ID, "a line"));
    finishJob(j.ID);
  }
  backdate(oldShot.ID, 48h + 1min);
  backdate(youngShot.ID, 47h);
  backdate(oldPublic.ID, 72h);

  // Events: older than 10 minutes go.
  auto oldEvent = q.InsertJobEvent(ctx_, "{}", ago(10min + 1s));
  auto youngEvent = q.InsertJobEvent(ctx_, "{}", ago(9min));
  ASSERT_TRUE(oldEvent && youngEvent);

  // Claims: expired ones go.
  ASSERT_TRUE(svc->setClaim(ctx_, "expired", "1", -1ms));
  ASSERT_TRUE(svc->setClaim(ctx_, "live", "1", 1min));

  // Queue messages: received ones whose visibility ended over an hour ago
  // go, in this queue only.
  auto message = [&](std::string_view queue, int received, std::chrono::milliseconds timeout) {
    auto id = q.EnqueueMessage(ctx_, queue, "{}", clock_->millis());
    EXPECT_TRUE(id);
    exec("UPDATE job_queue SET received = ?, timeout = ? WHERE id = ?", received, queueTimeFromNow(timeout), *id);
    return *id;
  };
  std::string stale = message(kQueueName, 1, -61min);
  std::string recent = message(kQueueName, 1, -59min);
  std::string unreceived = message(kQueueName, 0, -2h);
  std::string otherQueue = message("other", 1, -2h);

  svc->purge(ctx_);

  auto jobExists = [&](const Job& j) { return count("SELECT count(*) FROM jobs WHERE id = ?", j.ID) == 1; };
  auto logLines = [&](const Job& j) { return count("SELECT count(*) FROM job_logs WHERE job_id = ?", j.ID); };
  EXPECT_FALSE(jobExists(oldShot));
  EXPECT_EQ(logLines(oldShot), 0) << "log lines go with their job";
  EXPECT_TRUE(jobExists(youngShot));
  EXPECT_EQ(logLines(youngShot), 1);
  EXPECT_TRUE(jobExists(oldPublic));
  EXPECT_EQ(logLines(oldPublic), 1);

  EXPECT_EQ(count("SELECT count(*) FROM job_events WHERE id = ?", *oldEvent), 0);
  EXPECT_EQ(count("SELECT count(*) FROM job_events WHERE id = ?", *youngEvent), 1);

  EXPECT_EQ(count("SELECT count(*) FROM job_claims WHERE key = 'expired'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM job_claims WHERE key = 'live'"), 1);

  auto queued = [&](const std::string& id) { return count("SELECT count(*) FROM job_queue WHERE id = ?", id); };
  EXPECT_EQ(queued(stale), 0);
  EXPECT_EQ(queued(recent), 1);
  EXPECT_EQ(queued(unreceived), 1);
  EXPECT_EQ(queued(otherQueue), 1);
}

TEST_F(MaintenanceTest, BootReconcileJobQueuesAutostartStartsAndSucceeds) {
  std::vector<std::string> autostart;
  for (const char* name : {"auto1", "auto2", "manual"}) {
    engine::CreateVMParams p = createParams(name, kImage);
    p.autostart = std::string(name) != "manual";
    auto m = engine_->CreateVM(ctx_, p, {});
    ASSERT_TRUE(m) << m.error().message();
    if (p.autostart) autostart.push_back(m->ID);
  }
  // The queued starts wait for these lifecycle locks, so they cannot get
  // anywhere during the test; Close cancels the one that runs.
  std::vector<storage::LockFile> locks;
  for (const auto& id : autostart) {
    auto l = engine_->Runtime().LockContext(ctx_, id);
    ASSERT_TRUE(l) << l.error().message();
    locks.push_back(std::move(*l));
  }

  auto svc = started();
  Job j = submit(*svc, payload("boot.reconcile", "host"));
  Job done = waitFinished(*svc, j.ID);
  ASSERT_EQ(done.State, "succeeded") << done.Error;
  EXPECT_EQ(done.Result, "host");
  auto lines = messages(done);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Queuing autostart"), 2);

  auto list = svc->List(ctx_);
  ASSERT_TRUE(list);
  std::vector<std::string> targets;
  for (const auto& job : *list) {
    if (job.Action == "vm.start") targets.push_back(job.Target);
  }
  std::sort(targets.begin(), targets.end());
  std::sort(autostart.begin(), autostart.end());
  EXPECT_EQ(targets, autostart);
  svc->Close();
}

TEST_F(MaintenanceTest, DefaultServiceRunsTheLoopOnItsTimers) {
  // Default options (as the daemon uses them) with short periods; the
  // periods are real time, the ages of rows the fixture's clock.
  Options o;
  o.clock = clock_;
  o.cleanupPeriod = 100ms;
  ASSERT_TRUE(o.maintain);

  // Jobs whose message was lost: an old one is failed by the loop, a young
  // one is left alone (also by the runner's own check for dead runners).
  auto other = make();
  Job old = submit(*other, payload("boot.reconcile", "host"));
  Job young = submit(*other, payload("boot.reconcile", "host"));
  for (const Job& j : {old, young}) loseMessage(j.ID);
  backdate(old.ID, 61s);

  auto svc = started(o);
  db::DB d = database();
  const db::Queries& q = d.queries();
  auto purgedWithin = [&](std::chrono::milliseconds limit) {
    auto ev = q.InsertJobEvent(ctx_, "{}", ago(11min));
    EXPECT_TRUE(ev);
    return eventually([&] { return count("SELECT count(*) FROM job_events WHERE id = ?", *ev) == 0; }, limit);
  };
  // Twice: the purge runs again and again, not only at start.
  EXPECT_TRUE(purgedWithin(3s));
  EXPECT_TRUE(purgedWithin(3s));

  Job failed = waitFinished(*svc, old.ID, 3s);
  EXPECT_EQ(failed.State, "failed");
  EXPECT_EQ(failed.Error, "job was interrupted before it started");
  EXPECT_EQ(svc->Get(ctx_, young.ID)->State, "pending");
  svc->Close();
}

}  // namespace
}  // namespace kiln::jobs
