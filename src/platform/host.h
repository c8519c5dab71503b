// Host network interfaces: the one place that inspects and changes them.
//
// Three kinds of virtual interface are handled: native bridges ("bridgeN"),
// native VLAN interfaces ("vlanN") and the pair that carries a bridge's VM
// traffic ("fethN"; a fake-Ethernet pair on macOS, a veth pair on Linux).
// Everything above (network reconciliation, the port worker, the interface
// listing of the API) speaks in these operations and never runs a tool.
//
// Two backends share this interface:
//  - ifconfig (macOS): /sbin/ifconfig and /usr/sbin/networksetup. Plain
//    portable code, compiled everywhere and tested with a fake runner.
//  - ip (Linux): /sbin/ip (iproute2) with explicit argument lists. Also
//    portable code (it only runs `ip` and reads its JSON), so its argument
//    lists are unit-tested everywhere; the real thing is tested inside
//    network namespaces.
// Tools run with an argument list, never through a shell; their standard
// output and error are captured together and quoted in errors. Interface
// names reaching here from manifests were checked by the network rules
// (a letter, then at most 14 letters or digits).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/context.h"
#include "core/error.h"
#include "platform/command.h"

namespace kiln::host {

// One host interface as the operating system reports it.
struct Interface {
  std::string Name;
  bool Up = false;                 // the interface's "up" flag
  std::vector<std::string> Addrs;  // every address in CIDR form, IPv4 and IPv6

  bool operator==(const Interface&) const = default;
};

// One interface as shown to users (JSON: toJSON below).
struct Port {
  std::string Device;
  std::string HardwarePort;  // the hardware label; empty when it has none
  bool Up = false;
  std::vector<std::string> Addrs;

  bool operator==(const Port&) const = default;
};

// {"device":…,"hardware_port":…,"up":…,"addresses":[…]} in that key order;
// "addresses" is always an array (empty when the interface has none).
nlohmann::ordered_json toJSON(const Port& port);

// The two ends of a port worker's pair: the helper captures and injects on
// the endpoint; the peer is joined to the bridge.
struct Pair {
  std::string endpoint;
  std::string peer;
};

// The operating system's interface list with each interface's addresses.
using Lister = std::function<Result<std::map<std::string, Interface>>()>;

// Reads the list from the running system (getifaddrs): every interface,
// with or without addresses; Up is the IFF_UP flag; addresses in CIDR
// form with the prefix length of their netmask.
Result<std::map<std::string, Interface>> systemInterfaces();

class Interfaces {
 public:
  virtual ~Interfaces() = default;

  virtual Result<std::map<std::string, Interface>> List(const Context& ctx) = 0;
  // List with hardware labels, one Port per interface, sorted by Device.
  virtual Result<std::vector<Port>> Ports(const Context& ctx) = 0;
  // The system knows an interface of that name. Never fails.
  virtual bool Exists(const Context& ctx, const std::string& name) = 0;

  // A native bridge with a system-chosen name ("bridgeN"): on macOS the
  // kernel's (`ifconfig bridge create`); on Linux the lowest bridgeN not in
  // use, created by that name (a name taken meanwhile by someone else makes
  // it try the next one).
  virtual Result<std::string> CreateBridge(const Context& ctx) = 0;
  // Kind "bridge", "feth" or "vlan" with a name matching ^<kind>[0-9]+$,
  // else "cannot create %s interface named %q". Returns the name. A VLAN
  // made this way still needs ConfigureVLAN. Linux creates VLAN and veth
  // interfaces only together with their parent and tag or their peer, so
  // there only kind "bridge" is created; "feth" and "vlan" fail with
  // "cannot create %s interface %s on its own on this system" (use
  // CreateVLAN and CreatePair, which work everywhere).
  virtual Result<std::string> CreateNamed(const Context& ctx, const std::string& kind, const std::string& name) = 0;
  // A VLAN interface for parent and tag, named `name` when given (it must
  // match ^vlan[0-9]+$, else "cannot create vlan interface named %q"), else
  // a system-chosen "vlanN". On macOS: create, then ConfigureVLAN; a
  // configuration failure destroys the new interface and returns that
  // failure. On Linux: one `ip link add link PARENT name vlanN type vlan id
  // TAG` (the lowest free vlanN when no name is given).
  virtual Result<std::string> CreateVLAN(const Context& ctx, const std::string& name, const std::string& parent,
                                         int tag) = 0;
  // The fake-Ethernet (macOS) or veth (Linux) pair of a port worker,
  // created and paired. On macOS: two kernel-named feth interfaces, the
  // first the endpoint; when the second fails the first is destroyed, and
  // when pairing fails both are (peer first). On Linux: the lowest free
  // fethN (endpoint) and fethM (peer), made in one command.
  virtual Result<Pair> CreatePair(const Context& ctx) = 0;
  virtual Status Destroy(const Context& ctx, const std::string& device) = 0;

