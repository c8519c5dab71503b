#include <unistd.h>

#include "platform/platform.h"

namespace kiln::platform {

uid_t effectiveUid() { return ::geteuid(); }
gid_t effectiveGid() { return ::getegid(); }
std::string defaultDataDir() { return "/Library/Application Support/kiln"; }
std::string defaultLogDir() { return "/Library/Logs/kiln"; }
const char* name() { return "darwin"; }

}  // namespace kiln::platform
