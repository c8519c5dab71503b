#include "modules/snapshots/snapshots.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <system_error>

#include "core/json.h"
#include "core/path.h"
#include "core/uuid.h"
#include "core/text.h"
#include "engine/engine.h"
#include "qemu/image_info.h"
#include "storage/storage.h"

namespace kiln::modules::snapshots {

namespace {

namespace fs = std::filesystem;
using OrderedJson = nlohmann::ordered_json;

constexpr std::string_view kBootDisk = "disk.qcow2";
constexpr std::string_view kDiskExt = ".qcow2";
// Beside the disks: the hardware of each snapshot. In the run directory:
// the snapshot a running VM was restored from.
constexpr std::string_view kRecordsFile = "snapshots.json";
constexpr std::string_view kRestoredFile = "restored-snapshot.json";

// ---- what a snapshot was taken with

// The hardware a running VM must still have for memory saved in a
// snapshot to be loaded into it.
struct Hardware {
  int cpus = 0;
  int memoryMiB = 0;
  std::vector<std::string> disks;  // file names, primary first

  bool operator==(const Hardware&) const = default;
};

Hardware hardwareOf(const model::VMManifest& m, const std::vector<std::string>& disks) {
  Hardware h{.cpus = m.CPUs, .memoryMiB = m.MemoryMiB};
  for (const auto& d : disks) h.disks.push_back(fs::path(d).filename().string());
  return h;
}

// What changed between `then` and `now`, in words ("" when nothing did).
std::string hardwareChanges(const Hardware& then, const Hardware& now) {
  std::vector<std::string> changes;
  if (then.cpus != now.cpus) changes.push_back(fmt::format("cpus {}, now {}", then.cpus, now.cpus));
  if (then.memoryMiB != now.memoryMiB) {
    changes.push_back(fmt::format("memory {} MiB, now {} MiB", then.memoryMiB, now.memoryMiB));
  }
  if (then.disks != now.disks) {
    changes.push_back(fmt::format("disks {}, now {}", fmt::join(then.disks, " "), fmt::join(now.disks, " ")));
  }
  return fmt::format("{}", fmt::join(changes, "; "));
}

// snapshots.json: {"<tag>": {"cpus": n, "memory_mib": n, "disks": [...]}}.
class Records {
 public:
  explicit Records(const std::string& dir) : path_(dir + "/" + std::string(kRecordsFile)) {}

  Status load() {
    auto text = storage::ReadFile(path_);
    if (!text) {
      if (text.error().sysErrno() == ENOENT) return {};
      return fail(std::move(text).error().wrap("read snapshot records"));
    }
    auto doc = parseOrderedJSON(*text);
    if (!doc || !doc->is_object()) return failf("read snapshot records: {} is not a record of snapshots", path_);
    doc_ = std::move(*doc);
    return {};
  }
  // The hardware recorded for `tag`, when there is a readable record.
  std::optional<Hardware> get(const std::string& tag) const {
    auto it = doc_.find(tag);
    if (it == doc_.end() || !it->is_object()) return std::nullopt;
    Hardware h;
    try {
      h.cpus = it->at("cpus").get<int>();
      h.memoryMiB = it->at("memory_mib").get<int>();
      h.disks = it->at("disks").get<std::vector<std::string>>();
    } catch (const OrderedJson::exception&) {
      return std::nullopt;
    }
    return h;
  }
  Status put(const std::string& tag, const Hardware& h) {
    doc_[tag] = OrderedJson{{"cpus", h.cpus}, {"memory_mib", h.memoryMiB}, {"disks", h.disks}};
    return save();
  }
  Status erase(const std::string& tag) {
    if (doc_.erase(tag) == 0) return {};
    return save();
  }

 private:
  Status save() const { return storage::WriteFile(path_, doc_.dump(2) + "\n", 0600); }

