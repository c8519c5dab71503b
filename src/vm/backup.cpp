// Live backup of a running VM's disks: QEMU copies every disk in one
// transaction while the guest's file systems are frozen for that instant.
//
// Each target is made here as an empty qcow2 image of its source's size
// (a file that exists is refused: QEMU would overwrite it) and opened in
// QEMU as a block node of its own without flushes: a qcow2 copy that
// flushes orders its metadata writes with a dozen syncs per GiB, which
// makes it several times slower than a plain file copy. The copies are
// therefore not on stable storage when the backup ends; the caller syncs
// what it keeps.
//
// QEMU serves one QMP client at a time, and a copy can run for a long time:
// the backup never keeps the monitor while it waits. Each step opens its
// own short connection (find the disks, open the targets, start the copies,
// look at the jobs, release the targets), so power commands, screenshots
// and other operations get through between two looks at the jobs.
//
// The guest is never left frozen: it is thawed right after the transaction
// and again on every way out. Every way out also cancels and dismisses the
// backup's own jobs (never another's) and closes its target nodes; a failed
// backup then removes the targets it made. When that release cannot be
// confirmed, the error carries kBackupCleanup and the targets stay, since
// QEMU may still be writing them.
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "core/uuid.h"
#include "platform/command.h"
#include "qemu/assets.h"
#include "qemu/qmp.h"
#include "storage/storage.h"
#include "vm/driver.h"

namespace kiln::vm {

const ErrorTag kBackupCleanup{"backup jobs could not be confirmed stopped; staging files retained"};

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// The whole backup, copies included.
constexpr auto kBackupLimit = 2h;
// Each short connection: its dial, then its commands.
constexpr auto kBackupDial = 5s;
constexpr auto kBackupCommand = 10s;
// Between two looks at the jobs: a twentieth of the time the copy has run
// so far, within these bounds, so a short copy is seen finished soon and a
// long one costs QEMU's monitor little.
constexpr auto kPollFirst = 20ms;
constexpr auto kPollMost = 500ms;
// How long looking at the jobs may keep failing while QEMU still runs (the
// monitor busy with another client, say) before the backup gives up.
constexpr auto kPollOutage = 30s;
// Releasing the jobs and target nodes at the end.
constexpr auto kReleaseDial = 3s;
constexpr auto kReleaseLimit = 15s;
constexpr auto kReleasePause = 100ms;


// One disk of the backup, as it goes.
struct Disk {
  std::string source, target;
  std::string sourceNode;
  std::uint64_t size = 0;
  std::string jobID;       // "backup-<uuid>"
  std::string targetNode;  // from the same UUID, within QEMU's 31 characters
  bool made = false;       // the target file is ours
  bool opened = false;     // QEMU may hold the target node
};

// One backup from its start to its end; the steps share what they learn.
class BackupRun {
 public:
  BackupRun(Driver& driver, const Context& ctx, const std::string& id, const std::vector<BackupJob>& jobs)
      : driver_(driver), ctx_(ctx), id_(id), socket_(driver.qmpPath(id)) {
    for (const auto& job : jobs) {
      Disk d{.source = job.source, .target = job.target};
      const std::string uuid = newUUID();
      d.jobID = "backup-" + uuid;
      std::string hex = uuid;
      std::erase(hex, '-');
      d.targetNode = "backup-" + hex.substr(0, 24);
      disks_.push_back(std::move(d));
    }
  }

  Result<bool> run(const Context& caller) {
    auto copied = copy(caller);
    // The guest first: nothing below needs it frozen.
    if (auto st = settle(); !st) {
      std::vector<Error> errors;
      if (!copied) errors.push_back(copied.error());
      errors.push_back(st.error().wrap("thaw guest"));
      copied = fail(errors.size() == 1 ? errors.front() : Error::join(errors));
    }
    bool released = true;
    if (std::any_of(disks_.begin(), disks_.end(), [](const Disk& d) { return d.opened; })) {
      if (auto st = release(); !st) {
        released = false;
        ctx_.logger().warn("backup jobs could not be confirmed stopped", {{"vm", id_}, {"error", st.error()}});
        std::vector<Error> errors;
        if (!copied) errors.push_back(copied.error());
        errors.push_back(Error(kBackupCleanup.name, &kBackupCleanup));
        errors.push_back(st.error());
        copied = fail(Error::join(errors));
      }
    }
    if (copied) {
      const bool consistent = frozen_.attempted;
      ctx_.logger().info("disks backed up", {{"vm", id_}, {"disks", disks_.size()}, {"consistent", consistent}});
      return consistent;
    }
    // Incomplete copies are of no use to anyone, and nothing writes them
    // any more.
    if (released) {
      for (const auto& d : disks_) {
        if (d.made) (void)storage::RemoveFile(d.target);
      }
    }
    return fail(copied.error());
  }