  // Brings an interface up.
  virtual Status Up(const Context& ctx, const std::string& name) = 0;
  // Joins `member` to `bridge` / takes it out again. On Linux RemoveMember
  // fails with "remove %s from bridge %s: it is not a member" when the
  // member's bridge is another one (or none), so it never detaches an
  // interface from a bridge other than the one named.
  virtual Status AddMember(const Context& ctx, const std::string& bridge, const std::string& member) = 0;
  virtual Status RemoveMember(const Context& ctx, const std::string& bridge, const std::string& member) = 0;

  // Adds an IPv4 CIDR to a device; an address already present is success.
  // Bad text: "parse address %q: invalid CIDR address: %s"; an IPv6 CIDR:
  // "address %q: only IPv4 is supported".
  virtual Status SetAddress(const Context& ctx, const std::string& device, const std::string& cidr) = 0;
  // One of the device's addresses equals the CIDR text exactly. Never fails.
  virtual bool HasAddress(const Context& ctx, const std::string& device, const std::string& cidr) = 0;
  // Nothing to do when HasAddress is false.
  virtual Status RemoveAddress(const Context& ctx, const std::string& device, const std::string& cidr) = 0;

  // A native bridge whose name begins with "bridge". Never fails.
  virtual bool IsBridge(const Context& ctx, const std::string& device) = 0;
  // The bridge's members in the system's order.
  virtual Result<std::vector<std::string>> Members(const Context& ctx, const std::string& bridge) = 0;

  // Makes `device` a VLAN of parent and tag; nothing to do when it already
  // is; "VLAN %s already has different configuration; recreate it to change
  // its parent or tag" when it is one of another parent or tag. Linux
  // cannot turn an existing interface into a VLAN: there a device that is
  // no VLAN fails with "%s is not a VLAN interface".
  virtual Status ConfigureVLAN(const Context& ctx, const std::string& device, const std::string& parent, int tag) = 0;
  // The first VLAN interface (names beginning with "vlan", in byte order)
  // of parent and tag; empty when none.
  virtual Result<std::string> FindVLAN(const Context& ctx, const std::string& parent, int tag) = 0;
};

// The macOS backend over a runner (tests pass a FakeRunner) and an
// interface lister (default: the running system). Every error of a tool
// is "ifconfig <args>: <status>: <trimmed output>" (inspecting one device:
// "inspect interface <device>: <status>: <output>").
std::unique_ptr<Interfaces> newIfconfig(platform::CommandRunner& runner, Lister lister = systemInterfaces);
// The Linux backend; errors name the ip command the same way ("ip link add
// bridge0 type bridge: exit status 2: RTNETLINK answers: File exists").
std::unique_ptr<Interfaces> newIproute(platform::CommandRunner& runner, Lister lister = systemInterfaces);
// The backend of the platform this build runs on, over the real runner.
std::unique_ptr<Interfaces> newSystemInterfaces();

}  // namespace kiln::host
