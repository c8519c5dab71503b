// Live backup of a running VM's disks: QEMU copies every disk in one
// transaction while the guest's file systems are frozen for that instant.
//
// QEMU serves one QMP client at a time, and a copy can run for a long time:
// the backup never keeps the monitor while it waits. Each step opens its
// own short connection (find the disks, start the copies, look at the
// jobs, cancel them), so power commands, screenshots and other operations
// get through between two looks at the jobs.
//
// The guest is never left frozen: it is thawed right after the transaction
// and again on every way out. A failed backup cancels and dismisses its own
// jobs (never another's) and removes the targets it made; when it cannot
// confirm that its jobs stopped, the error carries kBackupCleanup and the
// targets stay, since QEMU may still be writing them.
#include <algorithm>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "core/uuid.h"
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
// Cancelling the jobs of a failed backup.
constexpr auto kCancelDial = 3s;
constexpr auto kCancelLimit = 15s;
constexpr auto kCancelPause = 100ms;

Result<qemu::QMPClient> dialFor(const std::string& socket, Clock::duration dial, Clock::duration commands) {
  auto client = KILN_TRY(qemu::QMPClient::dial(socket, dial));
  client.setTimeout(commands);
  return client;
}

bool ours(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// One backup from its start to its end; the steps share what they learn.
class BackupRun {
 public:
  BackupRun(Driver& driver, const Context& ctx, const std::string& id, const std::vector<BackupJob>& jobs)
      : driver_(driver), ctx_(ctx), id_(id), jobs_(jobs), socket_(driver.qmpPath(id)) {}

  Result<bool> run(const Context& caller) {
    auto copied = copy(caller);
    // The guest first: nothing below needs it frozen.
    if (auto st = settle(); !st) {
      std::vector<Error> errors;
      if (!copied) errors.push_back(copied.error());
      errors.push_back(st.error().wrap("thaw guest"));
      copied = fail(errors.size() == 1 ? errors.front() : Error::join(errors));
    }
    if (copied) {
      const bool consistent = frozen_.attempted;
      ctx_.logger().info("disks backed up", {{"vm", id_}, {"disks", jobs_.size()}, {"consistent", consistent}});
      return consistent;
    }
    Error err = copied.error();
    bool stopped = true;
    if (jobsMayRun_) {
      if (auto st = cancelJobs(); !st) {
        stopped = false;
        err = Error::join({err, Error(kBackupCleanup.name, &kBackupCleanup), st.error()});
        ctx_.logger().warn("backup jobs could not be confirmed stopped",
                           {{"vm", id_}, {"error", st.error().message()}});
      }
    }
    // Incomplete copies are of no use to anyone, and nothing writes them
    // any more.
    if (stopped) {
      for (const auto& target : created_) (void)storage::RemoveFile(target);
    }
    return fail(std::move(err));
  }

 private:
  // Finds the disks, freezes the guest, starts every copy at once, thaws
  // the guest and waits for the copies.
  kiln::Status copy(const Context& caller) {
    KILN_TRY(checkTargets());
    const std::vector<json> actions = KILN_TRY(plan());

    KILN_TRY(ctx_.check());
    freezeStart_ = Clock::now();
    ctx_.logger().debug("freezing guest file systems", {{"vm", id_}});
    frozen_ = driver_.freezeGuest(id_);
    thawed_ = !frozen_.attempted;
    if (!frozen_.result) return fail(frozen_.result.error().wrap("freeze guest"));
    KILN_TRY(ctx_.check());

    KILN_TRY(start(actions));
    if (!thawed_) {
      KILN_TRY_WRAP(driver_.thawGuest(id_), "thaw guest");
      thawed_ = true;
      logThawed();
    }
    return await(caller);
  }

  // A target that exists would be overwritten by QEMU without a word:
  // refused, so that a backup never destroys a file it did not make.
  kiln::Status checkTargets() {
    std::set<std::string> seen;
    for (const auto& job : jobs_) {
      if (!seen.insert(job.target).second)
        return fail(fmt::format("backup target {} given twice", job.target), &kinds::kInvalidArgument);
      if (KILN_TRY(storage::Exists(job.target)))
        return fail(fmt::format("backup target {} exists", job.target), &kinds::kConflict);
    }
    return {};
  }

  // The transaction's actions: every source must be an attached disk.
  Result<std::vector<json>> plan() {
    auto client = KILN_TRY_WRAP(dialFor(socket_, kBackupDial, kBackupCommand), "connect qmp");
    const auto devices = KILN_TRY_WRAP(client.queryBlock(), "query-block");
    client.close();
    std::vector<json> actions;
    for (const auto& job : jobs_) {
      auto dev = std::find_if(devices.begin(), devices.end(),
                              [&](const qemu::QMPBlockDevice& d) { return d.inserted && d.filename == job.source; });
      if (dev == devices.end()) return fail(fmt::format("no attached disk for {}", job.source), &kinds::kNotFound);
      jobIDs_.push_back("backup-" + newUUID());
      actions.push_back({{"type", "drive-backup"},
                         {"data",
                          {{"job-id", jobIDs_.back()},
                           {"device", dev->nodeName},
                           {"sync", "full"},
                           {"target", job.target},
                           {"format", "qcow2"},
                           {"auto-dismiss", false}}}});
    }
    return actions;
  }

  // Every copy starts at the same instant, or none does.
  kiln::Status start(const std::vector<json>& actions) {
    auto client = KILN_TRY_WRAP(dialFor(socket_, kBackupDial, kBackupCommand), "connect qmp");
    // From here QEMU may have made targets and started jobs, unless it
    // says it refused.
    for (const auto& job : jobs_) created_.push_back(job.target);
    jobsMayRun_ = true;
    auto r = client.execute("transaction", json{{"actions", actions}});
    client.close();
    if (!r) {
      if (r.error().is(&qemu::kQMPRefused)) jobsMayRun_ = false;
      return fail(std::move(r).error().wrap("start backup"));
    }
    return {};
  }

  // Looks at the jobs, each time over a new connection, until all have
  // concluded; each is dismissed as it concludes.
  kiln::Status await(const Context& caller) {
    const auto began = Clock::now();
    auto lastSeen = began;
    std::vector<std::string> pending = jobIDs_;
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
    auto client = KILN_TRY(dialFor(socket_, kBackupDial, kBackupCommand));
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

  // Cancels the jobs of this backup that QEMU still lists and dismisses
  // them once concluded, until none is listed. A QEMU that is gone runs no
  // job any more.
  kiln::Status cancelJobs() {
    const auto limit = Clock::now() + kCancelLimit;
    std::optional<Error> last;
    while (Clock::now() < limit) {
      auto round = [&]() -> Result<bool> {
        auto client = KILN_TRY(dialFor(socket_, kCancelDial, kCancelDial));
        const auto rows = KILN_TRY(qemu::blockJobStatuses(KILN_TRY(client.execute("query-block-jobs"))));
        bool listed = false;
        for (const auto& row : rows) {
          if (!ours(jobIDs_, row.id)) continue;
          listed = true;
          // A job that concluded since the query refuses the cancel; the
          // next round dismisses it.
          auto r = client.execute(row.status == "concluded" ? "job-dismiss" : "job-cancel", json{{"id", row.id}});
          if (!r && !r.error().is(&qemu::kQMPRefused)) return fail(std::move(r).error());
          if (!r) last = r.error();
        }
        client.close();
        return listed;
      }();
      if (round && !*round) return {};
      if (!round) {
        if (!driver_.Status(id_).running()) return {};
        last = round.error();
      }
      std::this_thread::sleep_for(kCancelPause);
    }
    if (last) return fail(last->wrap("backup cancellation timed out"));
    return fail("backup cancellation timed out");
  }

  Driver& driver_;
  const Context& ctx_;
  const std::string& id_;
  const std::vector<BackupJob>& jobs_;
  const std::string socket_;

  std::vector<std::string> jobIDs_;   // in the order of the jobs
  std::vector<std::string> created_;  // targets QEMU may have made
  bool jobsMayRun_ = false;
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
