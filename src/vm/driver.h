// The Driver starts, observes and stops the QEMU process of each VM.
//
// It keeps no process handles between calls: everything it knows lives in
// the VM's run directory (runDir/ID), so any process can find and control a
// VM that another process started. A running VM is recognised by qemu.pid,
// guarded against PID reuse by qemu.pid.identity, and, when qemu.pid is
// missing, by asking the kernel which process serves the VM's qmp.sock.
// Every operation that changes a VM holds the VM's lifecycle.lock, waiting
// for it only as long as the caller's context lasts.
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

#include <nlohmann/json_fwd.hpp>

#include "core/context.h"
#include "core/error.h"
#include "platform/reaper.h"
#include "qemu/launch.h"
#include "storage/storage.h"
#include "vm/guest_agent.h"
#include "vm/runtime.h"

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
  // A connection to a worker's socket, ready to hand to QEMU.
  virtual Result<UniqueFd> connect(const std::string& socket) = 0;
};

// Used until the networking module provides workers: starting one fails with
// kBridgeUnavailable, stopping and reattaching do nothing (none can run).
class UnavailablePortWorkers final : public PortWorkers {
 public:
  Status start(const std::string& dir, const std::string& bridge) override;
  Status stop(const std::string& dir) override;
  Status reattach(const std::string& runDir) override;
  Result<UniqueFd> connect(const std::string& socket) override;
};

extern const ErrorTag kBridgeUnavailable;  // "bridge networking is not available yet"
// The VM is running and must be stopped first: changing its hardware
// ("stop the VM before changing hardware"), deleting it ("vm <name> is
// running; stop it first").
extern const ErrorTag kVMRunning;

// ---------------------------------------------------------------------------
// Pure helpers (exposed for tests)

// The last `maxLines` lines of `text`, trailing line feeds dropped, joined
// by line feeds.
std::string logTail(std::string_view text, std::size_t maxLines);
// A PID file's content: trimmed decimal; fails on anything else.
Result<pid_t> parsePID(std::string_view text);

// True for the interface IDs net0 to net31 (each names its PCIe root port).
bool validInterfaceID(std::string_view id);
// The "netdev_add" arguments of a NIC for a QEMU of major version
// `qemuMajor`. A bridge NIC's connection is passed beforehand with "getfd"
// under the interface ID: QEMU 8 and later take it as a stream backend,
// older ones (whose stream backend cannot be hot-added over a passed
// descriptor) as a socket backend with the same length-prefixed framing. A
// switch NIC's multicast socket is bound to qemu::kSwitchLocalAddress.
Result<nlohmann::json> networkBackend(const qemu::InterfaceSpec& nic, int qemuMajor);

// ---------------------------------------------------------------------------

using platform::Reaper;

