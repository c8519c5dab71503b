// Registers stopped VMs for the benchmarks that list them.
#pragma once

#include <string>
#include <vector>

#include "config/paths.h"
#include "core/context.h"
#include "engine/engine.h"

namespace kiln::bench {

// Creates `count` VMs named vm-0, vm-1, ... from the catalog image (nothing
// is downloaded: they are never started).
inline Status registerVMs(const config::Paths& paths, int count, const std::vector<std::string>& tags = {}) {
  engine::Engine e(paths);
  for (int i = 0; i < count; ++i) {
    engine::CreateVMParams p;
    p.name = "vm-" + std::to_string(i);
    p.image = "debian-12-arm64";
    p.cpus = 1;
    p.memory_mib = 512;
    p.disk_size_gib = 10;
    p.tags = tags;
    KILN_TRY_WRAP(e.CreateVM(Context::background(), p, {}), "create");
  }
  return {};
}

}  // namespace kiln::bench
