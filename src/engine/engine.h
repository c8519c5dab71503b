// The Engine: the one façade through which every front end (command line,
// job runner, API handlers) acts on VMs.
//
// It owns no long-lived state: everything it knows lives in the manifest
// stores, the VM runtime's run directory, the database and the data
// directory, so several processes may each build their own Engine over the
// same Paths, and Engines over different data directories in one process
// share nothing. Mutual exclusion between them comes from lock files: the
// media lock for creation, each VM's lifecycle lock (inside the runtime) for
// start, stop and deletion.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/paths.h"
#include "core/context.h"
#include "core/error.h"
#include "engine/services.h"
#include "manifest/network_store.h"
#include "manifest/store.h"
#include "model/types.h"
#include "vm/runtime.h"

// Named here, defined where they are used: an includer of the Engine does
// not pay for the database, the catalog, provisioning or the Driver.
namespace kiln::db {
class DB;
}
namespace kiln::image {
struct CatalogImage;
}
namespace kiln::provision {
struct Delivery;
}
namespace kiln::vm {
struct DriverOptions;
}

namespace kiln::engine {

// One additional data disk of a creation request.
struct CreateDiskParams {
  std::string name;
  int size_gib = 0;
};

// One element of an explicit interface list of a creation request.
struct InterfaceParams {
  std::string id;  // ignored: interfaces are numbered by position
  std::string network;
  std::string mac;
};

// The interface changes ManageInterfaceContext makes (also the names of
// the job actions that run it).
inline constexpr std::string_view kAddInterface = "vm.interface.add";
inline constexpr std::string_view kUpdateInterface = "vm.interface.update";
inline constexpr std::string_view kRemoveInterface = "vm.interface.remove";

// A suggested MAC address: the configured prefix and a full address.
struct MACSuggestion {
  std::string oui;
  std::string mac;
};

// A VM creation request.
struct CreateVMParams {
  std::vector<std::string> isos;
  std::vector<std::string> boot_order;
  std::string name;
  std::string image;  // catalog key; empty with one ISO
  int cpus = 0;
  int memory_mib = 0;
  int disk_size_gib = 0;
  std::string network;  // empty or "user": user-mode NAT
  std::vector<std::string> addresses;
  std::string gateway;
  std::vector<std::string> nameservers;
  std::vector<std::string> tags;
  bool autostart = false;
  std::vector<CreateDiskParams> disks;
  // Absent: one interface from `network`; present and empty: none.
  std::optional<std::vector<InterfaceParams>> interfaces;
  std::optional<model::GuestSetup> guest_setup;
};

// A VM's guest setup as shown to users: the first interface's static
// configuration, the files (a raw text shown as the file it becomes) and
// what the image supports.
struct GuestSetupView {
  std::string provisioner;
  std::string mode;
  std::string hostname;
  std::vector<std::string> addresses;
  std::string gateway;
  std::vector<std::string> nameservers;
  std::vector<model::GuestFile> files;
  std::vector<model::GuestCapability> provisioning;
};

// A change of a VM's guest setup; its configuration is always files.
struct GuestSetupParams {
  std::string provisioner;
  std::string mode;
  std::string hostname;
  std::vector<std::string> addresses;
  std::string gateway;
  std::vector<std::string> nameservers;
  std::vector<model::GuestFile> files;
};

// The phase of a VM whose manifest does not load.
inline constexpr std::string_view kPhaseInvalid = "invalid";

// One element of the VM listing. A VM whose manifest file does not load is
// listed too, with phase kPhaseInvalid, a manifest that holds only its ID
// and the name its file gives (the ID when the file says none), its file
// and the reason; pid and boot time stay those of its QEMU, which may run.
struct VMView {
  model::VMManifest manifest;  // interfaces made explicit
  std::string phase;           // "running", "stopped" or kPhaseInvalid
  int64_t pid = 0;             // 0 when stopped
  int64_t boot_time = 0;       // Unix seconds; 0 when stopped
  std::string error;           // kPhaseInvalid: the store's words
  std::string file;            // kPhaseInvalid: the manifest file

