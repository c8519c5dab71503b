#include "modules/backups/verification.h"

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <nlohmann/json.hpp>

#include "engine/engine.h"
#include "storage/storage.h"

namespace kiln::modules::backups {

namespace {

using nlohmann::ordered_json;

// The boot disk first: the checker boots from the first disk.
std::vector<std::string> bootOrder(std::vector<std::string> disks) {
  std::stable_partition(disks.begin(), disks.end(), [](const std::string& d) { return d == kBootDiskFile; });
  return disks;
}

// Writes `v` into the metadata.json of the backup in `dir`, keeping every
// other key it has. The file is replaced atomically in the backup's own
// directory, which is never made again: a backup deleted meanwhile stays
// deleted.
Status record(const std::string& dir, const std::string& id, const Verification& v) {
  const std::string path = dir + "/" + std::string(kMetadataFile);
  ordered_json doc;
  if (auto text = storage::ReadFile(path)) {
    doc = ordered_json::parse(*text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
      return failf("metadata.json of backup {} does not parse; it is left as it is", id);
    }
  } else if (text.error().sysErrno() == ENOENT) {
    // A backup listed from its files gets the record the listing shows.
    doc = toJSON(readMetadata(dir, id));
  } else {
    return fail(std::move(text).error());
  }
  setVerification(doc, v);
  return storage::ReplaceFile(path, doc.dump(2) + "\n", 0600, ".write-");
}

}  // namespace

Result<VerifyOutcome> VerifyBackup(const Context& ctx, engine::Engine& e, const BootChecker& checker,
                                   const std::string& ref, const std::string& id) {
  if (!validBackupID(id)) return fail("invalid backup id", &kinds::kInvalidArgument);
  const model::VMManifest owner = KILN_TRY(e.VMStore().Resolve(ref));
  const BackupFiles files = KILN_TRY(findBackup(e, owner.ID, id));
  BootCheckRequest request{.backupDir = files.dir,
                           .disks = bootOrder(files.disks),
                           .manifest = KILN_TRY(readBackupManifest(e, files.dir))};
  VerifyOutcome out{.check = KILN_TRY(checker(ctx, e, request))};
  const int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  out.recorded = {.verified_at = rfc3339UTC(now),
                  .ok = out.check.ok,
                  .method = out.check.method,
                  .duration_ms = out.check.duration_ms,
                  .error = out.check.ok ? "" : (out.check.reason.empty() ? "the backup did not boot" : out.check.reason)};
  out.record = record(files.dir, id, out.recorded);
  return out;
}

std::string describe(const BootCheckResult& check) {
  if (!check.ok) return "failed: " + (check.reason.empty() ? std::string("the backup did not boot") : check.reason);
  const std::string after = fmt::format("after {:.1f}s", static_cast<double>(check.duration_ms) / 1000.0);
  if (check.method == "guest-agent") return "verified: guest agent answered " + after;
  if (check.method == "serial-console") return "verified: serial console showed output " + after;
  return fmt::format("verified: {} {}", check.method.empty() ? "the guest booted" : check.method, after);
}

}  // namespace kiln::modules::backups
