// Verifying a finished backup: its disks are booted in a throw-away VM by
// a boot checker (verify.h), and the outcome is recorded in the backup's
// metadata.json, so that the listing shows when each backup last proved
// to boot.
#pragma once

#include <functional>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "modules/backups/backups.h"
#include "modules/backups/verify.h"

namespace kiln::engine {
class Engine;
}

namespace kiln::modules::backups {

// What boots a backup: CheckBackupBoots, or a stand-in of a test's.
using BootChecker =
    std::function<Result<BootCheckResult>(const Context& ctx, engine::Engine& e, const BootCheckRequest& request)>;

// The outcome of VerifyBackup.
struct VerifyOutcome {
  BootCheckResult check;
  // The record now in metadata.json.
  Verification recorded;
  // Why the outcome could not be recorded (the backup was deleted
  // meanwhile, its metadata.json does not parse); success when it was.
  Status record;
};

// Boots the backup `id` of VM `ref` with `checker` (its disk files,
// disk.qcow2 first, and its manifest) and records the outcome in its
// metadata.json, atomically; a metadata.json that does not parse is left
// as it is. Fails ("invalid backup id", "backup X not found", "backup X has
// no disks", "parse backup manifest: ...") when no check could be run; a
// backup that does not boot is an outcome whose check is not ok.
Result<VerifyOutcome> VerifyBackup(const Context& ctx, engine::Engine& e, const BootChecker& checker,
                                   const std::string& ref, const std::string& id);

// The outcome in a sentence: "verified: guest agent answered after 23.4s"
// or "failed: <reason>".
std::string describe(const BootCheckResult& check);

}  // namespace kiln::modules::backups