  bool invalid() const { return phase == kPhaseInvalid; }
};

// The answer of StatusVM.
struct VMStatusView {
  model::VMManifest manifest;  // interfaces made explicit
  std::string phase;
  int64_t pid = 0;
};

// What the host offers to VMs.
struct HostInfo {
  int cpus = 0;                   // logical CPUs available to the process
  std::uint64_t memory_bytes = 0;  // physical memory; 0 when unknown
};

// The answer of StartVM.
struct StartResult {
  std::string phase;
  int64_t pid = 0;
};

// Failure identities callers may react to.
// Deleting a running VM fails with vm::kVMRunning.
// A media item CheckMedia looked up that the library could not give.
extern const ErrorTag kMediaLookup;

// The network reference of QEMU's user-mode NAT; an empty reference means
// it too.
inline constexpr std::string_view kUserNetwork = "user";
inline bool isUserNetwork(std::string_view network) { return network.empty() || network == kUserNetwork; }

// ---------------------------------------------------------------------------
// Checks (exposed for tests)

// 1 to 63 letters, digits, dot, dash or underscore, starting with a letter
// or digit.
bool validVMName(std::string_view name);
// Trims each entry and drops those that become empty.
std::vector<std::string> trimAddresses(const std::vector<std::string>& in);
// Trims each tag, drops empty ones and repeats, keeps first-seen order.
std::vector<std::string> normalizeTags(const std::vector<std::string>& in);
// CIDR addresses, an IP gateway (or none) and IP name servers.
Status validateGuestNetwork(const std::vector<std::string>& addresses, const std::string& gateway,
                            const std::vector<std::string>& nameservers);
// The checks of a creation request that need nothing but the request: the
// name's form, the addresses, one boot source, the data disks and the
// manifest's field rules ("invalid manifest: ..."). CreateVM runs them
// first; the API runs them before it queues the job.
Status CheckCreateVMParams(const CreateVMParams& params);
// A 6-byte Ethernet address (':' or '-' separated pairs, or dotted groups
// of four hex digits) in canonical form "aa:bb:cc:dd:ee:ff"; nullopt when
// it is not one.
std::optional<std::string> canonicalMAC(std::string_view mac);
// The manifest's effective interfaces, each with a MAC (derived with
// `macPrefix` from the VM and interface IDs when missing) and a network
// ("user" when missing).
std::vector<model::VMInterface> exposeInterfaces(const model::VMManifest& m, std::string_view macPrefix);
// Writes `m` with its interface list made explicit.
model::VMManifest withExplicitInterfaces(model::VMManifest m, std::string_view macPrefix);

// What a VM's image supports: the catalog entry's capabilities for a
// catalog key that has some, else the default (cloud-init, raw).
std::vector<model::GuestCapability> guestCapabilities(const model::VMManifest& m);

// ---------------------------------------------------------------------------

class Engine {
 public:
  // Runs VMs with a Driver over the run directory of `paths`.
  // Never fails: a bad settings file or base MAC is logged and the default
  // MAC prefix kept.
  explicit Engine(config::Paths paths, Services services = {});
  Engine(config::Paths paths, vm::DriverOptions driverOptions, Services services = {});
  // Runs VMs with `runtime` (tests use an in-memory one).
  Engine(std::unique_ptr<vm::Runtime> runtime, config::Paths paths, Services services = {});
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  const config::Paths& Paths() const { return paths_; }
  const manifest::Store& VMStore() const { return vms_; }
  const vnet::Store& NetStore() const { return nets_; }
  vm::Runtime& Runtime() { return *runtime_; }
  // The prefix of the MACs this Engine derives ("xx:xx:xx"), from the
  // data directory's base_mac setting.
  const std::string& MACPrefix() const { return macPrefix_; }
  // The process-wide shared handle of Root/web.db (created and migrated on
  // first use).
  Result<db::DB> OpenDB(const Context& ctx) const;

  Result<model::VMManifest> CreateVM(const Context& ctx, const CreateVMParams& params,
                                     const std::vector<std::string>& sshKeys);
  Result<StartResult> StartVM(const Context& ctx, const std::string& ref);
  Status StopVM(const Context& ctx, const std::string& ref, std::chrono::milliseconds timeout);
  Status ForceStopVM(const Context& ctx, const std::string& ref);
  Result<VMStatusView> StatusVM(const std::string& ref);
  Result<std::vector<VMView>> ListVMs(const Context& ctx);
  Status DeleteVM(const Context& ctx, const std::string& ref);
  // The VM's guest setup as shown to users.
  Result<GuestSetupView> GuestSetup(const std::string& ref) const;
  // Replaces the guest setup (and the first interface's static
  // configuration); takes effect at the next start.
  Status SetGuestSetup(const Context& ctx, const std::string& ref, const GuestSetupParams& params);
  // Asks the guest to power down without waiting.
  Status ShutdownVM(const Context& ctx, const std::string& ref);
  // force: hardware reset; otherwise a reboot through the guest agent.
  Status RebootVM(const Context& ctx, const std::string& ref, bool force);
  // What the VM's guest agent reports (vm::kGuestAgentUnavailable when the
  // VM is not running or its agent does not answer).
  Result<vm::GuestAgentInfo> GuestAgent(const Context& ctx, const std::string& ref);
  // Attaches the caller's terminal to the serial console until the user
  // quits.
  Status ConsoleVM(const std::string& ref);
  // Refreshes the VM's preview image from its display.
  Status ScreenshotVM(const Context& ctx, const std::string& ref);

  // Starts autostart VMs that are not running (stopping at the first
  // failure) and refreshes the state cache.
  Status Reconcile(const Context& ctx);
  // Applies networks to the host and refreshes the state cache; reports
  // the failures of both steps. Starts no VM.
  Status BootReconcile(const Context& ctx);
  // IDs of autostart VMs that are not running, in store order.
  Result<std::vector<std::string>> AutostartTargets();
  // True when Root/.initialized does not exist.
  bool FirstRun() const;
  // Writes Root/.initialized.
  Status markInitialized() const;

