// The macOS backend of host interface control: /sbin/ifconfig for the
// interfaces and /usr/sbin/networksetup for their hardware labels. Plain
// portable code: it only builds argument lists and reads text, so it is
// compiled and tested on every platform.
#include <string>
#include <vector>

#include "core/text.h"
#include "platform/host_backend.h"

namespace kiln::host {
namespace detail {
namespace {

constexpr const char* kIfconfig = "/sbin/ifconfig";
constexpr const char* kNetworksetup = "/usr/sbin/networksetup";

}  // namespace

// Commands that change an interface go through here. inspect and hardwareLabels only read, so they
// call runner_ directly and deal with a failed run themselves.
ToolRun Ifconfig::ifconfig(const Context& ctx, const std::vector<std::string>& args) {
  return run(ctx, kIfconfig, "ifconfig", args);
}

// Returns ifconfig's raw text for one device; IsBridge, Members and vlanConfig each take what they
// need from it. The error carries the tool's output beside its status, because the status alone
// seldom tells why it failed.
Result<std::string> Ifconfig::inspect(const Context& ctx, const std::string& device) {
  auto res = runner_.run(ctx, {.program = kIfconfig, .args = {device}});
  if (!res.status) {
    return failf("inspect interface {}: {}: {}", device, res.status.error().message(), res.output);
  }
  // A member of a local is not moved implicitly on return, so without std::move the text would be
  // copied.
  return std::move(res.output);
}

// The system picks the number: "ifconfig feth create" prints a name such as "feth0" and a newline,
// which is trimmed off.
Result<std::string> Ifconfig::create(const Context& ctx, const std::string& kind) {
  auto res = ifconfig(ctx, {kind, "create"});
  KILN_TRY(std::move(res.status));
  auto name = std::string(trimSpace(res.output));
  // The printed name is the only handle on the new interface, so a successful run that prints
  // nothing still counts as a failure.
  if (name.empty()) return failf("ifconfig {} create returned no device", kind);
  return name;
}

// Bridges are refused here and have their own entry, CreateBridge.
Result<std::string> Ifconfig::Create(const Context& ctx, const std::string& kind) {
  if (kind != "feth" && kind != "vlan") return failf("unsupported interface kind {}", quote(kind));
  return create(ctx, kind);
}

Result<std::string> Ifconfig::CreateBridge(const Context& ctx) { return create(ctx, "bridge"); }

Result<std::string> Ifconfig::CreateNamed(const Context& ctx, const std::string& kind, const std::string& name) {
  // The name becomes ifconfig's first argument, so it is checked before the tool runs.
  KILN_TRY(checkCreateName(kind, name));
  KILN_TRY(ifconfig(ctx, {name, "create"}).status);
  return name;
}

// Works in two steps, first the device and then its parent and tag. An empty name lets the system
// choose one; a given name goes through the check in CreateNamed.
Result<std::string> Ifconfig::CreateVLAN(const Context& ctx, const std::string& name, const std::string& parent,
                                         int tag) {
  auto device = KILN_TRY(name.empty() ? Create(ctx, "vlan") : CreateNamed(ctx, "vlan", name));
  if (auto st = ConfigureVLAN(ctx, device, parent, tag); !st) {
    // An unconfigured VLAN is of no use to anyone; the configuration
    // error is what the caller needs to see.
    (void)Destroy(ctx, device);
    return fail(std::move(st).error());
  }
  return device;
}

// Makes two independent feth interfaces and then joins them. Each failure destroys what was made
// before it, so the caller gets a joined pair or an error.
Result<Pair> Ifconfig::CreatePair(const Context& ctx) {
  auto endpoint = KILN_TRY(Create(ctx, "feth"));
  auto peer = Create(ctx, "feth");
  if (!peer) {
    (void)Destroy(ctx, endpoint);
    return fail(std::move(peer).error());
  }
  // The results of the clean-up are dropped so that the error from joining is the one returned.
  if (auto st = ifconfig(ctx, {endpoint, "peer", *peer}).status; !st) {
    (void)Destroy(ctx, *peer);
    (void)Destroy(ctx, endpoint);
    return fail(std::move(st).error());
  }
  return Pair{endpoint, *peer};
}

Status Ifconfig::Destroy(const Context& ctx, const std::string& device) {
  return ifconfig(ctx, {device, "destroy"}).status;
}

Status Ifconfig::Up(const Context& ctx, const std::string& name) { return ifconfig(ctx, {name, "up"}).status; }

Status Ifconfig::AddMember(const Context& ctx, const std::string& bridge, const std::string& member) {
  return ifconfig(ctx, {bridge, "addm", member}).status;
}

Status Ifconfig::RemoveMember(const Context& ctx, const std::string& bridge, const std::string& member) {
  return ifconfig(ctx, {bridge, "deletem", member}).status;
}

bool Ifconfig::IsBridge(const Context& ctx, const std::string& device) {
  // The name test comes first and spares a run of the tool for other devices.
  if (!hasPrefix(device, "bridge")) return false;
  auto out = inspect(ctx, device);
  // The name alone is not enough: the text must also hold a bridge's "Configuration:" section. A
  // failed inspect reads as false.
  return out && out->find("Configuration:") != std::string::npos;
}

Result<std::vector<std::string>> Ifconfig::Members(const Context& ctx, const std::string& bridge) {
  auto out = KILN_TRY(inspect(ctx, bridge));
  return parseIfconfigMembers(out);
}

// Labels are optional: a failed run gives an empty map, not an error.
std::map<std::string, std::string> Ifconfig::hardwareLabels(const Context& ctx) {
  auto res = runner_.run(ctx, {.program = kNetworksetup, .args = {"-listallhardwareports"}});
  if (!res.status) return {};
  return parseHardwarePorts(res.output);
}

Result<std::optional<VLANConfig>> Ifconfig::vlanConfig(const Context& ctx, const std::string& device) {
  auto out = KILN_TRY(inspect(ctx, device));
  return parseIfconfigVLAN(out);
}

// Sets tag and parent in one command: tag 42 on en0 for vlan0 runs "ifconfig vlan0 vlan 42 vlandev
// en0".
Status Ifconfig::makeVLAN(const Context& ctx, const std::string& device, const std::string& parent, int tag) {
  return ifconfig(ctx, {device, "vlan", std::to_string(tag), "vlandev", parent}).status;
}

// "alias" adds the address beside those already there instead of replacing one. The whole ToolRun
// is returned, so the tool's output can be examined as well as its status.
ToolRun Ifconfig::addAddress(const Context& ctx, const std::string& device, const CIDR& cidr) {
  return ifconfig(ctx, {device, "inet", cidr.ip, "netmask", cidr.hexMask(), "alias"});
}

// The address alone selects what is removed; the mask in cidr plays no part.
Status Ifconfig::removeAddress(const Context& ctx, const std::string& device, const CIDR& cidr) {
  return ifconfig(ctx, {device, "inet", cidr.ip, "-alias"}).status;
}

}  // namespace detail

std::unique_ptr<Interfaces> newIfconfig(platform::CommandRunner& runner, Lister lister) {
  return std::make_unique<detail::Ifconfig>(runner, std::move(lister));
}

}  // namespace kiln::host
