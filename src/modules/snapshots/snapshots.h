// VM snapshots over an Engine: the names, the disks a snapshot covers and
// the checks that keep a snapshot from doing what the user would not want,
// around the runtime's snapshot operations (which work on the disk files).
//
// A snapshot is taken across every disk of the VM under one tag, the boot
// disk (the primary, which holds the saved memory of a snapshot with RAM)
// first. Beside the disks, in the VM's disk directory, snapshots.json keeps
// the hardware each snapshot was taken with, so that a running VM is never
// handed memory saved from another machine; the VM's run directory keeps
// the snapshot a running VM was last restored from, which stays until that
// QEMU process ends.
//
// Every change holds the VM's lifecycle lock (waiting for it as long as the
// caller's context lasts); listing takes no lock.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/error.h"
#include "model/types.h"
#include "vm/runtime.h"

namespace kiln::engine {
class Engine;
}

namespace kiln::modules::snapshots {

// The job actions that run the changes.
inline constexpr std::string_view kCreateSnapshot = "vm.snapshot.create";
inline constexpr std::string_view kRestoreSnapshot = "vm.snapshot.restore";
inline constexpr std::string_view kDeleteSnapshot = "vm.snapshot.delete";

struct SnapshotParams {
  std::string tag;
  bool include_ram = false;  // creation only
};

// 1 to 128 letters, digits, dots, dashes or underscores, beginning with a
// letter or digit.
bool validSnapshotTag(std::string_view tag);

// The VM's snapshot disks in the directory `dir`: its boot disk
// (disk.qcow2) first, then the files of the data disks its manifest lists,
// by file name; each only when it is a regular file there. Files the VM
// does not list (an orphan left by a failed change, a disk being made) are
// no disks of it. A missing directory holds none; an unreadable one fails
// with "read vm disks: ...".
Result<std::vector<std::string>> vmDiskPaths(const std::string& dir, const model::VMManifest& m);

// Takes a snapshot of VM `ref` on all its disks; with memory only while it
// runs. Refused: a malformed tag, a tag a disk has already, memory of a
// stopped VM, a disk that is not qcow2.
Result<kiln::vm::Snapshot> CreateSnapshot(engine::Engine& e, const Context& ctx, const std::string& ref,
                                    const SnapshotParams& params);
// The snapshots the VM's primary disk lists; none for a VM without disks.
Result<std::vector<kiln::vm::Snapshot>> ListSnapshots(engine::Engine& e, const Context& ctx, const std::string& ref);
// Returns the VM to snapshot `params.tag`: a stopped VM's disks, or a
// running VM's disks and memory. Refused before anything changes: a tag
// some disk lacks, and for a running VM one without memory or taken with
// other hardware (CPUs, memory, disks).
Status RestoreSnapshot(engine::Engine& e, const Context& ctx, const std::string& ref, const SnapshotParams& params);
// Deletes snapshot `params.tag` from every disk that has it. Refused while
// the running VM is in the state restored from it.
Status DeleteSnapshot(engine::Engine& e, const Context& ctx, const std::string& ref, const SnapshotParams& params);

// The API form: tag, has_ram, size_bytes, created_at.
nlohmann::ordered_json toJSON(const kiln::vm::Snapshot& s);

}  // namespace kiln::modules::snapshots
