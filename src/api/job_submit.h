// Job submission as the API sees it: routes that queue a job hand a typed
// request (jobs::request) to a JobQueue and answer the pending job.
#pragma once

#include <nlohmann/json.hpp>

#include "api/http.h"
#include "core/error.h"
#include "jobs/action.h"

namespace kiln::api {

// The job service as the API sees it: it takes a request for an action and
// answers the pending job record. The daemon adapts the real job service
// to this; tests record what was asked.
class JobQueue {
 public:
  virtual ~JobQueue() = default;
  virtual Result<nlohmann::json> submit(const Context& ctx, const jobs::Request& request) = 0;
};

// The answer of every route that queues a job: 503 "job queue unavailable"
// without a queue, 400 with the action's own check's message when it
// refuses the payload, 501 when no module registered the action, 503
// "could not enqueue job" when submission fails otherwise, else 202 with
// the pending job.
Response submitJob(JobQueue* jobs, const Request& req, const jobs::Request& request);

}  // namespace kiln::api
