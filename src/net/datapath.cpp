#include "net/datapath.h"

#include <fcntl.h>
#include <glob.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/path.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "storage/storage.h"

namespace kiln::datapath {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kSocketBuffer = 1 << 20;
constexpr auto kRunningDial = 1s;
constexpr auto kStopPoll = 100ms;
constexpr auto kReattachEvery = 2s;

std::string file(const std::string& dir, const char* name) { return joinPath(dir, name); }

bool exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

void removeRuntimeFiles(const std::string& dir, std::initializer_list<const char*> names) {
  for (const char* n : names) ::unlink(file(dir, n).c_str());
}

// One line of the worker's log (its standard output, a file): an error
// text on several lines is joined into one, and the line is flushed at
// once so that the log is current while the worker runs.
void say(std::string line) {
  std::replace(line.begin(), line.end(), '\n', ' ');
  fmt::print("{}\n", line);
  std::fflush(stdout);
}

// An empty file of 0600, asking the worker to end.
Status writeStop(const std::string& dir) {
  auto fd = KILN_TRY(storage::CreatePrivateFile(file(dir, "network.stop"), O_WRONLY | O_TRUNC));
  return {};
}

// Creates dir/name with `data`, 0600, owned by uid:gid, only when it does
// not exist yet. The content is written to a temporary file first and
// linked into place, so a reader (Start polls network.failed) never sees it
// half-written; the link fails when the name is taken.
Status writeOwned(const std::string& dir, const char* name, std::string_view data, long long uid, long long gid) {
  const std::string path = file(dir, name);
  const std::string tmp = joinPath(dir, fmt::format(".{}.{}", name, ::getpid()));
  ::unlink(tmp.c_str());  // left by an earlier worker of the same PID
  auto fd = KILN_TRY(storage::CreatePrivateFile(tmp, O_WRONLY | O_EXCL));
  Status result = [&]() -> Status {
    KILN_TRY_WRAP(writeAll(fd.get(), data), fmt::format("write {}", path));
    if (::fchown(fd.get(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0) {
      return failErrno(errno, fmt::format("chown {}", path));
    }
    if (::link(tmp.c_str(), path.c_str()) != 0) return failErrno(errno, fmt::format("create {}", path));
    return {};
  }();
  ::unlink(tmp.c_str());
  return result;
}

std::string portJSON(const Port& p) {
  return nlohmann::ordered_json{{"bridge", p.bridge}, {"endpoint", p.endpoint}, {"peer", p.peer}}.dump();
}

// TERM, INT and HUP end the worker's loop.
std::atomic<int> gStopSignal{0};
extern "C" void onStopSignal(int sig) { gStopSignal.store(sig); }

void sleepFor(std::chrono::milliseconds d) {
  timespec ts{static_cast<time_t>(d.count() / 1000), static_cast<long>((d.count() % 1000) * 1000000)};
  ::nanosleep(&ts, nullptr);  // a signal cuts it short, which is what the loop wants
}

// Kills the helper and collects it; its death by that signal is success.
Status killHelper(pid_t pid) {
  ::kill(pid, SIGKILL);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return failErrno(errno, "wait for kiln-net-helper");
  }
  if (WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) return {};
  return platform::exitStatus(st);
}

// The worker's reattach round: its peer back on the bridge.
void reattachOwn(const Context& ctx, host::Interfaces& host, const std::string& bridge, const std::string& peer) {
  auto members = host.Members(ctx, bridge);
  if (!members) return;
  if (std::find(members->begin(), members->end(), peer) != members->end()) return;
  if (auto st = host.AddMember(ctx, bridge, peer); !st) return say(st.error().message());
  if (auto st = host.Up(ctx, peer); !st) return say(st.error().message());
  say(fmt::format("reattached {} to {}", peer, bridge));
}

// Runs the helper until it exits or the worker is told to stop.
Status superviseHelper(const Context& ctx, host::Interfaces& host, const std::string& dir, const std::string& helper,
                       const Port& port, long long uid, long long gid) {
  platform::SpawnOptions opts;
  opts.program = helper;
  opts.args = {port.endpoint, file(dir, "network.sock"), std::to_string(uid), std::to_string(gid),
               file(dir, "network.ready")};
  opts.outputFd = STDOUT_FILENO;
  opts.newSession = false;
  const pid_t pid = KILN_TRY(platform::spawn(opts));

  auto nextReattach = Clock::now() + kReattachEvery;
  for (;;) {
    if (gStopSignal.load() != 0 || exists(file(dir, "network.stop"))) return killHelper(pid);
    int st = 0;
    const pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) return platform::exitStatus(st);
    if (r < 0 && errno != EINTR) {
      const int err = errno;
      (void)killHelper(pid);
      return failErrno(err, "wait for kiln-net-helper");
    }
    if (Clock::now() >= nextReattach) {
      reattachOwn(ctx, host, port.bridge, port.peer);
      nextReattach = Clock::now() + kReattachEvery;
    }
    sleepFor(kStopPoll);
  }
}

// The absolute path of the executable that runs as the worker.
Result<std::string> executable(const Options& opts) {
  if (opts.executable.empty()) {
    auto found = platform::executablePath();
    if (!found || found->empty()) return fail("cannot find executable path");
    return *found;
  }
  if (opts.executable.front() == '/') return cleanPath(opts.executable);
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  if (ec) return fail("cannot find executable path");
  return cleanPath(joinPath(cwd.string(), opts.executable));
}

Result<std::string> helperBeside(const std::string& exe) {
  const std::string helper = joinPath(dirName(exe), kHelperName);
  struct stat st{};
  if (::stat(helper.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || (st.st_mode & 0111) == 0) {
    return failf("{} missing beside {}; run task build or install both binaries", kHelperName, exe);
  }
  return helper;
}

// Serialises the starts of one port directory: a plain blocking lock on
// network.lock (0600), held until the result is destroyed. The directory
// itself is left as it is: the worker judges it.
Result<storage::LockFile> lockPort(const std::string& dir) {
  const std::string path = file(dir, "network.lock");
  auto fd = KILN_TRY(storage::CreatePrivateFile(path, O_RDWR));
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return failErrno(errno, fmt::format("lock {}", path));
  }
  return storage::LockFile(fd.release());
}

// A standard descriptor of this process to pass on, or -1 (the child then
// gets /dev/null) when it is closed.
int passOn(int fd) { return ::fcntl(fd, F_GETFD) >= 0 ? fd : -1; }

}  // namespace

