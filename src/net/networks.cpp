/*
 * Turns network requests into stored manifests and brings the host's interfaces into line with
 * them. Creation and update check the request, save the manifest under the store's host lock, and
 * release that lock before Ensure applies the result. A failed creation is rolled back, while a
 * failed update keeps what it saved so that it can be applied again. Destruction holds the lock
 * from its checks until the manifest is deleted. Watch repeats the reconcile of all networks and
 * rejoins VM ports that have left their bridge.
 */
#include "net/networks.h"

#include <algorithm>

#include "core/text.h"
#include "core/uuid.h"
#include "net/vnet.h"

namespace kiln::vnet {

namespace {

using model::NetworkManifest;

// The requested mode; none asks for a bridge.
std::string modeOf(const CreateNetworkParams& p) { return p.Mode.empty() ? std::string(model::kModeBridge) : p.Mode; }

// Both spellings of the mode behave alike: they require an uplink, and changing it needs the VMs
// on the network stopped.
bool isVmnetBridged(std::string_view mode) { return mode == model::kModeBridged || mode == model::kModeVmnetBridged; }

// The reference names the network by ID or by name.
bool names(const NetworkManifest& n, const std::string& ref) { return ref == n.ID || ref == n.Name; }

bool namesAny(const NetworkManifest& n, const std::vector<std::string>& refs) {
  return std::any_of(refs.begin(), refs.end(), [&](const std::string& r) { return names(n, r); });
}

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// A VLAN network's interface must not be taken from under a bridge that
// has it as a member (as far as a manifest that does not load decodes, too).
Status vlanNotOnBridge(const Store& store, const NetworkManifest& n) {
  // A failed listing is returned as an error, so the caller's change stops when membership cannot
  // be established. AppliedMembers is searched as well, which catches a device already taken out
  // of Members but still recorded as applied.
  for (const auto& other : KILN_TRY(store.List()).decodable()) {
    if (other.ID == n.ID) continue;
    if (contains(other.Members, n.Device) || contains(other.AppliedMembers, n.Device)) {
      return failf("VLAN {} is attached to bridge {}; remove it from the bridge first", n.Name, other.Name);
    }
  }
  return {};
}

// Only a running VM's pending networks block the caller; those of a stopped VM are ignored.
Status notInUnfinishedChange(const NetworkManifest& n, const VMNetworkUse& vm) {
  if (vm.Running && namesAny(n, vm.Pending)) {
    return failf("network {} is involved in an unfinished change on VM {}; stop it first", n.Name, vm.Name);
  }
  return {};
}

}  // namespace

Networks::Networks(NetworkDeps deps) : deps_(std::move(deps)) {}

Result<manifest::Listing<NetworkManifest>> Networks::List() const { return deps_.store.List(); }

// Builds the manifest from its arguments alone, neither saving it nor touching the host, so the
// same rules serve both creation and a mere check of the parameters.
Result<NetworkManifest> networkFor(const CreateNetworkParams& p, std::string id) {
  // A prefix match: "vmnet-lab" is refused, "lab-vmnet" is not.
  if (p.Name == model::kModeUser || p.Name.starts_with("vmnet-")) {
    return failf("network name {} is reserved", quote(p.Name));
  }
  const std::string mode = modeOf(p);
  // An empty mode has already become bridge here, so a request with an uplink and no mode is
  // refused too.
  if (!p.Uplink.empty() && !isVmnetBridged(mode)) {
    return fail("uplink requires vmnet-bridged mode; use members for a native bridge");
  }

  NetworkManifest n;
  n.ID = std::move(id);
  n.Name = p.Name;
  n.Mode = mode;
  n.Address = p.Address;
  n.Device = p.Device;
  n.Members = p.Members;
  n.VLANs = p.VLANs;
  n.Parent = p.Parent;
  n.Tag = p.Tag;
  if (mode == model::kModeVLAN) {
    // In 802.1Q the tags 0 and 4095 are reserved, which leaves 1 to 4094.
    if (p.Parent.empty() || p.Tag < 1 || p.Tag > 4094) {
      return fail("vlan network requires a parent interface and a tag between 1 and 4094");
    }
  } else if (mode == model::kModeSwitch) {
    // The group is derived from the ID, so the ID must be set before this point.
    n.Group = multicastGroup(n.ID);
  } else if (isVmnetBridged(mode)) {
    if (p.Uplink.empty()) return fail("vmnet-bridged network requires an uplink (e.g. en0)");
    n.Uplink = p.Uplink;
  }
  // Checked last, when the fields that depend on the mode are filled in.
  KILN_TRY_WRAP(check(n), "invalid network");
  return n;
}

// The fixed ID merely completes the manifest, which is then dropped. Passing here does not mean
// the name is free: only Create looks at the stored networks.
Status CheckNetworkParams(const CreateNetworkParams& params) {
  KILN_TRY(networkFor(params, "00000000-0000-4000-8000-000000000000"));
  return {};
}

Result<NetworkManifest> Networks::Create(const Context& ctx, const CreateNetworkParams& p) {
  NetworkManifest n = KILN_TRY(networkFor(p, newUUID()));
  {
    // The name is checked and the manifest saved under the host lock, so
    // that of two creations of one name (in any processes) the second sees
    // the first. Apply takes the lock itself.
    auto lock = KILN_TRY(deps_.store.LockContext(ctx));
    auto stored = KILN_TRY(deps_.store.List());
    if (auto id = stored.idOf(p.Name)) return failf("network {} already exists ({})", p.Name, *id);
    KILN_TRY(deps_.store.Save(n));
  }

  auto applied = Ensure(ctx, deps_.store, *deps_.host, n, false);
  if (applied) return n;

  // Roll back under the host lock: whatever apply did is undone and the
  // manifest removed.
  const Error& err = applied.error();
  // From here on failures are not simply passed up: each message also carries the original apply
  // error, which would otherwise be lost.
  auto lock = deps_.store.LockContext(ctx);
  if (!lock) {
    return fail(Error(fmt::format("apply network: {} (rollback: {}; retained manifest {})", err.message(),
                                  lock.error().message(), n.ID)));
  }
  // The lock was free during the apply, so the stored manifest may differ from n; the rollback
  // works from the stored one.
  auto stored = deps_.store.Load(n.ID);
  if (!stored) {
    return fail(Error(fmt::format("apply network: {} (reload for rollback: {})", err.message(), stored.error().message())));
  }
  // The host is undone before the manifest is deleted. If that fails the manifest stays, so the
  // network can still be found and destroyed later.
  if (auto destroyed = vnet::Destroy(ctx, *deps_.host, *stored); !destroyed) {
    return fail(Error(fmt::format("apply network: {} (rollback failed; retained manifest {}: {})", err.message(), n.ID,
                                  destroyed.error().message())));
  }
  if (auto removed = deps_.store.Delete(n.ID); !removed) {
    return fail(
        Error(fmt::format("apply network: {} (remove failed manifest: {})", err.message(), removed.error().message())));
  }
  return fail(err.wrap("apply network"));
}

Status Networks::Apply(const Context& ctx, const std::string& ref, bool dryRun) {
  NetworkManifest n = KILN_TRY(deps_.store.Resolve(ref));
  return Ensure(ctx, deps_.store, *deps_.host, n, dryRun);
}

Status Networks::ApplyAll(const Context& ctx, bool dryRun) { return Reconcile(ctx, deps_.store, *deps_.host, dryRun); }

Status Networks::requireStoppedForColdChange(const Context& ctx, const NetworkManifest& n,
                                             const CreateNetworkParams& p) {
  // Only a new uplink on a vmnet-bridged network counts as a cold change, for example en0 to en1;
  // other edits pass without asking for the VMs.
  if (!isVmnetBridged(n.Mode) || p.Uplink == n.Uplink) return {};
  auto vms = KILN_TRY(deps_.vms(ctx));
  for (const auto& vm : vms) {
    if (!vm.Running) continue;
    KILN_TRY(notInUnfinishedChange(n, vm));
    if (namesAny(n, vm.Networks)) {
      return failf("changing the {} interface of network {} needs every VM on it stopped; {} is running", n.Mode,
                   n.Name, vm.Name);
    }
  }
  return {};
}

// The caller holds the host lock. Every refusal comes before the first field is changed, but n is
// assigned at once, so after an error it must not be taken for the updated network.
Status Networks::saveUpdate(const Context& ctx, const std::string& ref, const CreateNetworkParams& p,
                            NetworkManifest& n) {
  n = KILN_TRY(deps_.store.Resolve(ref));
  // An update without a mode means bridge, so it passes for a bridge network and is refused for a
  // VLAN one.
  if (p.Name != n.Name || modeOf(p) != n.Mode) return fail("network name and mode must not change");
  // An empty device leaves the stored one as it is; Device is not among the fields copied below.
  if (!p.Device.empty() && p.Device != n.Device) return fail("applied device must not change");
  KILN_TRY(requireStoppedForColdChange(ctx, n, p));
  // Without a device no interface is recorded yet, so parent and tag may change freely. Otherwise
  // the interface must be owned and no bridge may have it as a member.
  if (n.Mode == model::kModeVLAN && !n.Device.empty() && (p.Parent != n.Parent || p.Tag != n.Tag)) {
    if (!n.Owned) return fail("cannot retag a borrowed VLAN interface");
    KILN_TRY(vlanNotOnBridge(deps_.store, n));
  }
  // These fields are replaced, not merged: one left empty in the request is cleared in the
  // manifest.
  n.Address = p.Address;
  n.Uplink = p.Uplink;
  n.Parent = p.Parent;
  n.Tag = p.Tag;
  n.Members = p.Members;
  n.VLANs.clear();
  for (const auto& v : p.VLANs) n.VLANs.push_back(model::VLAN{.Parent = v.Parent, .Tag = v.Tag});
  return deps_.store.Save(n);
}

Result<NetworkManifest> Networks::Update(const Context& ctx, const std::string& ref, const CreateNetworkParams& p) {
  NetworkManifest n;
  {
    auto lock = KILN_TRY(deps_.store.LockContext(ctx));
    KILN_TRY(saveUpdate(ctx, ref, p, n));
  }
  // The new configuration is already saved and is not rolled back on failure; a later Apply or
  // watch round picks it up from the store.
  if (auto applied = Ensure(ctx, deps_.store, *deps_.host, n, false); !applied) {
    return fail(applied.error().wrap("apply network (configuration saved; retry to reconcile)"));
  }
  return n;
}

// The lock is held to the end, so the checks and the removal see the same stored manifests. The
// host is cleaned first and the manifest deleted last, which lets a failed attempt be repeated.
Status Networks::Destroy(const Context& ctx, const std::string& ref) {
  auto lock = KILN_TRY(deps_.store.LockContext(ctx));
  NetworkManifest n = KILN_TRY(deps_.store.Resolve(ref));
  auto vms = KILN_TRY(deps_.vms(ctx));
  for (const auto& vm : vms) {
    KILN_TRY(notInUnfinishedChange(n, vm));
    if (vm.Running && namesAny(n, vm.Networks)) {
      return failf("network {} is used by running VM {}; stop it first", n.Name, vm.Name);
    }
  }
  if (n.Mode == model::kModeVLAN && !n.Device.empty()) KILN_TRY(vlanNotOnBridge(deps_.store, n));
  // The stopBridge hook is optional. When it fails, the bridge and its manifest are left in place.
  if (n.Mode == model::kModeBridge && !n.Device.empty() && deps_.stopBridge) {
    KILN_TRY(deps_.stopBridge(ctx, n.Device));
  }
  KILN_TRY(vnet::Destroy(ctx, *deps_.host, n));
  return deps_.store.Delete(n.ID);
}

void Networks::reattachPorts(const Context& ctx) {
  if (!deps_.reattachPorts) return;
  for (const auto& r : deps_.reattachPorts(ctx)) {
    // Err is a Status, so it tests false when the reattach failed and true when it succeeded.
    if (!r.Err) {
      ctx.logger().warn("reattach VM switch to bridge",
                        {{"error", r.Err.error()}, {"bridge", r.Bridge}, {"member", r.Peer}});
    } else {
      ctx.logger().info("reattached VM switch to bridge", {{"bridge", r.Bridge}, {"member", r.Peer}});
    }
  }
}

// Logs changes of outcome, not each round: for the outcomes ok, X, X, ok it warns once at the
// first X and reports recovery at the last. Ports are reattached even when the reconcile failed.
void Networks::watchRound(const Context& ctx, std::string& last) {
  auto applied = ApplyAll(ctx, false);
  reattachPorts(ctx);
  // An error caused by the cancellation itself is not logged as a network failure.
  if (ctx.done()) return;
  std::string now = applied ? std::string() : applied.error().message();
  if (now == last) return;
  if (!now.empty()) {
    ctx.logger().warn("reconcile host networks", {{"error", now}});
  } else {
    ctx.logger().info("host networks reconciled");
  }
  last = std::move(now);
}

// The wait comes first, so the first round runs one interval after the start. As last begins
// empty, a healthy first round logs no recovery.
void Networks::Watch(const Context& ctx, std::chrono::milliseconds interval) {
  std::string last;
  while (!ctx.sleepFor(interval)) watchRound(ctx, last);
}

}  // namespace kiln::vnet
