/*
 * Starts a QEMU process per VM, works out from files and the kernel whether it still runs, and
 * stops it in steps of rising force. Operations that start, stop or command a VM first take its
 * lock through LockContext, then ask Status, and act on the answer while still holding the lock. A
 * start prepares sockets and log, spawns QEMU, records its PID and identity, hands it to the
 * reaper and looks once more before reporting success. A stop removes those records after the
 * process has been seen to be gone, so a failed stop can be tried again. The console is the
 * exception: it holds no lock and relays bytes between the caller's descriptors and the VM's
 * socket with two threads.
 */
#include "vm/driver.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/fd.h"
#include "core/path.h"
#include "core/text.h"
#include "platform/descriptors.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "qemu/assets.h"
#include "qemu/qmp.h"
#include "storage/storage.h"
#include "vm/console.h"

namespace kiln::vm {

const ErrorTag kBridgeUnavailable{"bridge networking is not available yet", ErrorKind::Unavailable};
const ErrorTag kVMRunning{"vm is running", ErrorKind::Conflict};

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kStartCheck = 400ms;
constexpr auto kAdoptDial = 1s;
constexpr auto kQMPDial = 3s;
constexpr auto kScreenshotDial = 5s;
constexpr auto kConsoleDial = 3s;
constexpr auto kSignalWait = 5s;
constexpr auto kExitPoll = 100ms;
constexpr std::size_t kLogTailLines = 20;
constexpr const char* kNetworkChangeFile = "network-change.json";

// Blocks SIGPIPE in the calling thread so that writes to a closed peer fail
// with EPIPE instead of ending the process.
void blockSigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace

// ---------------------------------------------------------------------------
// Port workers until networking exists

Status UnavailablePortWorkers::start(const std::string&, const std::string& bridge) {
  return fail(Error(fmt::format("bridge {}: bridge networking is not available yet", bridge),
                    &kBridgeUnavailable));
}
Status UnavailablePortWorkers::stop(const std::string&) { return {}; }
Status UnavailablePortWorkers::reattach(const std::string&) { return {}; }
Result<UniqueFd> UnavailablePortWorkers::connect(const std::string&) {
  return fail(Error("bridge networking is not available yet", &kBridgeUnavailable));
}

// Any phase other than Running reads as "stopped".
std::string_view phaseName(Phase p) { return p == Phase::Running ? "running" : "stopped"; }

// ---------------------------------------------------------------------------
// Pure helpers

std::string logTail(std::string_view text, std::size_t maxLines) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  // With text "a\nb\nc\n" and maxLines 2, the text is first cut to "a\nb\nc"; the walk then finds
  // the line feed at 3, then the one at 1, and returns "b\nc".
  if (text.empty() || maxLines == 0) return {};
  std::size_t start = text.size();
  // Walk back over maxLines line feeds; the tail starts after the last one.
  for (std::size_t lines = 1;; ++lines) {
    // A text that begins with a line feed brings start to 0. Without the test, start - 1 would
    // wrap round to npos and rfind would search the whole text again.
    std::size_t nl = start == 0 ? std::string_view::npos : text.rfind('\n', start - 1);
    if (nl == std::string_view::npos) return std::string(text);
    if (lines == maxLines) return std::string(text.substr(nl + 1));
    start = nl;
  }
}

Result<pid_t> parsePID(std::string_view text) {
  text = trimSpace(text);
  long long v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first character that is not a digit, so the comparison of ptr with the
  // end is what rejects "12x". The range check keeps the cast to pid_t from changing the value.
  // Zero and negative numbers pass here; Status turns them down.
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || v > INT32_MAX ||
      v < INT32_MIN) {
    return failf("invalid PID {}", quote(text));
  }
  return static_cast<pid_t>(v);
}

// ---------------------------------------------------------------------------
// Driver

Driver::Driver(std::string runDir, DriverOptions options)
    : runDir_(std::move(runDir)),
      workers_(options.portWorkers ? std::move(options.portWorkers)
                                   : std::make_shared<UnavailablePortWorkers>()),
      qemuProgram_(std::move(options.qemuProgram)),
      guestAgent_(options.guestAgent),
      interfaceTimeouts_(options.interfaces),
      macPrefix_(std::move(options.macPrefix)) {}