Result<std::string> Helper(const Options& opts) {
  const std::string exe = KILN_TRY(executable(opts));
  return helperBeside(exe);
}

bool running(const std::string& dir) {
  if (!exists(file(dir, "network.ready"))) return false;
  return platform::connectUnix(file(dir, "network.sock"), kRunningDial).has_value();
}

Status Stop(const std::string& dir, const Options& opts) {
  const Timings& t = opts.timings;
  const std::string json = file(dir, "network.json");
  struct stat st{};
  if (::lstat(json.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return failErrno(errno, fmt::format("stat {}", json));
  }
  KILN_TRY(writeStop(dir));
  const auto deadline = Clock::now() + t.stopWait;
  while (Clock::now() < deadline) {
    if (!exists(json)) return {};
    sleepFor(t.poll);
  }
  if (!exists(json)) return {};
  return failf("network worker did not clean up; inspect {}", file(dir, "network.log"));
}

Status Start(const Context& ctx, const std::string& dir, const std::string& bridge, platform::Reaper& reaper,
             const Options& opts) {
  const Timings& t = opts.timings;
  const std::string exe = KILN_TRY(executable(opts));
  KILN_TRY(helperBeside(exe));
  auto lock = KILN_TRY(lockPort(dir));
  if (running(dir)) return {};
  KILN_TRY(Stop(dir, opts));
  removeRuntimeFiles(dir, {"network.sock", "network.ready", "network.stop", "network.failed"});

  const std::string logPath = file(dir, "network.log");
  const std::string failedPath = file(dir, "network.failed");
  auto log = KILN_TRY(storage::CreatePrivateFile(logPath, O_WRONLY | O_TRUNC));
  platform::SpawnOptions spawn;
  spawn.program = exe;
  spawn.args = {"network-port", "--run-dir", dir, "--bridge", bridge, "--uid", std::to_string(::getuid()),
                "--gid", std::to_string(::getgid())};
  // Standard output goes to the log; the worker sends its standard error
  // there itself once it has checked that it may run at all, so that a
  // refusal before that reaches this process's standard error.
  spawn.inputFd = passOn(STDIN_FILENO);
  spawn.outputFd = log.get();
  spawn.errorFd = passOn(STDERR_FILENO);
  spawn.newSession = true;  // the worker outlives this process
  const pid_t pid = KILN_TRY(platform::spawn(spawn));
  log.reset();

  bool watching = true;  // the child has not been collected here
  auto done = [&](Status result) -> Status {
    if (watching) reaper.track(pid);
    return result;
  };
  const auto deadline = Clock::now() + t.readiness;
  for (;;) {
    if (auto failed = storage::ReadFile(failedPath)) {
      return done(failf("network worker: {}; see {}", *failed, logPath));
    }
    if (exists(file(dir, "network.ready"))) return done({});
    if (watching) {
      int st = 0;
      const pid_t r = ::waitpid(pid, &st, WNOHANG);
      if (r == pid) {
        watching = false;
        if (auto ended = platform::exitStatus(st); !ended) {
          // A worker that failed after checking its directory wrote
          // network.failed just before it exited: its text says more.
          if (auto failed = storage::ReadFile(failedPath)) {
            return failf("network worker: {}; see {}", *failed, logPath);
          }
          return failf("network worker exited before readiness: {}; see {}", ended.error().message(), logPath);
        }
      } else if (r < 0 && errno != EINTR) {
        watching = false;  // collected elsewhere: readiness alone decides
      }
    }
    if (Clock::now() >= deadline || ctx.done()) {
      (void)writeStop(dir);
      if (ctx.done()) return done(fail(ctx.err()));
      return done(failf("network worker readiness timeout; see {}", logPath));
    }
    sleepFor(t.poll);
  }
}

Result<UniqueFd> Connect(const std::string& socketPath) {
  UniqueFd conn = KILN_TRY(platform::connectUnix(socketPath, kRunningDial));
  for (int opt : {SO_RCVBUF, SO_SNDBUF}) {
    int size = kSocketBuffer;
    if (::setsockopt(conn.get(), SOL_SOCKET, opt, &size, sizeof size) != 0) {
      return failErrno(errno, "set network helper socket buffer");
    }
  }
  return conn;
}

std::vector<std::string> PortDirs(const std::string& root) {
  std::vector<std::string> out;
  for (const std::string& pattern : {joinPath(joinPath(root, "bridges"), "*"), joinPath(joinPath(joinPath(root, "*"), "interfaces"), "*")}) {
    glob_t g{};
    if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
      for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
    }
    ::globfree(&g);
  }
  return out;
}

