// An in-memory host for the code above the interface layer: bridges,
// VLAN interfaces, pairs and plain interfaces with their members,
// addresses and up flags. VLAN interfaces cannot be made on the test
// machines' kernel, and the claim and renumbering cases need a host whose
// next names can be arranged, so reconciliation is tested here; the real
// backends are tested on their own (and end to end in network namespaces).
//
// Every change is logged ("create bridge0", "addm bridge0 eth1", ...);
// an operation can be made to fail with failOn("addm bridge0 eth1").
#pragma once

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/host.h"

namespace kiln::test {

// Keeps a made-up set of network interfaces in a map keyed by name and answers the
// host::Interfaces calls from it, without touching the machine. Tests arrange a starting state
// with the setup methods, run the code under test, then look at the map and the log. Changing
// calls such as CreateBridge build a text like "create bridge0" and pass it to change(), which
// refuses or logs it, and they alter the map only after that. The setup methods bypass that step,
// so they are neither logged nor refused. There is no locking, so keep one instance on one thread.
class FakeHost : public host::Interfaces {
 public:
  struct Iface {
    std::string kind;  // "bridge", "vlan", "feth" or "ether"
    bool up = false;
    std::vector<std::string> addrs;
    std::vector<std::string> members;  // bridges
    std::string parent;                // VLANs
    int tag = 0;
  };

  // A plain interface such as a physical NIC.
  void addEther(const std::string& name) { ifaces_[name] = Iface{.kind = "ether"}; }
  // A VLAN that exists before anything runs.
  void addVLAN(const std::string& name, const std::string& parent, int tag) {
    ifaces_[name] = Iface{.kind = "vlan", .parent = parent, .tag = tag};
  }
  void addBridge(const std::string& name) { ifaces_[name] = Iface{.kind = "bridge"}; }
  // Takes an interface away behind everyone's back.
  void remove(const std::string& name) {
    ifaces_.erase(name);
    // Bridges hold their members by name, so the name must leave the member lists too; otherwise a
    // bridge would still report a port that is gone.
    for (auto& [_, i] : ifaces_) std::erase(i.members, name);
  }
  // The text must equal the one the operation builds, and it stays refused from then on: "create
  // vlan0 eth1:10" blocks that VLAN at each attempt, but not "create vlan0 eth1:20".
  void failOn(std::string op) { failing_.insert(std::move(op)); }

