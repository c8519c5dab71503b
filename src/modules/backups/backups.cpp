/*
 * Makes, lists, deletes and restores backups of virtual machines, each a directory named by its id
 * that holds the qcow2 disks, the VM's manifest and a metadata record. A backup or a restore first
 * copies into a temporary directory under a guard and renames it into place afterwards, so a copy
 * that fails does not show under the final name. The directory name identifies a backup; the
 * metadata is a summary that can be partly rebuilt from the files. BackupVM and a restore in place
 * hold the VM's lock from checking its state until they return.
 */
#include "modules/backups/backups.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <limits>
#include <set>
#include <system_error>

#include "core/clock.h"
#include "core/fd.h"
#include "core/text.h"
#include "core/uuid.h"
#include "engine/engine.h"
#include "manifest/store.h"
#include "model/validate.h"
#include "platform/command.h"
#include "qemu/assets.h"
#include "storage/storage.h"
#include "vm/driver.h"
#include "vm/runtime.h"

namespace kiln::modules::backups {

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

constexpr std::string_view kDiskExt = ".qcow2";
// Counted in bytes, with any "-N" suffix that uniqueVMName appends included.
constexpr size_t kMaxNameLength = 63;
// How much a copy reads at a time (and how often it looks at its context).
constexpr size_t kCopyChunk = 1 << 20;

Error invalidBackupID() { return Error("invalid backup id", &kinds::kInvalidArgument); }

std::string join(const std::string& dir, std::string_view name) { return dir + "/" + std::string(name); }

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The entries of `dir` (not following symbolic links) that are
// directories, or that are not, sorted by name; nullopt when `dir` does
// not exist.
Result<std::optional<std::vector<std::string>>> entryNames(const std::string& dir, bool directories) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return std::optional<std::vector<std::string>>{};
    return failErrno(ec.value(), "open " + dir);
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const auto st = it->symlink_status(ec);
    // An entry removed since the directory was read is simply gone.
    if (ec == std::errc::no_such_file_or_directory) {
      ec.clear();
      continue;
    }
    if (ec) return failErrno(ec.value(), "stat " + it->path().string());
    // The status is that of the entry itself, so a link to a directory counts as a non-directory
    // and is returned among the files.
    if (fs::is_directory(st) == directories) out.push_back(it->path().filename().string());
  }
  // An increment that fails turns the iterator into the end iterator and so ends the loop like a
  // complete read would. Only this check tells the two apart.
  if (ec) return failErrno(ec.value(), "read " + dir);
  std::ranges::sort(out);
  return std::optional(std::move(out));
}

// The names among `names` that end in ".qcow2" (and are more than that).
std::vector<std::string> qcow2Names(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& n : names) {
    // A file called just ".qcow2" has no name before the extension and is left out.
    if (n.size() > kDiskExt.size() && n.ends_with(kDiskExt)) out.push_back(n);
  }
  return out;
}

// A directory that is removed with everything in it when the guard goes,
// unless kept.
class DirGuard {
 public:
  explicit DirGuard(std::string dir) : dir_(std::move(dir)) {}
  ~DirGuard() {
    if (!dir_.empty()) (void)storage::RemoveAll(dir_);
  }
  DirGuard(const DirGuard&) = delete;
  DirGuard& operator=(const DirGuard&) = delete;
  // Called once the directory has been renamed to its final place, or when it must outlive the
  // scope; with an empty path the destructor does nothing.
  void keep() { dir_.clear(); }

 private:
  std::string dir_;
};

// Creates the directory `dir` (mode 0700); it must not exist yet.
Status makeDir(const std::string& dir) {
  // mkdir refuses a name that is taken with EEXIST. makeTempDir relies on this to claim a fresh
  // name in one step, without looking first.
  if (::mkdir(dir.c_str(), 0700) != 0) return failErrno(errno, "mkdir " + dir);
  // The umask may have taken bits away; nothing else may add any.
  if (::chmod(dir.c_str(), 0700) != 0) return failErrno(errno, "chmod " + dir);
  return {};
}

// A new directory in `parent` named `prefix` and a random part.
Result<std::string> makeTempDir(const std::string& parent, std::string_view prefix) {
  for (int attempt = 0;; ++attempt) {
    const std::string dir = join(parent, std::string(prefix) + hexEncode(randomBytes(8)));
    auto made = makeDir(dir);
    if (made) return dir;
    // Only a name that is already taken is worth another random one; any other error would come
    // back each time. Attempts run from 0 to 100, so the 101st collision is returned as the error.
    if (made.error().sysErrno() != EEXIST || attempt >= 100) return fail(std::move(made).error());
  }
}

