/*
 * Binds the three snapshot actions to the functions that carry them out. A job's payload arrives
 * as a SnapshotChange and its target names the VM; each handler passes both on with the job's own
 * context and returns the target together with the status. All three invalidate "vms", because a
 * snapshot is part of what a VM shows.
 */
#include "modules/snapshots/actions.h"

#include "jobs/action.h"
#include "modules/snapshots/payloads.h"

namespace kiln::modules::snapshots {

using jobs::Action;
using jobs::Outcome;
using jobs::RunEnv;

// The handlers keep a reference to the Engine and use it when a job runs, long after this returns.
// The first action the table refuses ends the registration, with the earlier ones left in place.
Status registerActions(jobs::ActionTable& t, engine::Engine& e) {
  // Snapshots show in the VM's own view: they have no domain of their own.
  KILN_TRY(t.add(Action<SnapshotChange>{.name = std::string(kCreateSnapshot),
                                         .label = "Create VM snapshot",
                                         .invalidates = {"vms"},
                                         .run = [&e](RunEnv& env, const SnapshotChange& p) -> Outcome {
                                           // CreateSnapshot returns the snapshot taken, but an
                                           // outcome carries a status, so success drops the
                                           // details and a failure moves its error across.
                                           auto taken = CreateSnapshot(e, env.ctx, env.target, p.snapshot);
                                           if (!taken) return {env.target, fail(std::move(taken).error())};
                                           return {env.target, {}};
                                         }}));
  KILN_TRY(t.add(Action<SnapshotChange>{.name = std::string(kRestoreSnapshot),
                                         .label = "Restore VM snapshot",
                                         .invalidates = {"vms"},
                                         .run = [&e](RunEnv& env, const SnapshotChange& p) -> Outcome {
                                           return {env.target, RestoreSnapshot(e, env.ctx, env.target, p.snapshot)};
                                         }}));
  KILN_TRY(t.add(Action<SnapshotChange>{.name = std::string(kDeleteSnapshot),
                                         .label = "Delete VM snapshot",
                                         .invalidates = {"vms"},
                                         .run = [&e](RunEnv& env, const SnapshotChange& p) -> Outcome {
                                           return {env.target, DeleteSnapshot(e, env.ctx, env.target, p.snapshot)};
                                         }}));
  return {};
}

}  // namespace kiln::modules::snapshots
