/*
 * These functions wrap POSIX file calls and return failures as Status or Result values, mostly
 * with errno and the path attached. WriteFile and Lock first pass the parent directory through
 * EnsurePrivateDir, which builds on MkdirAll; ReplaceFile skips that step and works in whatever
 * directory is there. Writers go through a temporary file and a rename, so a reader opening the
 * target sees either the old content or the new. Locking rests on flock, so a lock lasts as long
 * as the descriptor held by its LockFile.
 */
#include "storage/storage.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "core/fd.h"
#include "core/text.h"
#include "core/uuid.h"
#include "platform/platform.h"

namespace kiln::storage {

const ErrorTag kInvalidID{"invalid resource ID", ErrorKind::InvalidArgument};

namespace {

constexpr auto kLockPoll = std::chrono::milliseconds(50);

// A bare file name has an empty parent, which becomes "." so that it can be opened: "/x/a" gives
// "/x", "a" gives ".".
std::string parentDir(const std::string& path) {
  auto p = std::filesystem::path(path).parent_path();
  return p.empty() ? std::string(".") : p.string();
}

}  // namespace

Status MkdirAll(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return failErrno(ENOTDIR, fmt::format("mkdir {}", dir));
  }
  auto parent = std::filesystem::path(dir).parent_path();
  // The parent of "/" is "/" itself, so the inequality is what ends the recursion there.
  if (!parent.empty() && parent != std::filesystem::path(dir)) {
    KILN_TRY(MkdirAll(parent.string(), mode));
  }
  // EEXIST is accepted because another process may create the directory after the stat above. A
  // trailing slash also leads here: for "a/b/" the parent is "a/b", so the recursion has already
  // made it.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    return failErrno(errno, fmt::format("mkdir {}", dir));
  }
  return {};
}

Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return failErrno(errno, "remove " + path);
  return {};
}

Result<bool> Exists(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link whose target is missing counts as absent.
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return failErrno(errno, fmt::format("stat {}", path));
}

Status Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return failErrno(errno, fmt::format("rename {} {}", from, to));
  return {};
}

Status RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return failErrno(ec.value(), "remove " + path);
  return {};
}

Status ValidateID(std::string_view id) {
  // The explicit length 3 keeps the NUL in the search set; without it the view would end after the
  // backslash.
  if (id.empty() || id == "." || id == ".." || id.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return fail("invalid resource ID", &kInvalidID);
  }
  return {};
}

Status EnsurePrivateDir(const std::string& dir) {
  KILN_TRY(MkdirAll(dir));
  // MkdirAll accepts a link to a directory because its stat follows links; O_NOFOLLOW refuses one
  // here. The checks and the chmod below then act on this one open directory, even if the path is
  // renamed meanwhile.
  int fd = ::open(dir.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return failErrno(errno, fmt::format("open {}", dir));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return failErrno(e, fmt::format("stat {}", dir));
  }
  // Only write bits for group and others are refused: 0755 & 0022 is 0 and passes, while 0775
  // leaves 0020 and fails. Read and search bits are removed by the fchmod below.
  if (!S_ISDIR(st.st_mode) || st.st_uid != platform::effectiveUid() || (st.st_mode & 0022) != 0) {
    ::close(fd);
    return failf("{} must be a private directory owned by the current user", dir);
  }
  int rc = ::fchmod(fd, 0700);
  // Saved before close, which may overwrite errno.
  int e = errno;
  ::close(fd);
  if (rc != 0) return failErrno(e, fmt::format("chmod {}", dir));
  return {};
}

