// The network manifest store: one "<id>.yml" per network in the networks
// directory, the host lock ".host.lock" beside them, and check, the rules
// every stored network satisfies.
#pragma once

#include <string>

#include "core/context.h"
#include "manifest/manifest_store.h"
#include "model/types.h"
#include "storage/storage.h"

namespace kiln::manifest {
extern template class ManifestStore<model::NetworkManifest>;
}

namespace kiln::vnet {

// The network rules, in order, stopping at the first failure: field
// validation, then the mode rules (IPv4 bridge address, for a network being
// written a unicast host address, what each mode needs and forbids, native
// device names, VLAN bookkeeping, duplicate members and VLANs, interface
// names). Parse and Save wrap a failure as "invalid network: <cause>"; a
// network read from its file is held to the field rules as stored records
// are (model::Reading), and its address need only be an IPv4 CIDR.
Status check(const model::NetworkManifest& n, model::Reading reading = model::Reading::Written);

// Like the VM store, except that a missing network reads "network not
// found" (manifest::ErrNotFound), Load gives parse failures as they are and
// an ID mismatch reads "network ID does not match filename".
class Store : public manifest::ManifestStore<model::NetworkManifest> {
 public:
  explicit Store(std::string dir);

  // The host lock: an exclusive lock on ".host.lock" in the store's
  // directory, held while host interfaces or a network's applied state
  // change. Released by closing (destroying) the returned file. Not
  // re-entrant. Lock waits without a deadline.
  Result<storage::LockFile> Lock() const;
  Result<storage::LockFile> LockContext(const Context& ctx) const;
};

Store NewStore(std::string dir);

}  // namespace kiln::vnet
