// The job service's maintenance task: it fails jobs whose queue message was
// lost and purges old rows. What the modules do now and then (screenshots,
// scheduled backups) is their own background work, which queues jobs
// through the service's Submitter.
#include <algorithm>

#include "core/clock.h"
#include "jobs/service.h"

namespace kiln::jobs {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kNotFinishedError = "job was interrupted before it finished";

constexpr auto kPrivateJobAge = 48h;
constexpr auto kEventAge = 10min;
constexpr auto kStaleMessageAge = 1h;

std::int64_t millis(std::chrono::milliseconds d) { return d.count(); }

}  // namespace

void Service::runMaintenance(const Context& ctx) {
  // One pass per period; a pass that ran late is not made up. The loop
  // sleeps through the periods, so they are measured on the host's
  // monotonic clock, not on the service's.
  auto next = Clock::now();
  while (true) {
    reconcileOrphans(ctx);
    purge(ctx);
    next += opts_.cleanupPeriod;
    if (next <= Clock::now()) next = Clock::now() + opts_.cleanupPeriod;
    if (ctx.sleepFor(std::max(Clock::duration::zero(), next - Clock::now()))) return;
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
