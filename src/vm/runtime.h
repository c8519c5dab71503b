// The VM runtime as the Engine and the front ends see it: starting,
// observing and stopping a VM, its power buttons, its display and serial
// console, its guest agent, and the VM's lifecycle lock.
//
// vm::Driver is the implementation that runs QEMU processes; tests of the
// modules above it use an in-memory one instead, so what they check does
// not depend on QEMU.
//
// Every operation that waits for the VM's lifecycle lock takes the caller's
// context: a cancelled or timed-out caller stops waiting and gets the
// context's error.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "qemu/launch.h"
#include "storage/storage.h"
#include "vm/guest_agent.h"

namespace kiln::vm {

enum class Phase { Stopped, Running };
std::string_view phaseName(Phase p);  // "stopped" / "running"

// "network change needs recovery; stop/start the VM to reconcile": an
// interface change whose outcome QEMU did not confirm.
extern const ErrorTag kNetworkStateUncertain;
// "disk backend remains open": a disk attach whose block node QEMU may
// still hold (the outcome of "blockdev-add" or "device_add" is unknown);
// the caller must keep the disk file.
extern const ErrorTag kDiskBackendOpen;
// "backup jobs could not be confirmed stopped; staging files retained": a
// failed live backup whose copy jobs may still be running inside QEMU; the
// caller must keep the target files.
extern const ErrorTag kBackupCleanup;

struct VMStatus {
  Phase phase = Phase::Stopped;
  pid_t pid = 0;  // 0 when stopped

  bool running() const { return phase == Phase::Running; }
  bool operator==(const VMStatus&) const = default;
};

// Gives the launch description of a VM; runs under the VM's lock after the
// runtime has seen that the VM is not running.
using PrepareFunc = std::function<Result<qemu::Spec>()>;

// The result of freezing a guest's file systems: whether a freeze was tried
// (then the caller must thaw, even when it failed) and how it went.
struct FreezeOutcome {
  bool attempted = false;
  kiln::Status result;
};

// A snapshot kept inside a VM's qcow2 disks, as listed from its primary
// (boot) disk.
struct Snapshot {
  std::string tag;
  bool has_ram = false;    // holds the VM's memory and device state
  int64_t size_bytes = 0;  // size of that saved state; 0 without memory
  std::string created_at;  // RFC 3339 UTC; empty when unknown

  bool operator==(const Snapshot&) const = default;
};

// One disk of a live backup: `source` is an attached image exactly as QEMU
// opened it, `target` the qcow2 file made for the copy (its directory
// exists; a file that exists there is refused, never overwritten).
struct BackupJob {
  std::string source, target;
  bool operator==(const BackupJob&) const = default;
};

class Runtime {
 public:
  virtual ~Runtime() = default;

  // Starts the VM unless it runs already (then gives its status unchanged).
  virtual Result<VMStatus> StartPreparedContext(const Context& ctx, const std::string& id,
                                                const PrepareFunc& prepare) = 0;
  // Asks the guest to power off, waits up to `graceful`, then SIGTERM, then
  // SIGKILL.
  virtual kiln::Status Stop(const Context& ctx, const std::string& id, std::chrono::milliseconds graceful) = 0;
  // SIGTERM at once, then SIGKILL.
  virtual kiln::Status ForceStop(const Context& ctx, const std::string& id) = 0;
  // Never fails; takes no lock.
  virtual VMStatus Status(const std::string& id) = 0;
  // "system_powerdown" (does not wait) / "system_reset"; nothing happens
  // for a stopped VM.
  virtual kiln::Status Shutdown(const Context& ctx, const std::string& id) = 0;
  virtual kiln::Status Reboot(const Context& ctx, const std::string& id) = 0;

  // Guest details from the guest agent; kGuestAgentUnavailable when the VM
  // is not running or its agent does not answer.
  virtual Result<vm::GuestAgentInfo> GuestAgentInfo(const Context& ctx, const std::string& id) = 0;
  // Freezes the guest's file systems for a consistent backup. Without a
  // reachable agent nothing is attempted and there is no error.
  virtual FreezeOutcome freezeGuest(const std::string& id) = 0;
  // Thaws them, retrying until the agent answers or the give-up time has
  // passed. Takes no context: a frozen guest must never stay frozen
  // because its caller went away.
  virtual kiln::Status thawGuest(const std::string& id) = 0;
  // Asks the guest agent for a clean reboot without waiting for it; nothing
  // happens for a stopped VM.
  virtual kiln::Status GuestReboot(const Context& ctx, const std::string& id) = 0;

