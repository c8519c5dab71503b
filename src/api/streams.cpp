#include "api/streams.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "api/hub.h"
#include "api/websocket.h"
#include "core/clock.h"
#include "core/fd.h"
#include "core/text.h"
#include "engine/engine.h"
#include "jobs/job.h"
#include "jobs/service.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "storage/storage.h"

namespace kiln::api {

using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

constexpr auto kWriteTimeout = 10s;
constexpr auto kForever = std::chrono::hours(24 * 365);
constexpr size_t kAuthMessageLimit = 4097;
constexpr size_t kBridgeMessageLimit = 1048577;
constexpr size_t kSerialReplay = 65536;

// Runs `fn` on a thread of its own and joins it when destroyed.
class Task {
 public:
  template <class F>
  explicit Task(F&& fn) : thread_(std::forward<F>(fn)) {}
  ~Task() {
    if (thread_.joinable()) thread_.join();
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

 private:
  std::thread thread_;
};

// Closes the connection when the session expires or is revoked; checks it
// again every `recheck`. Stops when destroyed.
class SessionWatcher {
 public:
  SessionWatcher(const StreamDeps& deps, ws::Conn& conn, std::string token, std::int64_t expiresAt)
      : thread_([this, &deps, &conn, token = std::move(token), expiresAt] { run(deps, conn, token, expiresAt); }) {}
  ~SessionWatcher() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  SessionWatcher(const SessionWatcher&) = delete;
  SessionWatcher& operator=(const SessionWatcher&) = delete;

