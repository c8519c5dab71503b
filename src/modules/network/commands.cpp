/*
 * Builds the "networks" command group and the hidden "network-port" worker command. Parsing fills
 * one shared Flags record, and the handlers read it when they run. Creating, applying and
 * destroying open an Engine in the command's own process and act through it directly, without
 * queuing a job. Listing reads only the manifest store, and the port worker uses neither.
 */
#include "modules/network/commands.h"

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "cli/root.h"
#include "cli/tree.h"
#include "core/text.h"
#include "engine/engine.h"
#include "model/types.h"
#include "modules/network/service.h"
#include "net/datapath.h"

namespace kiln::modules::network {

using cli::ArgRule;
using cli::CLIConfig;
using cli::Command;
using cli::Invocation;
using cli::RunFn;
using cli::group;
using cli::leaf;

namespace {

// Parses "PARENT:TAG" values of --vlan into VLAN members (not borrowed, no
// device yet).
Result<std::vector<model::VLAN>> parseVLANFlags(const std::vector<std::string>& values) {
  std::vector<model::VLAN> out;
  for (const auto& v : values) {
    // The first colon splits the value: "en0:100" gives parent "en0" and tag 100, while "a:b:5"
    // leaves "b:5" as the tag and is refused by the digit test.
    auto colon = v.find(':');
    auto invalid = [&] { return failf("invalid VLAN {}; use PARENT:TAG with tag 1..4094", quote(v)); };
    if (colon == std::string::npos) return invalid();
    std::string tagText = v.substr(colon + 1);
    // Nine digits at most keeps the number within an int (999999999 fits), so std::stoi below
    // cannot throw. The digit test also refuses the signs and leading spaces that stoi would
    // accept.
    if (tagText.empty() || tagText.size() > 9 || tagText.find_first_not_of("0123456789") != std::string::npos) {
      return invalid();
    }
    int tag = std::stoi(tagText);
    // 802.1Q reserves 0 and 4095, which leaves 1..4094 for use.
    if (tag < 1 || tag > 4094) return invalid();
    model::VLAN vlan;
    vlan.Parent = v.substr(0, colon);
    vlan.Tag = tag;
    out.push_back(std::move(vlan));
  }
  return out;
}

// The column that says where a network lands on the host.
std::string networkTarget(const model::NetworkManifest& n) {
  // The field to show depends on the mode. Modes not named here fall through to the group, and an
  // empty field becomes "-" so that the column is not blank.
  std::string target;
  if (n.Mode == model::kModeBridge) target = n.Device;
  else if (n.Mode == model::kModeBridged || n.Mode == model::kModeVmnetBridged) target = n.Uplink;
  else target = n.Group;
  return target.empty() ? "-" : target;
}

// The network operations of the data directory's Engine; the Engine lives
// as long as the command.
struct Opened {
  // Declared before `networks`, which is made from it: members are destroyed in reverse order, so
  // the Engine goes last.
  std::unique_ptr<engine::Engine> engine;
  std::unique_ptr<vnet::Networks> networks;
};
Opened openNetworks(const CLIConfig& cfg) {
  Opened o;
  // The Engine gets the services the modules provide. It is held by pointer, so its address stays
  // the same when the record is returned.
  o.engine = std::make_unique<engine::Engine>(*cfg.Paths, engineServices(cfg.modules));
  o.networks = std::make_unique<vnet::Networks>(networksOf(*o.engine));
  return o;
}

}  // namespace

void addCommands(Command& root, CLIConfig& cfg) {
  Command& net = group(root, "networks", "manage VM networks");
  struct Flags {
    std::string netMode, netUplink, netParent, netAddress, netDevice;
    int64_t netTag = 0;
    std::vector<std::string> netMembers, netVLANs;
    bool applyDryRun = false;
    std::string portRunDir, portBridge;
    int64_t portUID = -1, portGID = -1;
  };
  // The flags are bound to addresses inside this record and the handlers refer to it after this
  // function has returned, so the command keeps it rather than the stack.
  Flags& f = net.keep<Flags>();
  net.aliases = {"net", "network"};

  Command& create = leaf(net, "new NAME", "create a network manifest", ArgRule::exact(1),
                         [&cfg, &f](Invocation& inv) -> Status {
                           vnet::CreateNetworkParams p;
                           // Parsed first, so a malformed --vlan fails before an Engine is opened.
                           p.VLANs = KILN_TRY(parseVLANFlags(f.netVLANs));
                           p.Name = inv.args[0];
                           p.Mode = f.netMode;
                           p.Uplink = f.netUplink;
                           p.Parent = f.netParent;
                           // Clamped before narrowing, since a plain cast could wrap into a valid
                           // tag: 4294967396 would become 100. Here it becomes 1048576, still
                           // outside 1..4094, and negative values become -1.
                           p.Tag = static_cast<int>(std::clamp<int64_t>(f.netTag, -1, 1 << 20));
                           p.Address = f.netAddress;
                           p.Device = f.netDevice;
                           p.Members = f.netMembers;
                           auto o = openNetworks(cfg);
                           auto n = KILN_TRY(o.networks->Create(inv.ctx, p));
                           inv.ctx.logger().info("network created", {{"network", n.Name}, {"id", n.ID}, {"mode", n.Mode}});
                           return {};
                         });
  create.aliases = {"create"};
  create.stringFlag(&f.netMode, "mode", 0, "bridge",
                    "network mode (bridge, vmnet-bridged, user, switch, vlan; bridged is a legacy alias)");
  create.stringFlag(&f.netUplink, "uplink", 0, "", "physical uplink interface for vmnet-bridged mode, e.g. en0");
  create.stringFlag(&f.netParent, "parent", 0, "", "parent interface for standalone vlan mode");
  create.intFlag(&f.netTag, "tag", 0, 0, "tag 1..4094 for standalone vlan mode");
  create.stringFlag(&f.netAddress, "address", 0, "", "optional host IPv4 CIDR on the bridge");
  create.stringFlag(&f.netDevice, "device", 0, "", "attach to an existing native bridge instead of creating one");
  create.listFlag(&f.netMembers, "member", "existing interfaces to join to the bridge");
  create.listFlag(&f.netVLANs, "vlan", "native VLAN members, PARENT:TAG (repeatable)");

  leaf(net, "list", "list networks with their state", ArgRule::any(), [&cfg](Invocation& inv) -> Status {
    auto networks = KILN_TRY(vnet::NewStore(cfg.Paths->NetworksDir()).List());
    fmt::print(inv.out, "{:<36}  {:<16}  {:<8}  {}\n", "ID", "NAME", "MODE", "TARGET");
    // In ID order; a manifest that does not load is a row that says so,
    // with its file and error on standard error.
    std::vector<std::array<std::string, 4>> rows;
    for (const auto& n : networks.records) rows.push_back({n.ID, n.Name, n.Mode, networkTarget(n)});
    // The name is shown when the manifest could at least be decoded, otherwise "-".
    for (const auto& b : networks.broken) rows.push_back({b.id, b.decoded ? b.decoded->Name : "-", "invalid", "-"});
    // Arrays compare element by element, so rows sort by ID first and broken manifests take their
    // place among the good ones.
    std::sort(rows.begin(), rows.end());
    for (const auto& [id, name, mode, target] : rows) {
      fmt::print(inv.out, "{:<36}  {:<16}  {:<8}  {}\n", id, name, mode, target);
    }
    // Broken manifests are reported but do not fail the command.
    for (const auto& b : networks.broken) fmt::print(inv.err, "{}: {}\n", b.path, b.error.message());
    return {};
  });
  Command& apply = leaf(net, "apply [REF]", "create and reconcile native bridges and VLAN members",
                        ArgRule::atMost(1), [&cfg, &f](Invocation& inv) -> Status {
                          auto o = openNetworks(cfg);
                          // Without a REF every network is applied; --dry-run counts in both
                          // cases.
                          if (inv.args.empty()) return o.networks->ApplyAll(inv.ctx, f.applyDryRun);
                          return o.networks->Apply(inv.ctx, inv.args[0], f.applyDryRun);
                        });
  apply.boolFlag(&f.applyDryRun, "dry-run", 0, false, "report changes without modifying host interfaces");
  leaf(net, "destroy REF", "tear down a network and delete its manifest", ArgRule::exact(1),
       [&cfg](Invocation& inv) -> Status {
         auto o = openNetworks(cfg);
         KILN_TRY(o.networks->Destroy(inv.ctx, inv.args[0]));
         inv.ctx.logger().info("network destroyed", {{"network", inv.args[0]}});
         return {};
       });

  // These flags live in the record kept by "networks", although this command hangs from the root,
  // so the two must stay in the same tree.
  Command& port = leaf(root, "network-port", "", ArgRule::none(), [&f](Invocation&) -> Status {
    return datapath::RunWorker(*systemHost(), f.portRunDir, f.portBridge, f.portUID, f.portGID);
  });
  port.hidden = true;
  port.persistentPreRun = RunFn{};  // a port worker never touches the data directory
  port.stringFlag(&f.portRunDir, "run-dir", 0, "", "private VM runtime directory");
  port.stringFlag(&f.portBridge, "bridge", 0, "", "native bridge");
  // The default is -1 because 0 is root's ID, so a flag left out does not read as root.
  port.intFlag(&f.portUID, "uid", 0, -1, "VM owner");
  port.intFlag(&f.portGID, "gid", 0, -1, "VM group");
}

}  // namespace kiln::modules::network
