#include "net/datapath.h"

#include <fcntl.h>
#include <glob.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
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

// An empty file of 0600, asking the worker to end.
Status writeStop(const std::string& dir) {
  auto fd = KILN_TRY(storage::CreatePrivateFile(file(dir, "network.stop"), O_WRONLY | O_TRUNC));
  return {};
}

// Creates `path` exclusively with `data`, 0600, owned by uid:gid.
Status writeOwned(const std::string& path, std::string_view data, long long uid, long long gid) {
  auto fd = KILN_TRY(storage::CreatePrivateFile(path, O_WRONLY | O_EXCL));
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failErrno(errno, fmt::format("write {}", path));
    done += static_cast<size_t>(n);
  }
  if (::fchown(fd.get(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0) {
    return failErrno(errno, fmt::format("chown {}", path));
  }
  return {};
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
  if (auto st = host.AddMember(ctx, bridge, peer); !st) {
    fmt::print("{}\n", st.error().message());
    return;
  }
  if (auto st = host.Up(ctx, peer); !st) {
    fmt::print("{}\n", st.error().message());
    return;
  }
  fmt::print("reattached {} to {}\n", peer, bridge);
  std::fflush(stdout);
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
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) return platform::exitStatus(st);
    if (Clock::now() >= nextReattach) {
      reattachOwn(ctx, host, port.bridge, port.peer);
      nextReattach = Clock::now() + kReattachEvery;
    }
    sleepFor(kStopPoll);
  }
}

}  // namespace

Result<std::string> Helper() {
  auto found = platform::executablePath();
  if (!found) return fail("cannot find executable path");
  const std::string exe = *found;
  const std::string helper = joinPath(dirName(exe), kHelperName);
  struct stat st{};
  if (::stat(helper.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || (st.st_mode & 0111) == 0) {
    return failf("{} missing beside {}; run task build or install both binaries", kHelperName, exe);
  }
  return helper;
}

bool running(const std::string& dir) {
  if (!exists(file(dir, "network.ready"))) return false;
  return platform::connectUnix(file(dir, "network.sock"), kRunningDial).has_value();
}

Status Stop(const std::string& dir, const Timings& t) {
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
             const Timings& t) {
  KILN_TRY(Helper());
  auto lock = KILN_TRY(storage::Lock(ctx, file(dir, "network.lock")));
  if (running(dir)) return {};
  KILN_TRY(Stop(dir, t));
  removeRuntimeFiles(dir, {"network.sock", "network.ready", "network.stop", "network.failed"});

  const std::string exe = KILN_TRY(platform::executablePath());
  const std::string logPath = file(dir, "network.log");
  auto log = KILN_TRY(storage::CreatePrivateFile(logPath, O_WRONLY | O_TRUNC));
  platform::SpawnOptions opts;
  opts.program = exe;
  opts.args = {"network-port", "--run-dir", dir, "--bridge", bridge, "--uid", std::to_string(::getuid()),
               "--gid", std::to_string(::getgid())};
  opts.outputFd = log.get();
  opts.newSession = true;
  const pid_t pid = KILN_TRY(platform::spawn(opts));
  log.reset();

  bool watching = true;  // the child has not exited yet
  auto done = [&](Status result) -> Status {
    if (watching) reaper.track(pid);
    return result;
  };
  const auto deadline = Clock::now() + t.readiness;
  for (;;) {
    if (auto failed = storage::ReadFile(file(dir, "network.failed"))) {
      return done(failf("network worker: {}; see {}", *failed, logPath));
    }
    if (exists(file(dir, "network.ready"))) return done({});
    if (watching) {
      int st = 0;
      if (::waitpid(pid, &st, WNOHANG) == pid) {
        watching = false;
        if (auto ended = platform::exitStatus(st); !ended) {
          return failf("network worker exited before readiness: {}; see {}", ended.error().message(), logPath);
        }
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
    KILN_TRY(writeOwned(file(dir, "network.json"), portJSON(port), uid, gid));
    return superviseHelper(ctx, host, dir, helper, port, uid, gid);
  };
  Status result = work();

  if (pair) {
    // Destroying one end of a veth pair takes the other with it.
    for (const auto& name : {pair->peer, pair->endpoint}) {
      if (!host.Exists(ctx, name)) continue;
      if (auto st = host.Destroy(ctx, name); !st) fmt::print("{}\n", st.error().message());
    }
    removeRuntimeFiles(dir, {"network.sock", "network.ready", "network.stop", "network.json"});
  }
  if (!result) {
    (void)writeOwned(file(dir, "network.failed"), result.error().message(), uid, gid);
  }
  std::fflush(stdout);
  return result;
}

}  // namespace kiln::datapath
