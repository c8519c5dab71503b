// The Driver starts, observes and stops the QEMU process of each VM.
//
// It keeps no process handles between calls: everything it knows lives in
// the VM's run directory (runDir/ID), so any process can find and control a
// VM that another process started. A running VM is recognised by qemu.pid,
// guarded against PID reuse by qemu.pid.identity, and, when qemu.pid is
// missing, by asking the kernel which process serves the VM's qmp.sock.
// Every operation that changes a VM holds the VM's lifecycle.lock.
//
// The only in-memory state is the reaper: children this Driver launched are
// collected when they exit, so a dead QEMU never lingers as a zombie while
// the Driver lives. Destroying the Driver stops the reaper; QEMU processes
// keep running (a restarted daemon finds them again through the PID files).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "core/context.h"
#include "core/error.h"
#include "qemu/launch.h"
#include "storage/storage.h"
#include "vm/guest_agent.h"

namespace kiln::vm {

// The port workers that carry a bridge interface's frames (one per port
// directory). The networking module provides the real implementation; the
// Driver only starts and stops them.
struct PortWorkers {
  virtual ~PortWorkers() = default;
  // Starts (or finds running) the worker of port directory `dir` for native
  // bridge `bridge`; its socket is dir/network.sock once this succeeds.
  virtual Status start(const std::string& dir, const std::string& bridge) = 0;
  // Stops the worker of `dir`; nothing running is not an error.
  virtual Status stop(const std::string& dir) = 0;
  // Reattaches the ports found under the run directory `runDir`.
  virtual Status reattach(const std::string& runDir) = 0;
};

// Used until the networking module provides workers: starting one fails with
// kBridgeUnavailable, stopping and reattaching do nothing (none can run).
class UnavailablePortWorkers final : public PortWorkers {
 public:
  Status start(const std::string& dir, const std::string& bridge) override;
  Status stop(const std::string& dir) override;
  Status reattach(const std::string& runDir) override;
};

extern const ErrorTag kBridgeUnavailable;  // "bridge networking is not available yet"
// The VM is running and must be stopped first: changing its hardware
// ("stop the VM before changing hardware"), deleting it ("vm <name> is
// running; stop it first").
extern const ErrorTag kVMRunning;

enum class Phase { Stopped, Running };
std::string_view phaseName(Phase p);  // "stopped" / "running"

struct VMStatus {
  Phase phase = Phase::Stopped;
  pid_t pid = 0;  // 0 when stopped

  bool running() const { return phase == Phase::Running; }
  bool operator==(const VMStatus&) const = default;
};

// Gives the launch description of a VM; runs under the VM's lock after the
// Driver has seen that the VM is not running.
using PrepareFunc = std::function<Result<qemu::Spec>()>;

// ---------------------------------------------------------------------------
// Pure helpers (exposed for tests)

// The last `maxLines` lines of `text`, trailing line feeds dropped, joined
// by line feeds.
std::string logTail(std::string_view text, std::size_t maxLines);
// A PID file's content: trimmed decimal; fails on anything else.
Result<pid_t> parsePID(std::string_view text);

// ---------------------------------------------------------------------------

// Collects exited children of this process that it was asked to track.
// One thread, started with the first tracked child and stopped (joined) on
// destruction; it polls the tracked children every `interval`.
class Reaper {
 public:
  explicit Reaper(std::chrono::milliseconds interval = std::chrono::milliseconds(100));
  ~Reaper();
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;

  void track(pid_t pid);
  // Reaps `pid` now if it is a tracked child that has exited. True when the
  // child is gone (reaped now or earlier, or never tracked).
  bool reap(pid_t pid);
  // Number of tracked children not yet reaped.
  std::size_t tracked() const;

 private:
  void run();
  bool reapLocked(pid_t pid);