// Makes a finished rename in `dir` durable.
void syncDir(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Best effort: the rename has already taken effect when this runs, so a failed sync is not
  // reported to the caller.
  if (fd.valid()) (void)::fsync(fd.get());
}

Result<bool> existsNoFollow(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return failErrno(errno, "stat " + path);
}

// Why a live copy came back crash-consistent: the runtime freezes only
// through a guest agent that answers, so it did not answer; asking it now
// adds what it says.
void explainInconsistent(const Context& ctx, engine::Engine& e, const std::string& vmID) {
  // The question gets ten seconds of its own, so that a silent agent does not hold up the backup
  // for long. The answer only changes the wording of the warning.
  auto [probe, cancel] = ctx.withTimeout(std::chrono::seconds(10));
  auto agent = e.Runtime().GuestAgentInfo(probe, vmID);
  cancel();
  std::string detail;
  if (!agent) {
    detail = " (" + agent.error().message() + ")";
  } else {
    detail = " when the copy began (it answers now)";
  }
  ctx.logger().warn("guest file systems were not frozen: the guest agent did not answer" + detail +
                        "; the backup is crash-consistent",
                    {{"vm", vmID}});
}

}  // namespace

std::optional<BackupInfo> parseMetadata(std::string_view text) {
  const auto j = nlohmann::json::parse(text, nullptr, false);
  // Parsing is told not to throw, so bad JSON arrives here as a discarded value. Valid JSON that
  // is not an object, such as a list, is refused too.
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  BackupInfo b;
  try {
    auto str = [&](const char* key, std::string& out) {
      // A key that is missing or null leaves the field at its default. A value of another type
      // makes get throw, and the catch below then rejects the whole record.
      if (auto it = j.find(key); it != j.end() && !it->is_null()) out = it->get<std::string>();
    };
    str("timestamp", b.timestamp);
    str("vm_name", b.vm_name);
    str("created_at", b.created_at);
    if (auto it = j.find("disks"); it != j.end() && !it->is_null()) b.disks = it->get<std::vector<std::string>>();
    if (auto it = j.find("live"); it != j.end() && !it->is_null()) b.live = it->get<bool>();
    if (auto it = j.find("consistent"); it != j.end() && !it->is_null()) b.consistent = it->get<bool>();
    if (auto it = j.find("size_bytes"); it != j.end() && !it->is_null()) {
      // Checked by hand because get would quietly convert a floating-point number, turning 1.5
      // into 1, where the other fields throw on a wrong type.
      if (!it->is_number_integer()) return std::nullopt;
      b.size_bytes = it->get<int64_t>();
    }
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  // The verification keys came later: a value of the wrong type among
  // them leaves the verification out, never the backup.
  if (auto at = j.find("verified_at"); at != j.end() && at->is_string()) {
    Verification v;
    v.verified_at = at->get<std::string>();
    if (auto it = j.find("verify_ok"); it != j.end() && it->is_boolean()) v.ok = it->get<bool>();
    if (auto it = j.find("verify_method"); it != j.end() && it->is_string()) v.method = it->get<std::string>();
    if (auto it = j.find("verify_ms"); it != j.end() && it->is_number_integer()) v.duration_ms = it->get<int64_t>();
    if (auto it = j.find("verify_error"); it != j.end() && it->is_string()) v.error = it->get<std::string>();
    b.verification = std::move(v);
  }
  return b;
}

namespace {

// Copies the backed-up disks of `from` into a new ".restore-*" directory
// beside the VMs' disk directories; the directory, which the caller's
// guard removes.
Result<std::string> copyDisks(const Context& ctx, engine::Engine& e, const BackupFiles& from,
                              std::optional<DirGuard>& guard) {
  KILN_TRY(storage::EnsurePrivateDir(e.Paths().DisksDir()));
  const std::string temp = KILN_TRY(makeTempDir(e.Paths().DisksDir(), ".restore-"));
  // The guard lives in the caller, since the directory has to outlast this function, and is set
  // before the first copy so that a failure partway removes what was copied. DirGuard cannot be
  // copied or moved, hence the optional that is filled in place.
  guard.emplace(temp);
  for (const auto& name : from.disks) {
    if (auto copied = copyFileContext(ctx, join(from.dir, name), join(temp, name)); !copied) {
      return fail(copied.error().wrap("copy " + name));
    }
  }
  return temp;
}

Result<model::VMManifest> restoreInPlace(const Context& ctx, engine::Engine& e, const std::string& vmID,
                                         model::VMManifest restored, const BackupFiles& from) {
  storage::LockFile lock = KILN_TRY(e.Runtime().LockContext(ctx, vmID));
  // Asked under the lock, which is held to the end of the function, so the answer and the
  // replacing of the disks belong to one locked stretch.
  if (e.Runtime().Status(vmID).running()) {
    return fail("vm is running; stop it before restoring", &vm::kVMRunning);
  }
  const model::VMManifest current = KILN_TRY(e.VMStore().Load(vmID));
  // The disks go to the directory of vmID, so the manifest must carry that ID whatever the
  // backup's copy says.
  restored.ID = vmID;
  // Two VMs must never share a name: when another VM took the name since
  // the backup, this one keeps the name it has now.
  if (restored.Name != current.Name) {
    auto listing = e.VMStore().List();
    if (listing) {
      // For example, the backup says "web" and this VM is now called "web2". If a third VM has
      // become "web", the restored manifest is saved as "web2"; if nobody has, the VM is called
      // "web" again.
      if (auto other = listing->idNamed(restored.Name, vmID)) {
        ctx.logger().warn(fmt::format("the backup's name {} now belongs to another VM ({}); the VM keeps its name {}",
                                      restored.Name, *other, current.Name));
        restored.Name = current.Name;
      }
    }
  }
  // A manifest the store would refuse must be found before the disks go.
  KILN_TRY_WRAP(model::validate(restored, model::Reading::Written), "invalid manifest");

  std::optional<DirGuard> guard;
  // The whole copy is made while the current disks are still in place, so a full disk or a
  // cancelled job at this point leaves them untouched.
  const std::string temp = KILN_TRY(copyDisks(ctx, e, from, guard));
  const std::string diskDir = e.Paths().VMDiskDir(vmID);
  // A directory that still has entries cannot be replaced by a rename, so the old one has to go
  // first. The copy lies beside it under the same parent, which makes the next step a rename and
  // not a second copy.
  KILN_TRY(storage::RemoveAll(diskDir));
  KILN_TRY(storage::Rename(temp, diskDir));
  guard->keep();
  syncDir(e.Paths().DisksDir());
  KILN_TRY(e.VMStore().Save(restored));
  // The interfaces are filled in after the save and only in the returned manifest; the store keeps
  // them as the backup had them.
  return engine::withExplicitInterfaces(std::move(restored), e.MACPrefix());
}

Result<model::VMManifest> restoreAsNew(const Context& ctx, engine::Engine& e, model::VMManifest m,
                                       const BackupFiles& from) {
  m.ID = newUUID();
  // "web" becomes "web-restored", and "web-restored-2" when that is taken. A name of 60 characters
  // grows to 69 and is cut to 63, so it ends in "-re".
  m.Name = uniqueVMName(e.VMStore(), m.Name + "-restored");
  m.Autostart = false;
  // New MACs follow from the new ID.
  if (m.Interfaces) {
    for (auto& nic : *m.Interfaces) nic.MAC.clear();
  }
  std::optional<DirGuard> guard;
  const std::string temp = KILN_TRY(copyDisks(ctx, e, from, guard));
  // Needs the new ID and the cleared MACs from above, and comes before the save so that the stored
  // manifest holds the same interfaces as the returned one.
  m = engine::withExplicitInterfaces(std::move(m), e.MACPrefix());
  KILN_TRY(e.VMStore().Save(m));
  // The manifest is saved first, so a rename that fails has to take it back; otherwise the store
  // would list a VM whose disks were never put in place. The guard then removes the copied disks.
  if (auto placed = storage::Rename(temp, e.Paths().VMDiskDir(m.ID)); !placed) {
    (void)e.VMStore().Delete(m.ID);
    return fail(std::move(placed).error());
  }
  guard->keep();
  syncDir(e.Paths().DisksDir());
  return m;
}

}  // namespace

// ---- records

ordered_json toJSON(const BackupInfo& b) {
  ordered_json j{{"timestamp", b.timestamp}, {"vm_name", b.vm_name},       {"disks", b.disks},
                 {"live", b.live},           {"consistent", b.consistent}, {"size_bytes", b.size_bytes},
                 {"created_at", b.created_at}};
  if (b.verification) setVerification(j, *b.verification);
  return j;
}

void setVerification(ordered_json& j, const Verification& v) {
  // All five keys go first because verify_error is written only for a failure: without this, the
  // error of an earlier run would stay beside a later success. Other keys of the object are left
  // alone.
  for (const char* key : {"verified_at", "verify_ok", "verify_method", "verify_ms", "verify_error"}) j.erase(key);
  j["verified_at"] = v.verified_at;
  j["verify_ok"] = v.ok;
  j["verify_method"] = v.method;
  j["verify_ms"] = v.duration_ms;
  if (!v.error.empty()) j["verify_error"] = v.error;
}

ordered_json toJSON(const BackupResult& r) {
  return {{"vm_id", r.vm_id}, {"vm_name", r.vm_name}, {"timestamp", r.timestamp},   {"path", r.path},
          {"disks", r.disks}, {"live", r.live},       {"consistent", r.consistent}, {"size_bytes", r.size_bytes}};
}

// ---- identifiers and times

bool validBackupID(std::string_view id) {
  // ^[0-9]{8}-[0-9]{6}\.[0-9]{9}-[0-9a-fA-F-]{36}$
  if (id.size() != 8 + 1 + 6 + 1 + 9 + 1 + 36) return false;
  // The length is known to be 61 from here on, so none of the fixed positions below can lie past
  // the end.
  auto digits = [&](size_t from, size_t n) {
    return std::all_of(id.begin() + from, id.begin() + from + n, [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!digits(0, 8) || id[8] != '-' || !digits(9, 6) || id[15] != '.' || !digits(16, 9) || id[25] != '-') return false;
  // Hex digits and dashes may come in any arrangement here; the positions of the dashes are not
  // checked. What matters to callers is that an accepted id has no slash and starts with a digit,
  // as it is joined into paths and must differ from the hidden directories.
  return std::all_of(id.begin() + 26, id.end(), [](char c) { return c == '-' || hexDigitValue(c) >= 0; });
}

std::string newBackupID(int64_t unixNanos) {
  int64_t secs = unixNanos / 1000000000;
  int64_t nanos = unixNanos % 1000000000;
  // Division rounds toward zero, so a time before 1970 needs a correction to keep the fraction
  // positive: -1 gives 0 seconds and -1 nanoseconds, which becomes -1 second and 999999999
  // nanoseconds.
  if (nanos < 0) {
    nanos += 1000000000;
    --secs;
  }
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  // The fraction is padded to nine digits, which validBackupID demands and which lets ids sort as
  // text in order of time.
  return fmt::format("{}.{:09}-{}", buf, nanos, newUUID());
}

std::string rfc3339UTC(int64_t unixNanos) {
  int64_t secs = unixNanos / 1000000000;
  // Rounds down and not toward zero: -1 nanosecond belongs to the second that ends at 1970, so the
  // result is 23:59:59 of the day before.
  if (unixNanos % 1000000000 < 0) --secs;
  return rfc3339FromUnix(secs);
}

namespace {

// Days from 1970-01-01 to the civil date (proleptic Gregorian calendar).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February count toward the year before, so a year starts in March and the leap day
  // is its last. For 1970-01-01 that gives year 1969, era 4, year of era 369, day of year 306 and
  // day of era 135080; 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool leapYear(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

std::optional<int64_t> parseRFC3339(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM)
  auto number = [&](size_t from, size_t n) -> std::optional<int> {
    // Running past the end is an answer, not an error, so the offset below can ask for its minutes
    // before the length is known to suffice.
    if (from + n > s.size()) return std::nullopt;
    int v = 0;
    for (size_t i = from; i < from + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  if (s.size() < 20) return std::nullopt;
  auto year = number(0, 4), month = number(5, 2), day = number(8, 2);
  auto hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (*month < 1 || *month > 12 || *day < 1) return std::nullopt;
  const int monthDays = kDays[*month - 1] + (*month == 2 && leapYear(*year) ? 1 : 0);
  // A leap second, written as second 60, is refused as well.
  if (*day > monthDays || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;

  size_t i = 19;
  int64_t fraction = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    const size_t start = i;
    int64_t scale = 100000000;
    // Each digit weighs a tenth of the one before: ".25" gives 2 * 100000000 + 5 * 10000000 =
    // 250000000 nanoseconds. After nine digits the scale is 0, so further digits are accepted but
    // add nothing.
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      fraction += (s[i] - '0') * scale;
      scale /= 10;
    }
    if (i == start) return std::nullopt;
  }
  int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    auto oh = number(i + 1, 2), om = number(i + 4, 2);
    if (!oh || !om || i + 3 >= s.size() || s[i + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
    // The offset is how far local time is ahead of UTC and is subtracted below: 12:00 at +02:00
    // has an offset of 7200 seconds and means 10:00 UTC.
    offset = (*oh * 60 + *om) * 60 * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  // Anything left after the zone makes the whole text invalid.
  if (i != s.size()) return std::nullopt;
  const int64_t secs = daysFromCivil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day)) * 86400 +
                       *hour * 3600 + *minute * 60 + *second - offset;
  // Unix nanoseconds reach from 1677 to 2262.
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1000000000 - 1;
  // The limit is one second short of the largest whole second that fits, which leaves room for the
  // fraction added in the next step without overflow.
  if (secs > kLimit || secs < -kLimit) return std::nullopt;
  return secs * 1000000000 + fraction;
}

// ---- helpers

std::string backupDir(const engine::Engine& e, const std::string& vmID, const std::string& id) {
  return join(e.Paths().VMBackupDir(vmID), id);
}

Status copyFileContext(const Context& ctx, const std::string& source, const std::string& destination) {
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return failErrno(errno, "open " + source);
  UniqueFd out = KILN_TRY(storage::CreatePrivateFile(destination, O_WRONLY | O_TRUNC));
  std::vector<char> buf(kCopyChunk);
  while (true) {
    // Checked before each chunk of 1 MiB, and again after an interrupted read, so cancelling takes
    // effect within a large disk and not only between files.
    KILN_TRY(ctx.check());
    const ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failErrno(errno, "read " + source);
    }
    if (n == 0) break;
    if (auto written = writeAll(out.get(), std::string_view(buf.data(), static_cast<size_t>(n))); !written) {
      return fail(written.error().wrap("write " + destination));
    }
  }
  // A backup is only as good as what reached the disk.
  if (::fsync(out.get()) != 0) return failErrno(errno, "sync " + destination);
  // Closed by hand because the guard could not report a failed close. The descriptor is released
  // first, so it is not closed a second time when the function returns.
  if (::close(out.release()) != 0) return failErrno(errno, "close " + destination);
  return {};
}

Result<int64_t> dirSize(const std::string& dir) {
  int64_t total = 0;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return failErrno(ec.value(), "open " + dir);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return failErrno(errno, "stat " + it->path().string());
    }
    // Adds the length of regular files directly in the directory; links and subdirectories count
    // for nothing.
    if (S_ISREG(st.st_mode)) total += st.st_size;
  }
  if (ec) return failErrno(ec.value(), "read " + dir);
  return total;
}

std::string uniqueVMName(const manifest::Store& store, std::string_view base) {
  std::set<std::string, std::less<>> taken;
  // A listing that fails counts as no VMs: the save that follows checks
  // the name again.
  if (auto listing = store.List()) {
    for (const auto& m : listing->decodable()) taken.insert(m.Name);
  }
  const std::string_view cut = base.substr(0, std::min(base.size(), kMaxNameLength));
  if (!taken.contains(cut)) return std::string(cut);
  // The base is shortened to make room for the suffix, so the result never exceeds 63 bytes: with
  // "-2" at most 61 bytes of the base remain, with "-10" at most 60. The loop ends because the set
  // of taken names is finite.
  for (int n = 2;; ++n) {
    const std::string suffix = fmt::format("-{}", n);
    const std::string candidate =
        std::string(base.substr(0, std::min(base.size(), kMaxNameLength - suffix.size()))) + suffix;
    if (!taken.contains(candidate)) return candidate;
  }
}

BackupInfo readMetadata(const std::string& dir, const std::string& name) {
  if (auto text = storage::ReadFile(join(dir, kMetadataFile))) {
    if (auto b = parseMetadata(*text)) {
      // The directory name wins over what the file says, since it is the name by which the other
      // functions find the backup.
      b->timestamp = name;
      return std::move(*b);
    }
  }
  // With the metadata missing or unreadable, the backup is still listed, with its size and disks
  // taken from the directory. What cannot be seen there, such as the VM's name, keeps its default.
  BackupInfo b;
  b.timestamp = name;
  if (auto size = dirSize(dir)) b.size_bytes = *size;
  if (auto files = entryNames(dir, false); files && *files) b.disks = qcow2Names(**files);
  return b;
}

Result<BackupFiles> findBackup(const engine::Engine& e, const std::string& vmID, const std::string& id) {
  if (!validBackupID(id)) return fail(invalidBackupID());
  BackupFiles out;
  out.dir = backupDir(e, vmID, id);
  auto files = KILN_TRY(entryNames(out.dir, false));
  if (!files) return fail(fmt::format("backup {} not found", id), &kinds::kNotFound);
  out.disks = qcow2Names(*files);
  // A directory without a disk image is an error of its own and not "not found", and it stops a
  // restore before anything is changed.
  if (out.disks.empty()) return failf("backup {} has no disks", id);
  return out;
}

Result<model::VMManifest> readBackupManifest(const engine::Engine& e, const std::string& dir) {
  const std::string text = KILN_TRY(storage::ReadFile(join(dir, kManifestFile)));
  return wrap(e.VMStore().Parse(text), "parse backup manifest");
}

// ---- operations

Result<BackupResult> BackupVM(const Context& ctx, engine::Engine& e, const std::string& ref) {
  const model::VMManifest found = KILN_TRY(e.VMStore().Resolve(ref));
  storage::LockFile lock = KILN_TRY(e.Runtime().LockContext(ctx, found.ID));
  // Under the lock: what was saved since the VM was resolved counts.
  const model::VMManifest m = KILN_TRY(e.VMStore().Load(found.ID));
  // Read under the lock, as it decides the way the disks are copied: QEMU copies those of a
  // running VM itself, while qemu-img reads those of a stopped one.
  const bool live = e.Runtime().Status(m.ID).running();

  const std::string diskDir = e.Paths().VMDiskDir(m.ID);
  auto listed = entryNames(diskDir, false);
  if (!listed) return fail(listed.error().wrap("read vm disks"));
  // A VM that never started has no disk directory yet: no disks either.
  const std::vector<std::string> disks = *listed ? qcow2Names(**listed) : std::vector<std::string>{};
  if (disks.empty()) return failf("vm {} has no disks to back up", m.Name);

  std::string qemuImg;
  // Looked up before any directory is made, so a missing tool fails the backup early. A running VM
  // does not need it.
  if (!live) qemuImg = KILN_TRY(qemu::Locate("qemu-img"));

  const std::string id = newBackupID(nowNanos());
  const std::string runDir = e.Runtime().vmDir(m.ID);
  KILN_TRY(storage::EnsurePrivateDir(runDir));
  const std::string staging = join(runDir, "backup-" + id);
  KILN_TRY(makeDir(staging));
  DirGuard stagingGuard(staging);

  // Only the live copy sets this, from what the runtime reports; for a stopped VM the record says
  // false.
  bool consistent = false;
  if (live) {
    std::vector<vm::BackupJob> jobs;
    // The sources are the paths the VM was started with.
    for (const auto& name : disks) jobs.push_back({.source = diskDir + "/" + name, .target = join(staging, name)});
    auto copied = e.Runtime().BackupDisks(ctx, m.ID, jobs);
    if (!copied) {
      // QEMU may still be writing the targets: they stay where they are.
      if (copied.error().is(&vm::kBackupCleanup)) stagingGuard.keep();
      return fail(copied.error().wrap("snapshot disks"));
    }
    consistent = *copied;
    if (!consistent) explainInconsistent(ctx, e, m.ID);
  } else {
    for (const auto& name : disks) {
      platform::Command cmd{.program = qemuImg,
                            .args = {"convert", "-O", "qcow2", diskDir + "/" + name, join(staging, name)}};
      auto r = platform::defaultRunner().run(ctx, cmd);
      if (r.status) continue;
      // A cancelled job also makes the command fail. Reporting the context's error first keeps the
      // cancellation from looking like a fault of qemu-img.
      if (ctx.done()) return fail(ctx.err().wrap("snapshot " + name));
      return failf("snapshot {}: {}: {}", name, r.status.error().message(), trimSpace(r.output));
    }
  }

  const std::string vmBackups = e.Paths().VMBackupDir(m.ID);
  KILN_TRY(storage::EnsurePrivateDir(vmBackups));
  // The second copy is put together in the directory where the backup will stay, so that
  // publishing it is a rename within one directory. The leading dot keeps it out of ListBackups
  // until then.
  const std::string temp = KILN_TRY(makeTempDir(vmBackups, ".backup-"));
  DirGuard tempGuard(temp);
  for (const auto& name : disks) {
    if (auto copied = copyFileContext(ctx, join(staging, name), join(temp, name)); !copied) {
      return fail(copied.error().wrap("copy " + name));
    }
  }
  KILN_TRY(copyFileContext(ctx, e.Paths().ManifestPath(m.ID), join(temp, kManifestFile)));

  BackupInfo info{.timestamp = id, .vm_name = m.Name, .disks = disks, .live = live, .consistent = consistent};
  // Measured before the metadata is written, so the size covers the disks and the manifest but not
  // the metadata file.
  info.size_bytes = KILN_TRY(dirSize(temp));
  info.created_at = rfc3339UTC(nowNanos());
  KILN_TRY(storage::WriteFile(join(temp, kMetadataFile), toJSON(info).dump(2) + "\n", 0600));

  const std::string finished = join(vmBackups, id);
  // From here on the backup is listed. The metadata was written before this, so a reader does not
  // meet a new backup without it.
  KILN_TRY(storage::Rename(temp, finished));
  tempGuard.keep();
  syncDir(vmBackups);
  return BackupResult{.vm_id = m.ID,
                      .vm_name = m.Name,
                      .timestamp = id,
                      .path = finished,
                      .disks = disks,
                      .live = live,
                      .consistent = consistent,
                      .size_bytes = info.size_bytes};
}

Result<std::vector<BackupInfo>> ListBackups(engine::Engine& e, const std::string& ref) {
  const model::VMManifest m = KILN_TRY(e.VMStore().Resolve(ref));
  const std::string dir = e.Paths().VMBackupDir(m.ID);
  auto names = KILN_TRY(entryNames(dir, true));
  std::vector<BackupInfo> out;
  // No backup directory means no backup was made yet: an empty list, not an error.
  if (!names) return out;
  for (const auto& name : *names) {
    // Hidden directories are backups being assembled or deleted.
    if (name.starts_with('.')) continue;
    out.push_back(readMetadata(join(dir, name), name));
  }
  // Ids begin with the UTC date and time at a fixed width, so descending text order puts the
  // newest first.
  std::ranges::sort(out, std::greater<>{}, &BackupInfo::timestamp);
  return out;
}

Status DeleteBackup(engine::Engine& e, const std::string& ref, const std::string& id) {
  // Checked before the id is used in a path, since what that path names is removed below.
  if (!validBackupID(id)) return fail(invalidBackupID());
  const model::VMManifest m = KILN_TRY(e.VMStore().Resolve(ref));
  const std::string dir = backupDir(e, m.ID, id);
  if (!KILN_TRY(existsNoFollow(dir))) return fail(fmt::format("backup {} not found", id), &kinds::kNotFound);
  // Out of the listing in one step, then removed: a removal cut short
  // leaves a hidden directory, never half a backup.
  const std::string doomed = join(e.Paths().VMBackupDir(m.ID), ".delete-" + hexEncode(randomBytes(8)));
  KILN_TRY(storage::Rename(dir, doomed));
  return storage::RemoveAll(doomed);
}

Result<model::VMManifest> RestoreVM(const Context& ctx, engine::Engine& e, const std::string& ref,
                                    const std::string& id, bool asNew) {
  if (!validBackupID(id)) return fail(invalidBackupID());
  const model::VMManifest owner = KILN_TRY(e.VMStore().Resolve(ref));
  const BackupFiles files = KILN_TRY(findBackup(e, owner.ID, id));
  // The disks are found and the manifest parsed before either kind of restore starts, so an
  // unusable backup fails with the VM unchanged.
  model::VMManifest saved = KILN_TRY(readBackupManifest(e, files.dir));
  if (asNew) return restoreAsNew(ctx, e, std::move(saved), files);
  return restoreInPlace(ctx, e, owner.ID, std::move(saved), files);
}

}  // namespace kiln::modules::backups
