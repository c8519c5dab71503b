// The Linux backend of host interface control: iproute2's `ip`, with
// explicit argument lists, and its JSON output (`-j`) for reading links.
// Portable code like the macOS backend: it runs a tool and reads its
// answers, so its argument lists are unit-tested with a fake runner; the
// real tool is exercised inside network namespaces.
//
// Linux differs from macOS in three places, all kept inside this file:
// interfaces are created by the name we choose (so "kernel-chosen" names
// are the lowest free ones), a VLAN or veth is made together with its
// parent and tag or its peer, and bridges have no hardware labels.
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/text.h"
#include "platform/host_backend.h"

namespace kiln::host {
namespace detail {
namespace {

// /sbin/ip exists on merged-/usr and classic layouts alike, and does not
// depend on the search path the daemon was started with.
constexpr const char* kIp = "/sbin/ip";
// How often a free name is chosen again when someone else takes it first.
constexpr int kFreeNameAttempts = 64;

using nlohmann::json;

std::string stringField(const json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

const json* objectField(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it != obj.end() && it->is_object() ? &*it : nullptr;
}

// linkinfo.info_kind: "bridge", "veth", "vlan"; empty for plain devices.
std::string linkKind(const json& link) {
  const json* info = objectField(link, "linkinfo");
  return info ? stringField(*info, "info_kind") : std::string();
}

class Iproute final : public Backend {
 public:
  using Backend::Backend;

  Result<std::string> CreateBridge(const Context& ctx) override {
    auto names = KILN_TRY(createFree(ctx, "bridge", 1, [](const std::vector<std::string>& n) {
      return std::vector<std::string>{"link", "add", n[0], "type", "bridge"};
    }));
    return names[0];
  }

  Result<std::string> CreateNamed(const Context& ctx, const std::string& kind, const std::string& name) override {
    KILN_TRY(checkCreateName(kind, name));
    if (kind != "bridge") return failf("cannot create {} interface {} on its own on this system", kind, name);
    KILN_TRY(ip(ctx, {"link", "add", name, "type", "bridge"}).status);
    return name;
  }

  Result<std::string> CreateVLAN(const Context& ctx, const std::string& name, const std::string& parent,
                                 int tag) override {
    auto argsFor = [&](const std::string& device) {
      return std::vector<std::string>{"link", "add", "link", parent, "name", device, "type", "vlan", "id",
                                      std::to_string(tag)};
    };
    if (!name.empty()) {
      KILN_TRY(checkCreateName("vlan", name));
      KILN_TRY(ip(ctx, argsFor(name)).status);
      return name;
    }
    auto names = KILN_TRY(createFree(ctx, "vlan", 1, [&](const std::vector<std::string>& n) { return argsFor(n[0]); }));
    return names[0];
  }

  Result<Pair> CreatePair(const Context& ctx) override {
    auto names = KILN_TRY(createFree(ctx, "feth", 2, [](const std::vector<std::string>& n) {
      return std::vector<std::string>{"link", "add", n[0], "type", "veth", "peer", "name", n[1]};
    }));
    return Pair{names[0], names[1]};
  }

  Status Destroy(const Context& ctx, const std::string& device) override {
    return ip(ctx, {"link", "del", "dev", device}).status;
  }

  Status Up(const Context& ctx, const std::string& name) override {
    return ip(ctx, {"link", "set", "dev", name, "up"}).status;
  }

  Status AddMember(const Context& ctx, const std::string& bridge, const std::string& member) override {
    return ip(ctx, {"link", "set", "dev", member, "master", bridge}).status;
  }

  Status RemoveMember(const Context& ctx, const std::string& bridge, const std::string& member) override {
    // "nomaster" leaves whatever bridge the member is on; make sure that
    // is the one named.
    auto link = KILN_TRY(inspect(ctx, member));
    if (stringField(link, "master") != bridge) {
      return failf("remove {} from bridge {}: it is not a member", member, bridge);
    }
    return ip(ctx, {"link", "set", "dev", member, "nomaster"}).status;
  }

  bool IsBridge(const Context& ctx, const std::string& device) override {
    if (!hasPrefix(device, "bridge")) return false;
    auto link = inspect(ctx, device);
    return link && linkKind(*link) == "bridge";
  }

  Result<std::vector<std::string>> Members(const Context& ctx, const std::string& bridge) override {
    auto res = ip(ctx, {"-j", "link", "show", "master", bridge});
    KILN_TRY(std::move(res.status));
    std::vector<std::string> members;
    if (trimSpace(res.output).empty()) return members;
    auto doc = KILN_TRY_WRAP(parseJSON(res.output), "members of bridge " + bridge);
    if (!doc.is_array()) return failf("members of bridge {}: ip printed no list", bridge);
    for (const auto& link : doc) {
      auto name = stringField(link, "ifname");
      if (!name.empty()) members.push_back(std::move(name));
    }
    return members;
  }

 private:
  ToolRun ip(const Context& ctx, const std::vector<std::string>& args) { return run(ctx, kIp, "ip", args); }

  // The device's link as `ip -d -j link show` describes it (one object).
  Result<json> inspect(const Context& ctx, const std::string& device) {
    auto res = runner_.run(ctx, {.program = kIp, .args = {"-d", "-j", "link", "show", "dev", device}});
    if (!res.status) {
      return failf("inspect interface {}: {}: {}", device, res.status.error().message(), res.output);
    }
    auto doc = KILN_TRY_WRAP(parseJSON(res.output), "inspect interface " + device);
    if (!doc.is_array() || doc.empty() || !doc[0].is_object()) {
      return failf("inspect interface {}: ip printed no link", device);
    }
    return std::move(doc[0]);
  }

  // Creates interfaces under the lowest names prefix+N not in use (as
  // many as `count`, in ascending order) with the command argsFor gives
  // for them. Someone else taking a name between listing and creating
  // shows as "File exists": list again and move on to the next names.
  template <class ArgsFor>
  Result<std::vector<std::string>> createFree(const Context& ctx, const std::string& prefix, size_t count,
                                              ArgsFor argsFor) {
    std::set<std::string> tried;
    ToolRun last;
    for (int attempt = 0; attempt < kFreeNameAttempts; ++attempt) {
      auto list = KILN_TRY(List(ctx));
      std::vector<std::string> names;
      for (long n = 0; names.size() < count; ++n) {
        auto name = prefix + std::to_string(n);
        if (!list.contains(name) && !tried.contains(name)) names.push_back(std::move(name));
      }
      last = ip(ctx, argsFor(names));
      if (last.status) return names;
      if (last.output.find("File exists") == std::string::npos) return fail(std::move(last.status).error());
      tried.insert(names.begin(), names.end());
    }
    return fail(std::move(last.status).error().wrap(
        fmt::format("no free {} name after {} attempts", prefix, kFreeNameAttempts)));
  }

  std::map<std::string, std::string> hardwareLabels(const Context&) override { return {}; }

  Result<std::optional<VLANConfig>> vlanConfig(const Context& ctx, const std::string& device) override {
    auto link = KILN_TRY(inspect(ctx, device));
    if (linkKind(link) != "vlan") return std::optional<VLANConfig>();
    VLANConfig config{stringField(link, "link"), ""};
    const json* data = objectField(*objectField(link, "linkinfo"), "info_data");
    long id = 0;
    if (data && data->contains("id") && integerFits((*data)["id"], id)) config.tag = std::to_string(id);
    return std::optional<VLANConfig>(std::move(config));
  }

  Status makeVLAN(const Context&, const std::string& device, const std::string&, int) override {
    return failf("{} is not a VLAN interface", device);
  }

  ToolRun addAddress(const Context& ctx, const std::string& device, const CIDR& cidr) override {
    return ip(ctx, {"addr", "add", cidr.text(), "dev", device});
  }

  // Kernels that explain their errors answer "Error: ipv4: Address
  // already assigned." (same EEXIST); older ones "RTNETLINK answers: File
  // exists".
  bool addressPresent(const std::string& output) const override {
    return Backend::addressPresent(output) || output.find("Address already assigned") != std::string::npos;
  }

  Status removeAddress(const Context& ctx, const std::string& device, const CIDR& cidr) override {
    return ip(ctx, {"addr", "del", cidr.text(), "dev", device}).status;
  }
};

}  // namespace
}  // namespace detail

std::unique_ptr<Interfaces> newIproute(platform::CommandRunner& runner, Lister lister) {
  return std::make_unique<detail::Iproute>(runner, std::move(lister));
}

}  // namespace kiln::host
