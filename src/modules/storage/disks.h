// The disks of VMs over an Engine: every disk file under Root/disks listed
// with the VM it belongs to, the disk changes the job runner asks for
// (adding, growing, removing, wiping and replacing a disk) and the space
// of the file system that holds them.
//
// Every VM keeps its disks in its own directory (Root/disks/<vm-id>): the
// boot disk disk.qcow2 and one <disk-id>.qcow2 per data disk. A data disk
// is a manifest entry plus its file, made and removed together: while a
// manifest change is saved the old file is kept aside under a temporary
// name (.removed, .previous) so that a failed save can put it back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/error.h"

namespace kiln::engine {
class Engine;
}

namespace kiln::modules::storage {

// The disk changes ManageDisk makes (also the names of the job actions that
// run it).
inline constexpr std::string_view kAddDisk = "vm.disk.add";
inline constexpr std::string_view kGrowDisk = "vm.disk.grow";
inline constexpr std::string_view kRemoveDisk = "vm.disk.remove";
inline constexpr std::string_view kWipeDisk = "vm.disk.wipe";
inline constexpr std::string_view kReplaceDisk = "vm.disk.replace";

// The ID by which a disk change names a VM's boot disk.
inline constexpr std::string_view kBootDiskID = "disk";

// What a disk change asks for: the disk (`id`: kBootDiskID or a data disk's
// ID; ignored when adding), a disk image to copy (a media ID, or for the
// boot disk a catalog key or "media:<id>"), and a new disk's name and
// capacity.
struct DiskParams {
  std::string image_id;
  std::string id;
  std::string name;
  int size_gib = 0;
};

// One disk file.
struct DiskView {
  bool boot_first = false;  // the VM's first effective boot entry
  std::string disk_id;      // the file name without ".qcow2"
  std::string name;
  std::string kind;  // "boot" (disk.qcow2) or "data"
  std::string vm_id;  // the directory's name
  std::string vm_name;  // empty when no VM owns the directory
  std::string path;
  int64_t size_bytes = 0;
  int64_t capacity_gib = 0;  // 0 for an orphan
  bool orphaned = false;  // no VM owns it, or its VM does not list it

  bool operator==(const DiskView&) const = default;
};

// The space of the file system holding Root/disks and what the disks use
// of it.
struct StorageStats {
  std::string path;
  uint64_t total_bytes = 0;
  uint64_t free_bytes = 0;  // what an unprivileged writer may still use
  uint64_t used_bytes = 0;
  uint64_t disks_bytes = 0;  // the listed disk files' sizes, added up
  int64_t disk_count = 0;
  uint64_t media_bytes = 0;   // the files of the media library
  uint64_t images_bytes = 0;  // the catalog's cached images
};

// The JSON forms, keys in the order of the fields above.
nlohmann::ordered_json toJSON(const DiskView& d);
nlohmann::ordered_json toJSON(const StorageStats& s);

// Every disk file (a name ending in ".qcow2") in the VM directories under
// Root/disks: orphans first, then by VM name, then by disk name.
Result<std::vector<DiskView>> ListDisks(const engine::Engine& e);

// Makes the change `action` to the disk of VM `ref` that `params` name,
// under the VM's lifecycle lock (waiting for it until `ctx` ends). Adding
// and growing work on a running VM through the runtime; removing, wiping
// and replacing are refused while it runs.
Status ManageDisk(engine::Engine& e, const Context& ctx, const std::string& ref, std::string_view action,
                  const DiskParams& params);

// The file system figures of Root/disks and the disk listing's totals.
Result<StorageStats> ReadStorageStats(const engine::Engine& e);

}  // namespace kiln::modules::storage
