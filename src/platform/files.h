// File facts whose record differs between the systems (the members that
// hold a stat record's times are named differently on Linux and macOS).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "core/error.h"

namespace kiln::platform {

// A file's modification and status change times, in nanoseconds since the
// Unix epoch.
struct FileTimes {
  std::int64_t modifiedNs = 0;
  std::int64_t changedNs = 0;
};
FileTimes fileTimes(const struct stat& st);

// The space of the file system holding `path`, in bytes: its size, what
// is free, and what an unprivileged writer may still use (available).
struct FileSystemSpace {
  std::uint64_t total = 0;
  std::uint64_t free = 0;
  std::uint64_t available = 0;
};
// Failure: "statfs <path>: <cause>".
Result<FileSystemSpace> fileSystemSpace(const std::string& path);

}  // namespace kiln::platform