  // Image catalog: every entry with its cache state, sorted by display name.
  std::vector<image::CatalogImage> Catalog() const;
  // The host's CPU count and memory size; never fails.
  static HostInfo Host();

  // The media library (the media module's, or one that has no media).
  MediaLibrary& Media() const { return *services_.media; }
  // The media a VM refers to, checked against the library: every ISO names
  // an ISO of the library, once ("invalid or duplicate ISO"), and every
  // boot entry is "disk", "iso:" and one of those ISOs or "disk:" and one
  // of `dataDiskIDs`, once ("invalid or duplicate boot device"). A lookup
  // the library fails is given as it fails, with kMediaLookup added.
  Status CheckMedia(const std::vector<std::string>& isos, const std::vector<std::string>& bootOrder,
                    const std::vector<std::string>& dataDiskIDs) const;
  // The media lock (Root/media.lock), held by everything that makes a VM
  // refer to media or removes media, waiting until `ctx` ends.
  Result<storage::LockFile> LockMedia(const Context& ctx) const;
  // Grows the disk file `file` of VM `vmID` to `sizeGiB` GiB: live through
  // the runtime while the VM runs, else with qemu-img. Never shrinks ("disk
  // shrinking is not supported"). The caller holds the VM's lifecycle lock.
  Status ResizeDisk(const Context& ctx, const std::string& vmID, const std::string& file, int64_t sizeGiB);
  // "name must be ...", "name cannot be a UUID", "vm X already exists (ID)";
  // a VM may keep its own name (`selfID`).
  Status CheckVMName(const std::string& name, const std::string& selfID) const;
  Status DownloadCatalogImage(const Context& ctx, const std::string& key);
  Status DeleteCatalogImage(const std::string& key);
  // The file a boot disk is made from: an uploaded disk image for
  // "media:<id>", else the cached catalog image (downloaded first when
  // `download` is set; an empty path when it is not, after checking the
  // reference).
  Result<std::string> imageBase(const Context& ctx, const std::string& ref, bool download);

  // Launch preparation (runs under the VM's lifecycle lock).
  // Reloads the manifest by ID into `m`, checks USB assignments, builds
  // the Spec.
  Result<qemu::Spec> prepareStart(const Context& ctx, model::VMManifest& m);
  Result<qemu::Spec> prepareSpec(const Context& ctx, const model::VMManifest& m);
  // The host attachment of a network reference ("" or "user": user
  // networking).
  Result<qemu::InterfaceSpec> resolveNetwork(const Context& ctx, const std::string& ref);
  // The boot disk (created from the image or blank on first start), or ""
  // for a VM without one.
  Result<std::string> prepareVMDisk(const Context& ctx, const model::VMManifest& m);

  // The manifest's effective interfaces checked and normalised: valid
  // unique IDs, canonical unicast, non-zero, unique MACs (derived when missing),
  // networks resolved to IDs ("user" when empty), VLAN networks refused.
  Result<std::vector<model::VMInterface>> normalizedInterfaces(const model::VMManifest& m) const;

  // Adds (kAddInterface: the first free ID, the requested ID ignored),
  // changes (network, and MAC when given) or removes one interface of a
  // VM. A stopped VM's manifest is rewritten; a running VM's interface is
  // changed live through the runtime, the manifest saved once QEMU
  // accepted it. Refused while an earlier change of the VM is unfinished.
  Status ManageInterfaceContext(const Context& ctx, const std::string& ref, std::string_view action,
                                const InterfaceParams& params);
  // The launch description of the interface `id` of `list`, or none.
  Result<std::optional<qemu::InterfaceSpec>> resolveChangedInterface(const Context& ctx,
                                                                     const std::vector<model::VMInterface>& list,
                                                                     const std::string& id);
  // A random MAC under the configured prefix that no VM uses.
  MACSuggestion SuggestMAC() const;
  // Every VM's interface MACs (derived ones included), lower case; the VM
  // `exceptVM` left out.
  std::set<std::string> usedMACs(std::string_view exceptVM = {}) const;

 private:
  void cacheState(const Context& ctx, const std::string& id, std::string_view phase, int64_t pid,
                  int64_t bootTime);

  // ListVMs steps shared with refreshStates and Reconcile: live status,
  // boot time and the cached row of every VM.
  Status refreshStates(const Context& ctx);
  // Produces the guest's first-boot artefact (seed image or Ignition
  // file) in the VM's disk directory, or nothing.
  Result<provision::Delivery> provisionGuest(const Context& ctx, const model::VMManifest& m,
                                             const std::vector<model::VMInterface>& nics);

  config::Paths paths_;
  Services services_;
  manifest::Store vms_;
  vnet::Store nets_;
  std::unique_ptr<vm::Runtime> runtime_;
  std::string macPrefix_;
};

}  // namespace kiln::engine
