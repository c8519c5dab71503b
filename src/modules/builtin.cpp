#include "modules/builtin.h"

#include <array>

#include "modules/accounts/module.h"
#include "modules/backups/module.h"
#include "modules/hardware/module.h"
#include "modules/host/module.h"
#include "modules/install/module.h"
#include "modules/jobs/module.h"
#include "modules/media/module.h"
#include "modules/metrics/module.h"
#include "modules/network/module.h"
#include "modules/snapshots/module.h"
#include "modules/storage/module.h"
#include "modules/tls/module.h"
#include "modules/usb/module.h"
#include "modules/vm/module.h"

namespace kiln::modules {

// One line per module. Modules that add commands to another's group come
// after it ("vm" and "networks" first); the order is also the order of the
// API document's usage guidance.
ModuleList builtin() {
  static const std::array kModules = {
      accounts::module(),
      host::module(),
      vm::module(),
      jobs::module(),
      network::module(),
      storage::module(),
      media::module(),
      hardware::module(),
      snapshots::module(),
      backups::module(),
      metrics::module(),
      usb::module(),
      tls::module(),
      install::module(),
  };
  return kModules;
}

}  // namespace kiln::modules
