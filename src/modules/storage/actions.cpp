#include "modules/storage/actions.h"

#include <utility>

#include "jobs/action.h"
#include "modules/storage/disks.h"
#include "modules/storage/payloads.h"

namespace kiln::modules::storage {

using jobs::Action;
using jobs::Outcome;
using jobs::RunEnv;

Status registerActions(jobs::ActionTable& t, engine::Engine& e) {
  for (const auto& [action, label] : {std::pair{kAddDisk, "Add VM disk"},
                                      {kGrowDisk, "Grow VM disk"},
                                      {kRemoveDisk, "Remove VM disk"},
                                      {kReplaceDisk, "Replace VM boot disk"},
                                      {kWipeDisk, "Wipe VM disk"}}) {
    KILN_TRY(t.add(Action<DiskChange>{
        .name = std::string(action),
        .label = label,
        // A changed disk shows in the disk list, the store's figures and
        // the VM's own view.
        .invalidates = {"disks", "storage", "vms"},
        .run = [&e, action](RunEnv& env, const DiskChange& p) -> Outcome {
          return {env.target, ManageDisk(e, env.ctx, env.target, action, p.disk)};
        }}));
  }
  return {};
}

}  // namespace kiln::modules::storage