std::optional<Port> ReadPort(const std::string& dir) {
  auto text = storage::ReadFile(file(dir, "network.json"));
  if (!text) return std::nullopt;
  auto j = parseJSON(*text);
  if (!j || !j->is_object()) return std::nullopt;
  Port p;
  for (auto [key, out] : {std::pair{"bridge", &p.bridge}, {"endpoint", &p.endpoint}, {"peer", &p.peer}}) {
    auto it = j->find(key);
    if (it == j->end()) continue;
    if (!it->is_string()) return std::nullopt;
    *out = it->get<std::string>();
  }
  if (p.bridge.empty() || p.peer.empty()) return std::nullopt;
  return p;
}

std::vector<vnet::Reattached> ReattachPorts(const Context& ctx, host::Interfaces& host, const std::string& root) {
  std::vector<vnet::Reattached> out;
  std::map<std::string, std::vector<std::string>> members;  // read once per bridge
  for (const auto& dir : PortDirs(root)) {
    auto port = ReadPort(dir);
    if (!port || !running(dir) || !host.Exists(ctx, port->peer) || !host.IsBridge(ctx, port->bridge)) continue;
    auto cached = members.find(port->bridge);
    if (cached == members.end()) {
      auto read = host.Members(ctx, port->bridge);
      if (!read) continue;
      cached = members.emplace(port->bridge, std::move(*read)).first;
    }
    auto& list = cached->second;
    if (std::find(list.begin(), list.end(), port->peer) != list.end()) continue;
    vnet::Reattached r{.Bridge = port->bridge, .Peer = port->peer, .Err = {}};
    if (auto st = host.AddMember(ctx, port->bridge, port->peer); !st) {
      r.Err = st;
    } else if (auto up = host.Up(ctx, port->peer); !up) {
      r.Err = up;
      list.push_back(port->peer);
    } else {
      list.push_back(port->peer);
    }
    out.push_back(std::move(r));
  }
  return out;
}

Status RunWorker(host::Interfaces& host, const std::string& dir, const std::string& bridge, long long uid,
                 long long gid) {
  if (!platform::isRoot()) return fail("network worker requires root");
  if (::dup2(STDOUT_FILENO, STDERR_FILENO) < 0) return failErrno(errno, "redirect standard error");
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & 077) != 0) {
    return fail("network runtime directory must be a private directory");
  }
  if (static_cast<long long>(st.st_uid) != uid) return fail("network runtime directory has the wrong owner");

  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction sa{};
    sa.sa_handler = onStopSignal;
    ::sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, nullptr);
  }
  const Context ctx = Context::background();
  std::optional<host::Pair> pair;
  auto work = [&]() -> Status {
    if (!host.IsBridge(ctx, bridge)) return failf("{} is not a native bridge", bridge);
    const std::string helper = KILN_TRY(Helper());
    pair = KILN_TRY(host.CreatePair(ctx));
    const Port port{bridge, pair->endpoint, pair->peer};
    KILN_TRY(host.AddMember(ctx, bridge, port.peer));
    KILN_TRY(host.Up(ctx, port.endpoint));
    KILN_TRY(host.Up(ctx, port.peer));
    KILN_TRY(writeOwned(dir, "network.json", portJSON(port), uid, gid));
    return superviseHelper(ctx, host, dir, helper, port, uid, gid);
  };
  Status result = work();

  if (pair) {
    // Destroying one end of a veth pair takes the other with it.
    for (const auto& name : {pair->peer, pair->endpoint}) {
      if (!host.Exists(ctx, name)) continue;
      if (auto st = host.Destroy(ctx, name); !st) say(st.error().message());
    }
    removeRuntimeFiles(dir, {"network.sock", "network.ready", "network.stop", "network.json"});
  }
  if (!result) {
    (void)writeOwned(dir, "network.failed", result.error().message(), uid, gid);
  }
  std::fflush(stdout);
  return result;
}

}  // namespace kiln::datapath
