// Backup schedules: per VM, how often a backup is taken and how many are
// kept (rows of the database), and the pass that turns due schedules into
// "vm.backup" jobs. The pass runs as the backups module's background task
// in every daemon; a claim in the database keeps two daemons on one data
// directory from queuing the same backup twice.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "model/types.h"

namespace kiln::engine {
class Engine;
}
namespace kiln::jobs {
class Submitter;
}

namespace kiln::modules::backups {

// A schedule change: every value is set (an absent one is false or 0).
struct ScheduleParams {
  bool enabled = false;
  int interval_hours = 0;  // at least 1 when enabled; 0 when disabled stores 24
  int keep_last = 0;
  int keep_daily = 0;
  int keep_weekly = 0;
  int keep_monthly = 0;
  int keep_yearly = 0;

  bool operator==(const ScheduleParams&) const = default;
};

// The interval of a schedule nobody set.
inline constexpr int kDefaultIntervalHours = 24;

// The schedule of VM `ref`; a VM without one has the default (disabled,
// every 24 hours, no limits, never run).
Result<model::BackupSchedule> GetSchedule(const Context& ctx, engine::Engine& e, const std::string& ref);
// Stores the schedule of VM `ref` and gives it ("interval must be at least
// 1 hour", "retention limits cannot be negative"). A stored schedule keeps
// the time of its last run.
Result<model::BackupSchedule> SetSchedule(const Context& ctx, engine::Engine& e, const std::string& ref,
                                          const ScheduleParams& params);
// Every stored schedule.
Result<std::vector<model::BackupSchedule>> ListSchedules(const Context& ctx, engine::Engine& e);
// Records that VM `vmID`'s scheduled backup was queued at `unixSeconds`
// (a VM without a schedule is left alone).
Status MarkScheduleRun(const Context& ctx, engine::Engine& e, const std::string& vmID, int64_t unixSeconds);

// Whether `s` is due at `now` (Unix seconds): enabled, with an interval,
// and never run or run at least an interval ago.
bool scheduleDue(const model::BackupSchedule& s, int64_t now);

// How often the pass runs, and how long a due schedule's claim is held.
inline constexpr std::chrono::seconds kSchedulePeriod{60};

// One pass: a "vm.backup" job (pruning after it when the schedule keeps
// a limited number) for every due schedule whose claim this pass takes,
// and the run recorded. Failures are logged; the pass carries on.
void queueScheduledBackups(const Context& ctx, engine::Engine& e, jobs::Submitter& jobs, const TimeSource& clock);

// A pass now and one every `period` until `ctx` ends.
void runSchedules(const Context& ctx, engine::Engine& e, jobs::Submitter& jobs, const TimeSource& clock,
                  std::chrono::milliseconds period = kSchedulePeriod);

}  // namespace kiln::modules::backups
