/*
 * Creates, starts, stops, lists and deletes virtual machines by tying together a manifest store, a
 * VM runtime and a database that caches the last seen state. Creation checks the request, takes
 * the media lock, checks again, makes the data disks and saves the manifest last. The later
 * operations turn a reference into a manifest and hand its ID to the runtime. The runtime decides
 * whether a VM is running; the database row mainly preserves the boot time between calls. Start
 * and the two stops write that row at once, while the listing and the reconcile steps bring it
 * back in line with the runtime.
 */
#include "engine/engine.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <regex>
#include <set>

#include "config/settings.h"
#include "core/clock.h"
#include "core/text.h"
#include "core/uuid.h"
#include "db/db.h"
#include "image/image.h"
#include "model/validate.h"
#include "platform/platform.h"
#include "provision/guest.h"
#include "provision/provisioner.h"
#include "qemu/assets.h"
#include "qemu/launch.h"
#include "storage/storage.h"
#include "vm/driver.h"

namespace kiln::engine {

// Error identities rather than messages: CreateVM tests for both tags to decide whether a failed
// media check is the caller's bad choice or the lack of a library.
const ErrorTag kNotAvailable{"not available yet", ErrorKind::NotImplemented};
const ErrorTag kMediaLookup{"media lookup failed"};

namespace {

constexpr std::string_view kPhaseRunning = "running";
constexpr std::string_view kPhaseStopped = "stopped";

constexpr const char* kVMNameRule = "name must be 1 to 63 characters of letters, digits, dot, dash or underscore";
// Shared by CheckCreateVMParams and CreateVM, so both refuse a bad disk in the same words.
constexpr const char* kDiskRule = "each additional disk needs a name and capacity of at least 1 GiB";
// The ID of a record checked before it gets its own.
constexpr const char* kProbeID = "00000000-0000-4000-8000-000000000000";

// Compiled once, on first use. One leading letter or digit plus up to 62 further characters gives
// the limit of 63, so "web-1" matches while "-web" and the empty string do not.
const std::regex& vmNamePattern() {
  static const std::regex re("^[A-Za-z0-9][A-Za-z0-9._-]{0,62}$");
  return re;
}


std::string trimmed(std::string_view s) { return std::string(trimSpace(s)); }

// Removes a VM's disk directory after a failed creation; the original error
// is what the caller sees.
void removeDiskDir(const config::Paths& paths, const std::string& id) {
  (void)storage::RemoveAll(paths.VMDiskDir(id));
}

// Keeps a boot time stable across calls. With now = 1500, a running VM whose cached row says
// running since 1000 stays at 1000; if the row is missing, says stopped or holds 0, the answer is
// 1500. A VM that is not running gets 0 whatever the cache says.
int64_t bootTimeFor(bool running, const std::optional<model::VMState>& cached, int64_t now) {
  if (!running) return 0;
  if (cached && cached->Phase == kPhaseRunning && cached->BootTime != 0) return cached->BootTime;
  return now;
}

// The data directory's prefix of generated MACs; the default when the
// settings cannot be read or their base MAC is invalid (logged).
std::string macPrefixOf(const config::Paths& paths) {
  const std::string fallback(qemu::kDefaultMACPrefix);
  auto settings = config::LoadSettings(paths);
  if (!settings) {
    Logger::global().warn("read kiln config; using default base MAC", {{"error", settings.error()}});
    return fallback;
  }
  auto prefix = qemu::NormalizeMACPrefix(settings->base_mac);
  if (!prefix) {
    Logger::global().warn("invalid base MAC; using default",
                          {{"error", prefix.error()}, {"base_mac", settings->base_mac}});
    return fallback;
  }
  // The value lives inside `prefix`, so returning it without the explicit move would copy the
  // string.
  return std::move(*prefix);
}

}  // namespace

bool validVMName(std::string_view name) {
  return std::regex_match(name.begin(), name.end(), vmNamePattern());
}

std::vector<std::string> trimAddresses(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const auto& a : in) {
    std::string t = trimmed(a);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

// The set remembers what was already kept while the vector holds the order. For example " web ",
// "", "web", "db" becomes "web", "db". Comparison is exact, so "Web" and "web" are two tags.
std::vector<std::string> normalizeTags(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& tag : in) {
    std::string t = trimmed(tag);
    if (t.empty() || !seen.insert(t).second) continue;
    out.push_back(std::move(t));
  }
  return out;
}

// Blank entries are dropped before checking, so a list of empty strings passes. The first bad
// value ends the check, and the message quotes it in its trimmed form. CreateVM stores the values
// trimmed in the same way, so what was checked is what is saved.
Status validateGuestNetwork(const std::vector<std::string>& addresses, const std::string& gateway,
                            const std::vector<std::string>& nameservers) {
  for (const auto& a : trimAddresses(addresses)) {
    if (!model::isCIDR(a)) return failf("address {} must use CIDR notation", quote(a));
  }
  std::string gw = trimmed(gateway);
  if (!gw.empty() && !model::isIP(gw)) return failf("gateway {} must be an IP address", quote(gw));
  for (const auto& ns : trimAddresses(nameservers)) {
    if (!model::isIP(ns)) return failf("DNS server {} must be an IP address", quote(ns));
  }
  return {};
}

// Fills the gaps in a copy; the manifest passed in is unchanged. A missing MAC is derived from the
// VM ID and the interface ID, so `m.ID` must be set before this is called.
std::vector<model::VMInterface> exposeInterfaces(const model::VMManifest& m, std::string_view macPrefix) {
  std::vector<model::VMInterface> out = m.EffectiveInterfaces();
  for (auto& nic : out) {
    if (nic.MAC.empty()) nic.MAC = qemu::InterfaceMAC(macPrefix, m.ID, nic.ID);
    if (nic.Network.empty()) nic.Network = std::string(kUserNetwork);
  }
  return out;
}

model::VMManifest withExplicitInterfaces(model::VMManifest m, std::string_view macPrefix) {
  m.Interfaces = exposeInterfaces(m, macPrefix);
  return m;
}

// ---------------------------------------------------------------------------

Engine::Engine(config::Paths paths, Services services) : Engine(paths, vm::DriverOptions{}, std::move(services)) {}

namespace {
// Port workers already present in the caller's options win over those of the services.
vm::DriverOptions withPorts(vm::DriverOptions o, const std::shared_ptr<vm::PortWorkers>& ports) {
  if (!o.portWorkers) o.portWorkers = ports;
  return o;
}
}  // namespace

Engine::Engine(config::Paths paths, vm::DriverOptions driverOptions, Services services)
    // `paths` and `services` are copied, not moved: C++ does not fix the
    // order in which the arguments are evaluated.
    : Engine(std::make_unique<vm::Driver>(paths.RunDir(), withPorts(std::move(driverOptions), services.ports)), paths,
             services) {}

// Members are initialised in the order the class declares them, with `paths_` first. The stores
// and the MAC prefix read `paths_`, not the parameter, which has been moved from by then;
// declaring `paths_` later in the class would break them.
Engine::Engine(std::unique_ptr<vm::Runtime> runtime, config::Paths paths, Services services)
    : paths_(std::move(paths)),
      services_(services.withDefaults()),
      vms_(manifest::NewStore(paths_.VMsDir())),
      nets_(vnet::NewStore(paths_.NetworksDir())),
      runtime_(std::move(runtime)),
      macPrefix_(macPrefixOf(paths_)) {
  // Swaps in a library bound to this data directory when the given one can supply it; otherwise
  // the given library stays.
  if (auto own = services_.media->at(paths_)) services_.media = std::move(own);
}

// Checks the form first and reads the store last, so a malformed name costs no listing. An empty
// `selfID` exempts no VM, which is what creation passes.
Status Engine::CheckVMName(const std::string& name, const std::string& selfID) const {
  if (!validVMName(name)) return fail(kVMNameRule);
  if (model::isUUID(name)) return fail("name cannot be a UUID");
  auto all = KILN_TRY(vms_.List());
  if (auto id = all.idNamed(name, selfID)) return failf("vm {} already exists ({})", name, *id);
  return {};
}

// Builds a throwaway manifest so that the model's own field rules apply to the request before
// anything is written. Names of existing VMs, networks and media are left to CreateVM, as they
// depend on stored state.
Status CheckCreateVMParams(const CreateVMParams& params) {
  if (!validVMName(params.name)) return fail(kVMNameRule);
  if (model::isUUID(params.name)) return fail("name cannot be a UUID");
  KILN_TRY(validateGuestNetwork(params.addresses, params.gateway, params.nameservers));
  // Without an image exactly one ISO is required; with an image the ISO list must be empty. No
  // image and two ISOs fails, and so does an image with one ISO.
  const bool oneSource = params.image.empty() ? params.isos.size() == 1 : params.isos.empty();
  if (!oneSource) return fail("select either one image or one installation ISO");
  // The manifest the request becomes, as far as the request alone says.
  model::VMManifest m;
  m.ID = kProbeID;
  m.Name = params.name;
  m.Image = params.image;
  m.CPUs = params.cpus;
  m.MemoryMiB = params.memory_mib;
  m.DiskSizeGiB = params.disk_size_gib;
  m.Tags = normalizeTags(params.tags);
  for (const auto& d : params.disks) {
    std::string name = trimmed(d.name);
    if (name.empty() || d.size_gib < 1) return fail(kDiskRule);
    m.Disks.push_back(model::VMDisk{.ID = kProbeID, .Name = std::move(name), .SizeGiB = d.size_gib});
  }
  // An absent setup and "none" both leave the field unset here, so neither is validated as a real
  // provisioner.
  if (params.guest_setup && params.guest_setup->Provisioner != "none") m.GuestSetup = params.guest_setup;
  KILN_TRY_WRAP(model::validate(m), "invalid manifest");
  return {};
}

Result<model::VMManifest> Engine::CreateVM(const Context& ctx, const CreateVMParams& params,
                                           const std::vector<std::string>& sshKeys) {
  KILN_TRY(CheckCreateVMParams(params));
  // A first check before waiting for the lock, so that a name already taken fails without queueing
  // behind other holders.
  KILN_TRY(CheckVMName(params.name, ""));

  // Held until the end: media deletion takes the same lock and refuses
  // media a VM refers to.
  storage::LockFile mediaLock = KILN_TRY(LockMedia(ctx));
  // Two creations of one name racing each other: the second sees the first
  // now.
  KILN_TRY(CheckVMName(params.name, ""));

  // With `download` false this checks the reference without fetching the image, so creation does
  // not wait for a download.
  if (!params.image.empty()) KILN_TRY(imageBase(ctx, params.image, false));
  // User networking is stored as given, empty or "user". Any other reference is replaced by the
  // network's ID, so the manifest does not hold the reference the caller typed.
  std::string network = params.network;
  if (!isUserNetwork(network)) {
    auto resolved = nets_.Resolve(network);
    if (!resolved) return fail(resolved.error().wrap(fmt::format("resolve network {}", quote(network))));
    network = resolved->ID;
  }
  // A new VM has no data disks to boot from yet. An ISO the library cannot
  // give is an invalid choice here (unless there is no media library).
  if (auto checked = CheckMedia(params.isos, params.boot_order, {}); !checked) {
    const Error& e = checked.error();
    // A lookup failure becomes a plain complaint about the ISO, unless it also carries
    // kNotAvailable; that one, like errors without kMediaLookup, is passed on as it came.
    if (e.is(&kMediaLookup) && !e.is(&kNotAvailable)) return fail("invalid or duplicate ISO");
    return fail(std::move(checked).error());
  }

  model::VMManifest m;
  // Set before the interfaces and disks are handled: derived MACs and the disk directory both
  // depend on this ID.
  m.ID = newUUID();
  m.Name = params.name;
  m.Image = params.image;
  m.CPUs = params.cpus;
  m.MemoryMiB = params.memory_mib;
  m.DiskSizeGiB = params.disk_size_gib;
  m.Autostart = params.autostart;
  m.ISOs = params.isos;
  m.BootOrder = params.boot_order;
  m.Network = network;
  m.Addresses = trimAddresses(params.addresses);
  m.Gateway = trimmed(params.gateway);
  m.Nameservers = trimAddresses(params.nameservers);
  m.SSHKeys = sshKeys;
  m.Tags = normalizeTags(params.tags);

  // Interfaces are named by position, so two entries become net0 and net1. The request has a
  // single static address configuration, and it goes to net0; the others get none. An empty list
  // still counts as an explicit choice and is different from an absent one.
  if (params.interfaces) {
    std::vector<model::VMInterface> nics;
    for (size_t i = 0; i < params.interfaces->size(); ++i) {
      const auto& p = (*params.interfaces)[i];
      model::VMInterface nic;
      nic.ID = fmt::format("net{}", i);
      nic.Network = p.network;
      nic.MAC = trimmed(p.mac);
      if (i == 0) {
        nic.Addresses = m.Addresses;
        nic.Gateway = m.Gateway;
        nic.Nameservers = m.Nameservers;
      }
      nics.push_back(std::move(nic));
    }
    // Assigned first because normalizedInterfaces reads the list from the manifest; its checked
    // result then replaces the raw one. This runs before any disk exists, so a failure here needs
    // no cleanup.
    m.Interfaces = std::move(nics);
    m.Interfaces = KILN_TRY(normalizedInterfaces(m));
  }

  // The choice of no provisioning is written out as "none" rather than left unset.
  if (!params.guest_setup || params.guest_setup->Provisioner == "none") {
    m.GuestSetup = model::GuestSetup{.Provisioner = "none"};
  } else {
    model::GuestSetup setup = *params.guest_setup;
    const std::vector<model::GuestCapability> caps = guestCapabilities(m);
    // The first capability of the image is the default provisioner. If there are none, the field
    // stays empty and validateGuestSetup decides on it.
    if (setup.Provisioner.empty() && !caps.empty()) setup.Provisioner = caps.front().Provisioner;
    if (setup.Mode.empty()) setup.Mode = "raw";
    KILN_TRY(provision::validateGuestSetup(caps, setup));
    m.GuestSetup = std::move(setup);
  }

  // From here on files may exist on disk, so each failure up to the save removes the VM's whole
  // disk directory, including disks made in earlier rounds of the loop.
  for (const auto& d : params.disks) {
    std::string name = trimmed(d.name);
    if (name.empty() || d.size_gib < 1) {
      removeDiskDir(paths_, m.ID);
      return fail(kDiskRule);
    }
    model::VMDisk disk{.ID = newUUID(), .Name = name, .SizeGiB = d.size_gib};
    auto dir = storage::EnsurePrivateDir(paths_.VMDiskDir(m.ID));
    // A directory that cannot be made is turned into the same Status as a failed disk, so both
    // take the one cleanup path below.
    Status made = dir ? image::CreateVMDisk(ctx, "", paths_.VMDiskDir(m.ID) + "/" + disk.ID + ".qcow2", d.size_gib)
                      : Status(std::unexpected(dir.error()));
    if (!made) {
      removeDiskDir(paths_, m.ID);
      return fail(made.error().wrap(fmt::format("create data disk {}", quote(name))));
    }
    m.Disks.push_back(std::move(disk));
  }

  m = withExplicitInterfaces(std::move(m), macPrefix_);
  // Saved after the disks, so the store does not list a VM whose data disks are still being made.
  // The media lock is still held here, so the media checked above cannot be removed by another
  // holder of the lock before the manifest refers to them.
  if (auto saved = vms_.Save(m); !saved) {
    removeDiskDir(paths_, m.ID);
    return fail(std::move(saved).error());
  }
  return m;
}

// Asks the runtime directly and neither reads nor updates the cached row.
Result<VMStatusView> Engine::StatusVM(const std::string& ref) {
  model::VMManifest m = KILN_TRY(vms_.Resolve(ref));
  vm::VMStatus st = runtime_->Status(m.ID);
  return VMStatusView{withExplicitInterfaces(std::move(m), macPrefix_), std::string(vm::phaseName(st.phase)),
                      st.pid};
}

Result<db::DB> Engine::OpenDB(const Context& ctx) const { return db::Shared(ctx, paths_.DBPath()); }

namespace {

// The live state of one VM and the row the cache should hold for it.
struct LiveState {
  vm::VMStatus status;
  model::VMState row;
  bool changed = false;  // the cached row is missing or differs
};

// Compares the runtime's answer with the cached row but writes nothing; the caller decides whether
// to save.
LiveState liveState(vm::Runtime& runtime, const std::string& id,
                    const std::map<std::string, model::VMState>& cached, std::int64_t now) {
  LiveState out;
  out.status = runtime.Status(id);
  std::optional<model::VMState> row;
  if (auto it = cached.find(id); it != cached.end()) row = it->second;
  const std::string phase(vm::phaseName(out.status.phase));
  const int64_t boot = bootTimeFor(out.status.running(), row, now);
  out.row = model::VMState{.ID = id, .Phase = phase, .PID = out.status.pid, .BootTime = boot, .SeenAt = now};
  // SeenAt is left out of the comparison on purpose of the flag: a VM whose phase, PID and boot
  // time are the same counts as unchanged, even though the new row has a later SeenAt.
  out.changed = !row || row->Phase != phase || row->PID != out.status.pid || row->BootTime != boot;
  return out;
}

}  // namespace

// Writes a row back to the database when it is missing or differs, so listing an idle set of VMs
// repeatedly causes no writes. A failed write fails the listing.
Result<std::vector<VMView>> Engine::ListVMs(const Context& ctx) {
  auto all = KILN_TRY(vms_.List());
  db::DB database = KILN_TRY(OpenDB(ctx));
  auto cached = KILN_TRY(database.ListVMStates(ctx));
  std::vector<VMView> out;
  out.reserve(all.records.size() + all.broken.size());
  for (auto& m : all.records) {
    // Must come before the manifest is moved into the view below, as it reads `m.ID`.
    LiveState live = liveState(*runtime_, m.ID, cached, services_.clock->seconds());
    if (live.changed) KILN_TRY(database.SetVMState(ctx, live.row));
    out.push_back(
        VMView{withExplicitInterfaces(std::move(m), macPrefix_), live.row.Phase, live.row.PID, live.row.BootTime});
  }
  // A VM whose manifest does not load is still a VM: its QEMU may run and
  // its name stays taken.
  for (auto& b : all.broken) {
    LiveState live = liveState(*runtime_, b.id, cached, services_.clock->seconds());
    if (live.changed) KILN_TRY(database.SetVMState(ctx, live.row));
    VMView view{.phase = std::string(kPhaseInvalid),
                .pid = live.row.PID,
                .boot_time = live.row.BootTime,
                .error = b.error.message(),
                .file = b.path};
    view.manifest.ID = b.id;
    view.manifest.Name = b.decoded && !b.decoded->Name.empty() ? b.decoded->Name : b.id;
    out.push_back(std::move(view));
  }
  // Loadable and broken manifests were appended as two groups; sorting by ID merges them into one
  // order.
  std::sort(out.begin(), out.end(), [](const VMView& a, const VMView& b) { return a.manifest.ID < b.manifest.ID; });
  return out;
}

// Unlike ListVMs, this saves rows whether or not they changed, which also renews SeenAt. One clock
// reading is used for the whole pass, so the VMs it covers share the same SeenAt.
Status Engine::refreshStates(const Context& ctx) {
  auto all = KILN_TRY(vms_.List());
  db::DB database = KILN_TRY(OpenDB(ctx));
  auto cached = KILN_TRY(database.ListVMStates(ctx));
  const int64_t now = services_.clock->seconds();
  for (const auto& m : all.records) KILN_TRY(database.SetVMState(ctx, liveState(*runtime_, m.ID, cached, now).row));
  for (const auto& b : all.broken) KILN_TRY(database.SetVMState(ctx, liveState(*runtime_, b.id, cached, now).row));
  return {};
}

// Broken manifests are logged and skipped, and their cached rows are left as they are. A failed
// autostart returns at once, so VMs later in the list are neither started nor refreshed.
Status Engine::Reconcile(const Context& ctx) {
  auto all = KILN_TRY(vms_.List());
  db::DB database = KILN_TRY(OpenDB(ctx));
  auto cached = KILN_TRY(database.ListVMStates(ctx));
  for (const auto& b : all.broken) {
    ctx.logger().warn("Skipping a VM whose manifest does not load", {{"vm", b.id}, {"file", b.path}, {"error", b.error}});
  }
  for (const auto& m : all.records) {
    LiveState live = liveState(*runtime_, m.ID, cached, services_.clock->seconds());
    if (!live.status.running() && m.Autostart) {
      auto started = StartVM(ctx, m.ID);
      if (!started) return fail(started.error().wrap(fmt::format("autostart {}", m.Name)));
      // `live` was taken before the start and still says stopped. Without these updates the save
      // below would overwrite the running row that StartVM has just cached.
      live.row.Phase = started->phase;
      live.row.PID = started->pid;
      live.row.BootTime = services_.clock->seconds();
      live.row.SeenAt = live.row.BootTime;
    }
    KILN_TRY(database.SetVMState(ctx, live.row));
  }
  return {};
}

// A network failure does not prevent the state refresh; errors from both steps are collected and
// returned as one.
Status Engine::BootReconcile(const Context& ctx) {
  std::vector<Error> errs;
  ctx.logger().info("Applying network configuration");
  if (auto applied = services_.networks->applyAll(ctx, nets_); !applied) {
    ctx.logger().error("Applying network configuration", {{"error", applied.error()}});
    errs.push_back(applied.error().wrap("apply networks"));
  }
  if (auto refreshed = refreshStates(ctx); !refreshed) {
    errs.push_back(refreshed.error().wrap("refresh virtual machine states"));
  }
  if (errs.empty()) return {};
  return fail(Error::join(std::move(errs)));
}

// Starts nothing itself. VMs whose manifest does not load are left out, as their autostart setting
// cannot be relied on.
Result<std::vector<std::string>> Engine::AutostartTargets() {
  auto all = KILN_TRY(vms_.List());
  std::vector<std::string> ids;
  for (const auto& m : all.records) {
    if (m.Autostart && !runtime_->Status(m.ID).running()) ids.push_back(m.ID);
  }
  return ids;
}

void Engine::cacheState(const Context& ctx, const std::string& id, std::string_view phase, int64_t pid,
                        int64_t bootTime) {
  // Best effort: the next listing repairs a row that could not be written.
  auto database = OpenDB(ctx);
  if (!database) return;
  (void)database->SetVMState(ctx, model::VMState{.ID = id,
                                                 .Phase = std::string(phase),
                                                 .PID = pid,
                                                 .BootTime = bootTime,
                                                 .SeenAt = services_.clock->seconds()});
}

// Starting a running VM succeeds with its current PID and skips everything below, including the
// USB step and the cache update. Otherwise the order is prepare and launch, attach USB devices,
// record the state, then take a preview.
Result<StartResult> Engine::StartVM(const Context& ctx, const std::string& ref) {
  model::VMManifest m = KILN_TRY(vms_.Resolve(ref));
  if (vm::VMStatus st = runtime_->Status(m.ID); st.running()) {
    return StartResult{std::string(kPhaseRunning), st.pid};
  }
  // Copied because the callback passes `m` by reference to prepareStart, which reloads the
  // manifest into it. The USB step below therefore works with the reloaded manifest, not the one
  // resolved above.
  const std::string id = m.ID;
  vm::VMStatus st = KILN_TRY(runtime_->StartPreparedContext(ctx, id, [&]() { return prepareStart(ctx, m); }));

  // A VM never runs without its assigned USB devices: it is stopped even
  // when the caller has gone meanwhile.
  if (auto attached = services_.usb->attach(ctx, m); !attached) {
    ctx.logger().error("Stopping VM after USB assignment failed", {{"error", attached.error()}, {"vm", id}});
    (void)runtime_->Stop(Context::background(), id, std::chrono::seconds(5));
    cacheState(ctx, id, kPhaseStopped, 0, 0);
    return fail(std::move(attached).error());
  }
  const std::string phase(vm::phaseName(st.phase));
  // Records a new boot time directly, where liveState would keep an older one from a row that
  // still says running.
  cacheState(ctx, id, phase, st.pid, services_.clock->seconds());

  // The first preview: give the display a second, unless the caller is
  // gone by then.
  if (!ctx.sleepFor(std::chrono::seconds(1))) {
    // The VM is already up at this point, so a failed preview is logged and the start still
    // succeeds.
    if (auto shot = ScreenshotVM(ctx, id); !shot) {
      ctx.logger().warn("Initial VM preview unavailable", {{"error", shot.error()}, {"vm", id}});
    }
  }
  return StartResult{phase, st.pid};
}

// The row is marked stopped once the runtime reports success; if Stop fails, for instance, the
// cached row keeps its earlier contents.
Status Engine::StopVM(const Context& ctx, const std::string& ref, std::chrono::milliseconds timeout) {
  model::VMManifest m = KILN_TRY(vms_.Resolve(ref));
  ctx.logger().info("Requesting guest shutdown", {{"vm", m.ID}});
  KILN_TRY(runtime_->Stop(ctx, m.ID, timeout));
  cacheState(ctx, m.ID, kPhaseStopped, 0, 0);
  return {};
}

Status Engine::ForceStopVM(const Context& ctx, const std::string& ref) {
  model::VMManifest m = KILN_TRY(vms_.Resolve(ref));
  KILN_TRY(runtime_->ForceStop(ctx, m.ID));
  cacheState(ctx, m.ID, kPhaseStopped, 0, 0);
  return {};
}

// Does not touch the cached row, because the guest may still be running when this returns. The
// next listing records the stop once the runtime sees it.
Status Engine::ShutdownVM(const Context& ctx, const std::string& ref) {
  model::VMManifest m = KILN_TRY(vms_.Resolve(ref));
  return runtime_->Shutdown(ctx, m.ID);
}

// The cached row is left alone, so a VM that stays in the running phase through the reboot keeps
// its recorded boot time.
Status Engine::RebootVM(const Context& ctx, const std::string& ref, bool force) {
  model::VMManifest m = KILN_TRY(vms_.Resolve(ref));
  if (force) return runtime_->Reboot(ctx, m.ID);
  return runtime_->GuestReboot(ctx, m.ID);
}

HostInfo Engine::Host() { return HostInfo{platform::availableCPUs(), platform::physicalMemoryBytes()}; }

Result<vm::GuestAgentInfo> Engine::GuestAgent(const Context& ctx, const std::string& ref) {
  model::VMManifest m = KILN_TRY(vms_.Resolve(ref));
  return runtime_->GuestAgentInfo(ctx, m.ID);
}

Status Engine::ConsoleVM(const std::string& ref) {
  model::VMManifest m = KILN_TRY(vms_.Resolve(ref));
  return runtime_->Console(m.ID);
}

Status Engine::ScreenshotVM(const Context& ctx, const std::string& ref) {
  model::VMManifest m = KILN_TRY(vms_.Resolve(ref));
  return runtime_->Screenshot(ctx, m.ID);
}

Status Engine::DeleteVM(const Context& ctx, const std::string& ref) {
  model::VMManifest resolved = KILN_TRY(vms_.Resolve(ref));
  // The reference has to be resolved first, as the lock is taken by ID. The manifest is then
  // loaded again under the lock, since it may have changed or gone while waiting, and the running
  // check is made under the lock so that a start cannot slip in before the files are removed.
  storage::LockFile lock = KILN_TRY(runtime_->LockContext(ctx, resolved.ID));
  model::VMManifest m = KILN_TRY(vms_.Load(resolved.ID));
  if (runtime_->Status(m.ID).running()) return fail(fmt::format("vm {} is running; stop it first", m.Name), &vm::kVMRunning);

  // The manifest goes after the disks and the preview. If removing either of those fails, the VM
  // can still be resolved and the deletion repeated.
  KILN_TRY(storage::RemoveAll(paths_.VMDiskDir(m.ID)));
  KILN_TRY(storage::RemoveFile(runtime_->previewPath(m.ID)));
  KILN_TRY(vms_.Delete(m.ID));

  db::DB database = KILN_TRY(OpenDB(ctx));
  KILN_TRY(database.DeleteBackupSchedule(ctx, m.ID));
  KILN_TRY(database.DeleteVMState(ctx, m.ID));
  return {};
}

// Only a marker that is missing counts as a first run. Any other stat failure, such as a denied
// permission, answers false, so an unreadable data directory is not taken for a new one.
bool Engine::FirstRun() const {
  struct stat st {};
  if (::stat(paths_.InitMarkerPath().c_str(), &st) == 0) return false;
  return errno == ENOENT;
}

// FirstRun looks at whether the file exists and not at its text. The mode lets only the owner read
// and write it.
Status Engine::markInitialized() const {
  return storage::WriteFile(paths_.InitMarkerPath(), "initialized\n", 0600);
}

}  // namespace kiln::engine
