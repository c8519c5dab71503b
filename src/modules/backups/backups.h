// Backups of VMs over an Engine: a self-contained copy of every qcow2 disk
// of a VM and of its manifest file, kept in a directory of its own under
// Root/backups/<vm-id> and described by metadata.json; listing them,
// deleting one, and restoring one over its VM or as a new VM.
//
// A running VM is copied live through the runtime (its guest's file
// systems frozen for the instant the copies begin when its guest agent
// answers); a stopped one with `qemu-img convert`. Either way the copies
// are first made in a staging directory of the VM's run directory and then
// copied into a hidden ".backup-*" directory, which gets its final name (the
// backup's identifier) only once everything is in it: a listing never sees
// half a backup, and a crash leaves at most hidden directories behind.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/error.h"
#include "model/types.h"

namespace kiln::engine {
class Engine;
}
namespace kiln::manifest {
class Store;
}

namespace kiln::modules::backups {

// The file that describes a finished backup.
inline constexpr std::string_view kMetadataFile = "metadata.json";
// The copy of the VM's manifest file in a backup.
inline constexpr std::string_view kManifestFile = "manifest.yml";
// The boot disk's file name, in a VM's disk directory and in a backup.
inline constexpr std::string_view kBootDiskFile = "disk.qcow2";

// The outcome of the last boot check of a backup, kept in its metadata.json
// beside the keys of the listing (readers that do not know them ignore
// them): verified_at, verify_ok, verify_method, verify_ms and, for a check
// that failed, verify_error.
struct Verification {
  std::string verified_at;  // when the check ended, UTC, RFC 3339
  bool ok = false;
  std::string method;  // how the guest was seen ("guest-agent", "serial-console")
  int64_t duration_ms = 0;
  std::string error;  // why it failed; empty when it passed

  bool operator==(const Verification&) const = default;
};

// A backup as listed, and the content of its metadata.json.
struct BackupInfo {
  std::string timestamp;  // the identifier; on reading, the directory's name
  std::string vm_name;    // the VM's name when the backup was taken
  std::vector<std::string> disks;  // the disk file names, in name order
  bool live = false;        // taken from the running VM through QEMU
  bool consistent = false;  // the guest's file systems were frozen for it
  int64_t size_bytes = 0;   // the backup's files before metadata.json was written
  std::string created_at;   // completion time, UTC, RFC 3339; empty when unknown
  std::optional<Verification> verification;

  bool operator==(const BackupInfo&) const = default;
};

// What BackupVM made.
struct BackupResult {
  std::string vm_id;
  std::string vm_name;
  std::string timestamp;
  std::string path;  // the finished backup's directory
  std::vector<std::string> disks;
  bool live = false;
  bool consistent = false;
  int64_t size_bytes = 0;
};

// The JSON forms: the listing record (also metadata.json) with its keys in
// the order of the fields, the verification's keys only when it has one.
nlohmann::ordered_json toJSON(const BackupInfo& b);
nlohmann::ordered_json toJSON(const BackupResult& r);
// Replaces the verification keys of the record `j` with those of `v`.
void setVerification(nlohmann::ordered_json& j, const Verification& v);

// The form of a backup identifier: the creation instant in UTC as
// "YYYYMMDD-HHMMSS.nnnnnnnnn", a dash and a UUID. Operations that take one
// refuse any other text with "invalid backup id" before they look at a
// file.
bool validBackupID(std::string_view id);
// A new identifier for the instant `unixNanos`.
std::string newBackupID(int64_t unixNanos);

// Backs up the VM `ref` under its lifecycle lock (waiting for it until
// `ctx` ends). Failures: "read vm disks: ...", "vm X has no disks to back
// up", "snapshot disks: ..." (live), "snapshot F: <error>: <output>"
// (stopped), "copy F: ...". A failed backup leaves no directory that the
// listing shows; the staging copies stay only when the runtime could not
// confirm that QEMU stopped writing them (vm::kBackupCleanup).
Result<BackupResult> BackupVM(const Context& ctx, engine::Engine& e, const std::string& ref);

// The backups of VM `ref`, newest first. A backup directory whose
// metadata.json is missing or unreadable is listed with its disks and size
// taken from its files and an empty created_at.
Result<std::vector<BackupInfo>> ListBackups(engine::Engine& e, const std::string& ref);

// Deletes the backup `id` of VM `ref` ("backup X not found").
Status DeleteBackup(engine::Engine& e, const std::string& ref, const std::string& id);

// Restores the backup `id` of VM `ref`: in place (under the VM's lifecycle
// lock, refused while it runs: its disks are replaced by the backup's and
// its manifest by the one saved with the backup), or as a new VM (a new ID
// and MACs, the name "<name>-restored" made unique, autostart off). Gives
// the restored VM's manifest.
Result<model::VMManifest> RestoreVM(const Context& ctx, engine::Engine& e, const std::string& ref,
                                    const std::string& id, bool asNew);

// ---- helpers (exposed for tests and for the other operations here)

// The directory of backup `id` of the VM `vmID`.
std::string backupDir(const engine::Engine& e, const std::string& vmID, const std::string& id);

// A finished backup of a resolved VM: its directory and its disk files
// (names ending in ".qcow2", in name order). "invalid backup id",
// "backup X not found", "backup X has no disks".
struct BackupFiles {
  std::string dir;
  std::vector<std::string> disks;
};
Result<BackupFiles> findBackup(const engine::Engine& e, const std::string& vmID, const std::string& id);

// The backup manifest saved in `dir` ("parse backup manifest: ...").
Result<model::VMManifest> readBackupManifest(const engine::Engine& e, const std::string& dir);

// The record metadata.json holds; nullopt when it is no JSON object or a
// key of the listing has a value of the wrong type (verification keys of
// the wrong type leave only the verification out).
std::optional<BackupInfo> parseMetadata(std::string_view text);

// The record of the backup directory `dir` named `name`: metadata.json
// when it parses (its timestamp replaced by `name`), else what the files
// tell (the disk names and the size).
BackupInfo readMetadata(const std::string& dir, const std::string& name);

// Copies `source` to `destination` (created or truncated, mode 0600,
// synced to disk), a piece at a time, checking `ctx` before every read: a
// context that ended stops the copy with its error. A partial destination
// is left for the caller to remove.
Status copyFileContext(const Context& ctx, const std::string& source, const std::string& destination);

// The sizes of the regular files directly in `dir`, added up.
Result<int64_t> dirSize(const std::string& dir);

// A VM name no VM of `store` has: `base` cut to 63 characters, or with
// "-2", "-3" ... (the base cut so that the whole stays within 63).
std::string uniqueVMName(const manifest::Store& store, std::string_view base);

// Times as backups record them: Unix nanoseconds as RFC 3339 in UTC with
// whole seconds ("2025-01-02T03:04:05Z"), and RFC 3339 text (any offset,
// optional fraction) as Unix nanoseconds; nullopt for anything else (an
// instant those cannot hold, after 2262, included).
std::string rfc3339UTC(int64_t unixNanos);
std::optional<int64_t> parseRFC3339(std::string_view text);

}  // namespace kiln::modules::backups
