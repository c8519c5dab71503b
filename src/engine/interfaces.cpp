// A VM's network interfaces: normalising the list (IDs, MACs, network
// references) before it is stored or used, adding, changing and removing
// one interface (live through the runtime when the VM runs), and MAC
// suggestions.
#include <algorithm>
#include <set>

#include "core/text.h"
#include "core/uuid.h"
#include "engine/engine.h"
#include "qemu/launch.h"
#include "vm/driver.h"

namespace kiln::engine {

namespace {

// Bounds both the list length and the search for a free ID, so generated IDs run from net0 to
// net31. Two error messages spell out 32 and must change with it.
constexpr size_t kMaxInterfaces = 32;

}  // namespace

// Reduces three spellings (colons, dashes, or three dotted groups of four) to twelve hex digits,
// then writes them back in lower case with colons: 5254.00AB.CDEF becomes 52:54:00:ab:cd:ef.
// Callers compare the results as plain strings, so there must be one output form.
std::optional<std::string> canonicalMAC(std::string_view mac) {
  std::string hex;
  if (mac.size() == 17 && (mac[2] == ':' || mac[2] == '-')) {
    const char sep = mac[2];
    for (size_t i = 0; i < mac.size(); ++i) {
      // Separators sit at indexes 2, 5, 8, 11 and 14, and each must equal the first, so mixed
      // separators are refused.
      if (i % 3 == 2) {
        if (mac[i] != sep) return std::nullopt;
      } else {
        hex += mac[i];
      }
    }
  } else if (mac.size() == 14 && mac[4] == '.' && mac[9] == '.') {
    for (size_t i = 0; i < mac.size(); ++i) {
      if (i != 4 && i != 9) hex += mac[i];
    }
  } else {
    return std::nullopt;
  }
  std::string out;
  // Both accepted lengths leave exactly twelve characters here, so hex[i + 1] stays in range.
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = hexDigitValue(hex[i]), lo = hexDigitValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    if (i > 0) out += ':';
    out += "0123456789abcdef"[hi];
    out += "0123456789abcdef"[lo];
  }
  return out;
}

// Works on a copy and keeps its order; the first bad interface fails the whole list. On success
// each MAC is canonical and each network is either kUserNetwork or a resolved network's ID.
Result<std::vector<model::VMInterface>> Engine::normalizedInterfaces(const model::VMManifest& m) const {
  std::vector<model::VMInterface> nics = m.EffectiveInterfaces();
  if (nics.size() > kMaxInterfaces) return fail("at most 32 interfaces are supported");
  std::set<std::string> ids, macs;
  for (auto& nic : nics) {
    if (!vm::validInterfaceID(nic.ID) || !ids.insert(nic.ID).second) return fail("invalid or duplicate interface ID");
    // usedMACs passes the same three inputs for an interface without a MAC, so derived addresses
    // take part in the check across VMs.
    if (nic.MAC.empty()) nic.MAC = qemu::InterfaceMAC(macPrefix_, m.ID, nic.ID);
    auto mac = canonicalMAC(nic.MAC);
    // The second hex digit holds the low bits of the first octet, and bit 0 marks multicast:
    // 01:... is refused, 52:... passes.
    if (!mac || (hexDigitValue((*mac)[1]) & 1) != 0) return fail("interface MAC must be a unicast Ethernet address");
    if (*mac == "00:00:00:00:00:00") return fail("interface MAC must not be all zeros");
    if (!macs.insert(*mac).second) return fail("duplicate interface MAC");
    nic.MAC = *mac;
    if (nic.Network.empty()) {
      nic.Network = std::string(kUserNetwork);
    } else if (nic.Network != kUserNetwork) {
      model::NetworkManifest n = KILN_TRY(nets_.Resolve(nic.Network));
      if (n.Mode == model::kModeVLAN) return fail("connect to a bridge containing the VLAN");
      nic.Network = n.ID;
    }
  }
  return nics;
}

// An ID not in the list gives an empty optional, not an error: that is the "before" of an added
// interface and the "after" of a removed one.
Result<std::optional<qemu::InterfaceSpec>> Engine::resolveChangedInterface(const Context& ctx,
                                                                        const std::vector<model::VMInterface>& list,
                                                                        const std::string& id) {
  auto it = std::find_if(list.begin(), list.end(), [&](const model::VMInterface& n) { return n.ID == id; });
  if (it == list.end()) return std::optional<qemu::InterfaceSpec>();
  qemu::InterfaceSpec spec = KILN_TRY(resolveNetwork(ctx, it->Network));
  spec.ID = it->ID;
  spec.MAC = it->MAC;
  spec.Reference = it->Network;
  return std::optional<qemu::InterfaceSpec>(std::move(spec));
}