  std::string path_;
  OrderedJson doc_ = OrderedJson::object();
};

// ---- one change under the VM's lock

struct Target {
  model::VMManifest m;
  std::string dir;  // Root/disks/<vm-id>
  std::vector<std::string> disks;
  bool running = false;
  pid_t pid = 0;
};

// Resolves `ref`, takes its lifecycle lock into `lock` and reads the VM as
// it stands under it.
Result<Target> lockTarget(engine::Engine& e, const Context& ctx, const std::string& ref, storage::LockFile& lock) {
  const model::VMManifest found = KILN_TRY(e.VMStore().Resolve(ref));
  lock = KILN_TRY(e.Runtime().LockContext(ctx, found.ID));
  Target t;
  t.m = KILN_TRY(e.VMStore().Load(found.ID));
  t.dir = e.Paths().VMDiskDir(t.m.ID);
  t.disks = KILN_TRY(vmDiskPaths(t.dir, t.m));
  if (t.disks.empty()) return fail("vm has no disks to snapshot");
  const kiln::vm::VMStatus st = e.Runtime().Status(t.m.ID);
  t.running = st.running();
  t.pid = st.pid;
  return t;
}

// Internal snapshots live inside qcow2 images only.
Status requireQcow2(const Context& ctx, const std::vector<std::string>& disks) {
  for (const auto& disk : disks) {
    const qemu::ImageInfo info = KILN_TRY_WRAP(qemu::ReadImageInfo(ctx, disk), fmt::format("inspect disk {}", disk));
    if (info.format != "qcow2") {
      return fail(fmt::format("snapshots need qcow2 disks: {} is {}", disk, info.format), &kinds::kInvalidArgument);
    }
  }
  return {};
}

// The snapshot named `tag` on each disk, in the disks' order (nullopt where
// a disk has none).
Result<std::vector<std::optional<kiln::vm::Snapshot>>> onDisks(engine::Engine& e, const Context& ctx,
                                                         const std::vector<std::string>& disks,
                                                         const std::string& tag) {
  std::vector<std::optional<kiln::vm::Snapshot>> out;
  for (const auto& disk : disks) {
    std::optional<kiln::vm::Snapshot> found;
    for (auto& s : KILN_TRY(e.Runtime().ListSnapshots(ctx, disk))) {
      if (s.tag == tag) {
        found = std::move(s);
        break;
      }
    }
    out.push_back(std::move(found));
  }
  return out;
}

Error notFound(const std::string& tag) {
  return Error(fmt::format("snapshot {} not found", quote(tag)), &kinds::kNotFound);
}

// ---- the snapshot a running VM was restored from

std::string restoredPath(engine::Engine& e, const std::string& id) {
  return joinPath(e.Runtime().vmDir(id), std::string(kRestoredFile));
}

// The tag the running QEMU process `pid` was last restored to; none when
// the record names another process (the VM stopped or started since).
std::optional<std::string> restoredTag(engine::Engine& e, const Target& t) {
  if (!t.running) return std::nullopt;
  auto text = storage::ReadFile(restoredPath(e, t.m.ID));
  if (!text) return std::nullopt;
  auto doc = parseJSON(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto pid = doc->find("pid");
  const auto tag = doc->find("tag");
  if (pid == doc->end() || tag == doc->end() || !tag->is_string()) return std::nullopt;
  int64_t recorded = 0;
  if (!integerFits(*pid, recorded) || recorded != t.pid) return std::nullopt;
  return tag->get<std::string>();
}

}  // namespace

bool validSnapshotTag(std::string_view tag) {
  static const std::regex pattern("^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$");
  return std::regex_match(tag.begin(), tag.end(), pattern);
}

Result<std::vector<std::string>> vmDiskPaths(const std::string& dir, const model::VMManifest& m) {
  std::set<std::string> names = {std::string(kBootDisk)};
  for (const auto& d : m.Disks) names.insert(d.ID + std::string(kDiskExt));
  std::vector<std::string> data;
  bool boot = false;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // A VM that never started and has no data disks has no directory yet.
  if (ec == std::errc::no_such_file_or_directory) return std::vector<std::string>{};
  if (ec) return fail(Error::fromErrno(ec.value(), dir).wrap("read vm disks"));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!names.contains(name)) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) {
      if (errno == ENOENT) continue;  // removed since the directory was read
      return fail(Error::fromErrno(errno, it->path().string()).wrap("read vm disks"));
    }
    if (!S_ISREG(st.st_mode)) continue;
    if (name == kBootDisk) {
      boot = true;
    } else {
      data.push_back(name);
    }
  }
  if (ec) return fail(Error::fromErrno(ec.value(), dir).wrap("read vm disks"));
  std::ranges::sort(data);
  std::vector<std::string> out;
  // Joined as the launch names them: QEMU knows each disk by this text.
  if (boot) out.push_back(dir + "/" + std::string(kBootDisk));
  for (const auto& name : data) out.push_back(dir + "/" + name);
  return out;
}

