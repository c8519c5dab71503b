#include "modules/backups/verify.h"

namespace kiln::modules::backups {

Result<BootCheckResult> CheckBackupBoots(const Context&, engine::Engine&, const BootCheckRequest&) {
  return fail("backup verification is not available yet");
}

}  // namespace kiln::modules::backups
