// Facts about the host that differ per operating system.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "core/error.h"

namespace kiln::platform {

uid_t effectiveUid();
gid_t effectiveGid();
inline bool isRoot() { return effectiveUid() == 0; }

// Where the installed daemon keeps its data and its logs.
std::string defaultDataDir();
std::string defaultLogDir();

// The absolute path of the running executable.
Result<std::string> executablePath();

// What the host offers for running arm64 guests.
struct HostVirtualization {
  bool macOS = false;
  bool arm64 = false;      // the host CPU is arm64
  bool kvmUsable = false;  // /dev/kvm opens read-write for this user
};
HostVirtualization hostVirtualization();

// The number of logical CPUs this process may run on (at least 1).
int availableCPUs();
// The host's physical memory in bytes; 0 when it cannot be read.
std::uint64_t physicalMemoryBytes();

// Keeps the memory allocator from reserving address space per thread: the
// GNU C library gives every thread that contends for the heap an arena of
// its own with 64 MiB reserved, so a daemon of a few dozen threads reserves
// gigabytes it never touches and fails under an address-space limit. Call
// before threads start; where the allocator has no such arenas it does
// nothing.
void boundAllocatorArenas();

// A short name of the platform ("linux", "darwin").
const char* name();

}  // namespace kiln::platform
