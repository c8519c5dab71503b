#include "api/job_submit.h"

#include "api/errors.h"
#include "api/json_io.h"

namespace kiln::api {

Response submitJob(JobQueue* jobs, const Request& req, const jobs::Request& request) {
  if (!jobs) return errorResponse(503, "job queue unavailable");
  auto job = jobs->submit(req.ctx, request);
  if (!job) {
    // The payload the action's checks refuse is the caller's error, in
    // the checks' words; an action no module registered is a part of
    // kiln this build lacks.
    if (job.error().is(&jobs::kBadPayload)) return errorResponse(400, job.error().message());
    if (job.error().is(&jobs::kUnknownAction)) return errorResponse(req, job.error());
    req.ctx.logger().error("submit job", {{"error", job.error()}});
    return errorResponse(503, "could not enqueue job");
  }
  return writeJSON(202, *job);
}

}  // namespace kiln::api
