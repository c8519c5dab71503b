#include "api/job_submit.h"

#include "api/json_io.h"

namespace kiln::api {

Response submitJob(JobQueue* jobs, const Request& req, const jobs::Request& request) {
  if (!jobs) return errorResponse(503, "job queue unavailable");
  auto job = jobs->submit(req.ctx, request);
  if (!job) {
    // The routes check their bodies first: a payload the action refuses
    // still is the caller's error, answered like any invalid body.
    if (job.error().is(&jobs::kBadPayload)) return errorResponse(400, "invalid request");
    req.ctx.logger().error("submit job", {{"error", job.error()}});
    return errorResponse(503, "could not enqueue job");
  }
  return writeJSON(202, *job);
}

}  // namespace kiln::api
