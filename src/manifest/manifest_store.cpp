#include "manifest/manifest_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kiln::manifest {

const ErrorTag ErrNotFound{"not found", ErrorKind::NotFound};
const ErrorTag ErrInvalidRecord{"invalid stored record", ErrorKind::Conflict};

namespace {

constexpr std::string_view kExt = ".yml";

// The extension is the text from the last dot: "a.yml.bak" is not a
// manifest, and neither is "a.yaml" or ".host.lock".
bool isManifestName(std::string_view name) {
  auto dot = name.rfind('.');
  return dot != std::string_view::npos && name.substr(dot) == kExt;
}

}  // namespace

std::string ManifestFiles::path(std::string_view id) const {
  std::string p = dir_;
  p += '/';
  p += id;
  p += kExt;
  return p;
}

Result<std::string> ManifestFiles::read(std::string_view id, const char* notFound) const {
  auto data = storage::ReadFile(path(id));
  if (!data && data.error().sysErrno() == ENOENT) return fail(notFoundError(notFound));
  return data;
}

Status ManifestFiles::write(std::string_view id, std::string_view data) const {
  // WriteFile creates the directory (0700) when missing and insists on it
  // being private.
  return storage::WriteFile(path(id), data, 0600);
}

Status ManifestFiles::remove(std::string_view id, const char* notFound) const {
  std::string p = path(id);
  if (::unlink(p.c_str()) == 0) return {};
  if (errno == ENOENT) return fail(notFoundError(notFound));
  return failErrno(errno, "remove " + p);
}

Result<std::vector<std::string>> ManifestFiles::ids() const {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir_.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return out;
    return failErrno(errno, "open " + dir_);
  }
  int dfd = ::dirfd(d);
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!isManifestName(name)) continue;
    // Sub-directories are skipped; anything else (a symbolic link included)
    // is taken and must load.
    bool isDir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      isDir = ::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (!isDir) out.emplace_back(name.substr(0, name.size() - kExt.size()));
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return failErrno(err, "read " + dir_);
  std::sort(out.begin(), out.end());  // byte order of the names
  return out;
}

}  // namespace kiln::manifest
