// A module that exists only in the tests: a job action, two operations
// with their documentation and schemas, a command, an event domain and a
// background task that queues a job, added through the module registration
// alone.
#pragma once

#include "modules/module.h"

namespace kiln::test::ping {

// What the background task's job answers.
inline constexpr const char* kBackgroundMessage = "pong from the background";

const modules::Module& module();

}  // namespace kiln::test::ping
