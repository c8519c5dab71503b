#include <malloc.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/platform.h"

namespace kiln::platform {

uid_t effectiveUid() { return ::geteuid(); }
gid_t effectiveGid() { return ::getegid(); }
std::string defaultDataDir() { return "/var/lib/kiln"; }
std::string defaultLogDir() { return "/var/log/kiln"; }
const char* name() { return "linux"; }

void boundAllocatorArenas() {
#ifdef __GLIBC__
  // Four arenas keep contention low for the daemon's threads (small blocks
  // come from each thread's own cache first) and reserve 256 MiB at most.
  ::mallopt(M_ARENA_MAX, 4);
#endif
}

}  // namespace kiln::platform

namespace kiln::platform {

Result<std::string> executablePath() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return failErrno(errno, "readlink /proc/self/exe");
  // readlink returns a length and writes no terminator, so the buffer is cut to that length.
  buf.resize(static_cast<size_t>(n));
  // An executable replaced while running (an upgrade) shows as deleted.
  constexpr std::string_view deleted = " (deleted)";
  // "/usr/bin/kiln (deleted)" becomes "/usr/bin/kiln". The size test comes first because the
  // subtraction would wrap on a shorter path.
  if (buf.size() >= deleted.size() && buf.compare(buf.size() - deleted.size(), deleted.size(), deleted) == 0) {
    buf.resize(buf.size() - deleted.size());
  }
  return buf;
}

}  // namespace kiln::platform

#include <fcntl.h>

namespace kiln::platform {

HostVirtualization hostVirtualization() {
  // On other CPUs arm64 and kvmUsable stay false and /dev/kvm is not tried.
  HostVirtualization h;
#if defined(__aarch64__)
  h.arm64 = true;
  // Usable means this user may open it read-write, which is what QEMU does.
  int fd = ::open("/dev/kvm", O_RDWR | O_CLOEXEC);
  if (fd >= 0) {
    h.kvmUsable = true;
    ::close(fd);
  }
#endif
  return h;
}

int availableCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Counts the CPUs in this process's affinity mask, which can be fewer than the machine has. The
  // call fails when the kernel's mask is larger than cpu_set_t, and the online count is used
  // instead.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN));
}

std::uint64_t physicalMemoryBytes() {
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long size = ::sysconf(_SC_PAGESIZE);
  // sysconf reports failure as -1, which would turn into a huge number once cast to unsigned.
  if (pages <= 0 || size <= 0) return 0;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(size);
}

}  // namespace kiln::platform
