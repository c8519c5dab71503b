/*
 * Binds the network record to the generic manifest store and supplies the rules a network has to
 * pass. The kind table hands the YAML functions, the check and the error texts to ManifestStore.
 * The check runs field validation first, then the relations between fields, and returns the first
 * failure it meets. The rules written here look only at the record, so passing them does not show
 * that an interface exists on the host. The host lock is separate, and callers take it themselves.
 */
#include "manifest/network_store.h"

#include <algorithm>
#include <set>

#include "core/text.h"
#include "model/validate.h"
#include "model/yaml.h"

namespace kiln::manifest {
// Pairs with the extern template declaration in the header: other sources that include it rely on
// this instantiation when linking.
template class ManifestStore<model::NetworkManifest>;
}

namespace kiln::vnet {

namespace {

using model::NetworkManifest;

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// `word` followed by a decimal number: "bridge3", "vlan12".
bool isNative(std::string_view name, std::string_view word) {
  // The size test refuses the bare word: for "bridge" no characters would remain, and all_of
  // accepts an empty range.
  if (name.size() <= word.size() || name.substr(0, word.size()) != word) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(word.size()), name.end(), isDigit);
}

// A letter, then at most 14 letters or digits.
bool isInterfaceName(std::string_view name) {
  if (name.empty() || name.size() > 15 || !isLetter(name[0])) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return isLetter(c) || isDigit(c); });
}

bool isBridgedMode(std::string_view mode) { return mode == model::kModeBridged || mode == model::kModeVmnetBridged; }

std::string encodeNetwork(const NetworkManifest& n) { return model::toYAML(n); }

// A function pointer carries no default argument, so whoever calls check through this table has to
// pass the reading explicitly.
const manifest::StoreKind<NetworkManifest> kNetworkKind{
    .decode = model::networkFromYAML,
    .encode = encodeNetwork,
    .check = check,
    .invalid = "invalid network",
    .idMismatch = "network ID does not match filename",
    .notFound = "network not found",
    .wrapLoadParseErrors = false,
};

}  // namespace

Status check(const NetworkManifest& n, model::Reading reading) {
  KILN_TRY(model::validate(n, reading));

  for (const auto* addr : {&n.Address, &n.AppliedAddress}) {
    if (!addr->empty() && !model::isIPv4CIDR(*addr)) return fail("bridge address must be an IPv4 CIDR");
  }
  // A new address must be one a host can hold; a stored one (and the
  // applied address, which records what the host has) is read as it is.
  if (reading == model::Reading::Written && !n.Address.empty() && !model::isIPv4HostCIDR(n.Address)) {
    return failf(
        "bridge address {} must be a unicast host address (not loopback, 0.0.0.0/8, multicast, broadcast or the "
        "network's own address)",
        quote(n.Address));
  }

  const bool bridged = isBridgedMode(n.Mode);
  if (n.Mode == model::kModeSwitch && n.Group.empty()) return fail("switch requires a multicast group");
  if (bridged && n.Uplink.empty()) return fail("bridged requires an uplink");
  if (!bridged && !n.Uplink.empty()) return fail("uplink requires vmnet-bridged mode");
  // Tag 0 counts as absent here, so other modes pass with it.
  if (n.Mode != model::kModeVLAN && (!n.Parent.empty() || n.Tag != 0)) {
    return fail("parent and tag require vlan mode; use vlans for bridge VLAN members");
  }

  if (n.Mode == model::kModeVLAN) {
    if (n.Parent.empty()) return fail("vlan requires a parent interface");
    // 802.1Q reserves 0 and 4095, which leaves 1 to 4094.
    if (n.Tag < 1 || n.Tag > 4094) return fail("vlan tag must be between 1 and 4094");
    if (!n.Address.empty() || !n.Members.empty() || !n.VLANs.empty() || !n.Uplink.empty()) {
      return fail("vlan mode takes only a parent and tag");
    }
    if (!n.Device.empty() && !isNative(n.Device, "vlan")) return fail("device must name a native VLAN");
  } else {
    // Device may stay empty in bridge mode; once set it must look like "bridge3".
    if (n.Mode != model::kModeBridge &&
        (!n.Device.empty() || !n.Address.empty() || !n.Members.empty() || !n.VLANs.empty())) {
      return fail("device, address, members and vlans require bridge mode");
    }
    if (!n.Device.empty() && !isNative(n.Device, "bridge")) return fail("device must name a native bridge");
  }

  // The device is mandatory in these entries, since an empty name fails isNative.
  for (const auto& v : n.AppliedVLANs) {
    if (!isNative(v.Device, "vlan")) return fail("applied VLAN device must name a native VLAN");
  }
  // Only apply names VLAN devices; an existing VLAN interface joins as a
  // plain member instead.
  for (const auto& v : n.VLANs) {
    // The whole entry has to match an applied one, so changing the tag while keeping the old
    // device name is refused.
    if (!v.Device.empty() && std::find(n.AppliedVLANs.begin(), n.AppliedVLANs.end(), v) == n.AppliedVLANs.end()) {
      return fail("VLAN device is assigned by apply; use members to attach an existing VLAN");
    }
  }

  // The views point into n.Members, which outlives the set. An empty member also fails here when
  // Device is empty, because the two compare equal.
  std::set<std::string_view> members;
  for (const auto& m : n.Members) {
    if (m == n.Device || !members.insert(m).second) return failf("duplicate or self-referencing bridge member {}", m);
  }
  std::set<std::string> vlans;
  for (const auto& v : n.VLANs) {
    // Parent and tag together form the identity: "en0:12" and "en1:12" can coexist, a second
    // "en0:12" cannot.
    auto key = fmt::format("{}:{}", v.Parent, v.Tag);
    if (!vlans.insert(key).second) return failf("duplicate VLAN {}", key);
  }

  // Gathers the names for one syntax check. Optional fields are added only when set, because
  // isInterfaceName refuses an empty name.
  std::vector<std::string_view> names(n.Members.begin(), n.Members.end());
  if (!n.Uplink.empty()) names.push_back(n.Uplink);
  names.insert(names.end(), n.AppliedMembers.begin(), n.AppliedMembers.end());
  for (const auto& v : n.VLANs) {
    names.push_back(v.Parent);
    if (!v.Device.empty()) names.push_back(v.Device);
  }
  if (!n.Device.empty()) names.push_back(n.Device);
  if (!n.Parent.empty()) names.push_back(n.Parent);
  for (auto name : names) {
    if (!isInterfaceName(name)) return failf("invalid interface {}", quote(name));
  }
  return {};
}

Store::Store(std::string dir) : ManifestStore(std::move(dir), kNetworkKind) {}

Result<storage::LockFile> Store::Lock() const { return LockContext(Context::background()); }

Result<storage::LockFile> Store::LockContext(const Context& ctx) const {
  // Lock also ends up here, so both entry points contend for the same file.
  return storage::Lock(ctx, dir() + "/.host.lock");
}

Store NewStore(std::string dir) { return Store(std::move(dir)); }

}  // namespace kiln::vnet
