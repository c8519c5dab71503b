// The metrics module: the host's and the running VMs' figures sampled every
// few seconds, kept for seven days, and their history over the API. Until
// it is built, its operations answer 501.
#pragma once

#include "modules/module.h"

namespace kiln::modules::metrics {

const Module& module();

}  // namespace kiln::modules::metrics
