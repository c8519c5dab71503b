// The job service's maintenance task: it keeps a fresh screenshot of every
// running VM, turns due backup schedules into jobs, fails jobs whose queue
// message was lost, and purges old rows. Claims in job_claims keep the same
// work from being queued twice, also by several daemons on one database.
#include <algorithm>

#include "core/clock.h"
#include "jobs/service.h"

namespace kiln::jobs {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kNotFinishedError = "job was interrupted before it finished";

constexpr auto kScreenshotPassLimit = 10s;
constexpr auto kPrivateJobAge = 48h;
constexpr auto kEventAge = 10min;
constexpr auto kStaleMessageAge = 1h;

std::int64_t millis(std::chrono::milliseconds d) { return d.count(); }

}  // namespace

void Service::runMaintenance(const Context& ctx) {
  enqueueScreenshots(ctx);
  reconcileOrphans(ctx);
  purge(ctx);
  enqueueScheduledBackups(ctx);

  // Each timer fires once per period; a tick missed while a pass ran late
  // is not made up. The loop sleeps through the periods, so they are
  // measured on the host's monotonic clock, not on the service's.
  struct Timer {
    std::chrono::milliseconds period;
    Clock::time_point next;
    bool due(Clock::time_point now) {
      if (now < next) return false;
      next += period;
      if (next <= now) next = now + period;
      return true;
    }
  };
  const auto start = Clock::now();
  Timer backups{opts_.backupPeriod, start + opts_.backupPeriod};
  Timer cleanup{opts_.cleanupPeriod, start + opts_.cleanupPeriod};
  Timer screenshots{opts_.screenshotPeriod, start + opts_.screenshotPeriod};
  while (true) {
    auto next = std::min({backups.next, cleanup.next, screenshots.next});
    if (ctx.sleepFor(std::max(Clock::duration::zero(), next - Clock::now()))) return;
    const auto now = Clock::now();
    if (backups.due(now)) enqueueScheduledBackups(ctx);
    if (cleanup.due(now)) {
      reconcileOrphans(ctx);
      purge(ctx);
    }
    if (screenshots.due(now)) enqueueScreenshots(ctx);
  }
}

void Service::enqueueScheduledBackups(const Context& ctx) {
  // Backup schedules are read and marked through the Engine's backup
  // operations, which are not built yet; until they are, no schedule can
  // be due and this pass queues nothing.
  (void)ctx;
}

void Service::enqueueScreenshots(const Context& parent) {
  auto [ctx, cancel] = parent.withTimeout(kScreenshotPassLimit);
  struct OnExit {
    std::function<void()> f;
    ~OnExit() { f(); }
  } onExit{cancel};

  if (!opts_.previewTargets || opts_.previewAction.empty()) return;
  auto vms = opts_.previewTargets(ctx);
  if (!vms) {
    if (!ctx.done()) ctx.logger().error("list VMs for screenshots", {{"error", vms.error()}});
    return;
  }
  for (const auto& id : *vms) {
    if (ctx.done()) return;
    const std::string ref = "preview:" + id;

    // At most one screenshot job in flight per VM.
    auto last = claimValue(ctx, ref);
    if (!last) continue;
    if (!last->empty()) {
      auto job = db_.queries().GetJob(ctx, *last);
      if (!job) continue;
      if (job->State == kStatePending || job->State == kStateRunning) continue;
    }
    // At most one new one per lease.
    auto lease = claim(ctx, ref + ":lease", "1", kPreviewLease);
    if (!lease || !*lease) continue;

    auto job = Submit(ctx, request(opts_.previewAction, id, NoPayload{}));
    if (!job) {
      ctx.logger().error("enqueue screenshot", {{"vm", id}, {"error", job.error()}});
      continue;
    }
    if (auto st = setClaim(ctx, ref, job->ID, kPreviewRef); !st) {
      ctx.logger().error("save screenshot job reference", {{"vm", id}, {"error", st.error()}});
    }
  }
}

void Service::reconcileOrphans(const Context& ctx) {
  auto n = failOrphans(ctx, now() - millis(opts_.orphanAge), kNotFinishedError);
  if (!n && !ctx.done()) ctx.logger().warn("reconcile orphan jobs", {{"error", n.error()}});
}

void Service::purge(const Context& ctx) {
  // Each statement stands alone; a failure only leaves rows for next time.
  const db::Queries& q = db_.queries();
  const std::int64_t now = this->now();
  auto note = [&](std::string_view what, const auto& r) {
    if (!r && !ctx.done()) ctx.logger().debug("purge " + std::string(what), {{"error", r.error()}});
  };
  note("private jobs", q.DeletePrivateJobsBefore(ctx, now - millis(kPrivateJobAge)));
  note("job events", q.DeleteJobEventsBefore(ctx, now - millis(kEventAge)));
  note("job claims", q.DeleteExpiredJobClaims(ctx, now));
  note("queue messages", q.DeleteStaleMessages(ctx, kQueueName, kStaleMessageAge, now));
}

}  // namespace kiln::jobs
