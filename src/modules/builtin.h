// The modules built into kiln.
#pragma once

#include "modules/module.h"

namespace kiln::modules {

ModuleList builtin();

}  // namespace kiln::modules
