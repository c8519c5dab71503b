/*
 * Keeps the backup schedules in the database and turns due ones into backup jobs. Each call opens
 * the database for itself, so no state is shared between calls. A pass lists the schedules, picks
 * the due ones, claims each, submits its job and then records the run, in that order.
 */
#include "modules/backups/schedules.h"

#include <functional>

#include "db/db.h"
#include "engine/engine.h"
#include "jobs/submitter.h"
#include "modules/backups/actions.h"
#include "modules/backups/payloads.h"

namespace kiln::modules::backups {

namespace {

using namespace std::chrono_literals;

// A pass gives up after this long (a slow disk, a locked database).
constexpr auto kPassLimit = 30s;

}  // namespace

// Rows are keyed by the manifest's ID, so `ref` is resolved first; an unknown VM fails before the
// database is opened. The default is only returned, not stored.
Result<model::BackupSchedule> GetSchedule(const Context& ctx, engine::Engine& e, const std::string& ref) {
  const model::VMManifest m = KILN_TRY(e.VMStore().Resolve(ref));
  db::DB database = KILN_TRY(e.OpenDB(ctx));
  auto [schedule, found] = KILN_TRY(database.GetBackupSchedule(ctx, m.ID));
  if (found) return schedule;
  return model::BackupSchedule{.VMID = m.ID, .IntervalHours = kDefaultIntervalHours};
}

Result<model::BackupSchedule> SetSchedule(const Context& ctx, engine::Engine& e, const std::string& ref,
                                          const ScheduleParams& p) {
  // Both checks come before any lookup, so refused settings change nothing. With the schedule
  // disabled, an interval of 0 or less passes and is stored as 24.
  if (p.enabled && p.interval_hours <= 0) return fail("interval must be at least 1 hour", &kinds::kInvalidArgument);
  if (p.keep_last < 0 || p.keep_daily < 0 || p.keep_weekly < 0 || p.keep_monthly < 0 || p.keep_yearly < 0) {
    return fail("retention limits cannot be negative", &kinds::kInvalidArgument);
  }
  const model::VMManifest m = KILN_TRY(e.VMStore().Resolve(ref));
  db::DB database = KILN_TRY(e.OpenDB(ctx));
  // A row that exists keeps its last run (the upsert leaves it alone).
  KILN_TRY(database.SetBackupSchedule(ctx, {.VMID = m.ID,
                                            .Enabled = p.enabled,
                                            .IntervalHours = p.interval_hours > 0 ? p.interval_hours
                                                                                  : kDefaultIntervalHours,
                                            .KeepLast = p.keep_last,
                                            .KeepDaily = p.keep_daily,
                                            .KeepWeekly = p.keep_weekly,
                                            .KeepMonthly = p.keep_monthly,
                                            .KeepYearly = p.keep_yearly,
                                            .LastRunAt = 0}));
  // Read back so that the caller sees the kept last run, not the 0 passed above.
  return GetSchedule(ctx, e, m.ID);
}

Result<std::vector<model::BackupSchedule>> ListSchedules(const Context& ctx, engine::Engine& e) {
  db::DB database = KILN_TRY(e.OpenDB(ctx));
  return database.ListBackupSchedules(ctx);
}

Status MarkScheduleRun(const Context& ctx, engine::Engine& e, const std::string& vmID, int64_t unixSeconds) {
  db::DB database = KILN_TRY(e.OpenDB(ctx));
  return database.MarkBackupScheduleRun(ctx, vmID, unixSeconds);
}

// The bound is inclusive: a last run at 1000000 with 6 hours is due from 1021600 on. Widening
// before multiplying matters, since 600000 hours are 2160000000 seconds, more than a 32-bit int
// holds.
bool scheduleDue(const model::BackupSchedule& s, int64_t now) {
  if (!s.Enabled || s.IntervalHours <= 0) return false;
  return s.LastRunAt == 0 || now >= s.LastRunAt + int64_t{s.IntervalHours} * 3600;
}

void queueScheduledBackups(const Context& parent, engine::Engine& e, jobs::Submitter& jobs,
                           const TimeSource& clock) {
  // One limit covers the listing and all jobs of the pass; OnExit calls `cancel` on every return.
  auto [ctx, cancel] = parent.withTimeout(kPassLimit);
  struct OnExit {
    std::function<void()> f;
    ~OnExit() { f(); }
  } onExit{cancel};

  auto schedules = ListSchedules(ctx, e);
  if (!schedules) {
    // A pass cut short by its limit or by shutdown is not logged as an error.
    if (!ctx.done()) ctx.logger().error("list backup schedules", {{"error", schedules.error()}});
    return;
  }
  // Read once, so that all schedules are judged and recorded at the same time.
  const int64_t now = clock.seconds();
  for (const auto& s : *schedules) {
    if (ctx.done()) return;
    if (!scheduleDue(s, now)) continue;
    // Whoever takes the claim queues the backup; the others pass it by
    // (a claim that cannot be read counts as held).
    auto claimed = jobs.claim(ctx, "schedule:" + s.VMID, "1", kSchedulePeriod);
    if (!claimed || !*claimed) continue;
    const BackupRequest payload{.prune = s.Retention().Enabled()};
    if (auto job = jobs.Submit(ctx, jobs::request(std::string(kBackup), s.VMID, payload)); !job) {
      ctx.logger().error("enqueue scheduled backup", {{"vm", s.VMID}, {"error", job.error()}});
      continue;
    }
    // Recorded only after the job is queued: a failed submit leaves the last run alone, so the
    // schedule is still due in a later pass.
    if (auto marked = MarkScheduleRun(ctx, e, s.VMID, now); !marked) {
      ctx.logger().error("record scheduled backup time", {{"vm", s.VMID}, {"error", marked.error()}});
    }
  }
}

void runSchedules(const Context& ctx, engine::Engine& e, jobs::Submitter& jobs, const TimeSource& clock,
                  std::chrono::milliseconds period) {
  // The period runs from the end of a pass: with 60 seconds, passes that take 5 start 65 seconds
  // apart.
  do {
    queueScheduledBackups(ctx, e, jobs, clock);
  } while (!ctx.sleepFor(period));
}

}  // namespace kiln::modules::backups
