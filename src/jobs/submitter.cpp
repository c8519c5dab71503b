#include "jobs/submitter.h"

namespace kiln::jobs {

std::optional<Job> submitRecurring(const Context& ctx, Submitter& jobs, std::string_view key, const Request& request,
                                   Recurrence recurrence) {
  const Logger& log = ctx.logger();
  const std::string ref(key);
  auto quiet = [&](std::string_view what, const Error& e) {
    if (!ctx.done()) log.debug(what, {{"key", ref}, {"error", e}});
    return std::nullopt;
  };
  // At most one job in flight per key.
  auto last = jobs.claimValue(ctx, ref);
  if (!last) return quiet("read job claim", last.error());
  if (!last->empty()) {
    auto job = jobs.Get(ctx, *last);
    if (!job) return quiet("read claimed job", job.error());
    if (!job->Finished()) return std::nullopt;
  }
  // At most one new one per lease.
  auto lease = jobs.claim(ctx, ref + ":lease", "1", recurrence.lease);
  if (!lease) return quiet("take job lease", lease.error());
  if (!*lease) return std::nullopt;

  auto job = jobs.Submit(ctx, request);
  if (!job) {
    log.error("enqueue job", {{"action", request.action}, {"target", request.target}, {"error", job.error()}});
    return std::nullopt;
  }
  if (auto st = jobs.setClaim(ctx, ref, job->ID, recurrence.remember); !st) {
    log.error("save job reference", {{"key", ref}, {"error", st.error()}});
  }
  return std::move(*job);
}

}  // namespace kiln::jobs
