// The host console: a signed-in administrator's WebSocket bridged to a
// login shell on a new pseudo-terminal, running as the daemon's user.
#pragma once

#include "api/http.h"

namespace kiln::api {
struct ResourceDeps;
}

namespace kiln::modules::host {

api::Handler consoleStream(const api::ResourceDeps& deps);

}  // namespace kiln::modules::host
