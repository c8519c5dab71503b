// What the two host-interface backends share, and the parsers of the
// tools' output. Internal to the platform layer (and its tests): everything
// else speaks to host.h.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host.h"

namespace kiln::host::detail {

// A parsed CIDR: the address (not the network) in canonical text and the
// prefix length.
struct CIDR {
  std::string ip;
  int prefix = 0;
  bool v4 = false;

  // "10.0.0.1/24"
  std::string text() const { return ip + "/" + std::to_string(prefix); }
  // The IPv4 prefix mask as "0xffffff00".
  std::string hexMask() const;
};
// Failure: "parse address %q: invalid CIDR address: %s".
Result<CIDR> parseCIDR(std::string_view text);
// parseCIDR, then "address %q: only IPv4 is supported" for IPv6.
Result<CIDR> parseIPv4CIDR(std::string_view text);

// The parent and tag of a VLAN interface; the tag in decimal as the tool
// wrote it.
struct VLANConfig {
  std::string parent;
  std::string tag;

  bool matches(const std::string& wantParent, int wantTag) const {
    return parent == wantParent && tag == std::to_string(wantTag);
  }
};

// ifconfig output: every "member: NAME" in order.
std::vector<std::string> parseIfconfigMembers(std::string_view out);
// ifconfig output: the first "vlan: TAG parent interface: NAME".
std::optional<VLANConfig> parseIfconfigVLAN(std::string_view out);
// `networksetup -listallhardwareports` output: device -> hardware label.
std::map<std::string, std::string> parseHardwarePorts(std::string_view out);

// Kind "bridge", "feth" or "vlan" and a name of ^<kind>[0-9]+$, else
// "cannot create %s interface named %q".
Status checkCreateName(const std::string& kind, const std::string& name);

// A tool's combined output, returned also when it failed (callers look
// for answers such as "File exists").
struct ToolRun {
  std::string output;
  Status status;
};

// The operations both backends do the same way: over the lister (List,
// Ports, Exists, HasAddress), the address checks, and VLAN configuration
// and search over the backend's view of one device.
class Backend : public Interfaces {
 public:
  Backend(platform::CommandRunner& runner, Lister lister) : runner_(runner), lister_(std::move(lister)) {}

  Result<std::map<std::string, Interface>> List(const Context& ctx) override;
  Result<std::vector<Port>> Ports(const Context& ctx) override;
  bool Exists(const Context& ctx, const std::string& name) override;

  Status SetAddress(const Context& ctx, const std::string& device, const std::string& cidr) override;
  bool HasAddress(const Context& ctx, const std::string& device, const std::string& cidr) override;
  Status RemoveAddress(const Context& ctx, const std::string& device, const std::string& cidr) override;

  Status ConfigureVLAN(const Context& ctx, const std::string& device, const std::string& parent, int tag) override;
  Result<std::string> FindVLAN(const Context& ctx, const std::string& parent, int tag) override;

 protected:
  // Runs `program` with `args`; a failure is "<tool> <args>: <status>:
  // <trimmed output>".
  ToolRun run(const Context& ctx, const std::string& program, const std::string& tool,
              const std::vector<std::string>& args);

  // Device -> hardware label; empty when the system has none.
  virtual std::map<std::string, std::string> hardwareLabels(const Context& ctx) = 0;
  // The device's VLAN parent and tag, none when it is no (configured) VLAN.
  // Failing to look at the device is an error.
  virtual Result<std::optional<VLANConfig>> vlanConfig(const Context& ctx, const std::string& device) = 0;
  // Turns a device that is no VLAN yet into one.
  virtual Status makeVLAN(const Context& ctx, const std::string& device, const std::string& parent, int tag) = 0;
  // Adds an address (an IPv4 one); an answer that says it is already
  // there (addressPresent) is handled by the caller.
  virtual ToolRun addAddress(const Context& ctx, const std::string& device, const CIDR& cidr) = 0;
  // The tool's answer to adding an address the device already has: the
  // kernel's "File exists".
  virtual bool addressPresent(const std::string& output) const {
    return output.find("File exists") != std::string::npos;
  }
  virtual Status removeAddress(const Context& ctx, const std::string& device, const CIDR& cidr) = 0;

  platform::CommandRunner& runner_;
  Lister lister_;
};

// The macOS backend, with the operations other code reaches only through
// CreateBridge, CreateVLAN and CreatePair.
class Ifconfig final : public Backend {
 public:
  using Backend::Backend;

  // Kernel-chosen interface of kind "feth" or "vlan" ("unsupported
  // interface kind %q" otherwise).
  Result<std::string> Create(const Context& ctx, const std::string& kind);
  // (kind, "create"): the trimmed output is the new name; empty output is
  // "ifconfig %s create returned no device".
  Result<std::string> create(const Context& ctx, const std::string& kind);
  // ifconfig with the device as its only argument.
  Result<std::string> inspect(const Context& ctx, const std::string& device);

  Result<std::string> CreateBridge(const Context& ctx) override;
  Result<std::string> CreateNamed(const Context& ctx, const std::string& kind, const std::string& name) override;
  Result<std::string> CreateVLAN(const Context& ctx, const std::string& name, const std::string& parent,
                                 int tag) override;
  Result<Pair> CreatePair(const Context& ctx) override;
  Status Destroy(const Context& ctx, const std::string& device) override;
  Status Up(const Context& ctx, const std::string& name) override;
  Status AddMember(const Context& ctx, const std::string& bridge, const std::string& member) override;
  Status RemoveMember(const Context& ctx, const std::string& bridge, const std::string& member) override;
  bool IsBridge(const Context& ctx, const std::string& device) override;
  Result<std::vector<std::string>> Members(const Context& ctx, const std::string& bridge) override;

 private:
  ToolRun ifconfig(const Context& ctx, const std::vector<std::string>& args);
  std::map<std::string, std::string> hardwareLabels(const Context& ctx) override;
  Result<std::optional<VLANConfig>> vlanConfig(const Context& ctx, const std::string& device) override;
  Status makeVLAN(const Context& ctx, const std::string& device, const std::string& parent, int tag) override;
  ToolRun addAddress(const Context& ctx, const std::string& device, const CIDR& cidr) override;
  Status removeAddress(const Context& ctx, const std::string& device, const CIDR& cidr) override;
};

}  // namespace kiln::host::detail
