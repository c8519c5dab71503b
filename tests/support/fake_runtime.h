// An in-memory VM runtime for tests of the modules above the Driver.
//
// A VM "runs" as a record: starting one runs the caller's preparation (as
// the Driver does, under the VM's lock), keeps the launch description it
// gives and marks the VM running with a made-up PID; stopping clears the
// record. Nothing is launched. Every call except Status is recorded as
// "<operation> <id>" so a test can check what the code under test asked
// for. The lifecycle lock is the same lock file the Driver uses, in the
// run directory given to the constructor, so lock waits (and the caller's
// context ending them) behave as they do with the Driver.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/path.h"
#include "core/text.h"
#include "storage/storage.h"
#include "vm/driver.h"  // kVMRunning
#include "vm/guest_agent.h"
#include "vm/runtime.h"

namespace kiln::test {

class FakeRuntime final : public vm::Runtime {
 public:
  explicit FakeRuntime(std::string runDir) : runDir_(std::move(runDir)) {}

  // ---- what tests set up

  // Marks `id` running as process `pid`, as if started by someone else.
  void setRunning(const std::string& id, pid_t pid) {
    std::lock_guard lk(mu_);
    running_[id] = pid;
  }
  // Marks `id` stopped, as if its guest had powered off.
  void setStopped(const std::string& id) {
    std::lock_guard lk(mu_);
    running_.erase(id);
    std::erase_if(attachments_, [&](const DiskAttachment& a) { return a.id == id; });
  }
  // Makes the next call of `operation` (the name it is recorded under)
  // fail with `err` before it does anything.
  void failNext(const std::string& operation, Error err) {
    std::lock_guard lk(mu_);
    failures_.insert_or_assign(operation, std::move(err));
  }
  // What the guest agent of a running `id` reports; without it the agent
  // does not answer.
  void setGuestAgent(const std::string& id, vm::GuestAgentInfo info) {
    std::lock_guard lk(mu_);
    agents_[id] = std::move(info);
  }

  // Runs `hook` with the VM's ID at the start of every later call of
  // `operation` (the name it is recorded under), outside the runtime's
  // lock: a test can hold calls there, to see which of them run at once.
  void onCall(const std::string& operation, std::function<void(const std::string& id)> hook) {
    std::lock_guard lk(mu_);
    hooks_.insert_or_assign(operation, std::move(hook));
  }

  // Makes `id` report an unfinished interface change naming `refs`.
  void setPending(const std::string& id, std::vector<std::string> refs) {
    std::lock_guard lk(mu_);
    pending_[id] = std::move(refs);
  }

  // Sets the size the attached image `path` has now, as QEMU would report
  // it; growing it below this size fails as shrinking.
  void setDiskSize(const std::string& path, int64_t sizeGiB) {
    std::lock_guard lk(mu_);
    diskSizes_[path] = sizeGiB;
  }

  // ---- what tests check

  // The interface changes asked for, in order.
  struct InterfaceChange {
    std::string id;
    std::optional<qemu::InterfaceSpec> before, after;
  };
  std::vector<InterfaceChange> interfaceChanges() const {
    std::lock_guard lk(mu_);
    return changes_;
  }

  // The data disks hot-plugged into running VMs, in order; a VM's go when
  // it stops.
  struct DiskAttachment {
    std::string id, diskID, path;
    bool operator==(const DiskAttachment&) const = default;
  };
  std::vector<DiskAttachment> diskAttachments() const {
    std::lock_guard lk(mu_);
    return attachments_;
  }
  // The size an attached image was last grown (or set) to.
  std::optional<int64_t> diskSizeGiB(const std::string& path) const {
    std::lock_guard lk(mu_);
    auto it = diskSizes_.find(path);
    if (it == diskSizes_.end()) return std::nullopt;
    return it->second;
  }
  // The live grows asked for, in order.
  struct DiskGrow {
    std::string id, path;
    int64_t sizeGiB = 0;
  };
  std::vector<DiskGrow> diskGrows() const {
    std::lock_guard lk(mu_);
    return grows_;
  }

  std::vector<std::string> calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  // The launch descriptions the starts prepared, in order.
  std::vector<qemu::Spec> launched() const {
    std::lock_guard lk(mu_);
    return launched_;
  }

  // ---- vm::Runtime