Driver::~Driver() = default;

std::string Driver::vmDir(const std::string& id) const { return joinPath(runDir_, id); }
std::string Driver::pidPath(const std::string& id) const { return joinPath(vmDir(id), "qemu.pid"); }
std::string Driver::identityPath(const std::string& id) const {
  return joinPath(vmDir(id), "qemu.pid.identity");
}
std::string Driver::qmpPath(const std::string& id) const { return joinPath(vmDir(id), "qmp.sock"); }
std::string Driver::consolePath(const std::string& id) const { return joinPath(vmDir(id), "console.sock"); }
std::string Driver::qgaPath(const std::string& id) const { return joinPath(vmDir(id), "guest-agent.sock"); }
std::string Driver::logPath(const std::string& id) const { return joinPath(vmDir(id), "qemu.log"); }
std::string Driver::SerialLogPath(const std::string& id) const { return joinPath(vmDir(id), "serial.log"); }
std::string Driver::previewPath(const std::string& id) const { return joinPath(vmDir(id), "preview.png"); }
std::string Driver::networkChangePath(const std::string& id) const {
  return joinPath(vmDir(id), kNetworkChangeFile);
}

Result<storage::LockFile> Driver::LockContext(const Context& ctx, const std::string& id) {
  // The ID becomes a directory name under runDir_, so it is checked before any path is built from
  // it.
  KILN_TRY(storage::ValidateID(id));
  KILN_TRY(storage::EnsurePrivateDir(runDir_));
  return storage::Lock(ctx, joinPath(vmDir(id), "lifecycle.lock"));
}

Result<storage::LockFile> Driver::LockStopped(const Context& ctx, const std::string& id) {
  auto lock = KILN_TRY(LockContext(ctx, id));
  // The check runs under the lock that is then returned. StartPreparedContext needs the same lock,
  // so the VM cannot be started through it until the caller lets go.
  if (Status(id).running()) {
    lock.release();
    return fail("stop the VM before changing hardware", &kVMRunning);
  }
  return lock;
}

// Takes the same lock as LockDisks and the lifecycle operations, so all of these exclude one
// another. Unlike LockStopped, it accepts a running VM.
Result<storage::LockFile> Driver::LockInterfaces(const Context& ctx, const std::string& id) {
  return LockContext(ctx, id);
}
Result<storage::LockFile> Driver::LockDisks(const Context& ctx, const std::string& id) {
  return LockContext(ctx, id);
}

kiln::Status Driver::writePID(const std::string& id, pid_t pid) {
  KILN_TRY(storage::EnsurePrivateDir(vmDir(id)));
  std::string identity = KILN_TRY(platform::processIdentity(pid));
  // The identity goes first: once a new qemu.pid appears, the file that vouches for it is already
  // there.
  KILN_TRY(storage::WriteFile(identityPath(id), identity, 0600));
  return storage::WriteFile(pidPath(id), std::to_string(pid), 0600);
}

// Results of unlink are ignored, so this may run when either file is missing, for instance after a
// writePID that failed halfway.
void Driver::clearPID(const std::string& id) {
  ::unlink(identityPath(id).c_str());
  ::unlink(pidPath(id).c_str());
}

