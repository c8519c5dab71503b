// File facts whose record differs between the systems (the members that
// hold a stat record's times are named differently on Linux and macOS).
#pragma once

#include <sys/stat.h>

#include <cstdint>

namespace kiln::platform {

// A file's modification and status change times, in nanoseconds since the
// Unix epoch.
struct FileTimes {
  std::int64_t modifiedNs = 0;
  std::int64_t changedNs = 0;
};
FileTimes fileTimes(const struct stat& st);

}  // namespace kiln::platform
