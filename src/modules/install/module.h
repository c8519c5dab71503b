// The install module: `kiln install` (the executables in place and the
// daemon registered as a system service), `kiln service` (install,
// uninstall, status, rotate-logs) and the interactive manifest editors
// `kiln vm edit` and `kiln networks edit`. Until it is built, its commands
// check their arguments and say so.
#pragma once

#include "modules/module.h"

namespace kiln::modules::install {

const Module& module();

}  // namespace kiln::modules::install
