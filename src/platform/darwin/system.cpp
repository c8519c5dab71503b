#include <unistd.h>

#include "platform/platform.h"

namespace kiln::platform {

uid_t effectiveUid() { return ::geteuid(); }
gid_t effectiveGid() { return ::getegid(); }
std::string defaultDataDir() { return "/Library/Application Support/kiln"; }
std::string defaultLogDir() { return "/Library/Logs/kiln"; }
const char* name() { return "darwin"; }

// The system allocator's zones reserve nothing per thread.
void boundAllocatorArenas() {}

}  // namespace kiln::platform

#include <mach-o/dyld.h>

#include <climits>
#include <cstring>

namespace kiln::platform {

namespace {
// The working directory the process started in, for an executable path the
// loader reports relative to it.
const std::string startDir = [] {
  char buf[PATH_MAX];
  // Captured during static initialisation, so a later change of directory does not matter. A
  // failure leaves it empty and is reported by executablePath when a relative path needs it.
  return ::getcwd(buf, sizeof buf) != nullptr ? std::string(buf) : std::string();
}();
}  // namespace

Result<std::string> executablePath() {
  // The first call, with no room, only fills in the size needed.
  uint32_t size = 0;
  ::_NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (::_NSGetExecutablePath(buf.data(), &size) != 0) return fail("executable path unavailable");
  // The buffer includes the terminating NUL, which is cut off here.
  buf.resize(std::strlen(buf.c_str()));
  if (!buf.empty() && buf.front() != '/') {
    std::string_view rel = buf;
    // Started in /opt as "./kiln", this gives "/opt/kiln"; a leading "../" is kept.
    if (rel.substr(0, 2) == "./") rel.remove_prefix(2);
    if (startDir.empty()) return fail("executable path unavailable: no working directory");
    return startDir + "/" + std::string(rel);
  }
  return buf;
}

}  // namespace kiln::platform

namespace kiln::platform {

HostVirtualization hostVirtualization() {
  HostVirtualization h;
  h.macOS = true;
#if defined(__aarch64__) || defined(__arm64__)
  h.arm64 = true;
#endif
  return h;
}

}  // namespace kiln::platform

#include <sys/sysctl.h>

#include <algorithm>
#include <thread>

namespace kiln::platform {

// hardware_concurrency may return 0 when the count is unknown.
int availableCPUs() { return std::max(1u, std::thread::hardware_concurrency()); }

std::uint64_t physicalMemoryBytes() {
  std::uint64_t bytes = 0;
  size_t len = sizeof bytes;
  // Callers see 0 when the size cannot be read.
  if (::sysctlbyname("hw.memsize", &bytes, &len, nullptr, 0) != 0) return 0;
  return bytes;
}

}  // namespace kiln::platform