// Reports no errors: a bad ID, an unreadable file or a process that cannot be confirmed gives a
// default VMStatus. It takes no lock itself, and in the adoption case it writes the PID files.
VMStatus Driver::Status(const std::string& id) {
  if (!storage::ValidateID(id)) return {};
  auto text = storage::ReadFile(pidPath(id));
  pid_t pid = 0;
  if (!text) {
    // Adoption is tried when the PID file does not exist. After any other read error a file may
    // well be there, and adopting would overwrite it.
    if (text.error().sysErrno() != ENOENT) return {};
    // Adoption: the process serving qmp.sock is the VM's QEMU. Most VMs
    // without a PID file are simply stopped and have no socket at all.
    if (::access(qmpPath(id).c_str(), F_OK) != 0) return {};
    // The socket file alone proves nothing, because it can outlive its process; a connection
    // succeeds if something still listens on it.
    auto conn = platform::connectUnix(qmpPath(id), kAdoptDial);
    if (!conn) return {};
    auto peer = platform::socketPeerPid(conn->get());
    conn->reset();
    if (!peer || !platform::processAlive(*peer)) return {};
    // An adopted process counts as running once its PID and identity are stored, since signalVM
    // cannot work without the identity file.
    if (!writePID(id, *peer)) return {};
    return {Phase::Running, *peer};
  }
  auto parsed = parsePID(*text);
  // To kill(), zero and negative numbers mean process groups, so such a value must not leave here
  // as a VM's PID.
  if (!parsed || *parsed <= 0) return {};
  pid = *parsed;
  reaper_.reap(pid);  // a child of ours that exited is collected first
  if (!platform::processAlive(pid)) return {};
  // A recorded identity that differs means the PID now belongs to another process. If the identity
  // file cannot be read, the live PID is still reported as running, but signalVM will refuse to
  // signal it.
  if (auto recorded = storage::ReadFile(identityPath(id))) {
    auto current = platform::processIdentity(pid);
    if (!current || *current != *recorded) return {};
  }
  return {Phase::Running, pid};
}

// Stops the workers of each directory under "interfaces", then the one of the VM's directory
// itself. A failure does not end the round; the last error is returned after every worker has been
// asked to stop.
kiln::Status Driver::stopNetworkHelpers(const std::string& vmRunDir) {
  std::optional<Error> last;
  std::error_code ec;
  const fs::path interfaces = fs::path(vmRunDir) / "interfaces";
  if (fs::is_directory(interfaces, ec)) {
    for (const auto& entry : fs::directory_iterator(interfaces, ec)) {
      std::error_code dec;
      if (!entry.is_directory(dec)) continue;
      if (auto st = workers_->stop(entry.path().string()); !st) last = st.error();
    }
  }
  if (auto st = workers_->stop(vmRunDir); !st) last = st.error();
  // The journal of an interface change is deleted after all stops succeeded, so it survives for a
  // later attempt when one fails.
  if (!last) {
    if (auto st = storage::RemoveFile(joinPath(vmRunDir, kNetworkChangeFile)); !st) last = st.error();
  }
  if (last) return fail(*last);
  return {};
}