// Leaves out exceptVM so that a VM being edited does not collide with its own stored addresses.
std::set<std::string> Engine::usedMACs(std::string_view exceptVM) const {
  std::set<std::string> used;
  auto all = vms_.List();
  if (!all) return used;
  for (const auto& m : all->decodable()) {
    if (m.ID == exceptVM) continue;
    for (const auto& nic : m.EffectiveInterfaces()) {
      std::string mac = nic.MAC.empty() ? qemu::InterfaceMAC(macPrefix_, m.ID, nic.ID) : nic.MAC;
      used.insert(canonicalMAC(mac).value_or(asciiLower(mac)));
    }
  }
  return used;
}

MACSuggestion Engine::SuggestMAC() const {
  const auto used = usedMACs();
  std::string mac;
  // The bound ends the search when the prefix is crowded. A suggestion reserves nothing;
  // ManageInterfaceContext checks a submitted MAC again.
  for (int draw = 0; draw < 65; ++draw) {
    mac = qemu::RandomMAC(macPrefix_);
    if (!used.contains(mac)) break;
  }
  return {macPrefix_, mac};
}

// Edits a copy of the list, normalises all of it, then saves directly for a stopped VM or goes
// through the runtime for a running one.
Status Engine::ManageInterfaceContext(const Context& ctx, const std::string& ref, std::string_view action,
                                      const InterfaceParams& p) {
  const model::VMManifest found = KILN_TRY(vms_.Resolve(ref));
  auto lock = KILN_TRY(runtime_->LockContext(ctx, found.ID));
  // Loaded again under the lock, because the manifest may have changed since it was resolved to
  // find the ID.
  model::VMManifest m = KILN_TRY(vms_.Load(found.ID));
  const bool running = runtime_->Status(m.ID).running();
  if (running && !KILN_TRY(runtime_->PendingNetworkReferences(m.ID)).empty()) {
    return fail(Error(vm::kNetworkStateUncertain.name, &vm::kNetworkStateUncertain));
  }

  const std::vector<model::VMInterface> previous = exposeInterfaces(m, macPrefix_);
  std::vector<model::VMInterface> next = previous;
  std::string changed;
  if (action == kAddInterface) {
    // Takes the lowest free number: with net0 and net2 present, the new interface becomes net1.
    for (size_t n = 0; n < kMaxInterfaces && changed.empty(); ++n) {
      std::string id = fmt::format("net{}", n);
      if (std::none_of(next.begin(), next.end(), [&](const model::VMInterface& x) { return x.ID == id; })) changed = id;
    }
    if (changed.empty()) return fail("at most 32 interfaces are supported");
    next.push_back(model::VMInterface{.ID = changed, .Network = p.network, .MAC = p.mac});
  } else if (action == kUpdateInterface || action == kRemoveInterface) {
    auto it = std::find_if(next.begin(), next.end(), [&](const model::VMInterface& x) { return x.ID == p.id; });
    if (it == next.end()) return fail("interface not found", &kinds::kNotFound);
    changed = p.id;
    if (action == kRemoveInterface) {
      next.erase(it);
    } else {
      it->Network = p.network;
      // An empty MAC keeps the current one, whereas an empty network is stored and normalised to
      // the user network.
      if (!p.mac.empty()) it->MAC = p.mac;
    }
  } else {
    return failf("unknown interface action");
  }

  m.Interfaces = next;
  const std::vector<model::VMInterface> normalized = KILN_TRY(normalizedInterfaces(m));
  // A MAC is unique across VMs, not only within one: two guests with the
  // same address on one network cannot both be reached.
  if (action != kRemoveInterface) {
    auto it = std::find_if(normalized.begin(), normalized.end(), [&](const model::VMInterface& x) { return x.ID == changed; });
    if (it != normalized.end() && usedMACs(m.ID).contains(it->MAC)) {
      return failf("interface MAC {} is already used by another VM", it->MAC);
    }
  }
  m.Interfaces = normalized;
  // The VM's own Network and Addresses mirror the first interface, so removing that one moves the
  // next one's values up.
  m.Network = normalized.empty() ? std::string() : normalized.front().Network;
  m.Addresses = normalized.empty() ? std::vector<std::string>() : normalized.front().Addresses;
  if (!running) return vms_.Save(m);

  auto before = KILN_TRY(resolveChangedInterface(ctx, previous, changed));
  auto after = KILN_TRY(resolveChangedInterface(ctx, normalized, changed));
  auto hostLock = KILN_TRY(nets_.LockContext(ctx));
  // The networks were resolved before this lock was held, so each is looked up again before the
  // runtime touches the guest.
  for (const auto* spec : {&before, &after}) {
    if (!*spec || isUserNetwork((*spec)->Reference)) continue;
    if (auto n = nets_.Resolve((*spec)->Reference); !n) {
      return fail(n.error().wrap("network changed before hotplug"));
    }
  }
  // Nothing differs for QEMU, as when an update repeats the current network and MAC, so the
  // runtime is left out.
  if (before && after && *before == *after) return vms_.Save(m);
  return runtime_->ChangeInterface(ctx, m.ID, before, after, [&]() -> Status { return vms_.Save(m); });
}

}  // namespace kiln::engine
