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

// A new, unconnected local stream socket, close-on-exec, and non-blocking
// when asked.
Result<UniqueFd> openUnixSocket(bool nonBlocking);

// True when `fd` is a local (Unix) socket: the only kind that can pass
// descriptors. False for other sockets, other files and bad descriptors.
bool isUnixSocket(int fd);

}  // namespace kiln::platform
