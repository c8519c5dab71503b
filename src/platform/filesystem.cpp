#include <sys/statvfs.h>

#include <cerrno>

#include "platform/files.h"

namespace kiln::platform {

Result<FileSystemSpace> fileSystemSpace(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return failErrno(errno, "statfs " + path);
  const std::uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
  return FileSystemSpace{.total = unit * st.f_blocks, .free = unit * st.f_bfree, .available = unit * st.f_bavail};
}

}  // namespace kiln::platform
