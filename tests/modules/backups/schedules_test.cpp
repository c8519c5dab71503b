// Backup schedules over the real database, and the pass that queues the
// scheduled backups, run against real job services on one database file
// (two of them standing for two daemons) with a clock the test moves.
#include <barrier>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/resource_deps.h"
#include "core/clock.h"
#include "db/db.h"
#include "jobs/action.h"
#include "jobs/service.h"
#include "jobs/submitter.h"
#include "modules/backups/actions.h"
#include "modules/backups/backups_fixture.h"
#include "modules/backups/module.h"
#include "modules/backups/payloads.h"
#include "modules/backups/schedules.h"

namespace kiln::modules::backups::test {
namespace {

using namespace std::chrono_literals;

// A job service as the pass sees it, recording what it is asked to queue.
// When armed, its next claim waits for the other armed submitter's, so
// that two passes reach their claims together.
class Recording : public jobs::Submitter {
 public:
  // Borrows the service, which must outlive this object.
  explicit Recording(jobs::Service& inner) : inner_(inner) {}

  // Records the request before passing it on, so submitted holds what the pass asked for even if
  // the service then refuses it.
  Result<jobs::Job> Submit(const Context& ctx, const jobs::Request& r) override {
    {
      // The lock covers the vector alone and is released before the service is called, so the
      // database work of Submit does not run under it.
      std::lock_guard lk(mu_);
      submitted.push_back(r);
    }
    return inner_.Submit(ctx, r);
  }
  Result<jobs::Job> Get(const Context& ctx, std::string_view id) const override { return inner_.Get(ctx, id); }
  // The pass takes a schedule by claiming its key, so this is the point where two passes compete.
  // An armed object waits here once, before the claim reaches the database.
  Result<bool> claim(const Context& ctx, std::string_view key, std::string_view value,
                     std::chrono::milliseconds lifetime) const override {
    if (barrier_) {
      auto* b = barrier_;
      // Disarmed before the wait, so that a later claim goes straight through. If it stayed armed,
      // a second claim would wait for a partner that may never come, and the test would hang.
      barrier_ = nullptr;
      b->arrive_and_wait();
    }
    return inner_.claim(ctx, key, value, lifetime);
  }
  Status setClaim(const Context& ctx, std::string_view key, std::string_view value,
                  std::chrono::milliseconds lifetime) const override {
    return inner_.setClaim(ctx, key, value, lifetime);
  }
  Result<std::string> claimValue(const Context& ctx, std::string_view key) const override {
    return inner_.claimValue(ctx, key);
  }

  // Keeps the address of the barrier, which must live until the next claim has passed it. Call
  // this before the thread that runs the pass starts, as barrier_ has no lock.
  void arm(std::barrier<>& b) { barrier_ = &b; }

  std::vector<jobs::Request> submitted;

 private:
  jobs::Service& inner_;
  // Mutable because claim is const in the interface and yet has to clear it.
  mutable std::barrier<>* barrier_ = nullptr;
  std::mutex mu_;
};

// Gives the tests two job services that share a database file, an action table and one manual
// clock. Tests drive the schedules by calling pass with a_ or b_ and moving the clock, and count
// the result with jobsFor.
class Schedules : public BackupsFixture {
 protected:
  void SetUp() override {
    BackupsFixture::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone, so without this check
    // the code below would go on with a half-made fixture.
    if (HasFatalFailure()) return;
    auto table = std::make_shared<jobs::ActionTable>();
    ASSERT_TRUE(registerActions(*table, e(), [](const Context&, engine::Engine&, const BootCheckRequest&)
                                                 -> Result<BootCheckResult> { return fail("no checks here"); }));
    // Two services, each over a database handle of its own on the same
    // file: two daemons sharing a data directory. Neither runs jobs.
    ASSERT_TRUE(e().OpenDB(ctx_));  // made and migrated
    for (auto* slot : {&first_, &second_}) {
      auto database = db::Open(paths_.DBPath());
      ASSERT_TRUE(database) << database.error().message();
      jobs::Options o;
      // Both services and the pass read this clock, so advancing it ages the claims and the
      // schedules together.
      o.clock = clock_;
      o.maintain = false;
      auto s = jobs::Service::New(*database, table, o);
      ASSERT_TRUE(s) << s.error().message();
      *slot = std::move(*s);
    }
    a_ = std::make_unique<Recording>(*first_);
    b_ = std::make_unique<Recording>(*second_);
  }