Result<VMStatus> Driver::StartPreparedContext(const Context& ctx, const std::string& id,
                                              const PrepareFunc& prepare) {
  auto lock = KILN_TRY(LockContext(ctx, id));
  // Starting a VM that already runs succeeds with its current status, and prepare is not called.
  if (auto st = Status(id); st.running()) return st;

  qemu::Spec spec = KILN_TRY(prepare());
  // The lock, the run directory and the PID files all belong to id; a spec for another VM would
  // run under the wrong lock.
  if (spec.ID != id) return fail("prepared VM ID changed");
  KILN_TRY(qemu::validateForHost(spec));

  const std::string dir = vmDir(id);
  KILN_TRY_WRAP(storage::EnsurePrivateDir(dir), "mkdir run dir");
  // Workers left from an earlier run must be gone before new ones start, so a failure here ends
  // the start.
  KILN_TRY(stopNetworkHelpers(dir));
  KILN_TRY(storage::RemoveFile(networkChangePath(id)));
  ::unlink(qmpPath(id).c_str());

  std::string program = qemuProgram_;
  if (program.empty()) program = KILN_TRY(qemu::Locate("qemu-system-aarch64"));

  // Holds pointers into spec.Interfaces, whose elements must stay in place until the connection
  // loop below is done.
  std::vector<qemu::InterfaceSpec*> bridged;
  for (auto& nic : spec.Interfaces) {
    if (nic.Network != "bridge") continue;
    nic.Socket = joinPath(joinPath(joinPath(runDir_, "bridges"), nic.Bridge), "network.sock");
    // Descriptors 0 to 2 are the standard streams. The number counts bridge interfaces alone: with
    // one non-bridge NIC followed by two bridge NICs, the latter get 3 and 4. It must be set
    // before buildArgs, and conns must be filled in this same order for the numbers to match.
    nic.FD = 3 + static_cast<int>(bridged.size());
    bridged.push_back(&nic);
  }
  auto args = KILN_TRY(spec.buildArgs(dir));

  const std::string log = logPath(id);
  // O_TRUNC drops the output of earlier runs, so the tail quoted after a failed start comes from
  // this launch.
  UniqueFd logFd(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!logFd.valid()) return fail(Error::fromErrno(errno).wrap("create qemu log"));

  // Bridge interfaces: start (or find) the bridge's port worker and connect
  // to it; the connections become descriptors 3, 4, ... of QEMU.
  std::vector<UniqueFd> conns;
  for (auto* nic : bridged) {
    const std::string portDir = dirName(nic->Socket);
    // Two NICs on one bridge share a port directory, so start may be called for a worker that
    // already runs; each NIC still gets its own connection.
    auto step = [&]() -> kiln::Status {
      KILN_TRY(storage::EnsurePrivateDir(portDir));
      KILN_TRY(workers_->start(portDir, nic->Bridge));
      auto conn = workers_->connect(nic->Socket);
      if (!conn) return fail(std::move(conn).error().wrap("connect network helper"));
      conns.push_back(std::move(*conn));
      return {};
    };
    // The cleanup covers workers below the VM's own directory. The bridge's worker lives under
    // "bridges", may serve other VMs too, and is left running until StopBridge.
    if (auto st = step(); !st) {
      (void)stopNetworkHelpers(dir);
      return fail(st.error());
    }
  }

  platform::SpawnOptions opts;
  opts.program = program;
  opts.args = std::move(args);
  opts.outputFd = logFd.get();
  for (const auto& c : conns) opts.inherit.push_back(c.get());
  opts.newSession = true;
  auto spawned = platform::spawn(opts);
  // QEMU has its own copies by now. Closing these lets the workers notice the end of a connection
  // when QEMU exits, which a copy held here would hide.
  conns.clear();
  logFd.reset();
  if (!spawned) {
    (void)stopNetworkHelpers(dir);
    return fail(std::move(spawned).error().wrap("start qemu"));
  }
  const pid_t pid = *spawned;
  // The check looks at QEMU 400 ms after its launch; recording the PID
  // files happens within that time instead of before it.
  const auto checkAt = Clock::now() + kStartCheck;

  // Without its files, later calls could not signal this process, so it is killed at once. The
  // reaper does not track it yet, which leaves its exit status for the waitpid below to collect.
  if (auto st = writePID(id, pid); !st) {
    ::kill(pid, SIGKILL);
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    clearPID(id);
    (void)stopNetworkHelpers(dir);
    return fail(st.error());
  }
  reaper_.track(pid);
  ctx.logger().debug("qemu started", {{"vm", id}, {"pid", pid}});

  std::this_thread::sleep_until(checkAt);
  // A QEMU that rejects its arguments or cannot open a resource has usually exited by now. Being
  // alive at this moment is what counts as started; nothing here waits for the guest to boot.
  if (!reaper_.reap(pid) && platform::processAlive(pid)) return VMStatus{Phase::Running, pid};

  clearPID(id);
  (void)stopNetworkHelpers(dir);
  std::string tail;
  // An unreadable log leaves the tail empty; the error still names the log's path.
  if (auto text = storage::ReadFile(log)) tail = logTail(*text, kLogTailLines);
  return failf("qemu exited immediately; see {}\n{}", log, tail);
}

// Polls, because an adopted QEMU need not be a child of this process and then cannot be waited
// for. With a 250 ms timeout it looks at about 0, 100, 200 and 300 ms; the last look, after the
// loop, catches an exit during the final sleep. A zero timeout gives that single look.
bool Driver::waitExit(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    reaper_.reap(pid);
    if (!platform::processAlive(pid)) return true;
    std::this_thread::sleep_for(kExitPoll);
  }
  reaper_.reap(pid);
  return !platform::processAlive(pid);
}