  Result<vm::VMStatus> StartPreparedContext(const Context& ctx, const std::string& id,
                                            const vm::PrepareFunc& prepare) override {
    KILN_TRY(begin("start", id));
    auto lock = KILN_TRY(takeLock(ctx, id));
    if (auto st = Status(id); st.running()) return st;
    qemu::Spec spec = KILN_TRY(prepare());
    if (spec.ID != id) return fail("prepared VM ID changed");
    std::lock_guard lk(mu_);
    launched_.push_back(std::move(spec));
    const pid_t pid = nextPID_++;
    running_[id] = pid;
    return vm::VMStatus{vm::Phase::Running, pid};
  }

  kiln::Status Stop(const Context& ctx, const std::string& id, std::chrono::milliseconds) override {
    return stopped("stop", ctx, id);
  }
  kiln::Status ForceStop(const Context& ctx, const std::string& id) override {
    return stopped("force-stop", ctx, id);
  }

  vm::VMStatus Status(const std::string& id) override {
    std::lock_guard lk(mu_);
    auto it = running_.find(id);
    if (it == running_.end()) return {};
    return {vm::Phase::Running, it->second};
  }

  kiln::Status Shutdown(const Context& ctx, const std::string& id) override { return locked("shutdown", ctx, id); }
  kiln::Status Reboot(const Context& ctx, const std::string& id) override { return locked("reboot", ctx, id); }
  kiln::Status GuestReboot(const Context& ctx, const std::string& id) override {
    return locked("guest-reboot", ctx, id);
  }

  Result<vm::GuestAgentInfo> GuestAgentInfo(const Context& ctx, const std::string& id) override {
    KILN_TRY(begin("guest-agent", id));
    KILN_TRY(ctx.check());
    std::lock_guard lk(mu_);
    auto it = agents_.find(id);
    if (!running_.contains(id) || it == agents_.end()) {
      return fail(Error(vm::kGuestAgentUnavailable.name, &vm::kGuestAgentUnavailable));
    }
    return it->second;
  }
  vm::FreezeOutcome freezeGuest(const std::string& id) override {
    if (auto st = begin("freeze", id); !st) return {true, st};
    std::lock_guard lk(mu_);
    return {running_.contains(id) && agents_.contains(id), {}};
  }
  kiln::Status thawGuest(const std::string& id) override { return begin("thaw", id); }

  Result<storage::LockFile> LockContext(const Context& ctx, const std::string& id) override {
    KILN_TRY(begin("lock", id));
    return takeLock(ctx, id);
  }
  Result<storage::LockFile> LockStopped(const Context& ctx, const std::string& id) override {
    KILN_TRY(begin("lock-stopped", id));
    auto lock = KILN_TRY(takeLock(ctx, id));
    if (Status(id).running()) return fail("stop the VM before changing hardware", &vm::kVMRunning);
    return lock;
  }
  Result<storage::LockFile> LockInterfaces(const Context& ctx, const std::string& id) override {
    KILN_TRY(begin("lock-interfaces", id));
    return takeLock(ctx, id);
  }
  Result<storage::LockFile> LockDisks(const Context& ctx, const std::string& id) override {
    KILN_TRY(begin("lock-disks", id));
    return takeLock(ctx, id);
  }

  // A running VM accepts every change and commits it; a stopped one has no
  // QMP to talk to.
  kiln::Status ChangeInterface(const Context&, const std::string& id, const std::optional<qemu::InterfaceSpec>& before,
                               const std::optional<qemu::InterfaceSpec>& after,
                               const std::function<kiln::Status()>& commit) override {
    KILN_TRY(begin("change-interface", id));
    if (!Status(id).running()) return failf("vm {} is not running", id);
    {
      std::lock_guard lk(mu_);
      changes_.push_back({id, before, after});
    }
    return commit();
  }
  Result<std::vector<std::string>> PendingNetworkReferences(const std::string& id) override {
    std::lock_guard lk(mu_);
    auto it = pending_.find(id);
    return it == pending_.end() ? std::vector<std::string>{} : it->second;
  }

  // A running VM takes a disk ID it does not have yet (QEMU refuses a
  // second node of the same name).
  kiln::Status AttachDisk(const Context&, const std::string& id, const std::string& diskID,
                          const std::string& path) override {
    KILN_TRY(begin("attach-disk", id));
    if (!Status(id).running()) return failf("vm {} is not running", id);
    std::lock_guard lk(mu_);
    for (const auto& a : attachments_) {
      if (a.id == id && a.diskID == diskID) return failf("attach disk: disk {} is attached already", diskID);
    }
    attachments_.push_back({id, diskID, path});
    return {};
  }
  // Grows a disk the VM has (hot-plugged, or given at its last start) to
  // no less than the size it has now.
  kiln::Status GrowDisk(const Context&, const std::string& id, const std::string& path, int64_t sizeGiB) override {
    KILN_TRY(begin("grow-disk", id));
    if (!Status(id).running()) return failf("vm {} is not running", id);
    std::lock_guard lk(mu_);
    if (!hasDiskLocked(id, path)) return fail("attached disk not found");
    auto size = diskSizes_.find(path);
    if (sizeGiB <= 0 || (size != diskSizes_.end() && sizeGiB < size->second))
      return fail("disk shrinking is not supported");
    diskSizes_[path] = sizeGiB;
    grows_.push_back({id, path, sizeGiB});
    return {};
  }