  // The backup jobs queued for `vmID`, by either service.
  int jobsFor(const std::string& vmID) {
    auto all = first_->List(ctx_);
    EXPECT_TRUE(all) << all.error().message();
    int n = 0;
    for (const auto& j : all.value_or(std::vector<jobs::Job>{})) n += j.Action == kBackup && j.Target == vmID;
    return n;
  }
  // On an error it reports the failure and returns an empty schedule, so the caller's comparison
  // can go on without reading a missing value.
  model::BackupSchedule schedule(const std::string& ref) {
    auto s = GetSchedule(ctx_, e(), ref);
    EXPECT_TRUE(s) << s.error().message();
    return s.value_or(model::BackupSchedule{});
  }
  // Runs one round on the calling thread. Both recorders read schedules through the same engine;
  // what differs is the service that takes the claim and the job.
  void pass(Recording& r) { queueScheduledBackups(ctx_, e(), r, *clock_); }

  // The product, 1767225600000, does not fit in 32 bits, so the first factor is made 64 bits wide
  // before the multiplication.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(int64_t{1767225600} * 1000);
  // Declared before the recorders, which hold references to these services: members are destroyed
  // in reverse order, so the recorders go first.
  std::unique_ptr<jobs::Service> first_, second_;
  std::unique_ptr<Recording> a_, b_;
};

TEST_F(Schedules, StoredSettingsTheirChecksAndTheDefault) {
  auto m = saveVM("web");
  // A VM without a stored schedule reads as disabled with an interval of 24 hours. The empty list
  // further down shows that reading this default does not store it.
  EXPECT_EQ(schedule("web"), (model::BackupSchedule{.VMID = m.ID, .IntervalHours = 24}));
  EXPECT_FALSE(GetSchedule(ctx_, e(), "ghost"));

  struct Refusal {
    ScheduleParams p;
    std::string error;
  };
  // The interval is checked when the schedule is enabled, but the retention limits are checked in
  // either case: the last three rows are disabled and still refused.
  const std::vector<Refusal> refusals = {
      {{.enabled = true}, "interval must be at least 1 hour"},
      {{.enabled = true, .interval_hours = -5}, "interval must be at least 1 hour"},
      {{.interval_hours = 1, .keep_last = -1}, "retention limits cannot be negative"},
      {{.keep_yearly = -1}, "retention limits cannot be negative"},
      {{.keep_daily = -2}, "retention limits cannot be negative"},
  };
  for (const auto& r : refusals) {
    auto s = SetSchedule(ctx_, e(), "web", r.p);
    ASSERT_FALSE(s) << r.error;
    EXPECT_EQ(s.error().message(), r.error);
    EXPECT_EQ(s.error().kind(), ErrorKind::InvalidArgument);
  }
  auto list = ListSchedules(ctx_, e());
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty()) << "a refused change stores nothing";
  // These settings would be accepted for a known VM, so the refusal comes from the name.
  EXPECT_FALSE(SetSchedule(ctx_, e(), "ghost", {.enabled = true, .interval_hours = 2}));

  // Disabled with no interval stores the default interval.
  auto s = SetSchedule(ctx_, e(), "web", {.keep_last = 3});
  ASSERT_TRUE(s) << s.error().message();
  // The interval of 0 that was passed in comes back as 24.
  EXPECT_EQ(*s, (model::BackupSchedule{.VMID = m.ID, .IntervalHours = 24, .KeepLast = 3}));

  // A run is recorded; a change afterwards keeps it.
  ASSERT_TRUE(MarkScheduleRun(ctx_, e(), m.ID, 1700000000));
  s = SetSchedule(ctx_, e(), m.ID,
                  {.enabled = true, .interval_hours = 6, .keep_last = 1, .keep_daily = 2, .keep_weekly = 3,
                   .keep_monthly = 4, .keep_yearly = 5});
  ASSERT_TRUE(s) << s.error().message();
  const model::BackupSchedule want{.VMID = m.ID,
                                   .Enabled = true,
                                   .IntervalHours = 6,
                                   .KeepLast = 1,
                                   .KeepDaily = 2,
                                   .KeepWeekly = 3,
                                   .KeepMonthly = 4,
                                   .KeepYearly = 5,
                                   .LastRunAt = 1700000000};
  // Compared twice, as the answer of the change and as read back, so that a value returned but not
  // stored would be noticed.
  EXPECT_EQ(*s, want);
  EXPECT_EQ(schedule("web"), want);

  // Recording a run of a VM without a schedule makes none.
  auto other = saveVM("db");
  // Succeeds although there is no row to update. The checks below show that no row appears and
  // that the default still has a last run of 0.
  ASSERT_TRUE(MarkScheduleRun(ctx_, e(), other.ID, 1700000000));
  list = ListSchedules(ctx_, e());
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, std::vector<model::BackupSchedule>{want});
  EXPECT_EQ(schedule("db"), (model::BackupSchedule{.VMID = other.ID, .IntervalHours = 24}));
}

