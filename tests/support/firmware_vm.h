// A firmware-only VM (no boot disk, no image, no provisioning): it starts
// without any download, so tests save it straight through the store.
#pragma once

#include <string>

#include "model/types.h"

namespace kiln::test {

inline model::VMManifest firmwareVM(std::string id, std::string name) {
  model::VMManifest m;
  m.ID = std::move(id);
  m.Name = std::move(name);
  m.CPUs = 1;
  m.MemoryMiB = 256;
  m.GuestSetup = model::GuestSetup{.Provisioner = "none"};
  return m;
}

}  // namespace kiln::test
