// The VM manifest store: one "<id>.yml" per VM in the vms directory of the
// data directory. Resolution is by ID, then by name.
#pragma once

#include <string>

#include "manifest/manifest_store.h"
#include "model/types.h"

namespace kiln::manifest {

extern template class ManifestStore<model::VMManifest>;

// Failures read "vm not found" (ErrNotFound), "invalid manifest:
// <validation>", "parse <path>: <cause>" (Load) and "manifest ID does not
// match filename".
class Store : public ManifestStore<model::VMManifest> {
 public:
  explicit Store(std::string dir);
};

Store NewStore(std::string dir);

}  // namespace kiln::manifest