// How long an interface change waits for QEMU and the guest.
struct InterfaceTimeouts {
  // Each command that creates a backend or a NIC, and the hand-over of a
  // port worker connection.
  std::chrono::milliseconds command{10'000};
  // A NIC's removal: "device_del" (with its retries) and the guest's
  // confirmation together.
  std::chrono::milliseconds detach{15'000};
  // How long, and how often, "device_del" is sent again while the guest
  // answers that it is busy with an earlier hot-plug.
  std::chrono::milliseconds busyRetry{5'000};
  std::chrono::milliseconds busyInterval{100};
};

struct DriverOptions {
  std::shared_ptr<PortWorkers> portWorkers;  // null: UnavailablePortWorkers
  std::string qemuProgram;                   // empty: locate qemu-system-aarch64
  GuestAgentTimeouts guestAgent;
  InterfaceTimeouts interfaces;
  // Prefix of the MACs derived for interfaces changed without one; empty:
  // qemu::kDefaultMACPrefix.
  std::string macPrefix;
};

class Driver final : public Runtime {
 public:
  explicit Driver(std::string runDir, DriverOptions options = {});
  ~Driver() override;
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  const std::string& runDir() const { return runDir_; }

  Result<VMStatus> StartPreparedContext(const Context& ctx, const std::string& id,
                                        const PrepareFunc& prepare) override;
  kiln::Status Stop(const Context& ctx, const std::string& id, std::chrono::milliseconds graceful) override;
  kiln::Status ForceStop(const Context& ctx, const std::string& id) override;
  // May adopt a QEMU found through qmp.sock.
  VMStatus Status(const std::string& id) override;
  kiln::Status Shutdown(const Context& ctx, const std::string& id) override;
  kiln::Status Reboot(const Context& ctx, const std::string& id) override;

  // Fails with kGuestAgentUnavailable when the VM is not running, and with
  // "qemu guest agent is not responding: <cause>" (same identity) when the
  // agent does not answer the connection or "guest-info" within the
  // caller's time; the other details are optional.
  Result<vm::GuestAgentInfo> GuestAgentInfo(const Context& ctx, const std::string& id) override;
  FreezeOutcome freezeGuest(const std::string& id) override;
  kiln::Status thawGuest(const std::string& id) override;
  // Under the VM's lock.
  kiln::Status GuestReboot(const Context& ctx, const std::string& id) override;

  Result<storage::LockFile> LockContext(const Context& ctx, const std::string& id) override;
  Result<storage::LockFile> LockStopped(const Context& ctx, const std::string& id) override;
  Result<storage::LockFile> LockInterfaces(const Context& ctx, const std::string& id) override;
  Result<storage::LockFile> LockDisks(const Context& ctx, const std::string& id) override;

  kiln::Status ChangeInterface(const Context& ctx, const std::string& id,
                               const std::optional<qemu::InterfaceSpec>& before,
                               const std::optional<qemu::InterfaceSpec>& after,
                               const std::function<kiln::Status()>& commit) override;
  Result<std::vector<std::string>> PendingNetworkReferences(const std::string& id) override;
  kiln::Status AttachDisk(const Context& ctx, const std::string& id, const std::string& diskID,
                          const std::string& path) override;
  kiln::Status GrowDisk(const Context& ctx, const std::string& id, const std::string& path, int64_t sizeGiB) override;
  Result<Snapshot> CreateSnapshot(const Context& ctx, const std::string& id, const std::string& tag, bool includeRAM,
                                  const std::vector<std::string>& disks) override;
  kiln::Status RestoreSnapshot(const Context& ctx, const std::string& id, const std::string& tag,
                               const std::vector<std::string>& disks) override;
  kiln::Status DeleteSnapshot(const Context& ctx, const std::string& id, const std::string& tag,
                              const std::vector<std::string>& disks) override;
  Result<std::vector<Snapshot>> ListSnapshots(const Context& ctx, const std::string& primaryDisk) override;
  Result<bool> BackupDisks(const Context& ctx, const std::string& id, const std::vector<BackupJob>& jobs) override;
  kiln::Status StopBridge(const std::string& bridge) override;
  kiln::Status ReattachNetworkPorts() override;

  // Attaches the terminal on `in`/`out` (messages on `err`) to the VM's
  // serial console until the user quits (Ctrl+A q), input ends or the
  // connection ends; the one-argument form uses the standard streams.
  kiln::Status Console(const std::string& id) override;
  kiln::Status Console(const std::string& id, int in, int out, int err);
  kiln::Status Screenshot(const Context& ctx, const std::string& id) override;

  std::string vmDir(const std::string& id) const override;
  std::string pidPath(const std::string& id) const;
  std::string identityPath(const std::string& id) const;
  std::string qmpPath(const std::string& id) const;
  std::string consolePath(const std::string& id) const;
  std::string qgaPath(const std::string& id) const;
  std::string logPath(const std::string& id) const;
  std::string SerialLogPath(const std::string& id) const override;
  std::string previewPath(const std::string& id) const override;
  // The journal of an unfinished interface change.
  std::string networkChangePath(const std::string& id) const;

 private:
  kiln::Status stop(const Context& ctx, const std::string& id, std::chrono::milliseconds graceful,
                    bool guestShutdown);
  kiln::Status writePID(const std::string& id, pid_t pid);
  void clearPID(const std::string& id);
  kiln::Status signalVM(const std::string& id, pid_t pid, int sig);
  bool waitExit(pid_t pid, std::chrono::milliseconds timeout);
  kiln::Status stopNetworkHelpers(const std::string& vmRunDir);
  kiln::Status qmpCommand(const Context& ctx, const std::string& id, std::string_view command);
  kiln::Status thawOnce(const std::string& id);

  std::string runDir_;
  std::shared_ptr<PortWorkers> workers_;
  std::string qemuProgram_;
  GuestAgentTimeouts guestAgent_;
  InterfaceTimeouts interfaceTimeouts_;
  std::string macPrefix_;
  Reaper reaper_;
};

}  // namespace kiln::vm