// Compares the identity again directly before kill(), since the PID may have changed hands while
// stop was waiting. A missing identity file is an error here.
kiln::Status Driver::signalVM(const std::string& id, pid_t pid, int sig) {
  auto recorded = storage::ReadFile(identityPath(id));
  if (!recorded) {
    return fail(std::move(recorded).error().wrap("cannot safely signal VM without process identity"));
  }
  auto current = platform::processIdentity(pid);
  // No identity usually means the process has exited. That is success for the caller; it is an
  // error if the process is still alive.
  if (!current) {
    reaper_.reap(pid);
    if (platform::processAlive(pid)) return fail(current.error());
    return {};  // already gone
  }
  if (*current != *recorded) return failf("VM process identity changed; refusing to signal PID {}", pid);
  if (::kill(pid, sig) != 0) return failErrno(errno, fmt::format("signal {}", pid));
  return {};
}

// Goes from a guest power-down (waiting up to graceful) to SIGTERM and then SIGKILL, each signal
// followed by a wait of up to 5 s. With graceful at 30 s the waits alone can reach about 40 s, and
// the VM's lock is held all that time.
kiln::Status Driver::stop(const Context& ctx, const std::string& id, std::chrono::milliseconds graceful,
                          bool guestShutdown) {
  auto lock = KILN_TRY(LockContext(ctx, id));
  const std::string dir = vmDir(id);
  auto cleanup = [&]() -> kiln::Status {
    clearPID(id);
    return stopNetworkHelpers(dir);
  };
  const VMStatus st = Status(id);
  // A VM that is already stopped still gets its stale PID files and helpers removed, so stopping
  // twice is not an error.
  if (!st.running()) return cleanup();
  const pid_t pid = st.pid;

  if (guestShutdown) {
    // If QMP cannot be reached, the graceful wait is skipped and SIGTERM follows at once. The
    // outcome of the power-down request is ignored, because the wait shows whether it worked.
    if (auto client = qemu::QMPClient::dial(qmpPath(id), kQMPDial)) {
      (void)client->powerdown();
      client->close();
      if (waitExit(pid, graceful)) return cleanup();
    }
  }

  // ESRCH means the process vanished between the identity check and kill(); the wait that follows
  // confirms it. Other errors, such as a changed identity, end the stop with the PID files kept.
  if (auto sent = signalVM(id, pid, SIGTERM); !sent && sent.error().sysErrno() != ESRCH) {
    return fail(sent.error());
  }
  if (waitExit(pid, kSignalWait)) return cleanup();

  if (auto sent = signalVM(id, pid, SIGKILL); !sent && sent.error().sysErrno() != ESRCH) {
    return fail(sent.error().wrap(fmt::format("kill qemu {}", pid)));
  }
  if (waitExit(pid, kSignalWait)) return cleanup();
  return failf("qemu {} did not exit after SIGKILL", pid);
}

kiln::Status Driver::Stop(const Context& ctx, const std::string& id, std::chrono::milliseconds graceful) {
  return stop(ctx, id, graceful, true);
}

kiln::Status Driver::ForceStop(const Context& ctx, const std::string& id) { return stop(ctx, id, 0ms, false); }

kiln::Status Driver::qmpCommand(const Context& ctx, const std::string& id, std::string_view command) {
  auto lock = KILN_TRY(LockContext(ctx, id));
  // A VM that is not running makes the command a successful no-op.
  if (!Status(id).running()) return {};
  auto client = KILN_TRY(qemu::QMPClient::dial(qmpPath(id), kQMPDial));
  // Any command other than "system_reset" ends up as a power-down, so a new command needs its own
  // branch. The result covers the request alone; nobody waits for the guest to act on it.
  auto result = command == "system_reset" ? client.reset() : client.powerdown();
  client.close();
  return result;
}

kiln::Status Driver::Shutdown(const Context& ctx, const std::string& id) {
  return qmpCommand(ctx, id, "system_powerdown");
}
kiln::Status Driver::Reboot(const Context& ctx, const std::string& id) { return qmpCommand(ctx, id, "system_reset"); }

kiln::Status Driver::StopBridge(const std::string& bridge) {
  KILN_TRY(storage::ValidateID(bridge));
  // The same directory that StartPreparedContext gives to the bridge's NICs.
  return workers_->stop(joinPath(joinPath(runDir_, "bridges"), bridge));
}

kiln::Status Driver::ReattachNetworkPorts() { return workers_->reattach(runDir_); }

