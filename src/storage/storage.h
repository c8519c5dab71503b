// The file primitives every writer of state uses: identifier checks before
// an ID becomes a file name, private directories, lock files and atomic
// replacement. State files are never half-written, are readable only by
// their owner, and are never reached through a symbolic link or an extra
// hard link.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/fd.h"

namespace kiln::storage {

extern const ErrorTag kInvalidID;

// An ID is valid unless it is empty, "." or "..", or holds a slash, a
// backslash or a NUL. Failure: "invalid resource ID".
Status ValidateID(std::string_view id);

// Creates `dir` (and missing parents) with mode 0700, then checks through a
// no-follow descriptor that it is a directory owned by the effective user
// and not writable by group or others, and sets its mode to exactly 0700.
// Failure: "<dir> must be a private directory owned by the current user".
Status EnsurePrivateDir(const std::string& dir);

// An exclusive advisory lock held through an open lock file; destroying or
// releasing it closes the file, which releases the lock. The file itself is
// never removed.
class LockFile {
 public:
  LockFile() = default;
  explicit LockFile(int fd) : fd_(fd) {}
  LockFile(LockFile&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  LockFile& operator=(LockFile&& o) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile() { release(); }

  void release();
  bool held() const { return fd_ >= 0; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Takes the exclusive lock on `path`, polling every 50 ms until it is free
// or `ctx` ends. The lock file must be a regular file owned by the effective
// user, with no group or other permissions and exactly one link; otherwise
// "unsafe lock file <path>". The lock excludes other processes and other
// open descriptions in this process alike: never take the same lock twice.
Result<LockFile> Lock(const Context& ctx, const std::string& path);

// Replaces `path` atomically with `data`: a ".write-*" temporary file in the
// same (private) directory is written, synced, given `mode` and renamed over
// the target, then the directory is synced. On failure the target keeps its
// previous content and no temporary file is left.
Status WriteFile(const std::string& path, std::string_view data, mode_t mode);

// The replacement WriteFile makes, in a directory that already exists and
// need not be private (an installation directory, say): the temporary file
// is `tempPrefix` plus a random suffix, in `path`'s directory.
Status ReplaceFile(const std::string& path, std::string_view data, mode_t mode, std::string_view tempPrefix);

// Opens `path` with `flags` (O_WRONLY or O_RDWR, and for example O_EXCL or
// O_TRUNC), creating it when missing, never through a symbolic link, and
// sets its mode to exactly 0600 whatever the process umask. Failure:
// "create <path>: ..." or "chmod <path>: ..." (errno kept: EEXIST for an
// existing file under O_EXCL).
Result<UniqueFd> CreatePrivateFile(const std::string& path, int flags);

// Creates `dir` and any missing parents with `mode` (before the umask); an
// existing directory is left as it is. Failure: "mkdir <dir>: ...".
Status MkdirAll(const std::string& dir, mode_t mode = 0700);

// Removes a file; a missing file is not an error. Failure: "remove <path>: ...".
Status RemoveFile(const std::string& path);

// Removes `path` and everything below it; a missing path is not an error.
// Failure: "remove <path>: ...".
Status RemoveAll(const std::string& path);

// Reads a whole file. Failure keeps the errno (ENOENT for a missing file).
Result<std::string> ReadFile(const std::string& path);

// Whether something exists at `path` (links followed); a failure other
// than absence is an error: "stat <path>: ...".
Result<bool> Exists(const std::string& path);

// Renames `from` to `to` (replacing `to` atomically). Failure: "rename
// <from> <to>: ...".
Status Rename(const std::string& from, const std::string& to);

}  // namespace kiln::storage