  // Snapshots are kept in memory per disk, as the disks' files keep them:
  // taken on every disk (the saved memory on the first, the primary), and
  // restored or deleted (the first of a name) only when every disk has the
  // tag. A running VM takes them with memory when asked and refuses a tag
  // it has, as QEMU does; a stopped one takes them without memory and
  // takes a tag again, as qemu-img does.
  Result<vm::Snapshot> CreateSnapshot(const Context& ctx, const std::string& id, const std::string& tag,
                                      bool includeRAM, const std::vector<std::string>& disks) override {
    KILN_TRY(begin("snapshot-create", id));
    KILN_TRY(ctx.check());
    if (disks.empty()) return fail("no snapshot-capable disks attached");
    const bool running = Status(id).running();
    const bool ram = includeRAM && running;
    std::lock_guard lk(mu_);
    for (const auto& disk : disks) {
      for (const auto& s : snapshots_[disk]) {
        if (running && s.tag == tag) return failf("snapshot {} exists already", tag);
      }
    }
    for (const auto& disk : disks) {
      const bool memory = ram && disk == disks.front();
      snapshots_[disk].push_back(
          {.tag = tag, .has_ram = memory, .size_bytes = memory ? 4096 : 0, .created_at = "2026-01-02T03:04:05Z"});
    }
    return vm::Snapshot{.tag = tag, .has_ram = ram};
  }
  kiln::Status RestoreSnapshot(const Context& ctx, const std::string& id, const std::string& tag,
                               const std::vector<std::string>& disks) override {
    KILN_TRY(begin("snapshot-restore", id));
    KILN_TRY(ctx.check());
    if (disks.empty()) return fail("no snapshot-capable disks attached");
    auto snap = KILN_TRY(findSnapshot(disks.front(), tag));
    if (Status(id).running() && !snap.has_ram) {
      return failf("snapshot {} has no saved RAM; stop the VM before restoring it", quote(tag));
    }
    for (const auto& disk : disks) KILN_TRY(findSnapshot(disk, tag));
    return {};
  }
  kiln::Status DeleteSnapshot(const Context& ctx, const std::string& id, const std::string& tag,
                              const std::vector<std::string>& disks) override {
    KILN_TRY(begin("snapshot-delete", id));
    KILN_TRY(ctx.check());
    if (disks.empty()) return fail("no snapshot-capable disks attached");
    for (const auto& disk : disks) KILN_TRY(findSnapshot(disk, tag));
    std::lock_guard lk(mu_);
    for (const auto& disk : disks) {
      auto& list = snapshots_[disk];
      list.erase(std::ranges::find(list, tag, &vm::Snapshot::tag));
    }
    return {};
  }
  Result<std::vector<vm::Snapshot>> ListSnapshots(const Context& ctx, const std::string& primaryDisk) override {
    KILN_TRY(begin("snapshot-list", primaryDisk));
    KILN_TRY(ctx.check());
    std::lock_guard lk(mu_);
    auto it = snapshots_.find(primaryDisk);
    return it == snapshots_.end() ? std::vector<vm::Snapshot>{} : it->second;
  }

  // A running VM's disks are copied byte for byte into their targets (an
  // existing target is refused, as QEMU refuses it); the copy is
  // consistent when the VM has a guest agent.
  Result<bool> BackupDisks(const Context& ctx, const std::string& id, const std::vector<vm::BackupJob>& jobs) override {
    KILN_TRY(begin("backup", id));
    KILN_TRY(ctx.check());
    if (!Status(id).running()) return failf("vm {} is not running", id);
    for (const auto& j : jobs) {
      if (auto there = storage::Exists(j.target); !there || *there) return failf("backup target {} exists already", j.target);
    }
    for (const auto& j : jobs) {
      std::error_code ec;
      if (!std::filesystem::copy_file(j.source, j.target, ec)) {
        return failf("no attached disk for {}: {}", j.source, ec.message());
      }
    }
    std::lock_guard lk(mu_);
    backups_.push_back({id, jobs});
    return agents_.contains(id);
  }
  // The live backups asked for, in order.
  struct Backup {
    std::string id;
    std::vector<vm::BackupJob> jobs;
  };
  std::vector<Backup> backups() const {
    std::lock_guard lk(mu_);
    return backups_;
  }

