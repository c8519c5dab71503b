// Local (Unix) stream sockets.
#pragma once

#include <chrono>
#include <string>

#include "core/error.h"
#include "core/fd.h"

namespace kiln::platform {

// Connects to the Unix socket at `path`, waiting at most `timeout` (a full
// listen backlog is retried until then). The descriptor comes back
// blocking and close-on-exec. Failures: "dial unix <path>: connect: ...",
// "dial unix <path>: i/o timeout".
Result<UniqueFd> connectUnix(const std::string& path, std::chrono::steady_clock::duration timeout);

}  // namespace kiln::platform
