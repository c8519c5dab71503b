// The jobs module: the job list and records, the wait stream of one job,
// and the job and event streams the web UI follows, over the daemon's job
// service and event hub. It tells the API document how every queued job
// (an answer 202) is followed.
#pragma once

#include "modules/module.h"

namespace kiln::modules::jobs {

const Module& module();

}  // namespace kiln::modules::jobs