 private:
  // Finds the disks, makes and opens the targets, freezes the guest,
  // starts every copy at once, thaws the guest and waits for the copies.
  kiln::Status copy(const Context& caller) {
    std::set<std::string> targets;
    for (const auto& d : disks_) {
      if (!targets.insert(d.target).second)
        return fail(fmt::format("backup target {} given twice", d.target), &kinds::kInvalidArgument);
    }
    KILN_TRY(find());
    KILN_TRY(makeTargets());
    KILN_TRY(openTargets());

    KILN_TRY(ctx_.check());
    freezeStart_ = Clock::now();
    frozen_ = driver_.freezeGuest(id_);
    thawed_ = !frozen_.attempted;
    if (!frozen_.result) return fail(frozen_.result.error().wrap("freeze guest"));
    KILN_TRY(ctx_.check());

    KILN_TRY(start());
    if (!thawed_) {
      KILN_TRY_WRAP(driver_.thawGuest(id_), "thaw guest");
      thawed_ = true;
      logThawed();
    }
    return await(caller);
  }

  // Every source must be an attached disk; its node and size come along.
  kiln::Status find() {
    auto client = KILN_TRY_WRAP(qemu::QMPClient::dial(socket_, kBackupDial, kBackupCommand), "connect qmp");
    const auto devices = KILN_TRY_WRAP(client.queryBlock(), "query-block");
    client.close();
    for (auto& d : disks_) {
      auto dev = std::find_if(devices.begin(), devices.end(),
                              [&](const qemu::QMPBlockDevice& b) { return b.inserted && b.filename == d.source; });
      if (dev == devices.end()) return fail(fmt::format("no attached disk for {}", d.source), &kinds::kNotFound);
      d.sourceNode = dev->nodeName;
      d.size = dev->virtualSize;
    }
    return {};
  }

  // Each target is created exclusively (never over a file that exists),
  // then formatted as an empty qcow2 image of its source's size.
  kiln::Status makeTargets() {
    const std::string qemuImg = KILN_TRY(qemu::Locate("qemu-img"));
    for (auto& d : disks_) {
      auto created = storage::CreatePrivateFile(d.target, O_WRONLY | O_EXCL);
      if (!created) {
        if (created.error().sysErrno() == EEXIST)
          return fail(fmt::format("backup target {} exists", d.target), &kinds::kConflict);
        return fail(created.error().wrap("create backup target"));
      }
      d.made = true;
      created->reset();
      auto r = platform::defaultRunner().run(
          ctx_, {.program = qemuImg, .args = {"create", "-q", "-f", "qcow2", d.target, std::to_string(d.size)}});
      KILN_TRY(ctx_.check());
      if (!r.status) {
        return failf("create backup target {}: {}: {}", d.target, r.status.error().message(),
                     trimSpace(r.output));
      }
    }
    return {};
  }

  kiln::Status openTargets() {
    auto client = KILN_TRY_WRAP(qemu::QMPClient::dial(socket_, kBackupDial, kBackupCommand), "connect qmp");
    for (auto& d : disks_) {
      d.opened = true;  // unless QEMU says it refused
      const json node = {{"driver", "qcow2"},
                         {"node-name", d.targetNode},
                         {"cache", {{"no-flush", true}}},
                         {"file", {{"driver", "file"}, {"filename", d.target}}}};
      if (auto r = client.execute("blockdev-add", node); !r) {
        if (r.error().is(&qemu::kQMPRefused)) d.opened = false;
        return fail(std::move(r).error().wrap(fmt::format("open backup target {}", d.target)));
      }
    }
    client.close();
    return {};
  }

  // Every copy starts at the same instant, or none does.
  kiln::Status start() {
    json actions = json::array();
    for (const auto& d : disks_) {
      actions.push_back({{"type", "blockdev-backup"},
                         {"data",
                          {{"job-id", d.jobID},
                           {"device", d.sourceNode},
                           {"target", d.targetNode},
                           {"sync", "full"},
                           {"auto-dismiss", false}}}});
    }
    auto client = KILN_TRY_WRAP(qemu::QMPClient::dial(socket_, kBackupDial, kBackupCommand), "connect qmp");
    KILN_TRY_WRAP(client.execute("transaction", json{{"actions", actions}}), "start backup");
    client.close();
    return {};
  }

  // Looks at the jobs, each time over a new connection, until all have
  // concluded; each is dismissed as it concludes.
  kiln::Status await(const Context& caller) {
    const auto began = Clock::now();
    auto lastSeen = began;
    std::vector<std::string> pending;
    for (const auto& d : disks_) pending.push_back(d.jobID);
    for (;;) {
      if (ctx_.done()) return ended(caller);
      auto looked = look(pending);
      if (looked) {
        lastSeen = Clock::now();
      } else if (looked.error().is(&qemu::kQMPUnknown)) {
        // The connection failed: QEMU is gone, or busy with someone else.
        if (!driver_.Status(id_).running()) return fail("qemu exited before the backup finished");
        if (Clock::now() - lastSeen > kPollOutage) return fail(looked.error().wrap("look at backup jobs"));
      } else {
        return fail(looked.error());
      }
      if (pending.empty()) return {};
      const auto pause = std::clamp<Clock::duration>((Clock::now() - began) / 20, kPollFirst, kPollMost);
      if (ctx_.sleepFor(pause)) return ended(caller);
    }
  }

