/*
 * Finds the QEMU programs and puts the embedded payloads on disk. The archive is unpacked into a
 * sibling directory and the firmware into a temporary file, and both are then renamed into place.
 * A stored digest of the payload tells a later call that the work is already done. libarchive is
 * reached through a table of function pointers filled at run time, so loadArchive() has to succeed
 * before a helper that uses the table is called.
 */
#include "qemu/assets.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>


#include "core/fd.h"
#include "core/path.h"
#include "core/text.h"
#include "core/uuid.h"
#include "platform/platform.h"
#include "platform/command.h"
#include "platform/dynload.h"
#include "storage/storage.h"
#include "embeddedFirmware.h"
#include "embeddedQemuArchive.h"

namespace kiln::qemu {

namespace fs = std::filesystem;

// The build embeds exactly one firmware image, and at most one archive.
Payload firmwarePayload() { return embeddedFirmware().front().bytes(); }

// An empty payload means that the build carries no archive, which Install takes as nothing to do.
Payload qemuArchive() {
  auto archive = embeddedQemuArchive();
  return archive.empty() ? Payload() : archive.front().bytes();
}

namespace {

std::string_view view(Payload p) { return {p.data(), p.size()}; }

std::string hexDigest(Payload p) { return hexEncode(sha256(view(p))); }

// Expects a cleaned relative path, where ".." can stand only at the front. A name such as "..a" is
// no climb.
bool climbs(std::string_view rel) { return rel == ".." || hasPrefix(rel, "../"); }

}  // namespace

// ---------------------------------------------------------------------------
// Locating the programs

std::string Dir(const std::string& executable) {
  // With the executable at /opt/bin/kiln this points at /opt/lib/kiln/qemu.
  return joinPath(dirName(executable), "../lib/kiln/qemu");
}

namespace {

}  // namespace

Result<std::string> Locate(const std::string& name, const std::string& executable,
                           std::string_view searchPath) {
  const std::string bundled = cleanPath(Dir(executable) + "/bin/" + name);
  // The bundled program wins over one of the same name on the search path.
  if (platform::isExecutable(bundled, true)) return bundled;
  auto found = platform::lookPath(name, searchPath);
  if (found) return found;
  return fail(std::move(found).error().wrap(fmt::format("{} not found in the bundled QEMU or PATH", name)));
}

Result<std::string> Locate(const std::string& name) {
  std::string exe;
  if (auto e = platform::executablePath()) exe = *e;
  // Without our own path there is no bundled tree to look into; the search
  // path still works.
  const char* path = std::getenv("PATH");
  if (exe.empty()) {
    // getenv gives null for an unset variable, and a string_view can't be built from null.
    auto found = platform::lookPath(name, path != nullptr ? path : "");
    if (found) return found;
    return fail(std::move(found).error().wrap(fmt::format("{} not found in the bundled QEMU or PATH", name)));
  }
  return Locate(name, exe, path != nullptr ? path : "");
}

// ---------------------------------------------------------------------------
// Unpacking the QEMU archive

std::optional<std::string> entryPath(std::string_view name) {
  // Strips the archive's top directory: "./top/bin/x" becomes "bin/x". A name without a slash,
  // such as the top directory itself, gives nothing, and extract skips it.
  if (hasPrefix(name, "./")) name.remove_prefix(2);
  const std::string clean = cleanPath(name);
  // Refused before the first component is cut off, or "/etc/x" would turn into "etc/x".
  if (clean.front() == '/') return std::nullopt;
  const auto slash = clean.find('/');
  if (slash == std::string::npos) return std::nullopt;
  std::string rest = clean.substr(slash + 1);
  // Judged after the cut: "../../x" still begins with ".." once its first component is gone.
  if (rest.empty() || climbs(rest)) return std::nullopt;
  return rest;
}

// Resolves the target by text alone from the link's own directory. For a link at bin/q,
// "../share/f" gives share/f and passes, while "../../f" gives ../f and fails. Other links on the
// way are left to resolvesOutside.
bool linkStaysInside(std::string_view rel, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  return !climbs(joinPath(dirName(rel), target));
}

namespace {

// libarchive, loaded on first use: only unpacking the firmware or a carried
// QEMU needs it.
struct ArchiveAPI {
  // The types come from the libarchive header, so calls through the table are checked by the
  // compiler although the library is not linked for them.
  decltype(&::archive_entry_filetype) entry_filetype = nullptr;
  decltype(&::archive_entry_hardlink) entry_hardlink = nullptr;
  decltype(&::archive_entry_pathname) entry_pathname = nullptr;
  decltype(&::archive_entry_perm) entry_perm = nullptr;
  decltype(&::archive_entry_symlink) entry_symlink = nullptr;
  decltype(&::archive_errno) error_number = nullptr;
  decltype(&::archive_error_string) error_string = nullptr;
  decltype(&::archive_read_append_filter) read_append_filter = nullptr;
  decltype(&::archive_read_data) read_data = nullptr;
  decltype(&::archive_read_free) read_free = nullptr;
  decltype(&::archive_read_new) read_new = nullptr;
  decltype(&::archive_read_next_header) read_next_header = nullptr;
  decltype(&::archive_read_open_memory) read_open_memory = nullptr;
  decltype(&::archive_read_support_format_raw) read_support_format_raw = nullptr;
  decltype(&::archive_read_support_format_tar) read_support_format_tar = nullptr;
};

Result<const ArchiveAPI*> loadArchive() {
  // Initialised once, even when several threads make the first call together. The outcome is kept,
  // so a failed load is not tried again.
  static const Result<ArchiveAPI> api = []() -> Result<ArchiveAPI> {
    auto lib = KILN_TRY(platform::SharedLibrary::open("archive", 13));
    ArchiveAPI a;
    // A failed bind ends the load, so callers get either the complete table or an error.
    KILN_TRY(lib.bind(a.entry_filetype, "archive_entry_filetype"));
    KILN_TRY(lib.bind(a.entry_hardlink, "archive_entry_hardlink"));
    KILN_TRY(lib.bind(a.entry_pathname, "archive_entry_pathname"));
    KILN_TRY(lib.bind(a.entry_perm, "archive_entry_perm"));
    KILN_TRY(lib.bind(a.entry_symlink, "archive_entry_symlink"));
    KILN_TRY(lib.bind(a.error_number, "archive_errno"));
    KILN_TRY(lib.bind(a.error_string, "archive_error_string"));
    KILN_TRY(lib.bind(a.read_append_filter, "archive_read_append_filter"));
    KILN_TRY(lib.bind(a.read_data, "archive_read_data"));
    KILN_TRY(lib.bind(a.read_free, "archive_read_free"));
    KILN_TRY(lib.bind(a.read_new, "archive_read_new"));
    KILN_TRY(lib.bind(a.read_next_header, "archive_read_next_header"));
    KILN_TRY(lib.bind(a.read_open_memory, "archive_read_open_memory"));
    KILN_TRY(lib.bind(a.read_support_format_raw, "archive_read_support_format_raw"));
    KILN_TRY(lib.bind(a.read_support_format_tar, "archive_read_support_format_tar"));
    return a;
  }();
  if (!api) return fail(api.error());
  return &*api;
}

// The loaded library; only valid after a successful loadArchive().
const ArchiveAPI& arc() { return **loadArchive(); }

// unique_ptr does not call its deleter for null, so a failed read_new never reaches read_free.
struct ArchiveDeleter {
  void operator()(struct archive* a) const { arc().read_free(a); }
};
using ArchivePtr = std::unique_ptr<struct archive, ArchiveDeleter>;

// Prefers libarchive's message and falls back on a positive error number as an errno value. The
// message belongs to the reader, so it is copied into the Error while `a` still exists.
Error archiveError(struct archive* a, std::string_view context) {
  const char* msg = arc().error_string(a);
  int err = arc().error_number(a);
  if (msg == nullptr || *msg == '\0') {
    if (err > 0) return Error::fromErrno(err, context);
    msg = "unknown error";
  }
  return Error(fmt::format("{}: {}", context, msg));
}

// Opens directory `rel` beneath `destFd`, creating missing components with
// mode 0755. Every component must be a real directory: a symbolic link is
// never followed, so nothing lands outside the destination.
Result<UniqueFd> openDirs(int destFd, std::string_view rel) {
  // Working on a duplicate lets the loop replace `cur` and the caller own the result, while
  // `destFd` stays open for the next entry.
  UniqueFd cur(::fcntl(destFd, F_DUPFD_CLOEXEC, 0));
  if (!cur.valid()) return failErrno(errno, "dup");
  // A "." stands for the destination itself, so there is nothing to walk.
  if (rel == ".") return cur;
  size_t i = 0;
  while (i < rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    const std::string part(rel.substr(i, j - i));
    i = j + 1;
    // Opened relative to the parent's descriptor, so renaming a parent meanwhile does not redirect
    // the walk.
    int fd = ::openat(cur.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      // EEXIST is accepted because someone else may have created the name in between; the second
      // open then decides whether it is a real directory.
      if (::mkdirat(cur.get(), part.c_str(), 0755) != 0 && errno != EEXIST) {
        return failErrno(errno, "mkdir " + std::string(rel.substr(0, j)));
      }
      fd = ::openat(cur.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) return failErrno(errno, "open " + std::string(rel.substr(0, j)));
    cur = UniqueFd(fd);
  }
  return cur;
}

std::string baseName(std::string_view rel) {
  auto slash = rel.rfind('/');
  return std::string(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
}

Status extractFile(struct archive* a, struct archive_entry* entry, int destFd, const std::string& rel) {
  auto dir = KILN_TRY(openDirs(destFd, dirName(rel)));
  // Keeps the permission bits and drops set-user-ID, set-group-ID and sticky. The umask still
  // applies when the file is created.
  const mode_t mode = arc().entry_perm(entry) & 0777;
  // O_EXCL makes an existing name an error: a duplicate entry fails, and a link unpacked earlier
  // at this place is not written through.
  UniqueFd out(::openat(dir.get(), baseName(rel).c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!out.valid()) return failErrno(errno, "create " + rel);
  std::vector<char> buf(1 << 16);
  while (true) {
    la_ssize_t n = arc().read_data(a, buf.data(), buf.size());
    // Warnings are negative too, so they fail here, unlike in the header loop of extract.
    if (n < 0) return fail(archiveError(a, "read"));
    if (n == 0) break;
    if (auto st = writeAll(out.get(), {buf.data(), static_cast<size_t>(n)}); !st) {
      return failErrno(st.error().sysErrno(), "write " + rel);
    }
  }
  // Closed by hand because some write errors are reported only at close. release() gives up
  // ownership first, so the destructor does not close the descriptor again.
  if (::close(out.release()) != 0) return failErrno(errno, "close " + rel);
  return {};
}

Error escapes(std::string_view target, const std::string& dest) {
  return Error(fmt::format("symlink {} escapes {}", target, dest));
}

Status extractSymlink(int destFd, const std::string& dest, const std::string& rel, const std::string& target) {
  if (target.empty()) return fail("empty symlink target");
  // Checked before directories are made, so a refused link creates nothing.
  if (!linkStaysInside(rel, target)) return fail(escapes(target, dest));
  auto dir = KILN_TRY(openDirs(destFd, dirName(rel)));
  const std::string leaf = baseName(rel);
  int rc;
  do {
    rc = ::symlinkat(target.c_str(), dir.get(), leaf.c_str());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return failErrno(errno, "symlink " + rel);
  return {};
}

// Kept for the second check in extract, which needs the finished tree on disk.
struct Link {
  std::string entry;   // the entry's name in the archive
  std::string rel;     // its place inside the destination
  std::string target;  // the link target
};

// Resolves `rel` inside `dest` the way the kernel would, following the
// links found there, and reports whether the walk ever climbs above `dest`
// (or meets an absolute target or a loop). Missing components are taken
// lexically. Catches escapes that only appear when links are combined,
// such as a -> "." with b -> "a/..".
bool resolvesOutside(const std::string& dest, const std::string& rel) {
  std::vector<std::string> pending;  // components still to walk, reversed
  // Parts go in reversed so that pop_back yields the first one, and a link's target is walked
  // before whatever followed the link.
  auto push = [&pending](std::string_view path) {
    std::vector<std::string> parts;
    for (auto& p : split(path, '/')) {
      if (!p.empty() && p != ".") parts.push_back(p);
    }
    pending.insert(pending.end(), parts.rbegin(), parts.rend());
  };
  push(rel);
  // The resolved components below `dest`. Its size is the current depth, so ".." on an empty list
  // is the escape.
  std::vector<std::string> done;
  int hops = 0;
  // Take a -> "." and b -> "a/..", starting at b: b is replaced by "a" and "..", a is replaced by
  // nothing, and ".." then finds `done` empty.
  while (!pending.empty()) {
    std::string part = std::move(pending.back());
    pending.pop_back();
    if (part == "..") {
      if (done.empty()) return true;
      done.pop_back();
      continue;
    }
    done.push_back(part);
    std::string full = dest;
    for (const auto& d : done) full += "/" + d;
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
    // Links that refer to each other would refill `pending` without end, so the 65th hop counts as
    // leading outside.
    if (++hops > 64) return true;
    std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
    ssize_t n = ::readlink(full.c_str(), target.data(), target.size());
    if (n < 0) return true;
    // readlink adds no terminating zero; the returned count is the length.
    target.resize(static_cast<size_t>(n));
    if (target.empty() || target.front() == '/') return true;
    // The link comes off before its target goes in, since a relative target starts from the
    // directory holding the link.
    done.pop_back();
    push(target);
  }
  return false;
}

Status extractEntry(struct archive* a, struct archive_entry* entry, int destFd, const std::string& dest,
                    const std::string& rel, std::vector<Link>& links) {
  // Hard links are passed over without an error, and so are devices, FIFOs and sockets in the
  // default case below.
  if (arc().entry_hardlink(entry) != nullptr) return {};
  switch (arc().entry_filetype(entry)) {
    case AE_IFREG:
      return extractFile(a, entry, destFd, rel);
    case AE_IFLNK: {
      const char* t = arc().entry_symlink(entry);
      // A missing target becomes empty text, which extractSymlink refuses.
      std::string target = t != nullptr ? t : "";
      KILN_TRY(extractSymlink(destFd, dest, rel, target));
      links.push_back({arc().entry_pathname(entry), rel, std::move(target)});
      return {};
    }
    case AE_IFDIR:
      // The archive's mode for a directory is not applied: a new one gets 0755 from openDirs, and
      // an existing one is left as it is.
      KILN_TRY(openDirs(destFd, rel));
      return {};
    default:
      return {};
  }
}

}  // namespace

// Places entries in archive order beneath `dest`. After a failure, what was already written stays
// there and is the caller's to remove, as Install does.
Status extract(Payload archive, const std::string& dest) {
  std::error_code ec;
  fs::create_directories(dest, ec);
  if (ec) return fail(Error::fromErrno(ec.value(), "mkdir " + dest));
  UniqueFd destFd(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!destFd.valid()) return failErrno(errno, "open " + dest);

  // Has to come before the first arc() call, which dereferences the result unchecked.
  KILN_TRY(loadArchive());
  ArchivePtr a(arc().read_new());
  if (!a) return fail("archive: out of memory");
  arc().read_support_format_tar(a.get());
  // The filter is set and not detected, so the payload must be gzip. libarchive reads the buffer
  // in place, which means `archive` must stay valid until the reader is freed.
  if (arc().read_append_filter(a.get(), ARCHIVE_FILTER_GZIP) != ARCHIVE_OK ||
      arc().read_open_memory(a.get(), archive.data(), archive.size()) != ARCHIVE_OK) {
    return fail(archiveError(a.get(), "open archive"));
  }

  std::vector<Link> links;
  while (true) {
    struct archive_entry* entry = nullptr;
    int rc = arc().read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    // A warning is negative but leaves the entry usable, so only the more severe codes below it
    // stop the run.
    if (rc < ARCHIVE_WARN) return fail(archiveError(a.get(), "read archive"));
    const char* raw = arc().entry_pathname(entry);
    const std::string name = raw != nullptr ? raw : "";
    auto rel = entryPath(name);
    // Skipping needs no further call: reading the next header steps over unread data.
    if (!rel) continue;
    if (auto st = extractEntry(a.get(), entry, destFd.get(), dest, *rel, links); !st) {
      return fail(std::move(st).error().wrap("extract " + name));
    }
  }
  // Each link was checked on its own; combined with the others it must not
  // lead out either.
  for (const auto& l : links) {
    if (resolvesOutside(dest, l.rel)) return fail(escapes(l.target, dest).wrap("extract " + l.entry));
  }
  return {};
}

// ---------------------------------------------------------------------------
// Installing the QEMU tree

Result<bool> Install(const std::string& prefix) { return Install(prefix, qemuArchive()); }

// Returns true when a tree was put in place, and false when there is no archive or the installed
// digest matches. The new tree is built in ".new", the current one moves to ".old", and ".new"
// takes its place. Until the first rename the installed tree is untouched.
Result<bool> Install(const std::string& prefix, Payload archive) {
  if (archive.empty()) return false;
  const std::string digest = hexDigest(archive);
  const std::string digestPath = prefix + "/" + std::string(kArchiveDigestFile);
  // An unreadable digest file counts as not installed. Trimming takes off the line feed that is
  // written below.
  if (auto have = storage::ReadFile(digestPath); have && trimSpace(*have) == digest) return false;

  const std::string next = prefix + ".new";
  const std::string old = prefix + ".old";
  // Remains of an interrupted run would make extract fail, since it creates files exclusively.
  KILN_TRY(storage::RemoveAll(next));
  if (auto st = extract(archive, next); !st) {
    (void)storage::RemoveAll(next);
    return fail(std::move(st).error());
  }

  {
    const std::string path = next + "/" + std::string(kArchiveDigestFile);
    // Written after the unpacking, so a tree that carries the digest is complete. Should the
    // archive hold an entry of this name, a regular file is overwritten and a link makes the open
    // fail.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    // The chain below stops at the first failing step. It includes fchmod because the mode given
    // to open is reduced by the umask and ignored for an existing file.
    Status st;
    if (!fd.valid()) {
      st = failErrno(errno, "open " + path);
    } else if (::fchmod(fd.get(), 0644) != 0) {
      st = failErrno(errno, "chmod " + path);
    } else if (auto w = writeAll(fd.get(), digest + "\n"); !w) {
      st = failErrno(w.error().sysErrno(), "write " + path);
    } else if (::close(fd.release()) != 0) {
      st = failErrno(errno, "close " + path);
    }
    if (!st) {
      (void)storage::RemoveAll(next);
      return fail(std::move(st).error());
    }
  }

  // rename can't replace a directory that has entries, so a left-over ".old" has to go first.
  if (auto st = storage::RemoveAll(old); !st) {
    (void)storage::RemoveAll(next);
    return fail(std::move(st).error());
  }
  // ENOENT means a first install, with nothing to move aside.
  if (::rename(prefix.c_str(), old.c_str()) != 0 && errno != ENOENT) {
    // The error is built before the clean-up, which may change errno.
    auto err = Error::fromErrno(errno, fmt::format("rename {} {}", prefix, old));
    (void)storage::RemoveAll(next);
    return fail(std::move(err));
  }
  // Between the two renames nothing stands at `prefix`. If this one fails, moving the old tree
  // back is attempted.
  if (::rename(next.c_str(), prefix.c_str()) != 0) {
    auto err = Error::fromErrno(errno, fmt::format("rename {} {}", next, prefix));
    ::rename(old.c_str(), prefix.c_str());
    (void)storage::RemoveAll(next);
    return fail(std::move(err));
  }
  (void)storage::RemoveAll(old);
  // The new tree is in place by now, so failing to remove the old one does not fail the install.
  return true;
}

// ---------------------------------------------------------------------------
// The firmware image

namespace {

bool allZero(const char* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

// Decompresses `payload` into image + ".part" and renames it over `image`.
// The image is mostly padding: runs of zero blocks are left as holes.
Status extractFirmware(const Context& ctx, Payload payload, const std::string& image) {
  const std::string part = image + ".part";
  // Truncation matters for the holes: skipped blocks must read as zero, which bytes left by an
  // interrupted run would not.
  UniqueFd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd.valid()) return failErrno(errno, "open " + part);
  // Removes the temporary file on an early return. `keep` is set after the rename, when the name
  // is gone.
  struct PartGuard {
    const std::string& path;
    bool keep = false;
    ~PartGuard() {
      if (!keep) ::unlink(path.c_str());
    }
  } guard{part};

  KILN_TRY(loadArchive());
  ArchivePtr a(arc().read_new());
  if (!a) return fail("archive: out of memory");
  // The raw format presents the decompressed stream as one entry, so a single header read comes
  // before the data.
  arc().read_support_format_raw(a.get());
  struct archive_entry* entry = nullptr;
  if (arc().read_append_filter(a.get(), ARCHIVE_FILTER_BZIP2) != ARCHIVE_OK ||
      arc().read_open_memory(a.get(), payload.data(), payload.size()) != ARCHIVE_OK ||
      arc().read_next_header(a.get(), &entry) != ARCHIVE_OK) {
    return fail(archiveError(a.get(), "decompress firmware"));
  }

  // A full buffer of 1 MiB is 256 such blocks. A shorter read shifts the later block boundaries,
  // which can cost holes but not content.
  constexpr size_t kBlock = 4096;
  std::vector<char> buf(1 << 20);
  uint64_t total = 0;
  while (true) {
    // Checked once per buffer, so a cancelled start ends between reads and the guard removes the
    // partial file.
    KILN_TRY(ctx.check());
    la_ssize_t n = arc().read_data(a.get(), buf.data(), buf.size());
    if (n < 0) return fail(archiveError(a.get(), "decompress firmware"));
    if (n == 0) break;
    // Past the expected size nothing is written; only the count goes on,
    // for the error below.
    for (size_t off = 0; off < static_cast<size_t>(n); off += kBlock) {
      const size_t len = std::min(kBlock, static_cast<size_t>(n) - off);
      const uint64_t at = total + off;
      if (at + len > kFirmwareSize || allZero(buf.data() + off, len)) continue;
      size_t done = 0;
      while (done < len) {
        // Writing at an explicit position means skipped blocks need no seek. A short write goes on
        // from `done`.
        ssize_t w = ::pwrite(fd.get(), buf.data() + off + done, len - done, static_cast<off_t>(at + done));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return failErrno(errno, "write " + part);
        done += static_cast<size_t>(w);
      }
    }
    total += static_cast<uint64_t>(n);
  }
  if (total != kFirmwareSize) return failf("firmware size mismatch: got {} want {}", total, kFirmwareSize);
  // Gives the file its full length when the image ends in skipped zero blocks.
  if (::ftruncate(fd.get(), static_cast<off_t>(total)) != 0) return failErrno(errno, "truncate " + part);
  // The data is flushed before the rename, so that a crash does not leave the final name on an
  // incomplete image.
  if (::fsync(fd.get()) != 0) return failErrno(errno, "sync " + part);
  if (::close(fd.release()) != 0) return failErrno(errno, "close " + part);
  if (::rename(part.c_str(), image.c_str()) != 0) return failErrno(errno, fmt::format("rename {} {}", part, image));
  guard.keep = true;
  return {};
}

// VM starts in one process unpack one at a time: they share the ".part" name.
std::mutex& firmwareMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

Result<std::string> EnsureContext(const Context& ctx, const std::string& firmwareDir) {
  return EnsureContext(ctx, firmwareDir, firmwarePayload());
}

Result<std::string> EnsureContext(const Context& ctx, const std::string& firmwareDir, Payload payload) {
  const std::string digest = hexDigest(payload);
  const std::string image = firmwareDir + "/" + std::string(kFirmwareFile);
  const std::string digestPath = firmwareDir + "/" + std::string(kFirmwareDigestFile);

  // Held over the check as well, so a second caller waits and then finds the finished image.
  std::lock_guard lock(firmwareMutex());
  // Compared without trimming, since the digest is stored below with no line feed.
  if (auto have = storage::ReadFile(digestPath); have && *have == digest) {
    struct stat st {};
    // The digest is that of the compressed payload. The image itself is judged by type and size,
    // which needs no read of its content.
    if (::stat(image.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<uint64_t>(st.st_size) == kFirmwareSize) {
      return image;
    }
  }

  KILN_TRY(storage::EnsurePrivateDir(firmwareDir));
  ctx.logger().info("extracting kiln uefi firmware", {{"path", image}});
  KILN_TRY(extractFirmware(ctx, payload, image));
  // Written after the rename, so that a new digest does not appear beside an old image.
  KILN_TRY(storage::WriteFile(digestPath, digest, 0600));
  ctx.logger().info("firmware ready", {{"path", image}});
  return image;
}

}  // namespace kiln::qemu