  kiln::Status StopBridge(const std::string& bridge) override { return begin("stop-bridge", bridge); }
  kiln::Status ReattachNetworkPorts() override { return begin("reattach", runDir_); }

  kiln::Status Console(const std::string& id) override {
    KILN_TRY(begin("console", id));
    if (!Status(id).running()) return failf("vm {} is not running", id);
    return {};
  }
  // A running VM's preview becomes a small placeholder file.
  kiln::Status Screenshot(const Context& ctx, const std::string& id) override {
    KILN_TRY(begin("screenshot", id));
    auto lock = KILN_TRY(takeLock(ctx, id));
    if (!Status(id).running()) return fail("VM is not running");
    return storage::WriteFile(previewPath(id), "preview of " + id, 0600);
  }

  std::string vmDir(const std::string& id) const override { return joinPath(runDir_, id); }
  std::string SerialLogPath(const std::string& id) const override { return joinPath(vmDir(id), "serial.log"); }
  std::string previewPath(const std::string& id) const override { return joinPath(vmDir(id), "preview.png"); }

 private:
  // Records the call and runs its hook; the failure set up for it, if any.
  kiln::Status begin(const std::string& operation, const std::string& id) {
    std::function<void(const std::string&)> hook;
    std::optional<Error> failure;
    {
      std::lock_guard lk(mu_);
      calls_.push_back(operation + " " + id);
      if (auto h = hooks_.find(operation); h != hooks_.end()) hook = h->second;
      if (auto it = failures_.find(operation); it != failures_.end()) {
        failure = std::move(it->second);
        failures_.erase(it);
      }
    }
    if (hook) hook(id);
    if (failure) return fail(std::move(*failure));
    return {};
  }

  bool hasDiskLocked(const std::string& id, const std::string& path) const {
    for (const auto& a : attachments_) {
      if (a.id == id && a.path == path) return true;
    }
    for (auto it = launched_.rbegin(); it != launched_.rend(); ++it) {
      if (it->ID != id) continue;
      if (it->DiskPath == path) return true;
      for (const auto& d : it->Disks) {
        if (d.Path == path) return true;
      }
      return false;
    }
    return false;
  }

  Result<vm::Snapshot> findSnapshot(const std::string& primary, const std::string& tag) const {
    std::lock_guard lk(mu_);
    if (auto it = snapshots_.find(primary); it != snapshots_.end()) {
      for (const auto& s : it->second) {
        if (s.tag == tag) return s;
      }
    }
    return failf("snapshot {} not found", quote(tag));
  }

  Result<storage::LockFile> takeLock(const Context& ctx, const std::string& id) {
    KILN_TRY(storage::ValidateID(id));
    KILN_TRY(storage::EnsurePrivateDir(runDir_));
    KILN_TRY(storage::EnsurePrivateDir(vmDir(id)));
    return storage::Lock(ctx, joinPath(vmDir(id), "lifecycle.lock"));
  }

  kiln::Status locked(const std::string& operation, const Context& ctx, const std::string& id) {
    KILN_TRY(begin(operation, id));
    auto lock = KILN_TRY(takeLock(ctx, id));
    return {};
  }

  kiln::Status stopped(const std::string& operation, const Context& ctx, const std::string& id) {
    KILN_TRY(begin(operation, id));
    auto lock = KILN_TRY(takeLock(ctx, id));
    setStopped(id);
    return {};
  }

  const std::string runDir_;
  mutable std::mutex mu_;
  std::map<std::string, pid_t> running_;
  std::map<std::string, std::vector<vm::Snapshot>> snapshots_;  // by disk
  std::vector<Backup> backups_;
  std::map<std::string, Error> failures_;
  std::map<std::string, std::function<void(const std::string&)>> hooks_;
  std::map<std::string, vm::GuestAgentInfo> agents_;
  std::map<std::string, std::vector<std::string>> pending_;
  std::vector<InterfaceChange> changes_;
  std::vector<DiskAttachment> attachments_;
  std::map<std::string, int64_t> diskSizes_;
  std::vector<DiskGrow> grows_;
  std::vector<std::string> calls_;
  std::vector<qemu::Spec> launched_;
  pid_t nextPID_ = 40001;
};

}  // namespace kiln::test
