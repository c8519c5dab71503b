// The live routes: the job stream and the event stream (WebSocket), the
// wait stream of one job (server-sent events), and the WebSocket bridges to
// a VM's serial console, a VM's display (VNC) and a shell on the host.
//
// A WebSocket client signs in with its first message, {"token": session
// token}, within 5 s; the session is checked again every 5 s and the
// connection closes when the token expires or stops being valid (a password
// change).
//
// Every stream runs on its connection without a thread of its own (live.h):
// a waiting stream costs a socket and its buffers. Work that may block (a
// VM's status and socket, starting a shell) goes to the server's pool once
// the client has signed in. The process keeps at most a budget of streams;
// past it a new one is answered 503 before it starts.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "api/http.h"
#include "core/error.h"

namespace kiln {
class WorkPool;
}
namespace kiln::engine {
class Engine;
}
namespace kiln::jobs {
class Service;
}

namespace kiln::api {

class ResourceHub;
class StreamBudget;

// A signed-in WebSocket session.
struct Session {
  Principal principal;
  std::int64_t expiresAt = 0;  // Unix seconds
};

// Checks a session token (API keys are not accepted on WebSockets).
using SessionCheck = std::function<Result<Session>(const Context& ctx, std::string_view token)>;

struct StreamTimings {
  std::chrono::milliseconds authWait{5000};      // for the first message
  std::chrono::milliseconds recheck{5000};       // session re-check period
  std::chrono::milliseconds ping{20000};         // keep-alive on streams
  std::chrono::milliseconds waitLimit{std::chrono::hours(2)};  // a job wait
};

struct StreamDeps {
  engine::Engine* engine = nullptr;
  const jobs::Service* jobService = nullptr;  // absent: 503 "job queue unavailable"
  SessionCheck checkSession;
  ErrorId invalidCredentials = nullptr;  // the failure meaning "unauthorized"
  ResourceHub* hub = nullptr;            // the event stream's invalidations
  WorkPool* pool = nullptr;              // blocking set-up of bridges; absent: done in place
  StreamBudget* budget = nullptr;        // absent: no bound
  StreamTimings timings;
};

// The handlers of streamJobs, streamEvents, waitJob, consoleVM, displayVM
// and hostConsole. `deps` must outlive them.
std::map<std::string, Handler, std::less<>> streamHandlers(std::shared_ptr<const StreamDeps> deps);

}  // namespace kiln::api