 private:
  void run(const StreamDeps& deps, ws::Conn& conn, const std::string& token, std::int64_t expiresAt) {
    auto expiry = std::chrono::system_clock::from_time_t(static_cast<time_t>(expiresAt));
    for (;;) {
      auto next = std::chrono::system_clock::now() + deps.timings.recheck;
      bool expiring = expiry <= next;
      {
        std::unique_lock lock(mu_);
        if (cv_.wait_until(lock, std::min(next, expiry), [&] { return stop_; })) return;
      }
      if (conn.closing() || conn.context().done()) return;
      if (expiring) {
        conn.close(ws::kPolicyViolation, "session expired");
        return;
      }
      auto [ctx, cancel] = conn.context().withTimeout(3s);
      auto session = deps.checkSession(ctx, token);
      cancel();
      if (!session && session.error().is(deps.invalidCredentials)) {
        conn.close(ws::kPolicyViolation, "session revoked");
        return;
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

// A WebSocket whose first message signed in; the watcher runs as long as
// this lives.
struct Authenticated {
  Session session;
  std::unique_ptr<SessionWatcher> watcher;
};

// Waits for {"token": ...} and checks it (and, with `adminOnly`, the
// administrator role); on failure the connection is closed with the reason
// and nothing is returned.
std::optional<Authenticated> acceptAuthenticated(const StreamDeps& deps, ws::Conn& conn, bool adminOnly = false) {
  conn.setReadLimit(kAuthMessageLimit);
  auto first = conn.read(Clock::now() + deps.timings.authWait);
  std::string token;
  if (first && !first->binary) {
    auto doc = json::parse(first->data, nullptr, false);
    if (doc.is_object() && doc.contains("token") && doc["token"].is_string()) token = doc["token"].get<std::string>();
  }
  if (token.empty()) {
    conn.close(ws::kPolicyViolation, "authentication required");
    return std::nullopt;
  }
  if (!deps.checkSession) {
    conn.close(ws::kTryAgainLater, "authentication unavailable");
    return std::nullopt;
  }
  auto session = deps.checkSession(conn.context(), token);
  if (!session) {
    if (session.error().is(deps.invalidCredentials)) {
      conn.close(ws::kPolicyViolation, "unauthorized");
    } else {
      conn.context().logger().warn("websocket authentication unavailable", {{"error", session.error()}});
      conn.close(ws::kTryAgainLater, "authentication unavailable");
    }
    return std::nullopt;
  }
  if (adminOnly && session->principal.role != kRoleAdmin) {
    conn.close(ws::kPolicyViolation, "administrator role required");
    return std::nullopt;
  }
  Authenticated a{*session, nullptr};
  a.watcher = std::make_unique<SessionWatcher>(deps, conn, std::move(token), session->expiresAt);
  return a;
}

// A feed event as the streams send it: the job's JSON with its label.
struct FeedJob {
  json job;
  std::string id, action, state, target;
  bool isPrivate() const { return jobs::isPrivateAction(action); }
  bool finished() const { return jobs::isFinishedState(state); }
};

std::optional<FeedJob> decodeEvent(const jobs::Event& e) {
  auto doc = json::parse(e.Payload, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  FeedJob f;
  auto text = [&](const char* key) {
    auto it = doc.find(key);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  f.id = text("id");
  f.action = text("action");
  f.state = text("state");
  f.target = text("target");
  if (f.id.empty()) return std::nullopt;
  doc["label"] = jobs::actionLabel(f.action);
  f.job = std::move(doc);
  return f;
}

std::string invalidateMessage(const std::vector<std::string>& names) {
  return json{{"type", "invalidate"}, {"resources", names}}.dump();
}

// ---- job and event streams ----

Response stream(const StreamDeps& deps, Request& req, bool events) {
  if (!deps.jobService) return errorResponse(503, "job queue unavailable");
  return ws::accept(req, [&deps, events](ws::Conn& conn) {
    auto auth = acceptAuthenticated(deps, conn);
    if (!auth) return;
    auto [subCtx, cancelSub] = conn.context().withTimeout(5s);
    auto feed = deps.jobService->Subscribe(subCtx);
    cancelSub();
    if (!feed) {
      conn.close(ws::kInternalError, "job stream unavailable");
      return;
    }
    std::unique_ptr<ResourceHub::Subscription> notices;
    if (events && deps.hub) notices = deps.hub->subscribe();

    auto [listCtx, cancelList] = conn.context().withTimeout(10s);
    auto list = deps.jobService->PublicList(listCtx);
    cancelList();
    if (!list) {
      conn.close(ws::kInternalError, "job stream unavailable");
      return;
    }
    std::string snapshot = R"({"type":"snapshot")";
    if (!list->empty()) {
      snapshot += R"(,"jobs":[)";
      for (size_t i = 0; i < list->size(); ++i) snapshot += (i ? "," : "") + jobs::toJSON((*list)[i]);
      snapshot += "]";
    }
    snapshot += "}";
    if (!conn.writeText(snapshot, kWriteTimeout)) {
      conn.close(ws::kInternalError, "job stream unavailable");
      return;
    }

    // The client only sends control frames; a data message ends the stream.
    std::atomic<bool> ended{false};
    Task reader([&] {
      auto msg = conn.read(Clock::now() + kForever);
      if (msg) conn.close(ws::kPolicyViolation, "unexpected data message");
      ended = true;
    });
    auto nextPing = Clock::now() + deps.timings.ping;
    while (!ended && !conn.closing()) {
      if (conn.context().done()) break;
      if (Clock::now() >= nextPing) {
        if (!conn.ping(5s)) {
          conn.close(ws::kInternalError, "job stream unavailable");
          break;
        }
        nextPing = Clock::now() + deps.timings.ping;
      }
      if (auto ev = (*feed)->Receive(notices ? 50ms : 200ms)) {
        auto job = decodeEvent(*ev);
        if (!job) continue;
        std::vector<std::string> outgoing;
        if (job->isPrivate()) {
          if (events && job->state == jobs::kStateSucceeded) outgoing.push_back(invalidateMessage({"preview:" + job->target}));
        } else {
          outgoing.push_back(json{{"type", "update"}, {"job", job->job}}.dump());
          if (events && job->finished()) outgoing.push_back(invalidateMessage(invalidatedBy(job->action)));
        }
        bool ok = true;
        for (const auto& m : outgoing) ok = ok && conn.writeText(m, kWriteTimeout).has_value();
        if (!ok) {
          conn.close(ws::kInternalError, "job stream unavailable");
          break;
        }
      } else if ((*feed)->Closed()) {
        break;
      }
      if (notices) {
        while (auto n = notices->next(0ms)) {
          if (!conn.writeText(invalidateMessage(*n), kWriteTimeout)) {
            ended = true;
            break;
          }
        }
      }
    }
    conn.end();
  });
}

// ---- the wait stream of one job ----

Status writeWaitEvent(Stream& out, std::string_view name, const std::string& jobJSON) {
  return out.write(fmt::format("event: {}\ndata: {}\n\n", name, jobJSON), Clock::now() + kWriteTimeout);
}

Response waitJob(const StreamDeps& deps, Request& req) {
  if (!deps.jobService) return errorResponse(503, "job queue unavailable");
  std::string id = req.decodedParam("id");
  auto [subCtx, cancelSub] = req.ctx.withTimeout(5s);
  auto feed = deps.jobService->Subscribe(subCtx);
  cancelSub();
  if (!feed) return errorResponse(503, "job stream unavailable");
  auto job = deps.jobService->Get(req.ctx, id);
  if (!job || job->Private()) return errorResponse(404, "job unavailable");

  Response r;
  r.setHeader("Content-Type", "text/event-stream");
  r.setHeader("Cache-Control", "no-cache");
  r.setHeader("Connection", "keep-alive");
  r.setHeader("X-Accel-Buffering", "no");
  std::shared_ptr<jobs::Subscription> sub = std::move(*feed);
  r.takeover = [&deps, sub, id, first = std::move(*job)](Stream& out) {
    if (first.Finished()) {
      (void)writeWaitEvent(out, "done", jobs::toJSON(first));
      return;
    }
    if (!writeWaitEvent(out, "update", jobs::toJSON(first))) return;
    auto limit = Clock::now() + deps.timings.waitLimit;
    auto nextPing = Clock::now() + deps.timings.ping;
    char probe[512];
    while (Clock::now() < limit && !out.context().done()) {
      if (Clock::now() >= nextPing) {
        if (!out.write(": ping\n\n", Clock::now() + kWriteTimeout)) return;
        nextPing = Clock::now() + deps.timings.ping;
      }
      // A client that went away shows as the end of its side.
      auto got = out.read(probe, sizeof probe, Clock::now());
      if ((got && *got == 0) || (!got && !got.error().is(&kStreamTimeout))) return;
      auto ev = sub->Receive(200ms);
      if (!ev) {
        if (sub->Closed()) return;
        continue;
      }
      auto changed = decodeEvent(*ev);
      if (!changed || changed->id != id) continue;
      if (changed->finished()) {
        auto [ctx, cancel] = out.context().withTimeout(5s);
        auto full = deps.jobService->Get(ctx, id);
        cancel();
        (void)writeWaitEvent(out, "done", full ? jobs::toJSON(*full) : changed->job.dump());
        return;
      }
      if (!writeWaitEvent(out, "update", changed->job.dump())) return;
    }
  };
  return r;
}

// ---- VM console and display ----

// Sends the end of the serial log (all of it when small).
Status replaySerial(ws::Conn& conn, const std::string& path) {
  auto log = storage::ReadFile(path);
  if (!log) return conn.writeBinary("", kWriteTimeout);
  std::string_view tail(*log);
  if (tail.size() > kSerialReplay) tail.remove_prefix(tail.size() - kSerialReplay);
  return conn.writeBinary(tail, kWriteTimeout);
}

// Reads what `fd` has, waiting in short slices until `stop` or the
// context; 0 at end, -1 on failure or when stopped.
ssize_t readSome(int fd, char* buf, size_t n, const std::atomic<bool>& stop, const Context& ctx) {
  for (;;) {
    if (stop || ctx.done()) return -1;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, 200);
    if (r < 0 && errno != EINTR) return -1;
    if (r <= 0) continue;
    ssize_t got = ::read(fd, buf, n);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return got;
  }
}

// Sends what `fd` gives to the WebSocket as binary messages until it ends,
// fails or is stopped.
void pumpToClient(int fd, ws::Conn& conn, const std::atomic<bool>& stop) {
  char buf[32768];
  for (;;) {
    ssize_t got = readSome(fd, buf, sizeof buf, stop, conn.context());
    if (got <= 0) return;
    if (!conn.writeBinary(std::string_view(buf, static_cast<size_t>(got)), kWriteTimeout)) return;
  }
}

Response streamVMConsole(const StreamDeps& deps, Request& req, bool display) {
  std::string ref = req.decodedParam("id");
  return ws::accept(req, [&deps, ref, display](ws::Conn& conn) {
    auto auth = acceptAuthenticated(deps, conn, true);
    if (!auth) return;
    auto status = deps.engine->StatusVM(ref);
    if (!status || status->phase != "running") {
      conn.close(ws::kPolicyViolation, "VM is not running");
      return;
    }
    std::string dir = deps.engine->Driver().vmDir(status->manifest.ID);
    auto sock = platform::connectUnix(dir + (display ? "/vnc.sock" : "/console.sock"), 3s);
    if (!sock) {
      conn.close(ws::kInternalError, "console unavailable");
      return;
    }
    conn.setReadLimit(kBridgeMessageLimit);
    Status ready = display ? conn.writeText(R"({"type":"ready"})", kWriteTimeout)
                           : replaySerial(conn, dir + "/serial.log");
    if (!ready) return;

    int fd = sock->get();
    std::atomic<bool> stop{false};
    {
      // WebSocket to socket.
      Task input([&] {
        for (;;) {
          auto msg = conn.read(Clock::now() + kForever);
          if (!msg) break;
          if (!msg->binary) {
            conn.close(ws::kUnsupportedData, "unexpected text message");
            break;
          }
          if (!writeAll(fd, msg->data)) break;
        }
        stop = true;
        ::shutdown(fd, SHUT_RDWR);
      });
      // Socket to WebSocket.
      pumpToClient(fd, conn, stop);
      // Ends the other direction too: the client is told, and its answer
      // ends the reader.
      conn.end();
      ::shutdown(fd, SHUT_RDWR);
    }
  });
}

// ---- host console ----

Response hostConsole(const StreamDeps& deps, Request& req) {
  return ws::accept(req, [&deps](ws::Conn& conn) {
    auto auth = acceptAuthenticated(deps, conn, true);
    if (!auth) return;
    conn.setReadLimit(kBridgeMessageLimit);
    const char* shellEnv = std::getenv("SHELL");
    std::string shell = shellEnv != nullptr && *shellEnv != '\0' ? shellEnv : "/bin/zsh";
    auto pty = platform::openPseudoTerminal();
    if (!pty) {
      conn.close(ws::kInternalError, "shell unavailable");
      return;
    }
    UniqueFd primary(pty->primary);
    UniqueFd secondary(pty->secondary);
    platform::SpawnOptions so;
    so.program = shell;
    so.args = {"-l"};
    so.terminalFd = secondary.get();
    so.env = {"TERM=xterm-256color"};
    auto pid = platform::spawn(so);
    secondary.reset();
    if (!pid) {
      conn.context().logger().warn("start host shell", {{"shell", shell}, {"error", pid.error()}});
      conn.close(ws::kInternalError, "shell unavailable");
      return;
    }
    std::atomic<bool> stop{false};
    {
      Task output([&] {
        pumpToClient(primary.get(), conn, stop);
        // The shell ended (or the client went): close the session.
        conn.end();
      });
      for (;;) {
        auto msg = conn.read(Clock::now() + kForever);
        if (!msg) break;
        if (msg->binary) {
          if (!writeAll(primary.get(), msg->data)) break;
          continue;
        }
        auto resize = json::parse(msg->data, nullptr, false);
        if (!resize.is_object()) continue;
        auto dim = [&](const char* key) -> unsigned {
          auto it = resize.find(key);
          if (it == resize.end() || !it->is_number_unsigned()) return 0;
          auto v = it->get<std::uint64_t>();
          return v > 0xFFFF ? 0 : static_cast<unsigned>(v);
        };
        unsigned cols = dim("cols"), rows = dim("rows");
        if (cols != 0 && rows != 0) (void)platform::setTerminalSize(primary.get(), rows, cols);
      }
      stop = true;
    }
    primary.reset();
    ::kill(-*pid, SIGKILL);
    ::kill(*pid, SIGKILL);
    int st;
    while (::waitpid(*pid, &st, 0) < 0 && errno == EINTR) {
    }
  });
}

}  // namespace

std::vector<std::string> invalidatedBy(std::string_view action) {
  if (hasPrefix(action, "network.") || hasPrefix(action, "vm.interface.")) return {"networks", "interfaces", "vms"};
  return {"vms", "disks", "storage", "usb"};
}

std::map<std::string, Handler, std::less<>> streamHandlers(std::shared_ptr<const StreamDeps> deps) {
  auto bind = [deps](auto fn) { return Handler([deps, fn](Request& req) { return fn(*deps, req); }); };
  return {
      {"streamJobs", bind([](const StreamDeps& d, Request& r) { return stream(d, r, false); })},
      {"streamEvents", bind([](const StreamDeps& d, Request& r) { return stream(d, r, true); })},
      {"waitJob", bind(waitJob)},
      {"consoleVM", bind([](const StreamDeps& d, Request& r) { return streamVMConsole(d, r, false); })},
      {"displayVM", bind([](const StreamDeps& d, Request& r) { return streamVMConsole(d, r, true); })},
      {"hostConsole", bind(hostConsole)},
  };
}

}  // namespace kiln::api
