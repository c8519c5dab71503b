#include "modules/storage/disks.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <system_error>

#include "core/text.h"
#include "core/uuid.h"
#include "engine/engine.h"
#include "image/image.h"
#include "model/validate.h"
#include "platform/files.h"
#include "storage/storage.h"
#include "vm/runtime.h"

namespace kiln::modules::storage {

namespace {

namespace fs = std::filesystem;
using kiln::storage::RemoveFile;
using kiln::storage::Rename;

constexpr std::string_view kDiskExt = ".qcow2";
constexpr std::string_view kBootFile = "disk.qcow2";
constexpr std::string_view kMediaRef = "media:";
constexpr std::string_view kStopToRemove = "stop the VM before removing disks";

// ---- files

// Whether `path` exists (not following a final symbolic link); a failure
// other than absence is an error.
Result<bool> exists(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return failErrno(errno, "stat " + path);
}

// The entries of directory `dir` whose type (not following symbolic links)
// is a directory, or is not; a missing directory has none.
Result<std::vector<fs::directory_entry>> entries(const std::string& dir, bool directories);

// The sizes of the regular files directly in `dir`, added up (none when it
// is missing).
Result<uint64_t> filesBytes(const std::string& dir) {
  uint64_t total = 0;
  for (const auto& f : KILN_TRY(entries(dir, false))) {
    struct stat st {};
    if (::lstat(f.path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) total += static_cast<uint64_t>(st.st_size);
  }
  return total;
}

Result<std::vector<fs::directory_entry>> entries(const std::string& dir, bool directories) {
  std::vector<fs::directory_entry> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return out;
    return failErrno(ec.value(), "read " + dir);
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const auto st = it->symlink_status(ec);
    // An entry removed since the directory was read is simply gone.
    if (ec == std::errc::no_such_file_or_directory) continue;
    if (ec) return failErrno(ec.value(), "stat " + it->path().string());
    if (fs::is_directory(st) == directories) out.push_back(*it);
  }
  if (ec) return failErrno(ec.value(), "read " + dir);
  return out;
}

// ---- the listing

// A disk file as the listing shows it: the boot disk or a data disk the
// manifest `vm` lists, else an orphan named after its file.
DiskView describeDisk(const std::string& vmID, const std::string& fileName, const std::string& path, int64_t size,
                      const model::VMManifest* vm) {
  DiskView d;
  d.disk_id = fileName.substr(0, fileName.size() - kDiskExt.size());
  d.kind = fileName == kBootFile ? "boot" : "data";
  d.vm_id = vmID;
  d.path = path;
  d.size_bytes = size;
  d.name = fileName;
  d.orphaned = true;
  if (vm == nullptr) return d;
  d.vm_name = vm->Name;
  std::string bootEntry;
  if (d.kind == "boot") {
    d.name = "Disk 1";
    d.capacity_gib = vm->DiskSizeGiB;
    d.orphaned = false;
    bootEntry = std::string(kBootDiskID);
  } else {
    auto it = std::ranges::find(vm->Disks, d.disk_id, &model::VMDisk::ID);
    if (it == vm->Disks.end()) return d;
    d.name = it->Name;
    d.capacity_gib = it->SizeGiB;
    d.orphaned = false;
    bootEntry = "disk:" + it->ID;
  }
  const auto order = vm->EffectiveBootOrder();
  d.boot_first = !order.empty() && order.front() == bootEntry;
  return d;
}

// ---- the changes

// A VM's manifest under its lifecycle lock, and the files of its disks.
struct Change {
  engine::Engine& e;
  const Context& ctx;
  model::VMManifest m;
  const std::string dir;  // Root/disks/<vm-id>
  const bool running;

