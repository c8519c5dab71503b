/*
 * Brings native bridges and VLAN interfaces in line with the stored manifests and takes them down
 * again. Reconcile passes each network that loads to Ensure, which picks a handler by mode. The
 * bridge and VLAN handlers take the store lock, reload the manifest and hold the lock until they
 * return. Both let resolveVLAN choose an interface and say whether the network owns it. That
 * ownership, saved with the lists of applied members and VLANs, later decides what Destroy may
 * delete; Destroy takes no lock itself and trusts the manifest it is handed.
 */
#include "net/vnet.h"

#include <algorithm>
#include <map>

#include "core/text.h"
#include "core/uuid.h"

namespace kiln::vnet {

namespace {

using model::NetworkManifest;

bool contains(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Space-separated for the log: "[en0 en1]", or "[]" when empty.
std::string listText(const std::vector<std::string>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) out += (i ? " " : "") + list[i];
  return out + "]";
}

// Reloads `n` from the store under the caller's host lock; the mode must
// not have changed since the caller read it.
Status reload(const Store& store, NetworkManifest& n, std::string_view mode) {
  n = KILN_TRY(store.Load(n.ID));
  // Ensure chose the handler by the mode read before the lock was taken, so under another mode the
  // wrong steps would run.
  if (n.Mode != mode) return fail("network mode changed during apply; retry");
  return {};
}

Status ensureVLAN(const Context& ctx, const Store& store, host::Interfaces& host, NetworkManifest& n, bool dryRun) {
  auto lock = KILN_TRY(store.LockContext(ctx));
  KILN_TRY(reload(store, n, model::kModeVLAN));
  if (dryRun) {
    ctx.logger().info("would reconcile VLAN interface", {{"network", n.Name}, {"parent", n.Parent}, {"tag", n.Tag}});
    return {};
  }
  if (!host.Exists(ctx, n.Parent)) return failf("VLAN parent {} is missing", n.Parent);
  const std::string before = n.Device;
  auto choice = KILN_TRY(resolveVLAN(ctx, host, n.Device, n.Owned, n.Parent, n.Tag));
  n.Device = choice.device;
  n.Owned = choice.owned;
  // Saved before anything is brought up, so a failing Up still leaves the interface on record. The
  // undo spares a device whose name equals `before`, since the stored record already names it.
  if (auto saved = store.Resave(n); !saved) {
    if (choice.owned && choice.device != before) (void)host.Destroy(ctx, choice.device);
    return saved;
  }
  KILN_TRY(host.Up(ctx, n.Parent));
  KILN_TRY(host.Up(ctx, n.Device));
  return store.Resave(n);
}

// Destroys the bridges a name search set aside, whatever the outcome.
struct SetAside {
  const Context& ctx;
  host::Interfaces& host;
  std::vector<std::string> names;
  ~SetAside() {
    for (const auto& name : names) (void)host.Destroy(ctx, name);
  }
};

// A new bridge for `n`: the recorded name when it has one, else a
// kernel-chosen name that no other network claims.
Result<std::string> createBridge(const Context& ctx, host::Interfaces& host, const NetworkManifest& n,
                                 const std::map<std::string, std::string>& claims) {
  if (!n.Device.empty()) return host.CreateNamed(ctx, "bridge", n.Device);
  SetAside aside{ctx, host, {}};
  for (int attempt = 0; attempt < 64; ++attempt) {
    std::string name = KILN_TRY(host.CreateBridge(ctx));
    if (!claims.contains(name)) return name;
    // Destroying it now would free the name for the kernel to offer again. If bridge0 and bridge1
    // are claimed and offered first, both stay until bridge2 is returned, then go with `aside`.
    aside.names.push_back(std::move(name));
  }
  return fail("no free bridge name outside those recorded by other networks");
}

bool anyMember(const std::vector<std::string>& applied, const std::vector<std::string>& current) {
  return std::any_of(applied.begin(), applied.end(), [&](const std::string& m) { return contains(current, m); });
}

Status ensureBridge(const Context& ctx, const Store& store, host::Interfaces& host, NetworkManifest& n, bool dryRun) {
  auto lock = KILN_TRY(store.LockContext(ctx));
  KILN_TRY(reload(store, n, model::kModeBridge));
  if (dryRun) {
    ctx.logger().info("would reconcile native bridge", {{"network", n.Name},
                                                        {"device", n.Device},
                                                        {"members", listText(n.Members)},
                                                        {"vlans", n.VLANs.size()}});
    return {};
  }
  // These checks come before the first host change, so a missing interface fails the run with the
  // bridge untouched.
  for (const auto& m : n.Members) {
    if (!host.Exists(ctx, m)) return failf("bridge member {} is missing", m);
  }
  for (const auto& v : n.VLANs) {
    if (!host.Exists(ctx, v.Parent)) return failf("VLAN parent {} is missing", v.Parent);
  }
  if (!n.Device.empty() && host.Exists(ctx, n.Device) && !host.IsBridge(ctx, n.Device)) {
    return failf("{} is not a native bridge", n.Device);
  }

  // Bridges recorded by the other bridge networks, those of manifests
  // that decode but do not load included: their bridges stay theirs until
  // the files are repaired or removed.
  std::map<std::string, std::string> claims;
  std::map<std::string, NetworkManifest> claimants;
  for (auto& other : KILN_TRY(store.List()).decodable()) {
    if (other.ID == n.ID || other.Mode != model::kModeBridge || other.Device.empty()) continue;
    claims[other.Device] = other.ID;
    claimants[other.ID] = std::move(other);
  }

  // A bridge this network created may have been recreated for another
  // network (say, after a host reboot renumbered them): whoever has its
  // members on it keeps it.
  if (auto claim = claims.find(n.Device);
      claim != claims.end() && n.Owned && host.Exists(ctx, n.Device)) {
    const NetworkManifest& other = claimants.at(claim->second);
    auto current = KILN_TRY(host.Members(ctx, n.Device));
    // The members on the bridge decide. If it holds en5 while this network applied en4 and the
    // other en5, the other keeps it. When both or neither have a member there, nothing settles the
    // matter and the run fails. An empty applied list never matches.
    const bool mine = anyMember(n.AppliedMembers, current);
    const bool theirs = anyMember(other.AppliedMembers, current);
    if (mine == theirs) return failf("bridge {} is also claimed by network {}", n.Device, other.Name);
    if (theirs) {
      ctx.logger().warn("bridge device now belongs to another network; creating a new one",
                        {{"network", n.Name}, {"device", n.Device}, {"owner", other.Name}});
      // An empty name sends the next block to a kernel-chosen bridge; the old name would be asked
      // for again.
      n.Device.clear();
      n.AppliedMembers.clear();
    }
  }

  if (n.Device.empty() || !host.Exists(ctx, n.Device)) {
    // A borrowed bridge is not recreated: this network did not make it, and a new one would be
    // recorded as owned.
    if (!n.Device.empty() && !n.Owned) return failf("existing bridge {} is missing", n.Device);
    std::string created = KILN_TRY(createBridge(ctx, host, n, claims));
    n.Device = created;
    n.Owned = true;
    n.AppliedMembers.clear();
    if (auto saved = store.Resave(n); !saved) {
      (void)host.Destroy(ctx, created);
      return saved;
    }
  }

  std::vector<std::string> desired = n.Members;
  for (auto& v : n.VLANs) {
    // The applied entry for the same parent and tag carries over its device and ownership, so a
    // second run tries the same interface first instead of searching for one.
    for (const auto& a : n.AppliedVLANs) {
      if (a.Parent == v.Parent && a.Tag == v.Tag) {
        v.Device = a.Device;
        v.Borrowed = a.Borrowed;
      }
    }
    if (!host.Exists(ctx, v.Parent)) return failf("VLAN parent {} is missing", v.Parent);
    const std::string before = v.Device;
    auto choice = KILN_TRY(resolveVLAN(ctx, host, v.Device, !v.Borrowed, v.Parent, v.Tag));
    v.Device = choice.device;
    v.Borrowed = !choice.owned;
    std::erase_if(n.AppliedVLANs, [&](const model::VLAN& a) { return a.Parent == v.Parent && a.Tag == v.Tag; });
    n.AppliedVLANs.push_back(v);
    if (auto saved = store.Resave(n); !saved) {
      if (choice.owned && choice.device != before) (void)host.Destroy(ctx, choice.device);
      return saved;
    }
    KILN_TRY(host.Up(ctx, v.Parent));
    desired.push_back(v.Device);
  }

  // One snapshot serves both loops below: the first removes only names outside `desired`, the
  // second adds only names inside it.
  auto current = KILN_TRY(host.Members(ctx, n.Device));

  // Loops over a copy because the body erases from the list. With en4 and en5 applied and only en5
  // desired, en4 leaves; members this network never recorded, such as VM ports, stay. One already
  // gone from the bridge is just forgotten, so a repeated run gets past it.
  for (const auto& name : std::vector<std::string>(n.AppliedMembers)) {
    if (contains(desired, name)) continue;
    if (contains(current, name)) KILN_TRY(host.RemoveMember(ctx, n.Device, name));
    std::erase(n.AppliedMembers, name);
  }

  for (const auto& m : desired) {
    if (!host.Exists(ctx, m)) return failf("bridge member {} is missing", m);
    // A member already on the bridge but not recorded stays unrecorded, so neither later runs nor
    // Destroy take it off.
    if (!contains(current, m)) {
      KILN_TRY(host.AddMember(ctx, n.Device, m));
      if (!contains(n.AppliedMembers, m)) {
        n.AppliedMembers.push_back(m);
        if (auto saved = store.Resave(n); !saved) {
          (void)host.RemoveMember(ctx, n.Device, m);
          return saved;
        }
      }
    }
    KILN_TRY(host.Up(ctx, m));
  }

  // Runs after the member loop, so an interface has left the bridge before it is destroyed. A
  // borrowed one is only dropped from the record.
  for (const auto& a : std::vector<model::VLAN>(n.AppliedVLANs)) {
    if (contains(desired, a.Device)) continue;
    if (!a.Borrowed && host.Exists(ctx, a.Device)) KILN_TRY(host.Destroy(ctx, a.Device));
    std::erase_if(n.AppliedVLANs, [&](const model::VLAN& x) { return x.Device == a.Device; });
    KILN_TRY(store.Resave(n));
  }

  if (!n.AppliedAddress.empty() && n.AppliedAddress != n.Address) {
    KILN_TRY(host.RemoveAddress(ctx, n.Device, n.AppliedAddress));
    n.AppliedAddress.clear();
  }
  // An address that is already there is not recorded as applied, so a later change of address
  // leaves it in place.
  if (!n.Address.empty() && !host.HasAddress(ctx, n.Device, n.Address)) {
    KILN_TRY(host.SetAddress(ctx, n.Device, n.Address));
    n.AppliedAddress = n.Address;
  }

  KILN_TRY(host.Up(ctx, n.Device));
  return store.Resave(n);
}

}  // namespace

std::string multicastGroup(std::string_view id) {
  const std::string d = sha256(id);
  // The inner cast keeps bytes above 127 from turning negative where char is signed. Bytes 3 and 4
  // of 0x78 and 0x9a give 30874, which mod 20000 is 10874, so port 30874; the range is 20000 to
  // 39999.
  auto byte = [&](size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(d[i])); };
  const unsigned port = 20000 + ((byte(3) << 8) | byte(4)) % 20000;
  return fmt::format("239.{}.{}.{}:{}", byte(0), byte(1), byte(2), port);
}

