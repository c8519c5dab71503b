// The job service: every lengthy mutation runs as a job. Submit stores a
// job row and a message in the durable queue (one transaction); the runner
// receives messages one at a time, runs the message's action from the
// action table and records state, result, error and log lines. Every change of a job row is
// appended to a change feed that subscribers follow.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "db/db.h"
#include "jobs/job.h"
#include "jobs/queue.h"
#include "jobs/submitter.h"

namespace kiln::jobs {

// The error of a job whose earlier run was cut off (its process died).
inline constexpr std::string_view kInterruptedError = "job interrupted; inspect resources before submitting again";

struct Page {
  std::vector<Job> Items;
  int PageNo = 1;
  int PageSize = 0;
  std::int64_t Total = 0;
  int TotalPages = 1;
};

struct PageOptions {
  int Page = 1;
  int PageSize = 20;
  std::string State;   // "", "all", "active", "completed" or one state
  // Matched against action, label, target, id and result. It also finds
  // the jobs on what a job whose target it matches made (that job's
  // result: a VM created under the name searched for, by its ID, also once
  // the VM is gone) and the jobs on `Targets`.
  std::string Search;
  std::string Focus;  // a job id to put first
  // Targets whose jobs a non-empty Search finds too (the IDs of the VMs
  // whose names match it, which their jobs may name instead).
  std::vector<std::string> Targets;
};

// One entry of the change feed: the JSON of a job record at one change.
struct Event {
  std::int64_t ID = 0;
  std::string Payload;
};

class Feed;

// A live follower of the change feed. One poller reads the feed for every
// subscriber of the service and hands each event to each subscriber's
// bounded queue without waiting: a subscriber that does not keep up loses
// the events its queue cannot hold and is told so (TakeOverrun), so it can
// reload what it shows; it never holds anyone else up.
class Subscription {
 public:
  ~Subscription();
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // The next event; nullopt when `timeout` passed or the subscription has
  // ended (then Closed() is true).
  std::optional<Event> Receive(std::chrono::milliseconds timeout);
  // The next event if one is queued.
  std::optional<Event> TryReceive();
  // True, once, after events were dropped because the queue was full or
  // while it skipped.
  bool TakeOverrun();
  // Lets go of what is queued and of every event until the next
  // TakeOverrun, without a notification for each: for a subscriber too far
  // behind to send them, which reloads instead once it can (a subscriber
  // that is not read costs nothing per event).
  void Skip();
  // `fn` runs on the poller's thread whenever events arrive, events are
  // dropped or the feed ends. It must return at once (hand the work to
  // another thread) and must not call into this subscription.
  void SetNotify(std::function<void()> fn);
  // Ends the subscription; no event arrives after it returns.
  void Close();
  bool Closed() const;

  static constexpr size_t kCapacity = 256;

 private:
  friend class Feed;
  explicit Subscription(std::shared_ptr<Feed> feed, std::int64_t after) : feed_(std::move(feed)), after_(after) {}
  // From the poller, under the feed's lock.
  void deliver(std::int64_t id, const std::string& payload);
  void end();

