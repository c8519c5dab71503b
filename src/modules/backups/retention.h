// The retention rules of a VM's backups: which backups a schedule's five
// limits no longer keep, and the prune that deletes them.
#pragma once

#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "model/types.h"
#include "modules/backups/backups.h"

namespace kiln::engine {
class Engine;
}

namespace kiln::modules::backups {

// The identifiers of `backups` (newest first, as ListBackups gives them)
// that `retention` does not keep, in list order.
//
// Each backup is dated by its created_at, or else by the date and time its
// identifier begins with (UTC); the dates are taken in the host's local
// time zone. A backup that has neither never expires. Five rules run in
// turn, each keeping the newest backup of each of its N most recent
// periods that no earlier rule already keeps a backup of: last (every
// backup is its own period), daily (the local date), weekly (the ISO 8601
// week), monthly and yearly. A limit of 0 or less switches its rule off;
// with every rule off nothing expires.
std::vector<std::string> expiredBackups(const std::vector<BackupInfo>& backups,
                                        const model::BackupRetention& retention);

// What a prune did: the backups it deleted, and why it stopped early (at
// the first backup it could not delete).
struct PruneOutcome {
  std::vector<std::string> deleted;
  Status status;
};

// Deletes the backups of VM `ref` that its schedule's limits do not keep
// (a VM without a schedule keeps every backup).
PruneOutcome PruneBackups(const Context& ctx, engine::Engine& e, const std::string& ref);

}  // namespace kiln::modules::backups