Result<VLANChoice> resolveVLAN(const Context& ctx, host::Interfaces& host, const std::string& device, bool owned,
                               const std::string& parent, int tag) {
  if (!device.empty() && host.Exists(ctx, device)) {
    auto configured = host.ConfigureVLAN(ctx, device, parent, tag);
    if (configured) return VLANChoice{device, owned};
    std::string found = KILN_TRY(host.FindVLAN(ctx, parent, tag));
    // Only a different interface that already carries this parent and tag can stand in for the
    // recorded one; otherwise the configuration error is what the caller sees.
    if (found.empty() || found == device) return fail(std::move(configured).error());
    return VLANChoice{found, false};
  }
  std::string found = KILN_TRY(host.FindVLAN(ctx, parent, tag));
  if (!found.empty()) return VLANChoice{found, false};

  // The name of a lost borrowed interface is not reused, but whatever is created here is owned.
  auto created = host.CreateVLAN(ctx, !device.empty() && owned ? device : std::string(), parent, tag);
  if (created) return VLANChoice{*created, true};
  // Someone may have made a matching interface meanwhile.
  if (auto again = host.FindVLAN(ctx, parent, tag); again && !again->empty()) return VLANChoice{*again, false};
  return fail(std::move(created).error());
}

Status Ensure(const Context& ctx, const Store& store, host::Interfaces& host, NetworkManifest& n, bool dryRun) {
  if (n.Mode == model::kModeVLAN) return ensureVLAN(ctx, store, host, n, dryRun);
  if (n.Mode == model::kModeBridge) return ensureBridge(ctx, store, host, n, dryRun);
  // Nothing is changed or saved for these modes, so no lock is needed, and the check also runs in
  // a dry run.
  if (n.Mode == model::kModeBridged || n.Mode == model::kModeVmnetBridged) {
    if (!host.Exists(ctx, n.Uplink)) return failf("physical uplink {} is missing", n.Uplink);
  }
  return {};
}