  std::shared_ptr<Feed> feed_;
  const std::int64_t after_;  // events up to this id were committed before it began
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> events_;
  std::function<void()> notify_;
  bool overrun_ = false;
  bool skipping_ = false;
  bool closed_ = false;
};

struct Options {
  std::chrono::milliseconds pollInterval{250};       // idle receive poll
  std::chrono::milliseconds visibilityTimeout{30000};  // after receive
  std::chrono::milliseconds extendInterval{24000};     // while a job runs
  std::chrono::milliseconds feedInterval{250};         // subscription poll
  std::chrono::milliseconds actionTimeout{std::chrono::hours(2)};
  std::chrono::milliseconds finishTimeout{10000};
  // How long Close waits for the runner and the maintenance task.
  std::chrono::milliseconds closeTimeout{35000};
  std::int64_t historyCap = 2000;  // newest public jobs kept
  std::int64_t listLimit = 200;    // newest public jobs listed
  // The maintenance loop (runMaintenance) runs beside the runner from
  // Start until Close unless switched off here.
  bool maintain = true;
  // Replaces the maintenance loop when set; it must return once its
  // context ends.
  std::function<void(const Context&)> maintenance;
  // The maintenance period: orphan reconcile, then purge.
  std::chrono::milliseconds cleanupPeriod{300000};
  // A job younger than this is never taken for an orphan: its message may
  // still be on its way.
  std::chrono::milliseconds orphanAge{60000};
  // Where the service, its queue and its maintenance read the time: job
  // and message times, claims, the ages of orphans and purged rows, and
  // the spacing of the runner's checks for dead runners. Never null.
  std::shared_ptr<const TimeSource> clock = systemClock();
};

class Service final : public Submitter {
 public:
  // Runs the actions of `actions` with jobs kept in `database`. Nothing
  // runs yet.
  static Result<std::unique_ptr<Service>> New(db::DB database, std::shared_ptr<const ActionTable> actions,
                                              Options opts = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Pings the database and starts the runner (and the maintenance task).
  Status Start(const Context& ctx);
  // Cancels the runner (a running action sees its context end and the job
  // is finished as failed) and waits for the background tasks, at most
  // closeTimeout: then it logs "job runner did not stop in time" and
  // returns without them.
  void Close();

  // Queues a job; a request the action table refuses (an unknown action,
  // a payload of another type or one that does not decode) fails with
  // kUnknownAction or kBadPayload and queues nothing.
  Result<Job> Submit(const Context& ctx, const Request& request) override;
  // The job with its log lines; a missing id fails with db::kNoRows.
  Result<Job> Get(const Context& ctx, std::string_view id) const override;
  // The newest public jobs plus every active one (private ones too),
  // newest first, without logs.
  Result<std::vector<Job>> List(const Context& ctx) const;
  // The same restricted to public jobs.
  Result<std::vector<Job>> PublicList(const Context& ctx) const;
  Result<Page> PublicPage(const Context& ctx, const PageOptions& opts) const;
  // Follows changes committed after this call.
  Result<std::unique_ptr<Subscription>> Subscribe(const Context& ctx) const;
  // Moves with every change of a job this service commits (submissions,
  // starts, outcomes); a cheap way for readers in this process to notice
  // that something may have changed. Changes made by other processes do
  // not move it.
  std::uint64_t localChanges() const { return localChanges_.load(std::memory_order_acquire); }

  // Claims that keep maintenance work from being done twice.
  Result<bool> claim(const Context& ctx, std::string_view key, std::string_view value,
                     std::chrono::milliseconds lifetime) const override;
  Status setClaim(const Context& ctx, std::string_view key, std::string_view value,
                  std::chrono::milliseconds lifetime) const override;
  Result<std::string> claimValue(const Context& ctx, std::string_view key) const override;

  // Fails the pending or running jobs that nobody can run or finish any
  // more (their message is gone, or was received and its visibility
  // timeout passed) and were created before `createdBefore` (Unix ms).
  // Jobs that were started get `startedError`; others
  // "job was interrupted before it started". Returns how many.
  Result<int> failOrphans(const Context& ctx, std::int64_t createdBefore, std::string_view startedError) const;

  // ---- maintenance (maintenance.cpp) ----
  // Runs the passes once (orphan reconcile, purge), then on their period
  // until `ctx` ends. Every pass logs its failures and carries on. (Work
  // of the modules, such as screenshots or scheduled backups, is their
  // own background tasks' through Submitter.)
  void runMaintenance(const Context& ctx);
  // Fails the jobs older than orphanAge whose message was lost.
  void reconcileOrphans(const Context& ctx);
  // Deletes private jobs older than 48 h (with their logs), job events
  // older than 10 minutes, expired claims and queue messages whose
  // visibility ran out more than an hour ago.
  void purge(const Context& ctx);

  const db::DB& database() const { return db_; }
  const ActionTable& actions() const { return *actions_; }
  const Options& options() const { return opts_; }

 private:
  Service(db::DB database, std::shared_ptr<const ActionTable> actions, Options opts);

  void runLoop(Context ctx);
  // Receives and handles one message; false when the queue was empty.
  bool runOnce(const Context& ctx, VisibilityKeeper& keeper);
  // A received message and what became of its job.
  struct Taken {
    Message m;
    Envelope e;
    Job job;
    Status st;         // why the message could not be handled (it stays)
    bool run = false;  // the job was marked running: its action is due
  };
  // Receives the next message and, in the same transaction, starts its
  // job (or settles a job seen again); nullopt when the queue was empty.
  Result<std::optional<Taken>> take(const Context& ctx);
  // Runs the started job's action and records the outcome.
  Status runJob(const Context& ctx, Taken& t);
  // Sets the outcome fields of `job` and logs it; the job log line.
  std::string conclude(const Context& ctx, Job& job, const std::string& result, const Status& err) const;
  // Runs the message's action from the table.
  Outcome execute(const Context& ctx, const Taken& t);
  // A job record from its row, labelled from the action table.
  Job fromRow(const db::JobRow& r) const;
  std::vector<Job> fromRows(const std::vector<db::JobRow>& rows) const;
  // Updates the row and publishes the change in one transaction, together
  // with the job log line `logMessage` and the deletion of the queue
  // message `messageID` when given.
  Status save(const Context& ctx, const Job& job, std::string_view logMessage = {},
              std::string_view messageID = {}) const;
  // The statements of save, through `q`.
  Status write(const Context& ctx, const db::Queries& q, const Job& job, std::string_view logMessage,
               std::string_view messageID) const;
  // Fails each of `rows` as interrupted (see failOrphans); how many were saved.
  int failInterrupted(const Context& ctx, const std::vector<db::JobRow>& rows, std::string_view startedError) const;
  void wake();
  void changed() const { localChanges_.fetch_add(1, std::memory_order_acq_rel); }
  // Now on the service's clock, in Unix milliseconds.
  std::int64_t now() const { return opts_.clock->millis(); }

  db::DB db_;
  std::shared_ptr<const ActionTable> actions_;
  Queue queue_;
  Options opts_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;
  bool stopping_ = false;
  std::function<void()> cancel_;
  std::thread runner_;
  std::thread maintenance_;
  bool started_ = false;
  int tasksLeft_ = 0;  // under mu_
  Logger logger_ = Logger::global();  // the Start context's
  mutable std::atomic<std::uint64_t> localChanges_{0};
  // The change feed's poller and its subscribers.
  std::shared_ptr<Feed> feed_;
};

}  // namespace kiln::jobs