  std::string diskFile(std::string_view diskID) const { return fmt::format("{}/{}{}", dir, diskID, kDiskExt); }
  std::string bootFile() const { return fmt::format("{}/{}", dir, kBootFile); }
  Status save() const { return e.VMStore().Save(m); }
};

Status checkDiskID(const std::string& id) {
  if (!model::isUUID(id)) return failf("invalid disk ID: invalid UUID {}", quote(id));
  return {};
}

// The data disk `id` of the manifest, or nullptr.
model::VMDisk* dataDisk(model::VMManifest& m, const std::string& id) {
  auto it = std::ranges::find(m.Disks, id, &model::VMDisk::ID);
  return it == m.Disks.end() ? nullptr : &*it;
}

// A save failure after which the file moved aside at `aside` is put back at
// `file`: the save error alone when that worked, else both.
Error restoreAfterSave(const std::string& what, Error saveErr, const std::string& aside, const std::string& file) {
  auto restored = Rename(aside, file);
  if (restored) return saveErr;
  return Error(fmt::format("save {}: {}; restore disk: {}", what, saveErr.message(), restored.error().message()));
}

Status addDataDisk(Change& c, const DiskParams& p) {
  const std::string name(trimSpace(p.name));
  if (p.size_gib < 1 || name.empty()) return fail("disk name and capacity of at least 1 GiB are required");
  model::VMDisk disk{.ID = newUUID(), .Name = name, .SizeGiB = p.size_gib};
  const std::string file = c.diskFile(disk.ID);

  // Held until the end: the image cannot be deleted while the disk is made
  // from it.
  kiln::storage::LockFile mediaLock;
  std::string base;
  if (!p.image_id.empty()) {
    mediaLock = KILN_TRY(c.e.LockMedia(c.ctx));
    const engine::MediaRef media = KILN_TRY(c.e.Media().get(p.image_id));
    if (media.Kind != "image" || p.size_gib < media.SizeGiB) {
      return fail("select a disk image and sufficient capacity");
    }
    base = media.Path;
  }

  if (auto made = image::CreateVMDisk(c.ctx, base, file, disk.SizeGiB); !made) {
    (void)RemoveFile(file);
    return fail(made.error().wrap("create data disk"));
  }
  c.m.Disks.push_back(disk);
  if (auto saved = c.save(); !saved) {
    (void)RemoveFile(file);
    return saved;
  }
  if (!c.running) return {};

  auto attached = c.e.Runtime().AttachDisk(c.ctx, c.m.ID, disk.ID, file);
  if (attached) return {};
  Error attachErr = std::move(attached).error();
  std::erase_if(c.m.Disks, [&](const model::VMDisk& d) { return d.ID == disk.ID; });
  if (auto saved = c.save(); !saved) {
    // The manifest still lists the disk: its file stays with it.
    return fail(fmt::format("attach disk: {}; restore manifest: {}", attachErr.message(), saved.error().message()));
  }
  // A disk QEMU may still hold open keeps its file; the next stop lets go
  // of it and the listing shows it as an orphan.
  if (!attachErr.is(&vm::kDiskBackendOpen)) (void)RemoveFile(file);
  return fail(std::move(attachErr));
}

Status removeRootDisk(Change& c) {
  if (c.m.DiskSizeGiB <= 0) return fail("this VM has no boot disk");
  if (c.running) return fail(std::string(kStopToRemove));
  const std::string file = c.bootFile();
  const std::string aside = file + ".removed";
  const bool present = KILN_TRY(exists(file));
  if (present) KILN_TRY(Rename(file, aside));

  const int size = c.m.DiskSizeGiB;
  const std::vector<std::string> order = c.m.BootOrder;
  c.m.DiskSizeGiB = 0;
  std::erase(c.m.BootOrder, std::string(kBootDiskID));
  if (auto saved = c.save(); !saved) {
    c.m.DiskSizeGiB = size;
    c.m.BootOrder = order;
    if (!present) return saved;
    return fail(restoreAfterSave("disk removal", std::move(saved).error(), aside, file));
  }
  if (present) KILN_TRY(RemoveFile(aside));
  return {};
}

// `disk` is a copy: the manifest's entry goes away here.
Status removeDataDisk(Change& c, const model::VMDisk disk) {
  if (c.running) return fail(std::string(kStopToRemove));
  const std::string file = c.diskFile(disk.ID);
  const std::string aside = file + ".removed";
  // A disk whose file is already gone leaves the manifest all the same.
  const bool present = KILN_TRY(exists(file));
  if (present) KILN_TRY(Rename(file, aside));

  const model::VMManifest before = c.m;
  std::erase_if(c.m.Disks, [&](const model::VMDisk& d) { return d.ID == disk.ID; });
  std::erase(c.m.BootOrder, "disk:" + disk.ID);
  if (auto saved = c.save(); !saved) {
    c.m = before;
    if (!present) return saved;
    return fail(restoreAfterSave("disk removal", std::move(saved).error(), aside, file));
  }
  if (present) KILN_TRY(RemoveFile(aside));
  return {};
}

Status growDataDisk(Change& c, model::VMDisk& disk, const DiskParams& p) {
  if (p.size_gib <= disk.SizeGiB) return failf("new capacity must be larger than {} GiB", disk.SizeGiB);
  KILN_TRY(image::ValidateCapacity(p.size_gib));
  KILN_TRY(c.e.ResizeDisk(c.ctx, c.m.ID, c.diskFile(disk.ID), p.size_gib));
  disk.SizeGiB = p.size_gib;
  return c.save();
}

Status wipeDisk(Change& c, const DiskParams& p) {
  if (c.running) return fail("stop the VM before wiping disks");
  std::string file;
  int64_t size = 0;
  if (p.id == kBootDiskID) {
    if (c.m.DiskSizeGiB <= 0) return fail("this VM has no boot disk");
    file = c.bootFile();
    size = c.m.DiskSizeGiB;
  } else {
    KILN_TRY(checkDiskID(p.id));
    const model::VMDisk* disk = dataDisk(c.m, p.id);
    if (disk == nullptr) return fail("disk not found", &kinds::kNotFound);
    file = c.diskFile(disk->ID);
    size = disk->SizeGiB;
  }
  // The blank disk is made beside the old one and renamed over it: the
  // disk is either the old one or the blank one, never half of either.
  const std::string blank = file + ".wipe";
  KILN_TRY(RemoveFile(blank));
  if (auto made = image::CreateVMDisk(c.ctx, "", blank, size); !made) {
    (void)RemoveFile(blank);
    return fail(made.error().wrap("create blank disk"));
  }
  if (auto renamed = Rename(blank, file); !renamed) {
    (void)RemoveFile(blank);
    return renamed;
  }
  return {};
}

Status replaceBootDisk(Change& c, const DiskParams& p) {
  if (p.id != kBootDiskID || c.m.DiskSizeGiB <= 0) return fail("only an existing boot disk can be replaced");
  if (c.running) return fail("stop the VM before replacing its boot disk");
  if (p.image_id.empty()) return fail("select a disk image");

  // Held until the end: the VM comes to refer to the image.
  kiln::storage::LockFile mediaLock = KILN_TRY(c.e.LockMedia(c.ctx));
  const std::string file = c.bootFile();
  const std::string previous = file + ".previous";
  // A replacement whose save and restore both failed left the old disk
  // there: it needs looking at before anything replaces the disk again.
  if (KILN_TRY(exists(previous))) return fail("previous boot disk recovery file exists");

  const std::string ref = model::isUUID(p.image_id) ? std::string(kMediaRef) + p.image_id : p.image_id;
  const std::string base = KILN_TRY(c.e.imageBase(c.ctx, ref, true));
  const image::DiskInfo info = KILN_TRY(image::InspectStandalone(c.ctx, base));
  // The copy keeps the VM's capacity, or the image's when that is larger.
  const int64_t imageGiB = (info.virtual_size + image::kGiB - 1) / image::kGiB;
  const int size = static_cast<int>(std::max<int64_t>(c.m.DiskSizeGiB, imageGiB));

  const std::string fresh = file + ".replace";
  KILN_TRY(RemoveFile(fresh));
  if (auto made = image::CreateVMDisk(c.ctx, base, fresh, size); !made) {
    (void)RemoveFile(fresh);
    return fail(made.error().wrap("create boot disk"));
  }
  const bool present = KILN_TRY(exists(file));
  if (present) {
    if (auto moved = Rename(file, previous); !moved) {
      (void)RemoveFile(fresh);
      return moved;
    }
  }
  if (auto placed = Rename(fresh, file); !placed) {
    (void)RemoveFile(fresh);
    if (!present) return placed;
    if (auto back = Rename(previous, file); !back) {
      return failf("{}; restore disk: {}", placed.error().message(), back.error().message());
    }
    return placed;
  }

  const model::VMManifest before = c.m;
  c.m.Image = ref;
  c.m.DiskSizeGiB = size;
  // The new disk boots first; the other entries keep their order.
  std::vector<std::string> order = {std::string(kBootDiskID)};
  for (const auto& entry : before.BootOrder) {
    if (entry != kBootDiskID) order.push_back(entry);
  }
  c.m.BootOrder = std::move(order);
  if (auto saved = c.save(); !saved) {
    c.m = before;
    if (present) return fail(restoreAfterSave("disk replacement", std::move(saved).error(), previous, file));
    // There was no boot disk yet: the next start makes it from the image
    // the manifest still names.
    if (auto removed = RemoveFile(file); !removed) {
      return failf("save disk replacement: {}; restore disk: {}", saved.error().message(), removed.error().message());
    }
    return saved;
  }
  if (present) KILN_TRY(RemoveFile(previous));
  return {};
}

}  // namespace

nlohmann::ordered_json toJSON(const DiskView& d) {
  return {{"boot_first", d.boot_first}, {"disk_id", d.disk_id},       {"name", d.name},
          {"kind", d.kind},             {"vm_id", d.vm_id},           {"vm_name", d.vm_name},
          {"path", d.path},             {"size_bytes", d.size_bytes}, {"capacity_gib", d.capacity_gib},
          {"orphaned", d.orphaned}};
}

nlohmann::ordered_json toJSON(const StorageStats& s) {
  return {{"path", s.path},
          {"total_bytes", s.total_bytes},
          {"free_bytes", s.free_bytes},
          {"used_bytes", s.used_bytes},
          {"disks_bytes", s.disks_bytes},
          {"disk_count", s.disk_count},
          {"media_bytes", s.media_bytes},
          {"images_bytes", s.images_bytes}};
}

Result<std::vector<DiskView>> ListDisks(const engine::Engine& e) {
  const auto listing = KILN_TRY(e.VMStore().List());
  // A manifest that breaks a rule still owns its disks: they are not
  // orphans to be cleaned away until it is repaired or deleted.
  std::map<std::string, model::VMManifest, std::less<>> vms;
  for (auto& m : listing.decodable()) vms.emplace(m.ID, std::move(m));

  std::vector<DiskView> out;
  for (const auto& dir : KILN_TRY(entries(e.Paths().DisksDir(), true))) {
    const std::string vmID = dir.path().filename().string();
    // Hidden directories hold disks being restored from a backup; they
    // become a VM's disk directory by one rename.
    if (vmID.starts_with('.')) continue;
    auto vm = vms.find(vmID);
    for (const auto& f : KILN_TRY(entries(dir.path().string(), false))) {
      const std::string name = f.path().filename().string();
      // Hidden names are the temporary files of a disk being made.
      if (!name.ends_with(kDiskExt) || name.size() == kDiskExt.size() || name.starts_with('.')) continue;
      const std::string path = f.path().string();
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) continue;  // removed since the directory was read
        return failErrno(errno, "stat " + path);
      }
      out.push_back(describeDisk(vmID, name, path, st.st_size, vm == vms.end() ? nullptr : &vm->second));
    }
  }
  std::ranges::sort(out, [](const DiskView& a, const DiskView& b) {
    if (a.orphaned != b.orphaned) return a.orphaned;
    if (a.vm_name != b.vm_name) return a.vm_name < b.vm_name;
    if (a.name != b.name) return a.name < b.name;
    return a.path < b.path;
  });
  return out;
}

