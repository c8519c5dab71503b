#include "engine/engine.h"

#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <regex>
#include <set>

#include "config/settings.h"
#include "core/text.h"
#include "core/uuid.h"
#include "db/db.h"
#include "image/image.h"
#include "model/validate.h"
#include "qemu/assets.h"
#include "qemu/launch.h"
#include "storage/storage.h"

namespace kiln::engine {

const ErrorTag kNotAvailable{"not available yet"};
const ErrorTag kVMIsRunning{"vm is running"};

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPhaseRunning = "running";
constexpr std::string_view kPhaseStopped = "stopped";
constexpr std::string_view kUserNetwork = "user";
constexpr std::string_view kBootDiskFile = "disk.qcow2";
constexpr size_t kMaxInterfaces = 32;

const std::regex& vmNamePattern() {
  static const std::regex re("^[A-Za-z0-9][A-Za-z0-9._-]{0,62}$");
  return re;
}

std::string lowerASCII(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

int64_t nowUnix() { return static_cast<int64_t>(std::time(nullptr)); }

std::string trimmed(std::string_view s) { return std::string(trimSpace(s)); }

bool isUserNetwork(std::string_view network) { return network.empty() || network == kUserNetwork; }

std::unexpected<Error> networkNotAvailable(std::string_view network) {
  return fail(fmt::format("network {}: networks other than user networking are not available yet", quote(network)), &kNotAvailable);
}

// Removes a VM's disk directory after a failed creation; the original error
// is what the caller sees.
void removeDiskDir(const config::Paths& paths, const std::string& id) {
  (void)storage::RemoveAll(paths.VMDiskDir(id));
}

int64_t bootTimeFor(bool running, const std::optional<model::VMState>& cached, int64_t now) {
  if (!running) return 0;
  if (cached && cached->Phase == kPhaseRunning && cached->BootTime != 0) return cached->BootTime;
  return now;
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

std::vector<model::VMInterface> exposeInterfaces(const model::VMManifest& m) {
  std::vector<model::VMInterface> out = m.EffectiveInterfaces();
  for (auto& nic : out) {
    if (nic.MAC.empty()) nic.MAC = qemu::InterfaceMAC(m.ID, nic.ID);
    if (nic.Network.empty()) nic.Network = std::string(kUserNetwork);
  }
  return out;
}

model::VMManifest withExplicitInterfaces(model::VMManifest m) {
  m.Interfaces = exposeInterfaces(m);
  return m;
}

// ---------------------------------------------------------------------------

Engine::Engine(config::Paths paths, vm::DriverOptions driverOptions)
    : paths_(std::move(paths)),
      vms_(manifest::NewStore(paths_.VMsDir())),
      nets_(vnet::NewStore(paths_.NetworksDir())),
      driver_(paths_.RunDir(), std::move(driverOptions)) {
  auto settings = config::LoadSettings(paths_);
  if (!settings) {
    Logger::global().warn("read kiln config; using default base MAC", {{"error", settings.error()}});
    return;
  }
  if (auto set = qemu::SetMACPrefix(settings->base_mac); !set) {
    Logger::global().warn("invalid base MAC; using default",
                          {{"error", set.error()}, {"base_mac", settings->base_mac}});
  }
}

Status Engine::checkVMName(const std::string& name, const std::string& selfID) const {
  if (!validVMName(name)) {
    return fail("name must be 1 to 63 characters of letters, digits, dot, dash or underscore");
  }
  if (model::isUUID(name)) return fail("name cannot be a UUID");
  auto all = KILN_TRY(vms_.List());
  for (const auto& m : all) {
    if (m.ID != selfID && m.Name == name) return failf("vm {} already exists ({})", name, m.ID);
  }
  return {};
}

Result<model::VMManifest> Engine::CreateVM(const Context& ctx, const CreateVMParams& params,
                                           const std::vector<std::string>& sshKeys) {
  KILN_TRY(checkVMName(params.name, ""));
  KILN_TRY(validateGuestNetwork(params.addresses, params.gateway, params.nameservers));
  const bool oneSource = params.image.empty() ? params.isos.size() == 1 : params.isos.empty();
  if (!oneSource) return fail("select either one image or one installation ISO");

  // Held until the end: media deletion takes the same lock and refuses
  // media a VM refers to.
  storage::LockFile mediaLock = KILN_TRY(storage::Lock(ctx, paths_.Root + "/media.lock"));
  // Two creations of one name racing each other: the second sees the first
  // now.
  KILN_TRY(checkVMName(params.name, ""));

  if (!params.image.empty()) {
    if (params.image.starts_with("media:")) {
      return fail("uploaded disk images are not available yet", &kNotAvailable);
    }
    if (!image::Lookup(params.image)) return failf("unknown image {}", quote(params.image));
  }
  if (!params.isos.empty()) return fail("installation media are not available yet", &kNotAvailable);
  for (const auto& entry : params.boot_order) {
    if (entry != "disk") return fail("invalid or duplicate boot device");
  }
  if (params.boot_order.size() > 1) return fail("invalid or duplicate boot device");
  if (!isUserNetwork(params.network)) return networkNotAvailable(params.network);

  model::VMManifest m;
  m.ID = newUUID();
  m.Name = params.name;
  m.Image = params.image;
  m.CPUs = params.cpus;
  m.MemoryMiB = params.memory_mib;
  m.DiskSizeGiB = params.disk_size_gib;
  m.Autostart = params.autostart;
  m.ISOs = params.isos;
  m.BootOrder = params.boot_order;
  m.Network = params.network;
  m.Addresses = trimAddresses(params.addresses);
  m.Gateway = trimmed(params.gateway);
  m.Nameservers = trimAddresses(params.nameservers);
  m.SSHKeys = sshKeys;
  m.Tags = normalizeTags(params.tags);

  if (params.interfaces) {
    if (params.interfaces->size() > kMaxInterfaces) {
      return failf("a VM can have at most {} network interfaces", kMaxInterfaces);
    }
    std::vector<model::VMInterface> nics;
    std::set<std::string> macs;
    for (size_t i = 0; i < params.interfaces->size(); ++i) {
      const auto& p = (*params.interfaces)[i];
      model::VMInterface nic;
      nic.ID = fmt::format("net{}", i);
      nic.Network = trimmed(p.network);
      nic.MAC = trimmed(p.mac);
      if (i == 0) {
        nic.Addresses = m.Addresses;
        nic.Gateway = m.Gateway;
        nic.Nameservers = m.Nameservers;
      }
      if (!isUserNetwork(nic.Network)) return networkNotAvailable(nic.Network);
      nic.Network = std::string(kUserNetwork);
      if (nic.MAC.empty()) nic.MAC = qemu::InterfaceMAC(m.ID, nic.ID);
      if (!model::isMAC(nic.MAC)) return failf("interface {}: invalid MAC {}", nic.ID, quote(nic.MAC));
      if (!macs.insert(lowerASCII(nic.MAC)).second) return failf("interface {}: duplicate MAC {}", nic.ID, nic.MAC);
      nics.push_back(std::move(nic));
    }
    m.Interfaces = std::move(nics);
  }

  if (!params.guest_setup || params.guest_setup->Provisioner == "none") {
    m.GuestSetup = model::GuestSetup{.Provisioner = "none"};
  } else {
    model::GuestSetup setup = *params.guest_setup;
    std::vector<model::GuestCapability> caps;
    if (!m.Image.empty()) caps = image::Capabilities(*image::Lookup(m.Image));
    if (setup.Provisioner.empty() && !caps.empty()) setup.Provisioner = caps.front().Provisioner;
    if (setup.Mode.empty()) setup.Mode = "raw";
    m.GuestSetup = std::move(setup);
  }

  for (const auto& d : params.disks) {
    std::string name = trimmed(d.name);
    if (name.empty() || d.size_gib < 1) {
      removeDiskDir(paths_, m.ID);
      return fail("each additional disk needs a name and capacity of at least 1 GiB");
    }
    model::VMDisk disk{.ID = newUUID(), .Name = name, .SizeGiB = d.size_gib};
    auto dir = storage::EnsurePrivateDir(paths_.VMDiskDir(m.ID));
    Status made = dir ? image::CreateVMDisk(ctx, "", paths_.VMDiskDir(m.ID) + "/" + disk.ID + ".qcow2", d.size_gib)
                      : Status(std::unexpected(dir.error()));
    if (!made) {
      removeDiskDir(paths_, m.ID);
      return fail(made.error().wrap(fmt::format("create data disk {}", quote(name))));
    }
    m.Disks.push_back(std::move(disk));
  }

  m = withExplicitInterfaces(std::move(m));
  if (auto saved = vms_.Save(m); !saved) {
    removeDiskDir(paths_, m.ID);
    return fail(std::move(saved).error());
  }
  return m;
}

Result<VMStatusView> Engine::StatusVM(const std::string& ref) {
  model::VMManifest m = KILN_TRY(vms_.Resolve(ref));
  vm::VMStatus st = driver_.Status(m.ID);
  return VMStatusView{withExplicitInterfaces(std::move(m)), std::string(vm::phaseName(st.phase)), st.pid};
}

Result<std::vector<VMView>> Engine::ListVMs(const Context& ctx) {
  auto all = KILN_TRY(vms_.List());
  db::DB database = KILN_TRY(db::Shared(ctx, paths_.DBPath()));
  auto cached = KILN_TRY(database.ListVMStates(ctx));
  std::vector<VMView> out;
  out.reserve(all.size());
  for (auto& m : all) {
    vm::VMStatus st = driver_.Status(m.ID);
    std::optional<model::VMState> row;
    if (auto it = cached.find(m.ID); it != cached.end()) row = it->second;
    const int64_t now = nowUnix();
    const std::string phase(vm::phaseName(st.phase));
    const int64_t boot = bootTimeFor(st.running(), row, now);
    if (!row || row->Phase != phase || row->PID != st.pid || row->BootTime != boot) {
      KILN_TRY(database.SetVMState(
          ctx, model::VMState{.ID = m.ID, .Phase = phase, .PID = st.pid, .BootTime = boot, .SeenAt = now}));
    }
    out.push_back(VMView{withExplicitInterfaces(std::move(m)), phase, st.pid, boot});
  }
  return out;
}

void Engine::cacheState(const Context& ctx, const std::string& id, std::string_view phase, int64_t pid,
                        int64_t bootTime) {
  // Best effort: the next listing repairs a row that could not be written.
  auto database = db::Shared(ctx, paths_.DBPath());
  if (!database) return;
  (void)database->SetVMState(ctx, model::VMState{.ID = id,
                                                 .Phase = std::string(phase),
                                                 .PID = pid,
                                                 .BootTime = bootTime,
                                                 .SeenAt = nowUnix()});
}

Result<qemu::Spec> Engine::prepareSpec(const Context& ctx, const model::VMManifest& m) {
  qemu::Spec spec;
  // Guest provisioning (seed image, Ignition file) is not built yet; a VM
  // that needs it is refused before anything is written for it. An absent
  // setup means cloud-init in raw mode, which needs provisioning too.
  const model::GuestSetup setup = m.GuestSetup.value_or(model::GuestSetup{});
  const bool manual = setup.Mode.empty() || setup.Mode == "raw" || !setup.Files.empty();
  if (setup.Provisioner != "none" && (!m.Image.empty() || manual)) {
    return fail("guest provisioning is not available yet", &kNotAvailable);
  }

  ctx.logger().info("Resolving VM network");
  for (const auto& nic : exposeInterfaces(m)) {
    if (!isUserNetwork(nic.Network)) return networkNotAvailable(nic.Network);
    qemu::InterfaceSpec is;
    is.Reference = nic.Network;
    is.ID = nic.ID;
    is.MAC = nic.MAC;
    is.Network = std::string(kUserNetwork);
    spec.Interfaces.push_back(std::move(is));
  }

  spec.Firmware = KILN_TRY(qemu::EnsureContext(ctx, paths_.FirmwareDir()));
  if (setup.Provisioner == "none") ctx.logger().info("Guest provisioning disabled; no seed or Ignition config");

  if (m.DiskSizeGiB > 0) {
    const std::string dir = paths_.VMDiskDir(m.ID);
    const std::string boot = dir + "/" + std::string(kBootDiskFile);
    std::string base;
    if (!m.Image.empty()) {
      if (m.Image.starts_with("media:")) return fail("uploaded disk images are not available yet", &kNotAvailable);
      image::Image img = KILN_TRY(image::Lookup(m.Image));
      auto [size, cached] = image::CachedSize(paths_.ImagesDir(), img);
      (void)size;
      if (!cached && !fs::exists(boot)) {
        return failf("image {} is not cached; run kiln image pull {}", m.Image, m.Image);
      }
      base = image::CachePath(paths_.ImagesDir(), img);
    }
    KILN_TRY(storage::EnsurePrivateDir(dir));
    KILN_TRY(image::CreateVMDisk(ctx, base, boot, m.DiskSizeGiB));
    spec.DiskPath = boot;
  }

  for (const auto& d : m.Disks) {
    if (!model::isUUID(d.ID)) return failf("invalid data disk ID: {}", quote(d.ID));
    const std::string path = paths_.VMDiskDir(m.ID) + "/" + d.ID + ".qcow2";
    if (!fs::exists(path)) return failf("data disk {} unavailable: {} does not exist", d.Name, path);
    spec.Disks.push_back(qemu::DiskSpec{.ID = d.ID, .Path = path});
  }
  if (!m.ISOs.empty()) return fail("installation media are not available yet", &kNotAvailable);

  spec.BootOrder = m.BootOrder;
  spec.ID = m.ID;
  spec.Name = m.Name;
  spec.CPUs = m.CPUs;
  spec.MemoryMiB = m.MemoryMiB;
  return spec;
}

Result<StartResult> Engine::StartVM(const Context& ctx, const std::string& ref) {
  model::VMManifest m = KILN_TRY(vms_.Resolve(ref));
  if (vm::VMStatus st = driver_.Status(m.ID); st.running()) {
    return StartResult{std::string(kPhaseRunning), st.pid};
  }
  const std::string id = m.ID;
  vm::VMStatus st = KILN_TRY(driver_.StartPreparedContext(ctx, id, [&]() -> Result<qemu::Spec> {
    // Under the lifecycle lock: a change saved since the resolution above
    // is honoured.
    m = KILN_TRY(vms_.Load(id));
    qemu::Spec spec = KILN_TRY(prepareSpec(ctx, m));
    ctx.logger().info("Starting QEMU", {{"vm", id}});
    return spec;
  }));
  const std::string phase(vm::phaseName(st.phase));
  cacheState(ctx, id, phase, st.pid, nowUnix());

  // The first preview: give the display a second, unless the caller is
  // gone by then.
  if (!ctx.sleepFor(std::chrono::seconds(1))) {
    if (auto shot = driver_.Screenshot(id); !shot) {
      ctx.logger().warn("Initial VM preview unavailable", {{"error", shot.error()}, {"vm", id}});
    }
  }
  return StartResult{phase, st.pid};
}

Status Engine::StopVM(const Context& ctx, const std::string& ref, std::chrono::milliseconds timeout) {
  model::VMManifest m = KILN_TRY(vms_.Resolve(ref));
  ctx.logger().info("Requesting guest shutdown", {{"vm", m.ID}});
  KILN_TRY(driver_.Stop(m.ID, timeout));
  cacheState(ctx, m.ID, kPhaseStopped, 0, 0);
  return {};
}

Status Engine::ForceStopVM(const Context& ctx, const std::string& ref) {
  model::VMManifest m = KILN_TRY(vms_.Resolve(ref));
  KILN_TRY(driver_.ForceStop(m.ID));
  cacheState(ctx, m.ID, kPhaseStopped, 0, 0);
  return {};
}

Status Engine::DeleteVM(const Context& ctx, const std::string& ref) {
  model::VMManifest resolved = KILN_TRY(vms_.Resolve(ref));
  storage::LockFile lock = KILN_TRY(driver_.LockContext(ctx, resolved.ID));
  model::VMManifest m = KILN_TRY(vms_.Load(resolved.ID));
  if (driver_.Status(m.ID).running()) return fail(fmt::format("vm {} is running; stop it first", m.Name), &kVMIsRunning);

  KILN_TRY(storage::RemoveAll(paths_.VMDiskDir(m.ID)));
  const std::string preview = paths_.VMRunDir(m.ID) + "/preview.png";
  KILN_TRY(storage::RemoveFile(preview));
  KILN_TRY(vms_.Delete(m.ID));

  db::DB database = KILN_TRY(db::Shared(ctx, paths_.DBPath()));
  KILN_TRY(database.DeleteBackupSchedule(ctx, m.ID));
  KILN_TRY(database.DeleteVMState(ctx, m.ID));
  return {};
}

bool Engine::FirstRun() const {
  struct stat st {};
  if (::stat(paths_.InitMarkerPath().c_str(), &st) == 0) return false;
  return errno == ENOENT;
}

}  // namespace kiln::engine
