// The live routes of the jobs module: the job stream and the event stream
// (WebSocket), and the wait stream of one job (server-sent events).
#pragma once

#include "api/http.h"

namespace kiln::api {
struct ResourceDeps;
}

namespace kiln::modules::jobs {

// streamJobs (`events` false) and streamEvents (`events` true: the job
// changes plus the hub's "invalidate" notices).
api::Handler jobStream(const api::ResourceDeps& deps, bool events);
// waitJob.
api::Handler waitStream(const api::ResourceDeps& deps);

}  // namespace kiln::modules::jobs