  // The VM's lifecycle lock.
  virtual Result<storage::LockFile> LockContext(const Context& ctx, const std::string& id) = 0;
  // The lifecycle lock of a stopped VM; kVMRunning (vm/driver.h) while it
  // runs.
  virtual Result<storage::LockFile> LockStopped(const Context& ctx, const std::string& id) = 0;
  // The locks taken around interface and disk changes.
  virtual Result<storage::LockFile> LockInterfaces(const Context& ctx, const std::string& id) = 0;
  virtual Result<storage::LockFile> LockDisks(const Context& ctx, const std::string& id) = 0;

  // Replaces (`before` and `after`), adds (no `before`) or removes (no
  // `after`) one network interface of a running VM through QMP. `commit`
  // saves the new configuration and runs only once QEMU accepted the
  // change; a failed commit undoes it. A change in progress is marked by a
  // journal in the VM's run directory: an outcome QEMU did not confirm
  // fails with kNetworkStateUncertain and keeps the journal, and while it
  // exists every further change is refused the same way. Stopping the VM
  // clears it.
  virtual kiln::Status ChangeInterface(const Context& ctx, const std::string& id,
                                       const std::optional<qemu::InterfaceSpec>& before,
                                       const std::optional<qemu::InterfaceSpec>& after,
                                       const std::function<kiln::Status()>& commit) = 0;
  // The network references (the journal's before, then after) of a change
  // that has not finished; none without a journal.
  virtual Result<std::vector<std::string>> PendingNetworkReferences(const std::string& id) = 0;

  // Hot-plugs the qcow2 image `path` into a running VM as data disk
  // `diskID`: the same SCSI disk the launch gives a data disk, so it looks
  // the same after a restart. A refused device removes the node it added;
  // an outcome QEMU did not confirm fails with kDiskBackendOpen.
  virtual kiln::Status AttachDisk(const Context& ctx, const std::string& id, const std::string& diskID,
                                  const std::string& path) = 0;
  // Grows the attached image `path` of a running VM to `sizeGiB` GiB
  // ("attached disk not found", "disk shrinking is not supported"; the
  // current size is accepted).
  virtual kiln::Status GrowDisk(const Context& ctx, const std::string& id, const std::string& path,
                                int64_t sizeGiB) = 0;

  // Snapshots across all `disks` of the VM under one tag (primary disk
  // first: it holds the saved memory). A running VM is handled through
  // QMP, a stopped one with `qemu-img snapshot`; the caller holds the VM's
  // lifecycle lock. Without a running VM, `includeRAM` has no effect.
  virtual Result<Snapshot> CreateSnapshot(const Context& ctx, const std::string& id, const std::string& tag,
                                          bool includeRAM, const std::vector<std::string>& disks) = 0;
  // A running VM can only return to a snapshot with saved memory.
  virtual kiln::Status RestoreSnapshot(const Context& ctx, const std::string& id, const std::string& tag,
                                       const std::vector<std::string>& disks) = 0;
  virtual kiln::Status DeleteSnapshot(const Context& ctx, const std::string& id, const std::string& tag,
                                      const std::vector<std::string>& disks) = 0;
  // The snapshots of `primaryDisk` in the order the image lists them; read
  // with shared access, so it works beside a running QEMU and takes no
  // lock.
  virtual Result<std::vector<Snapshot>> ListSnapshots(const Context& ctx, const std::string& primaryDisk) = 0;

  // Copies every attached disk of a running VM into its job's target as of
  // one instant, with the guest's file systems frozen through its agent for
  // that instant (and always thawed again). Gives whether the copy is
  // consistent (the freeze worked); a guest without an agent gives a
  // crash-consistent copy. The targets are made with mode 0600 and are not
  // flushed to stable storage: a caller that keeps them syncs them. A failed
  // backup removes its targets, except when its QEMU jobs could not be
  // confirmed stopped: that error carries kBackupCleanup. The caller holds
  // the VM's lifecycle lock.
  virtual Result<bool> BackupDisks(const Context& ctx, const std::string& id, const std::vector<BackupJob>& jobs) = 0;

  // Stops the shared port worker of native bridge `bridge`.
  virtual kiln::Status StopBridge(const std::string& bridge) = 0;
  virtual kiln::Status ReattachNetworkPorts() = 0;

  // Attaches the process's terminal to the VM's serial console until the
  // user quits.
  virtual kiln::Status Console(const std::string& id) = 0;
  // Writes preview.png in the VM's run directory from the display.
  virtual kiln::Status Screenshot(const Context& ctx, const std::string& id) = 0;

  // The VM's run directory: its sockets (console.sock, vnc.sock) and
  // serial.log live there.
  virtual std::string vmDir(const std::string& id) const = 0;
  virtual std::string SerialLogPath(const std::string& id) const = 0;
  virtual std::string previewPath(const std::string& id) const = 0;
};

}  // namespace kiln::vm
