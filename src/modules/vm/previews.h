// The screenshot pass: every running VM's display is captured now and then
// (a private "vm.screenshot" job) for its preview image. It runs as the VM
// module's background task in every daemon; the job claims keep two
// daemons on one database from capturing one VM twice.
#pragma once

#include <chrono>

#include "core/context.h"

namespace kiln::engine {
class Engine;
}
namespace kiln::jobs {
class Submitter;
}

namespace kiln::modules::vm {

// How often a running VM's screenshot is taken, at most.
inline constexpr std::chrono::milliseconds kPreviewPeriod{30000};

// One pass: a screenshot job for each running VM that has none in flight,
// at most one per VM per period.
void queuePreviews(const Context& ctx, engine::Engine& engine, jobs::Submitter& jobs);

// A pass now and one every period until `ctx` ends.
void capturePreviews(const Context& ctx, engine::Engine& engine, jobs::Submitter& jobs,
                     std::chrono::milliseconds period = kPreviewPeriod);

}  // namespace kiln::modules::vm
