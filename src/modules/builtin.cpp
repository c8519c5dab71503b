#include "modules/builtin.h"

#include <array>

#include "modules/network/module.h"
#include "modules/vm/module.h"

namespace kiln::modules {

// One line per module.
ModuleList builtin() {
  static const std::array kModules = {
      vm::module(),
      network::module(),
  };
  return kModules;
}

}  // namespace kiln::modules