kiln::Status Driver::Screenshot(const Context& ctx, const std::string& id) {
  auto lock = KILN_TRY(LockContext(ctx, id));
  if (!Status(id).running()) return fail("VM is not running");
  // QEMU writes to a temporary name in the same directory, and the rename then replaces the
  // preview in one step, so a reader sees the old image or the finished new one.
  const std::string next = joinPath(vmDir(id), "preview.next.png");
  // Removes the temporary file on every way out; after a successful rename there is nothing left
  // to unlink. It refers to next, which must therefore be declared before it.
  struct RemoveNext {
    const std::string& path;
    ~RemoveNext() { ::unlink(path.c_str()); }
  } removeNext{next};
  auto client = KILN_TRY(qemu::QMPClient::dial(qmpPath(id), kScreenshotDial, kScreenshotDial));
  KILN_TRY(client.execute("screendump", nlohmann::json{{"filename", next}, {"format", "png"}}));
  client.close();
  if (::rename(next.c_str(), previewPath(id).c_str()) != 0) {
    return failErrno(errno, "rename screenshot");
  }
  return {};
}

kiln::Status Driver::Console(const std::string& id) {
  return Console(id, STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO);
}

// Takes no lifecycle lock, so an open console does not keep another caller from stopping the VM.
kiln::Status Driver::Console(const std::string& id, int in, int out, int err) {
  if (!Status(id).running()) return failf("vm {} is not running", id);
  UniqueFd conn = KILN_TRY_WRAP(platform::connectUnix(consolePath(id), kConsoleDial), "connect console");
  (void)writeAll(err, "connected to console (Ctrl+A Q to quit)\n");
  auto raw = KILN_TRY(RawTerminal::enter(in));

  // Keyboard input reaches proxyConsoleInput through a socket pair fed by
  // this thread, so that ending the console never leaves a thread blocked
  // on the caller's input.
  auto [feedR, feedW] = KILN_TRY(platform::makeSocketPair());
  // Every step that can return early comes before the threads start, because destroying a
  // std::thread that has not been joined ends the program.
  auto [doneR, doneW] = KILN_TRY(platform::makePipe());
  // Each thread posts one byte when it ends, and nobody reads it: the pipe stays readable, and two
  // bytes cannot fill it.
  auto post = [&] { (void)!::write(doneW.get(), "x", 1); };

  std::thread output([&] {
    blockSigpipe();
    char buf[4096];
    while (true) {
      ssize_t n = ::read(conn.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || !writeAll(out, std::string_view(buf, static_cast<size_t>(n)))) break;
    }
    post();
  });
  std::thread input([&] {
    blockSigpipe();
    (void)proxyConsoleInput(conn.get(), feedR.get());
    post();
  });

  bool inputOpen = true;
  while (true) {
    pollfd fds[2] = {{doneR.get(), POLLIN, 0}, {in, POLLIN, 0}};
    // After the end of input the second entry is left out; a descriptor at end of file stays
    // ready, and the loop would spin on it.
    int n = ::poll(fds, inputOpen ? 2 : 1, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (fds[0].revents != 0)) break;
    if (inputOpen && fds[1].revents != 0) {
      char buf[1024];
      ssize_t got = ::read(in, buf, sizeof buf);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        // The session goes on for now: bytes already fed still reach the proxy before it sees the
        // end, and its return then wakes this loop through the done pipe.
        inputOpen = false;
        ::shutdown(feedW.get(), SHUT_WR);  // proxy sees the end of input
        continue;
      }
      std::string_view data(buf, static_cast<size_t>(got));
      while (!data.empty()) {
        // MSG_NOSIGNAL gives this thread the protection the two helpers get from blockSigpipe,
        // without altering the caller's signal mask. A send may take part of the data, hence the
        // loop.
        ssize_t w = ::send(feedW.get(), data.data(), data.size(), MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        data.remove_prefix(static_cast<size_t>(w));
      }
    }
  }
  // End both tasks: the connection's reader and the proxy's writes fail on
  // the shut-down socket, and the proxy's reads end on the closed feed.
  ::shutdown(conn.get(), SHUT_RDWR);
  ::shutdown(feedW.get(), SHUT_RDWR);
  // Both threads use this function's locals by reference, so they must have ended before it
  // returns.
  output.join();
  input.join();
  return {};
}

}  // namespace kiln::vm