LockFile& LockFile::operator=(LockFile&& o) noexcept {
  if (this != &o) {
    // The lock held so far is dropped before the other one is taken over.
    release();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void LockFile::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<LockFile> Lock(const Context& ctx, const std::string& path) {
  KILN_TRY(EnsurePrivateDir(parentDir(path)));
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return failErrno(errno, fmt::format("open {}", path));
  // From here the LockFile owns the descriptor, so every early return closes it.
  LockFile file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return failErrno(errno, fmt::format("stat {}", path));
  // Mode 0640 leaves 0040 under the 0077 mask and is refused; 0600 passes.
  if (!S_ISREG(st.st_mode) || st.st_uid != platform::effectiveUid() || (st.st_mode & 0077) != 0 ||
      st.st_nlink != 1) {
    return failf("unsafe lock file {}", path);
  }
  while (true) {
    KILN_TRY(ctx.check());
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return file;
    // EWOULDBLOCK means another holder has the lock; it and an interrupted call lead to another
    // try after the pause.
    if (errno != EWOULDBLOCK && errno != EINTR) return failErrno(errno, fmt::format("lock {}", path));
    if (ctx.sleepFor(kLockPoll)) return fail(ctx.err());
  }
}

Result<UniqueFd> CreatePrivateFile(const std::string& path, int flags) {
  UniqueFd fd(::open(path.c_str(), flags | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return failErrno(errno, fmt::format("create {}", path));
  // The umask only takes bits away from 0600, and a file that was already
  // there keeps whatever mode it had: set it explicitly.
  if (::fchmod(fd.get(), 0600) != 0) return failErrno(errno, fmt::format("chmod {}", path));
  return fd;
}

Status WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  KILN_TRY(EnsurePrivateDir(parentDir(path)));
  return ReplaceFile(path, data, mode, ".write-");
}

Status ReplaceFile(const std::string& path, std::string_view data, mode_t mode, std::string_view tempPrefix) {
  const std::string dir = parentDir(path);
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    // The temporary file shares the target's directory because rename cannot cross file systems.
    // Six random bytes give a suffix of 12 hex digits.
    tmp = (std::filesystem::path(dir) / (std::string(tempPrefix) + hexEncode(randomBytes(6)))).string();
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Only a name collision is retried, up to 100 times; any other error ends the call.
    if (fd < 0 && errno != EEXIST) return failErrno(errno, fmt::format("open {}", tmp));
  }
  if (fd < 0) return failErrno(EEXIST, fmt::format("open {}", tmp));

  // Whatever happens below, the temporary name does not outlive this call.
  struct TempGuard {
    std::string path;
    int fd;
    ~TempGuard() {
      if (fd >= 0) ::close(fd);
      if (!path.empty()) ::unlink(path.c_str());
    }
  } guard{tmp, fd};

  // fchmod ignores the umask, and running it before the rename means the target name never shows
  // the temporary 0600 mode.
  if (::fchmod(fd, mode) != 0) return failErrno(errno, fmt::format("chmod {}", tmp));
  if (auto st = writeAll(fd, data); !st) return failErrno(st.error().sysErrno(), fmt::format("write {}", tmp));
  // The data must reach the disk before the rename, or a crash could leave the new name on an
  // empty or partial file.
  if (::fsync(fd) != 0) return failErrno(errno, fmt::format("sync {}", tmp));
  // Cleared before close so the guard cannot close the same number twice, by when it might belong
  // to another open file.
  guard.fd = -1;
  if (::close(fd) != 0) return failErrno(errno, fmt::format("close {}", tmp));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return failErrno(errno, fmt::format("rename {} {}", tmp, path));
  }
  // The temporary name is gone after the rename, so the guard has nothing left to unlink.
  guard.path.clear();

  // The rename is durable only once the directory entry is on disk too.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return failErrno(errno, fmt::format("open {}", dir));
  int rc = ::fsync(dfd);
  int e = errno;
  ::close(dfd);
  if (rc != 0) return failErrno(e, fmt::format("sync {}", dir));
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failErrno(errno, fmt::format("open {}", path));
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return failErrno(e, fmt::format("read {}", path));
    }
    if (n == 0) break;
    // Appending by count keeps NUL bytes in the content.
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace kiln::storage
