// The job service as the modules' background tasks and running actions
// use it: queue jobs, read them back, and the claims that keep the same
// work from being queued twice, also by several daemons on one database.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "jobs/action.h"
#include "jobs/job.h"

namespace kiln::jobs {

class Submitter {
 public:
  virtual ~Submitter() = default;

  // Queues a job; a request the action table refuses queues nothing.
  virtual Result<Job> Submit(const Context& ctx, const Request& request) = 0;
  // The job with its log lines; a missing id fails with db::kNoRows.
  virtual Result<Job> Get(const Context& ctx, std::string_view id) const = 0;

  // Takes `key` for `value` until `lifetime` from now, unless someone
  // holds it: whether this call took it.
  virtual Result<bool> claim(const Context& ctx, std::string_view key, std::string_view value,
                             std::chrono::milliseconds lifetime) const = 0;
  // Sets `key` to `value` for `lifetime`, whoever held it.
  virtual Status setClaim(const Context& ctx, std::string_view key, std::string_view value,
                          std::chrono::milliseconds lifetime) const = 0;
  // The value of `key` ("" when nobody holds it).
  virtual Result<std::string> claimValue(const Context& ctx, std::string_view key) const = 0;
};

// How often one piece of recurring work is queued.
struct Recurrence {
  // At most one job per lease, whoever queues it.
  std::chrono::milliseconds lease;
  // How long the latest job's id is kept, so that a job still pending or
  // running is never joined by a second one.
  std::chrono::milliseconds remember;
};

// Queues `request` as the recurring work `key` (such as "preview:<vm>")
// unless the job queued for it last is still pending or running, or one
// was queued within the lease; the new job's id is kept under `key`. The
// job queued, or nullopt when none was due or the claims could not be
// read (logged at debug level; a failed submission at error level). Two
// daemons doing this at once queue one job between them.
std::optional<Job> submitRecurring(const Context& ctx, Submitter& jobs, std::string_view key, const Request& request,
                                   Recurrence recurrence);

}  // namespace kiln::jobs