  const std::chrono::milliseconds interval_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::set<pid_t> children_;
  bool stop_ = false;
  std::thread thread_;
};

struct DriverOptions {
  std::shared_ptr<PortWorkers> portWorkers;  // null: UnavailablePortWorkers
  std::string qemuProgram;                   // empty: locate qemu-system-aarch64
  GuestAgentTimeouts guestAgent;
};

// The result of freezing a guest's file systems: whether a freeze was tried
// (then the caller must thaw, even when it failed) and how it went.
struct FreezeOutcome {
  bool attempted = false;
  kiln::Status result;
};

class Driver {
 public:
  explicit Driver(std::string runDir, DriverOptions options = {});
  ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  const std::string& runDir() const { return runDir_; }

  // Starts the VM unless it runs already (then gives its status unchanged).
  Result<VMStatus> StartPreparedContext(const Context& ctx, const std::string& id,
                                        const PrepareFunc& prepare);
  // Asks the guest to power off, waits up to `graceful`, then SIGTERM, then
  // SIGKILL.
  kiln::Status Stop(const std::string& id, std::chrono::milliseconds graceful);
  // SIGTERM at once, then SIGKILL.
  kiln::Status ForceStop(const std::string& id);
  // Never fails; takes no lock. May adopt a QEMU found through qmp.sock.
  VMStatus Status(const std::string& id);
  // "system_powerdown" (does not wait) / "system_reset".
  kiln::Status Shutdown(const std::string& id);
  kiln::Status Reboot(const std::string& id);

  // Guest details from the guest agent. Fails with kGuestAgentUnavailable
  // when the VM is not running, and with "qemu guest agent is not
  // responding: <cause>" (same identity) when the agent does not answer the
  // connection or "guest-info"; the other details are optional.
  Result<vm::GuestAgentInfo> GuestAgentInfo(const std::string& id);
  // Freezes the guest's file systems for a consistent backup. Without a
  // reachable agent nothing is attempted and there is no error.
  FreezeOutcome freezeGuest(const std::string& id);
  // Thaws them, retrying until the agent answers or the give-up time has
  // passed (then gives the last failure).
  kiln::Status thawGuest(const std::string& id);
  // Asks the guest agent for a clean reboot under the VM's lock without
  // waiting for it; nothing happens for a stopped VM.
  kiln::Status GuestReboot(const std::string& id);

  Result<storage::LockFile> LockContext(const Context& ctx, const std::string& id);
  Result<storage::LockFile> LockStopped(const std::string& id);
  Result<storage::LockFile> LockInterfaces(const std::string& id);
  Result<storage::LockFile> LockDisks(const std::string& id);

  // Stops the shared port worker of native bridge `bridge`.
  kiln::Status StopBridge(const std::string& bridge);
  kiln::Status ReattachNetworkPorts();

  // Attaches the terminal on `in`/`out` (messages on `err`) to the VM's
  // serial console until the user quits (Ctrl+A q), input ends or the
  // connection ends.
  kiln::Status Console(const std::string& id);
  kiln::Status Console(const std::string& id, int in, int out, int err);
  // Writes preview.png in the VM's run directory from the display.
  kiln::Status Screenshot(const std::string& id);

  std::string vmDir(const std::string& id) const;
  std::string pidPath(const std::string& id) const;
  std::string identityPath(const std::string& id) const;
  std::string qmpPath(const std::string& id) const;
  std::string consolePath(const std::string& id) const;
  std::string qgaPath(const std::string& id) const;
  std::string logPath(const std::string& id) const;
  std::string SerialLogPath(const std::string& id) const;
  std::string previewPath(const std::string& id) const;

 private:
  kiln::Status stop(const std::string& id, std::chrono::milliseconds graceful, bool guestShutdown);
  kiln::Status writePID(const std::string& id, pid_t pid);
  void clearPID(const std::string& id);
  kiln::Status signalVM(const std::string& id, pid_t pid, int sig);
  bool waitExit(pid_t pid, std::chrono::milliseconds timeout);
  kiln::Status stopNetworkHelpers(const std::string& vmRunDir);
  kiln::Status qmpCommand(const std::string& id, std::string_view command);
  kiln::Status thawOnce(const std::string& id);

  std::string runDir_;
  std::shared_ptr<PortWorkers> workers_;
  std::string qemuProgram_;
  GuestAgentTimeouts guestAgent_;
  Reaper reaper_;
};

}  // namespace kiln::vm