Result<kiln::vm::Snapshot> CreateSnapshot(engine::Engine& e, const Context& ctx, const std::string& ref,
                                    const SnapshotParams& p) {
  if (!validSnapshotTag(p.tag)) {
    return fail("snapshot name must be 1 to 128 characters of letters, digits, dot, dash or underscore",
                &kinds::kInvalidArgument);
  }
  storage::LockFile lock;
  const Target t = KILN_TRY(lockTarget(e, ctx, ref, lock));
  // Memory is only there while the guest runs; a disk-only snapshot in its
  // place would not be what was asked for.
  if (p.include_ram && !t.running) return fail("a snapshot with RAM needs a running VM", &kinds::kConflict);
  KILN_TRY(requireQcow2(ctx, t.disks));
  // qemu-img takes a tag a second time, and then deletes and restores only
  // the first of the two.
  for (const auto& s : KILN_TRY(onDisks(e, ctx, t.disks, p.tag))) {
    if (s) return fail(fmt::format("snapshot {} already exists", quote(p.tag)), &kinds::kConflict);
  }
  // Recorded first: a snapshot never exists without its hardware.
  Records records(t.dir);
  KILN_TRY(records.load());
  KILN_TRY(records.put(p.tag, hardwareOf(t.m, t.disks)));
  auto taken = e.Runtime().CreateSnapshot(ctx, t.m.ID, p.tag, p.include_ram, t.disks);
  if (!taken) (void)records.erase(p.tag);
  return taken;
}

Result<std::vector<kiln::vm::Snapshot>> ListSnapshots(engine::Engine& e, const Context& ctx, const std::string& ref) {
  const model::VMManifest m = KILN_TRY(e.VMStore().Resolve(ref));
  auto disks = vmDiskPaths(e.Paths().VMDiskDir(m.ID), m);
  if (!disks || disks->empty()) return std::vector<kiln::vm::Snapshot>{};
  return e.Runtime().ListSnapshots(ctx, disks->front());
}

Status RestoreSnapshot(engine::Engine& e, const Context& ctx, const std::string& ref, const SnapshotParams& p) {
  if (!validSnapshotTag(p.tag)) return fail("invalid snapshot name", &kinds::kInvalidArgument);
  storage::LockFile lock;
  const Target t = KILN_TRY(lockTarget(e, ctx, ref, lock));
  KILN_TRY(requireQcow2(ctx, t.disks));
  const auto found = KILN_TRY(onDisks(e, ctx, t.disks, p.tag));
  if (!found.front()) return fail(notFound(p.tag));
  if (t.running && found.front()->has_ram) {
    Records records(t.dir);
    KILN_TRY(records.load());
    if (auto then = records.get(p.tag)) {
      const std::string changed = hardwareChanges(*then, hardwareOf(t.m, t.disks));
      if (!changed.empty()) {
        return fail(fmt::format("snapshot {} was taken with other hardware ({}); its memory cannot be loaded into "
                                "this VM",
                                quote(p.tag), changed),
                    &kinds::kConflict);
      }
    }
  }
  // A disk without the tag would fail half way, the disks before it
  // already returned to the snapshot.
  for (size_t i = 0; i < found.size(); ++i) {
    if (!found[i]) {
      return fail(fmt::format("snapshot {} is missing on disk {}", quote(p.tag), t.disks[i]), &kinds::kConflict);
    }
  }
  KILN_TRY(e.Runtime().RestoreSnapshot(ctx, t.m.ID, p.tag, t.disks));
  const std::string restored = restoredPath(e, t.m.ID);
  if (!t.running) return storage::RemoveFile(restored);
  return storage::WriteFile(restored, OrderedJson{{"tag", p.tag}, {"pid", t.pid}}.dump() + "\n", 0600);
}

Status DeleteSnapshot(engine::Engine& e, const Context& ctx, const std::string& ref, const SnapshotParams& p) {
  if (!validSnapshotTag(p.tag)) return fail("invalid snapshot name", &kinds::kInvalidArgument);
  storage::LockFile lock;
  const Target t = KILN_TRY(lockTarget(e, ctx, ref, lock));
  if (restoredTag(e, t) == p.tag) {
    return fail(fmt::format("snapshot {} is the running VM's restored state; stop the VM before deleting it",
                            quote(p.tag)),
                &kinds::kConflict);
  }
  KILN_TRY(requireQcow2(ctx, t.disks));
  // A snapshot that only some disks have (an offline creation that failed
  // half way) goes from those.
  std::vector<std::string> holding;
  const auto found = KILN_TRY(onDisks(e, ctx, t.disks, p.tag));
  for (size_t i = 0; i < found.size(); ++i) {
    if (found[i]) holding.push_back(t.disks[i]);
  }
  if (holding.empty()) return fail(notFound(p.tag));
  KILN_TRY(e.Runtime().DeleteSnapshot(ctx, t.m.ID, p.tag, holding));
  Records records(t.dir);
  KILN_TRY(records.load());
  return records.erase(p.tag);
}

nlohmann::ordered_json toJSON(const kiln::vm::Snapshot& s) {
  return {{"tag", s.tag}, {"has_ram", s.has_ram}, {"size_bytes", s.size_bytes}, {"created_at", s.created_at}};
}

}  // namespace kiln::modules::snapshots