  bool has(const std::string& name) const { return ifaces_.contains(name); }
  const Iface& at(const std::string& name) const { return ifaces_.at(name); }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& [n, _] : ifaces_) out.push_back(n);
    return out;
  }
  // The changes made so far, oldest first.
  const std::vector<std::string>& log() const { return log_; }
  void clearLog() { log_.clear(); }

  Result<std::map<std::string, host::Interface>> List(const Context&) override {
    std::map<std::string, host::Interface> out;
    for (const auto& [n, i] : ifaces_) out[n] = host::Interface{n, i.up, i.addrs};
    return out;
  }
  Result<std::vector<host::Port>> Ports(const Context&) override {
    std::vector<host::Port> out;
    for (const auto& [n, i] : ifaces_) out.push_back(host::Port{n, "", i.up, i.addrs});
    return out;
  }
  bool Exists(const Context&, const std::string& name) override { return ifaces_.contains(name); }

  Result<std::string> CreateBridge(const Context&) override {
    const std::string name = freeName("bridge");
    // With bridge0 present the text is "create bridge1". A refusal returns before the map changes,
    // so the same name is picked next time.
    KILN_TRY(change("create " + name));
    ifaces_[name] = Iface{.kind = "bridge"};
    return name;
  }
  Result<std::string> CreateNamed(const Context&, const std::string& kind, const std::string& name) override {
    // Checked before change(), so a taken name leaves no log entry and the existing interface
    // keeps its members and addresses.
    if (ifaces_.contains(name)) return failf("create {}: File exists", name);
    KILN_TRY(change("create " + name));
    ifaces_[name] = Iface{.kind = kind};
    return name;
  }
  Result<std::string> CreateVLAN(const Context&, const std::string& name, const std::string& parent,
                                 int tag) override {
    // An empty name asks for the next free vlan number; a given name is used as it is and may lack
    // the vlan prefix.
    const std::string n = name.empty() ? freeName("vlan") : name;
    if (ifaces_.contains(n)) return failf("create {}: File exists", n);
    KILN_TRY(change(fmt::format("create {} {}:{}", n, parent, tag)));
    ifaces_[n] = Iface{.kind = "vlan", .parent = parent, .tag = tag};
    return n;
  }
  Result<host::Pair> CreatePair(const Context&) override {
    const std::string a = freeName("feth");
    ifaces_[a] = Iface{.kind = "feth"};
    // The first end must already be in the map here, or freeName would return the same name twice.
    // With no feth interfaces present the pair is feth0 and feth1.
    const std::string b = freeName("feth");
    ifaces_[b] = Iface{.kind = "feth"};
    log_.push_back("pair " + a + " " + b);
    return host::Pair{a, b};
  }
  Status Destroy(const Context&, const std::string& device) override {
    // Logged before the existence check, so destroying an unknown device returns an error and
    // still shows in the log.
    KILN_TRY(change("destroy " + device));
    if (!ifaces_.contains(device)) return failf("destroy {}: no such interface", device);
    remove(device);
    return {};
  }
  Status Up(const Context&, const std::string& name) override {
    // Looks at failing_ directly instead of calling change(), so failOn("up eth1") works while a
    // successful up adds nothing to the log.
    if (failing_.contains("up " + name)) return failf("up {}: refused", name);
    if (!ifaces_.contains(name)) return failf("up {}: no such interface", name);
    ifaces_[name].up = true;
    return {};
  }
  Status AddMember(const Context&, const std::string& bridge, const std::string& member) override {
    KILN_TRY(change("addm " + bridge + " " + member));
    if (!ifaces_.contains(bridge) || !ifaces_.contains(member)) return failf("addm {} {}: no such interface", bridge, member);
    ifaces_[bridge].members.push_back(member);
    return {};
  }
  Status RemoveMember(const Context&, const std::string& bridge, const std::string& member) override {
    KILN_TRY(change("deletem " + bridge + " " + member));
    std::erase(ifaces_[bridge].members, member);
    return {};
  }
  Status SetAddress(const Context&, const std::string& device, const std::string& cidr) override {
    if (cidr.find(':') != std::string::npos) return failf("address \"{}\": only IPv4 is supported", cidr);
    KILN_TRY(change("addr " + device + " " + cidr));
    auto& a = ifaces_[device].addrs;
    // Setting an address again succeeds and is logged again, but the list keeps one copy.
    if (std::find(a.begin(), a.end(), cidr) == a.end()) a.push_back(cidr);
    return {};
  }
  bool HasAddress(const Context&, const std::string& device, const std::string& cidr) override {
    auto it = ifaces_.find(device);
    if (it == ifaces_.end()) return false;
    return std::find(it->second.addrs.begin(), it->second.addrs.end(), cidr) != it->second.addrs.end();
  }
  Status RemoveAddress(const Context& ctx, const std::string& device, const std::string& cidr) override {
    // Removing an address that is not there succeeds without a log entry. Passing this check also
    // proves that the device exists for the erase below.
    if (!HasAddress(ctx, device, cidr)) return {};
    KILN_TRY(change("deladdr " + device + " " + cidr));
    std::erase(ifaces_[device].addrs, cidr);
    return {};
  }
  bool IsBridge(const Context&, const std::string& device) override {
    auto it = ifaces_.find(device);
    // Both the kind and the name prefix must fit, so a bridge created under another name is not
    // reported as one.
    return it != ifaces_.end() && it->second.kind == "bridge" && device.starts_with("bridge");
  }
  Result<std::vector<std::string>> Members(const Context&, const std::string& bridge) override {
    auto it = ifaces_.find(bridge);
    if (it == ifaces_.end()) return failf("inspect interface {}: no such interface", bridge);
    return it->second.members;
  }
  Status ConfigureVLAN(const Context&, const std::string& device, const std::string& parent, int tag) override {
    auto& i = ifaces_.at(device);
    // A VLAN that has a parent is settled: the same parent and tag succeed without a log entry,
    // anything else is an error. One made by CreateNamed has an empty parent and goes on to be
    // configured below.
    if (i.kind == "vlan" && !i.parent.empty()) {
      if (i.parent == parent && i.tag == tag) return {};
      return failf("VLAN {} already has different configuration; recreate it to change its parent or tag", device);
    }
    KILN_TRY(change(fmt::format("vlan {} {}:{}", device, parent, tag)));
    i.kind = "vlan";
    i.parent = parent;
    i.tag = tag;
    return {};
  }
  Result<std::string> FindVLAN(const Context&, const std::string& parent, int tag) override {
    for (const auto& [n, i] : ifaces_) {  // the map is in byte order
      // The lowest name in byte order wins: if vlan10 and vlan2 both match, vlan10 is returned
      // because '1' sorts before '2'. VLANs under other names are passed over, and an empty string
      // means no match.
      if (n.starts_with("vlan") && i.parent == parent && i.tag == tag) return n;
    }
    return std::string();
  }

 private:
  std::string freeName(const std::string& kind) const {
    // Takes the lowest unused number, so gaps are filled: with bridge0 and bridge2 present the
    // result is bridge1.
    for (int i = 0;; ++i) {
      std::string n = kind + std::to_string(i);
      if (!ifaces_.contains(n)) return n;
    }
  }
  Status change(const std::string& op) {
    // Returns before the push, so a refused operation never appears in the log.
    if (failing_.contains(op)) return failf("{}: refused", op);
    log_.push_back(op);
    return {};
  }

  std::map<std::string, Iface> ifaces_;
  std::set<std::string> failing_;
  std::vector<std::string> log_;
};

}  // namespace kiln::test
