// Facts about the host that differ per operating system.
#pragma once

#include <sys/types.h>

#include <string>

namespace kiln::platform {

uid_t effectiveUid();
gid_t effectiveGid();
inline bool isRoot() { return effectiveUid() == 0; }

// Where the installed daemon keeps its data and its logs.
std::string defaultDataDir();
std::string defaultLogDir();

// A short name of the platform ("linux", "darwin").
const char* name();

}  // namespace kiln::platform