Status Reconcile(const Context& ctx, const Store& store, host::Interfaces& host, bool dryRun) {
  auto stored = KILN_TRY(store.List());
  std::vector<NetworkManifest>& all = stored.records;
  // A bridge may list a VLAN network's interface as a member, and ensureBridge fails when a member
  // is missing.
  std::stable_partition(all.begin(), all.end(), [](const NetworkManifest& n) { return n.Mode == model::kModeVLAN; });
  std::vector<Error> errs;
  // A manifest that does not load is reported; the others are reconciled.
  for (const auto& b : stored.broken) errs.push_back(b.error.wrap(fmt::format("network {} ({})", b.id, b.path)));
  for (auto& n : all) {
    // Copied because Ensure may replace `n` with a freshly loaded manifest.
    const std::string name = n.Name;
    if (auto st = Ensure(ctx, store, host, n, dryRun); !st) {
      errs.push_back(st.error().wrap(fmt::format("network {}", name)));
    }
  }
  if (errs.empty()) return {};
  return fail(Error::join(errs));
}

Status Destroy(const Context& ctx, host::Interfaces& host, const NetworkManifest& n) {
  if (n.Mode == model::kModeVLAN) {
    if (n.Owned && !n.Device.empty() && host.Exists(ctx, n.Device)) KILN_TRY(host.Destroy(ctx, n.Device));
    return {};
  }
  if (n.Mode != model::kModeBridge) return {};

  const bool exists = !n.Device.empty() && host.Exists(ctx, n.Device);
  if (exists) {
    if (!host.IsBridge(ctx, n.Device)) return failf("{} is not a native bridge", n.Device);
    auto current = KILN_TRY(host.Members(ctx, n.Device));
    // A pass that only checks, so a refusal leaves everything in place. On an owned bridge any
    // unrecorded member blocks, as the bridge itself is about to go; on a borrowed one en7 passes
    // and feth3 blocks.
    for (const auto& m : current) {
      if (contains(n.AppliedMembers, m)) continue;
      if (n.Owned || m.starts_with("feth")) {
        return failf("bridge {} still has unmanaged or active VM member {}", n.Device, m);
      }
    }
    for (const auto& m : n.AppliedMembers) {
      if (contains(current, m)) KILN_TRY(host.RemoveMember(ctx, n.Device, m));
    }
  }
  for (const auto& v : n.AppliedVLANs) {
    if (!v.Borrowed && !v.Device.empty() && host.Exists(ctx, v.Device)) KILN_TRY(host.Destroy(ctx, v.Device));
  }
  // An owned bridge takes its address with it when destroyed below; a borrowed one stays, so the
  // address must be removed.
  if (!n.Owned && !n.AppliedAddress.empty() && exists) {
    KILN_TRY(host.RemoveAddress(ctx, n.Device, n.AppliedAddress));
  }
  if (n.Owned && exists) KILN_TRY(host.Destroy(ctx, n.Device));
  return {};
}

}  // namespace kiln::vnet