TEST_F(Schedules, DueSchedulesBecomeOneBackupJobPerInterval) {
  auto hourly = saveVM("hourly"), pruned = saveVM("pruned"), off = saveVM("off"), never = saveVM("never");
  ASSERT_TRUE(SetSchedule(ctx_, e(), "hourly", {.enabled = true, .interval_hours = 1}));
  ASSERT_TRUE(SetSchedule(ctx_, e(), "pruned", {.enabled = true, .interval_hours = 24, .keep_daily = 7}));
  ASSERT_TRUE(SetSchedule(ctx_, e(), "off", {.enabled = false, .interval_hours = 1}));
  // An interval of 0 can only come from the database itself: never due.
  auto database = e().OpenDB(ctx_);
  ASSERT_TRUE(database);
  // Written past SetSchedule, which would refuse an enabled schedule with an interval of 0.
  ASSERT_TRUE(database->SetBackupSchedule(ctx_, {.VMID = never.ID, .Enabled = true, .IntervalHours = 0}));

  const int64_t start = clock_->seconds();
  pass(*a_);
  ASSERT_EQ(a_->submitted.size(), 2u) << "never run: due at the first pass";
  // Keyed by VM, so that the test does not depend on the order in which the pass takes the
  // schedules.
  std::map<std::string, bool> prune;
  for (const auto& r : a_->submitted) {
    EXPECT_EQ(r.action, kBackup);
    auto p = BackupRequest::fromFields(r.fields);
    ASSERT_TRUE(p);
    prune[r.target] = p->prune;
  }
  EXPECT_EQ(prune, (std::map<std::string, bool>{{hourly.ID, false}, {pruned.ID, true}}))
      << "pruned when the schedule limits what is kept";
  EXPECT_EQ(schedule("hourly").LastRunAt, start);
  EXPECT_EQ(schedule("pruned").LastRunAt, start);
  EXPECT_EQ(schedule("off").LastRunAt, 0);
  EXPECT_EQ(schedule("never").LastRunAt, 0);

  // Within the hour nothing is due, on either daemon, also once the claim
  // has run out.
  pass(*a_);
  pass(*b_);
  // The hourly schedule is now 3599 seconds old, one short of its 3600, so neither daemon may
  // queue it.
  clock_->advance(59min + 59s);
  pass(*b_);
  pass(*a_);
  EXPECT_EQ(jobsFor(hourly.ID), 1);
  EXPECT_EQ(jobsFor(pruned.ID), 1);

  // An hour after the run the hourly one is due again; the daily one is not.
  clock_->advance(1s);
  // The age is now exactly 3600 seconds, which already counts as due. The first pass queues the
  // job and records the run, and the second finds nothing left to do.
  pass(*b_);
  pass(*a_);
  EXPECT_EQ(jobsFor(hourly.ID), 2);
  EXPECT_EQ(jobsFor(pruned.ID), 1);
  EXPECT_EQ(schedule("hourly").LastRunAt, start + 3600);
  EXPECT_EQ(jobsFor(off.ID) + jobsFor(never.ID), 0);
  // One hour and 23 more make exactly 24 since the daily run. The hourly schedule has missed many
  // intervals by then but gets a single job, so its count goes from 2 to 3.
  clock_->advance(23h);
  pass(*a_);
  EXPECT_EQ(jobsFor(pruned.ID), 2);
  EXPECT_EQ(jobsFor(hourly.ID), 3);
}

TEST_F(Schedules, TwoPassesRacingQueueADueBackupOnce) {
  // Each round adds a VM that has never run, while the earlier ones were run at the present clock
  // time. The raced passes thus have one due schedule between them, and both make their armed
  // claim on it.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    auto m = saveVM(fmt::format("vm{}", round));
    ASSERT_TRUE(SetSchedule(ctx_, e(), m.ID, {.enabled = true, .interval_hours = 1}));
    // Both passes have read the schedule as due when they try its claim.
    std::barrier<> together(2);
    a_->arm(together);
    b_->arm(together);
    // Both recorders are armed before this thread exists, so it starts with the barrier already in
    // place. The join keeps the barrier alive until both passes are done with it.
    std::thread other([&] { pass(*b_); });
    pass(*a_);
    other.join();
    EXPECT_EQ(jobsFor(m.ID), 1);
    EXPECT_EQ(schedule(m.ID).LastRunAt, clock_->seconds());
    // Twice the interval goes by, yet the next passes add one job for each VM, not two.
    clock_->advance(2h);
    // Every schedule so far is due again: one more job each.
    pass(*a_);
    pass(*b_);
    EXPECT_EQ(jobsFor(m.ID), 2);
  }
}

