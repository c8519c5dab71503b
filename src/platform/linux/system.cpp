#include <unistd.h>

#include "platform/platform.h"

namespace kiln::platform {

uid_t effectiveUid() { return ::geteuid(); }
gid_t effectiveGid() { return ::getegid(); }
std::string defaultDataDir() { return "/var/lib/kiln"; }
std::string defaultLogDir() { return "/var/log/kiln"; }
const char* name() { return "linux"; }

}  // namespace kiln::platform
