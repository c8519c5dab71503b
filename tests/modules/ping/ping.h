// A module that exists only in the tests: one job action, two routes and
// one command, added through the module registration alone.
#pragma once

#include "modules/module.h"

namespace kiln::test::ping {

const modules::Module& module();

}  // namespace kiln::test::ping