TEST_F(Schedules, AHeldClaimPassesTheScheduleByUntilItRunsOut) {
  auto m = saveVM("web");
  ASSERT_TRUE(SetSchedule(ctx_, e(), "web", {.enabled = true, .interval_hours = 1}));
  // Takes the claim as another daemon would. The key has to match the one the pass builds, or the
  // pass would not be held back.
  ASSERT_TRUE(second_->setClaim(ctx_, "schedule:" + m.ID, "1", 60s));
  pass(*a_);
  EXPECT_EQ(jobsFor(m.ID), 0);
  EXPECT_EQ(schedule("web").LastRunAt, 0) << "a schedule passed by is not marked run";
  // One second past the 60 of the claim. The schedule is still due, because being passed by left
  // its last run at 0.
  clock_->advance(61s);
  pass(*a_);
  EXPECT_EQ(jobsFor(m.ID), 1);
}

TEST_F(Schedules, AScheduledBackupRunsAndPrunesWhatItsScheduleNoLongerKeeps) {
  auto m = vmWithDisks("web", "WEB");
  std::vector<std::string> before;
  for (int i = 0; i < 2; ++i) before.push_back(BackupVM(ctx_, e(), "web")->timestamp);
  ASSERT_TRUE(SetSchedule(ctx_, e(), "web", {.enabled = true, .interval_hours = 1, .keep_last = 1}));
  pass(*a_);
  ASSERT_EQ(a_->submitted.size(), 1u);
  // Nothing ran until now, so the job queued by the pass could be counted first. From here the
  // service runs jobs as they are queued.
  ASSERT_TRUE(first_->Start(ctx_));
  // Polls in real time, since the manual clock does not move while the job works. A lambda that
  // returns a job cannot use ASSERT, so a timeout adds a failure and returns an empty job.
  auto waitDone = [&](const std::string& id) {
    jobs::Job j;
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
      auto got = first_->Get(ctx_, id);
      if (got && got->Finished()) return *got;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "job " << id << " did not finish";
    return j;
  };
  // The variable hides the namespace of the same name, but jobs::Job below still compiles: a name
  // before a double colon is looked up among namespaces and types, not variables.
  auto jobs = first_->List(ctx_);
  ASSERT_TRUE(jobs && jobs->size() == 1u);
  jobs::Job done = waitDone(jobs->front().ID);
  EXPECT_EQ(done.State, jobs::kStateSucceeded) << done.Error;
  EXPECT_EQ(done.Result, m.ID);
  auto left = ListBackups(e(), "web");
  ASSERT_TRUE(left);
  // Three backups existed for a moment, two from before and the job's own. Last 1 leaves the
  // newest, which is neither of the old ones.
  ASSERT_EQ(left->size(), 1u);
  EXPECT_NE((*left)[0].timestamp, before[0]);
  EXPECT_NE((*left)[0].timestamp, before[1]);

  // A prune that fails fails the job, though the backup was made.
  fs::create_directories(paths_.VMBackupDir(m.ID) + "/20240101-000000-by-hand");
  clock_->advance(2h);
  pass(*a_);
  jobs = first_->List(ctx_);
  ASSERT_TRUE(jobs && jobs->size() == 2u);
  // The newest job comes first in the list, so front is the one just queued.
  done = waitDone(jobs->front().ID);
  EXPECT_EQ(done.State, jobs::kStateFailed);
  EXPECT_EQ(done.Error, "prune backups: invalid backup id");
  // The first job's backup was pruned before the failure, which leaves the newest backup and the
  // directory.
  EXPECT_EQ(ListBackups(e(), "web")->size(), 2u) << "the new backup, and the one that could not go";
  first_->Close();
}

TEST_F(Schedules, TheModulesBackgroundTaskPassesAtOnceAndStopsWithItsContext) {
  auto m = saveVM("web");
  ASSERT_TRUE(SetSchedule(ctx_, e(), "web", {.enabled = true, .interval_hours = 1}));
  const Module mod = moduleWith({});
  ASSERT_TRUE(mod.background);
  api::ResourceDeps resources;
  auto [ctx, cancel] = ctx_.withCancel();
  // The closure holds its own copy of the context, while the engine, the recorder and the
  // resources are used by reference and must outlive the join below.
  std::thread task([&, ctx = ctx] { mod.background(ctx, Background{.engine = e(), .jobs = *a_, .resources = resources}); });
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (jobsFor(m.ID) == 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  // The join returns once the task has seen the cancelled context; a task that ignored it would
  // hang the test here.
  cancel();
  task.join();
  EXPECT_EQ(jobsFor(m.ID), 1);
}

}  // namespace
}  // namespace kiln::modules::backups::test
