// Launch preparation and the image operations of
// the Engine: everything that turns a stored manifest into a QEMU launch
// description before QEMU runs, so a failure leaves no process behind.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "core/text.h"
#include "db/db.h"
#include "engine/engine.h"
#include "image/image.h"
#include "model/validate.h"
#include "provision/provisioner.h"
#include "qemu/assets.h"
#include "qemu/launch.h"
#include "storage/storage.h"
#include "vm/driver.h"

namespace kiln::engine {

namespace {

// Marks an image reference as uploaded media: "media:abc" means the media item "abc", while other
// references are catalog keys.
constexpr std::string_view kMediaPrefix = "media:";
}  // namespace

// Only an image found in the catalog supplies its own capabilities. Uploaded media, an empty image
// and an unknown key all get raw cloud-init.
std::vector<model::GuestCapability> guestCapabilities(const model::VMManifest& m) {
  if (!m.Image.empty() && !m.Image.starts_with(kMediaPrefix)) {
    if (auto img = image::Lookup(m.Image)) return image::Capabilities(*img);
  }
  return {model::GuestCapability{.Provisioner = "cloud-init", .Raw = true}};
}

// Collects the names that may be booted, then checks the order against them. ISO "a" and data disk
// "b" allow "disk", "iso:a" and "disk:b"; the order may leave some out or be empty.
Status Engine::CheckMedia(const std::vector<std::string>& isos, const std::vector<std::string>& bootOrder,
                          const std::vector<std::string>& dataDiskIDs) const {
  std::set<std::string> allowed = {"disk"};
  for (const auto& id : isos) {
    auto media = services_.media->get(id);
    if (!media) return fail(std::move(media).error().withId(&kMediaLookup));
    // A failed insert means the ISO is listed twice. The prefix keeps an ISO and a data disk with
    // the same ID apart.
    if (media->Kind != "iso" || !allowed.insert("iso:" + id).second) return fail("invalid or duplicate ISO");
  }
  for (const auto& id : dataDiskIDs) allowed.insert("disk:" + id);
  std::set<std::string> boots;
  for (const auto& entry : bootOrder) {
    if (!allowed.contains(entry) || !boots.insert(entry).second) return fail("invalid or duplicate boot device");
  }
  return {};
}

// Without download, a catalog reference is only checked and gives an empty string; uploaded media
// give their path either way.
Result<std::string> Engine::imageBase(const Context& ctx, const std::string& ref, bool download) {
  // A bare "media:" has no ID, so it falls through to the catalog lookup and fails there.
  if (ref.size() > kMediaPrefix.size() && ref.starts_with(kMediaPrefix)) {
    MediaRef media = KILN_TRY(services_.media->get(ref.substr(kMediaPrefix.size())));
    if (media.Kind != "image") return fail("boot image must be a disk image");
    return media.Path;
  }
  image::Image img = KILN_TRY(image::Lookup(ref));
  if (!download) return std::string();
  const std::string mirror = KILN_TRY(image::ResolveMirror(paths_));
  return image::PullContext(ctx, paths_.ImagesDir(), img, image::PullOptions{.mirror = mirror});
}

std::vector<image::CatalogImage> Engine::Catalog() const { return image::ListCatalog(paths_.ImagesDir()); }

Status Engine::DownloadCatalogImage(const Context& ctx, const std::string& key) {
  image::Image img = KILN_TRY(image::Lookup(key));
  const std::string mirror = KILN_TRY(image::ResolveMirror(paths_));
  KILN_TRY(image::PullContext(ctx, paths_.ImagesDir(), img, image::PullOptions{.mirror = mirror}));
  return {};
}

Status Engine::DeleteCatalogImage(const std::string& key) {
  // The lookup comes first so that only a catalog entry's own name is turned into a file to
  // remove.
  image::Image img = KILN_TRY(image::Lookup(key));
  return image::RemoveCached(paths_.ImagesDir(), img);
}

// Fills in just the connection part of the spec; callers add ID, MAC and Reference themselves. For
// bridge networks this also brings the bridge up on the host, so it is more than a lookup.
Result<qemu::InterfaceSpec> Engine::resolveNetwork(const Context& ctx, const std::string& ref) {
  qemu::InterfaceSpec spec;
  if (isUserNetwork(ref)) {
    spec.Network = std::string(kUserNetwork);
    return spec;
  }
  auto resolved = nets_.Resolve(ref);
  if (!resolved) return fail(resolved.error().wrap(fmt::format("resolve network {}", quote(ref))));
  model::NetworkManifest& n = *resolved;
  if (n.Mode == model::kModeUser) {
    spec.Network = std::string(kUserNetwork);
  } else if (n.Mode == model::kModeBridge) {
    // Must run before Device is read, because ensure may update n with the bridge it applied.
    KILN_TRY(services_.networks->ensure(ctx, nets_, n));
    spec.Network = std::string(model::kModeBridge);
    spec.Bridge = n.Device;
  } else if (n.Mode == model::kModeSwitch) {
    spec.Network = std::string(model::kModeSwitch);
    spec.Group = n.Group;
  } else if (n.Mode == model::kModeBridged || n.Mode == model::kModeVmnetBridged) {
    spec.Network = std::string(model::kModeVmnetBridged);
    spec.Uplink = n.Uplink;
  } else {
    return failf("unknown network mode {}", quote(n.Mode));
  }
  return spec;
}

// Returns an empty path for a VM without a boot disk, and otherwise creates the disk on first use.
Result<std::string> Engine::prepareVMDisk(const Context& ctx, const model::VMManifest& m) {
  if (m.DiskSizeGiB <= 0) return std::string();
  const std::string boot = paths_.VMDiskDir(m.ID) + "/disk.qcow2";
  // An existing boot disk is used as it is: never compared with the image
  // nor resized here.
  if (KILN_TRY(storage::Exists(boot))) return boot;
  std::string base;
  // Without an image the base stays empty, and CreateVMDisk makes a blank disk.
  if (!m.Image.empty()) base = KILN_TRY(imageBase(ctx, m.Image, true));
  KILN_TRY(image::CreateVMDisk(ctx, base, boot, m.DiskSizeGiB));
  return boot;
}

Result<qemu::Spec> Engine::prepareStart(const Context& ctx, model::VMManifest& m) {
  // Under the lifecycle lock: a change saved since the caller resolved the
  // VM is honoured.
  m = KILN_TRY(vms_.Load(m.ID));
  // Checked before prepareSpec, so a refused USB assignment does not first cost an image download.
  KILN_TRY(services_.usb->check(ctx, m));
  qemu::Spec spec = KILN_TRY(prepareSpec(ctx, m));
  ctx.logger().info("Starting QEMU", {{"vm", m.ID}});
  return spec;
}

// Stops at the first failure. A boot disk already created by then stays, and the next attempt
// picks it up through prepareVMDisk.
Result<qemu::Spec> Engine::prepareSpec(const Context& ctx, const model::VMManifest& m) {
  qemu::Spec spec;
  ctx.logger().info("Resolving VM network");
  // The same normalised list feeds both the QEMU interfaces and provisionGuest, so the guest is
  // configured for the MACs it will see.
  const std::vector<model::VMInterface> nics = KILN_TRY(normalizedInterfaces(m));
  for (const auto& nic : nics) {
    qemu::InterfaceSpec is = KILN_TRY(resolveNetwork(ctx, nic.Network));
    is.Reference = nic.Network;
    is.ID = nic.ID;
    is.MAC = nic.MAC;
    spec.Interfaces.push_back(std::move(is));
  }

  spec.Firmware = KILN_TRY(qemu::EnsureContext(ctx, paths_.FirmwareDir()));
  spec.DiskPath = KILN_TRY(prepareVMDisk(ctx, m));

  provision::Delivery delivery = KILN_TRY(provisionGuest(ctx, m, nics));
  spec.SeedPath = delivery.SeedPath;
  spec.IgnitionPath = delivery.IgnitionPath;

  for (const auto& d : m.Disks) {
    // The ID becomes a file name on the next line, so a value with a slash or other path parts
    // must be stopped here.
    if (!model::isUUID(d.ID)) return failf("invalid data disk ID: invalid UUID {}", quote(d.ID));
    const std::string path = paths_.VMDiskDir(m.ID) + "/" + d.ID + ".qcow2";
    // Unlike the boot disk, a data disk is not created here; a missing one is reported by name
    // before QEMU starts.
    if (struct stat st {}; ::stat(path.c_str(), &st) != 0) {
      return failf("data disk {} unavailable: stat {}: {}", d.Name, path, std::strerror(errno));
    }
    spec.Disks.push_back(qemu::DiskSpec{.ID = d.ID, .Path = path});
  }
  for (const auto& id : m.ISOs) {
    MediaRef media = KILN_TRY(services_.media->get(id));
    spec.ISOs.push_back(qemu::DiskSpec{.ID = id, .Path = media.Path});
  }

  spec.BootOrder = m.EffectiveBootOrder();
  spec.MACPrefix = macPrefix_;
  spec.ID = m.ID;
  spec.Name = m.Name;
  spec.CPUs = m.CPUs;
  spec.MemoryMiB = m.MemoryMiB;
  return spec;
}

}  // namespace kiln::engine