Status ManageDisk(engine::Engine& e, const Context& ctx, const std::string& ref, std::string_view action,
                  const DiskParams& p) {
  const model::VMManifest found = KILN_TRY(e.VMStore().Resolve(ref));
  auto lock = KILN_TRY(e.Runtime().LockContext(ctx, found.ID));
  // Under the lock: what was saved since the VM was resolved counts.
  Change c{.e = e,
           .ctx = ctx,
           .m = KILN_TRY(e.VMStore().Load(found.ID)),
           .dir = e.Paths().VMDiskDir(found.ID),
           .running = e.Runtime().Status(found.ID).running()};

  if (action == kAddDisk) return addDataDisk(c, p);
  if (action == kRemoveDisk && p.id == kBootDiskID) return removeRootDisk(c);
  if (action == kReplaceDisk) return replaceBootDisk(c, p);
  if (action == kWipeDisk) return wipeDisk(c, p);

  model::VMDisk* disk = dataDisk(c.m, p.id);
  if (disk == nullptr) return fail("disk not found", &kinds::kNotFound);
  KILN_TRY(checkDiskID(disk->ID));
  if (action == kGrowDisk) return growDataDisk(c, *disk, p);
  if (action == kRemoveDisk) return removeDataDisk(c, *disk);
  return fail("unknown disk action");
}

Result<StorageStats> ReadStorageStats(const engine::Engine& e) {
  StorageStats s;
  s.path = e.Paths().DisksDir();
  const platform::FileSystemSpace space = KILN_TRY(platform::fileSystemSpace(s.path));
  s.total_bytes = space.total;
  s.free_bytes = space.available;
  s.used_bytes = space.total - space.free;
  for (const auto& d : KILN_TRY(ListDisks(e))) {
    s.disks_bytes += static_cast<uint64_t>(d.size_bytes);
    ++s.disk_count;
  }
  s.media_bytes = KILN_TRY(filesBytes(e.Paths().ImagesDir() + "/media"));
  s.images_bytes = KILN_TRY(filesBytes(e.Paths().ImagesDir()));
  return s;
}

}  // namespace kiln::modules::storage
