// Network reconciliation: a network manifest says what should exist on the
// host; reconciliation makes the host match it and records in the manifest
// what it did (owned devices, applied members, VLANs and address), so that
// later runs and destruction undo exactly their own work and nothing else.
//
// What each mode keeps on the host:
//   bridge  a native bridge (created or borrowed) with its members, one VLAN
//           interface per `vlans` entry joined to it, optionally an IPv4
//           address; everything brought up
//   vlan    one VLAN interface of parent and tag (created or adopted)
//   bridged / vmnet-bridged   nothing: the uplink must exist
//   switch, user              nothing
//
// Every change of host interfaces or of the applied bookkeeping happens
// under the store's host lock (a file lock, so the daemon and the command
// line exclude each other). Bookkeeping is saved step by step (held to the
// rules of stored records: what the user gave is not changed by it); a host
// change whose record cannot be saved is undone at once.
#pragma once

#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "manifest/network_store.h"
#include "model/types.h"
#include "platform/host.h"

namespace kiln::vnet {

// The multicast group of a switch network: "239.a.b.c:port" from the
// SHA-256 of its ID (the first three bytes, then 20000 + the next two as a
// big-endian number mod 20000).
std::string multicastGroup(std::string_view id);

// Reconciles one network. For bridge and vlan networks `n` is replaced by
// the stored manifest (taken under the host lock) and updated with what was
// applied. A dry run only logs what it would reconcile.
Status Ensure(const Context& ctx, const Store& store, host::Interfaces& host, model::NetworkManifest& n,
              bool dryRun);

// Reconciles every stored network, VLAN networks first, going on after a
// failure; the failures are joined ("network <name>: <cause>" each, and
// "network <id> (<path>): <cause>" for a manifest that does not load).
Status Reconcile(const Context& ctx, const Store& store, host::Interfaces& host, bool dryRun);

// Removes the host state `n` records (the manifest file is not touched).
Status Destroy(const Context& ctx, host::Interfaces& host, const model::NetworkManifest& n);

// The VLAN interface for parent and tag: the recorded `device` when it
// exists (configured for them), else an existing one found on the host
// (not owned), else a new one (named `device` when it was owned).
struct VLANChoice {
  std::string device;
  bool owned = false;
};
Result<VLANChoice> resolveVLAN(const Context& ctx, host::Interfaces& host, const std::string& device, bool owned,
                               const std::string& parent, int tag);

}  // namespace kiln::vnet