  // One look at the jobs: dismisses the concluded ones among `pending`
  // (taking them out), fails on the first that failed or vanished.
  kiln::Status look(std::vector<std::string>& pending) {
    auto client = KILN_TRY(qemu::QMPClient::dial(socket_, kBackupDial, kBackupCommand));
    const auto rows = KILN_TRY(qemu::blockJobStatuses(KILN_TRY(client.execute("query-block-jobs"))));
    for (auto it = pending.begin(); it != pending.end();) {
      auto row = std::find_if(rows.begin(), rows.end(), [&](const qemu::QMPJob& j) { return j.id == *it; });
      if (row == rows.end()) return failf("backup job {} vanished before completing", *it);
      if (row->status != "concluded") {
        ++it;
        continue;
      }
      KILN_TRY(client.execute("job-dismiss", json{{"id", *it}}));
      if (!row->failure.empty()) return failf("backup job failed: {}", row->failure);
      it = pending.erase(it);
    }
    client.close();
    return {};
  }

  // The error of a wait that ended: the caller's, or the backup's own limit.
  kiln::Status ended(const Context& caller) {
    if (caller.done()) return fail(caller.err());
    return failf("backup did not finish within {}", formatDuration(kBackupLimit));
  }

  // Thaws the guest when a freeze was attempted and no thaw succeeded yet.
  kiln::Status settle() {
    if (thawed_) return {};
    KILN_TRY(driver_.thawGuest(id_));
    thawed_ = true;
    logThawed();
    return {};
  }

  void logThawed() {
    ctx_.logger().info("guest file systems thawed", {{"vm", id_}, {"frozen", Clock::now() - freezeStart_}});
  }

  // Cancels the jobs of this backup that QEMU still lists, dismisses them
  // once concluded, then closes its target nodes, until QEMU lists none of
  // them. A QEMU that is gone holds nothing any more.
  kiln::Status release() {
    const auto limit = Clock::now() + kReleaseLimit;
    std::optional<Error> last;
    while (Clock::now() < limit) {
      auto done = releaseRound(last);
      if (done && *done) return {};
      if (!done) {
        if (!driver_.Status(id_).running()) return {};
        last = done.error();
      }
      std::this_thread::sleep_for(kReleasePause);
    }
    if (last) return fail(last->wrap("backup cancellation timed out"));
    return fail("backup cancellation timed out");
  }

  // One round of release: true once QEMU lists no job of ours and every
  // node of ours is closed.
  // QEMU's refusals (a job that concluded since the query cannot be
  // cancelled, a node still in use by its job cannot be closed) are kept in
  // `last` and the next round tries again.
  Result<bool> releaseRound(std::optional<Error>& last) {
    auto client = KILN_TRY(qemu::QMPClient::dial(socket_, kReleaseDial, kReleaseDial));
    auto refused = [&](Result<json> r) -> kiln::Status {
      if (r) return {};
      if (!r.error().is(&qemu::kQMPRefused)) return fail(std::move(r).error());
      last = r.error();
      return {};
    };
    const auto jobs = KILN_TRY(qemu::blockJobStatuses(KILN_TRY(client.execute("query-block-jobs"))));
    bool listed = false;
    for (const auto& job : jobs) {
      auto d = std::find_if(disks_.begin(), disks_.end(), [&](const Disk& x) { return x.jobID == job.id; });
      if (d == disks_.end()) continue;
      listed = true;
      KILN_TRY(refused(client.execute(job.status == "concluded" ? "job-dismiss" : "job-cancel", json{{"id", job.id}})));
    }
    if (listed) return false;
    bool remaining = false;
    const json nodes = KILN_TRY(client.execute("query-named-block-nodes", json{{"flat", true}}));
    if (!nodes.is_array()) return fail("qmp decode query-named-block-nodes: reply is not a list");
    for (const auto& node : nodes) {
      const std::string name = node.is_object() ? node.value("node-name", "") : "";
      auto d = std::find_if(disks_.begin(), disks_.end(), [&](const Disk& x) { return x.targetNode == name; });
      if (d == disks_.end()) continue;
      auto closed = client.execute("blockdev-del", json{{"node-name", name}});
      if (!closed) remaining = true;
      KILN_TRY(refused(std::move(closed)));
    }
    client.close();
    return !remaining;
  }

  Driver& driver_;
  const Context& ctx_;
  const std::string& id_;
  const std::string socket_;
  std::vector<Disk> disks_;  // in the order of the jobs
  FreezeOutcome frozen_;
  bool thawed_ = true;
  Clock::time_point freezeStart_;
};

}  // namespace

Result<bool> Driver::BackupDisks(const Context& ctx, const std::string& id, const std::vector<BackupJob>& jobs) {
  KILN_TRY(storage::ValidateID(id));
  if (jobs.empty()) return fail("no disks to back up", &kinds::kInvalidArgument);
  KILN_TRY(ctx.check());
  if (!Status(id).running()) return fail(fmt::format("vm {} is not running", id), &kinds::kConflict);
  auto [limited, release] = ctx.withTimeout(kBackupLimit);
  auto result = BackupRun(*this, limited, id, jobs).run(ctx);
  release();
  return result;
}

}  // namespace kiln::vm
