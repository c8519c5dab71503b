#include "jobs/service.h"

#include <algorithm>
#include <exception>
#include <set>
#include <system_error>

#include "core/clock.h"
#include "core/text.h"
#include "core/uuid.h"

namespace kiln::jobs {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kNotStartedError = "job was interrupted before it started";
// The limit for one poll. The cursor stops at the last row delivered, so a longer backlog
// continues at the next tick.
constexpr std::int64_t kFeedBatch = 500;

// The feed carries job records without their logs.
std::string eventPayload(const Job& job) {
  Job j = job;
  j.Logs.clear();
  return toJSON(j);
}

// A job log line: the local time (whole seconds) and the message.
std::string logLine(const TimeSource& clock, std::string_view message) {
  // formatTime takes milliseconds; whole seconds times 1000 leave no fraction to print.
  return fmt::format("{} {}", formatTime(clock.seconds() * 1000), message);
}

// Writes every record logged through a job's context as one job log line;
// the record's fields are dropped.
class JobLogSink : public LogSink {
 public:
  JobLogSink(db::DB database, std::string jobID, std::shared_ptr<const TimeSource> clock)
      : db_(std::move(database)), jobID_(std::move(jobID)), clock_(std::move(clock)) {}
  void write(const Record& record) override {
    // A context of its own, so lines logged after the job was cancelled or timed out are still
    // stored, with a bound on how long one write may take.
    auto [ctx, cancel] = Context::background().withTimeout(10s);
    auto st = db_.queries().InsertJobLog(ctx, jobID_, logLine(*clock_, record.message));
    cancel();
    // Reported through the global logger, because the job's own logger leads back to this sink.
    if (!st) Logger::global().warn("write job log", {{"job", jobID_}, {"error", st.error()}});
  }

 private:
  db::DB db_;
  std::string jobID_;
  std::shared_ptr<const TimeSource> clock_;
};

}  // namespace

// ---- the change feed ----

// One poller for every subscriber: it runs while the service lives,
// reading the feed every interval while anyone subscribes and sleeping
// otherwise.
class Feed : public std::enable_shared_from_this<Feed> {
 public:
  Feed(db::DB database, std::chrono::milliseconds interval) : db_(std::move(database)), interval_(interval) {}
  ~Feed() { close(); }

  Result<std::unique_ptr<Subscription>> subscribe(const Context& ctx) {
    // Reading the feed's end and joining happen between two polls, so
    // every later event reaches the new subscriber exactly once.
    std::lock_guard poll(pollMu_);
    std::int64_t end = KILN_TRY(db_.queries().MaxJobEventID(ctx));
    std::lock_guard lk(mu_);
    if (stop_) return fail("job feed closed");
    // The poller starts with the first subscriber. If the thread can't be created, no subscription
    // has been added yet and a later call can try again.
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { run(); });
      } catch (const std::system_error& e) {
        return failf("start job feed: {}", e.what());
      }
    }
    // While nobody subscribes the cursor stands still, so the first subscriber moves it past the
    // events nobody waited for. With others present it must stay where it is, since they may not
    // have received everything up to this end.
    if (subs_.empty()) cursor_ = end;
    std::unique_ptr<Subscription> sub(new Subscription(shared_from_this(), end));
    subs_.insert(sub.get());
    cv_.notify_all();
    return sub;
  }

  void remove(Subscription* s) {
    std::lock_guard lk(mu_);
    subs_.erase(s);
  }

  // Ends every subscription and stops the poller.
  void close() {
    std::thread t;
    {
      std::lock_guard lk(mu_);
      stop_ = true;
      for (auto* s : subs_) s->end();
      subs_.clear();
      // Moved out so that the join happens without mu_, which the poller needs to see stop_ and
      // return. A second close finds no thread to join.
      t = std::move(thread_);
    }
    cv_.notify_all();
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }

 private:
  void run() {
    auto ctx = Context::background();
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return stop_ || !subs_.empty(); });
      if (stop_) return;
      if (cv_.wait_for(lk, interval_, [&] { return stop_; })) return;
      lk.unlock();
      {
        std::lock_guard poll(pollMu_);
        auto rows = db_.queries().ListJobEventsAfter(ctx, cursor_, kFeedBatch);
        if (rows) {
          std::lock_guard deliver(mu_);
          for (auto& row : *rows) {
            cursor_ = row.ID;
            for (auto* s : subs_) {
              if (row.ID > s->after_) s->deliver(row.ID, row.Payload);
            }
          }
        }
        // A failed read is tried again at the next tick.
      }
      lk.lock();
    }
  }

  db::DB db_;
  const std::chrono::milliseconds interval_;
  std::mutex pollMu_;  // one poll at a time; subscribe waits between polls
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<Subscription*> subs_;
  std::int64_t cursor_ = 0;  // under pollMu_
  bool stop_ = false;
  std::thread thread_;
};

Subscription::~Subscription() { Close(); }

// Events still queued are handed out even after the subscription ended. Nullopt therefore means
// either a timeout or an ended and drained subscription; Closed tells the two apart.
std::optional<Event> Subscription::Receive(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, timeout, [&] { return !events_.empty() || closed_; });
  if (events_.empty()) return std::nullopt;
  Event e = std::move(events_.front());
  events_.pop_front();
  return e;
}

std::optional<Event> Subscription::TryReceive() { return Receive(std::chrono::milliseconds(0)); }

bool Subscription::TakeOverrun() {
  std::lock_guard lk(mu_);
  skipping_ = false;
  return std::exchange(overrun_, false);
}

void Subscription::Skip() {
  std::lock_guard lk(mu_);
  events_.clear();
  overrun_ = true;
  skipping_ = true;
}

void Subscription::SetNotify(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  notify_ = std::move(fn);
}

void Subscription::deliver(std::int64_t id, const std::string& payload) {
  std::lock_guard lk(mu_);
  if (closed_ || skipping_) return;
  if (events_.size() >= kCapacity) {
    // Behind: what it holds is stale anyway, and it reloads on the overrun.
    events_.clear();
    overrun_ = true;
  }
  events_.push_back(Event{id, payload});
  cv_.notify_all();
  if (notify_) notify_();
}

void Subscription::end() {
  std::lock_guard lk(mu_);
  closed_ = true;
  cv_.notify_all();
  if (notify_) notify_();
}

void Subscription::Close() {
  // Done before taking mu_: the feed locks itself first and the subscription second, so the
  // reverse order could deadlock. Once remove returns, the feed has no pointer to this object
  // left.
  if (feed_) feed_->remove(this);
  std::lock_guard lk(mu_);
  closed_ = true;
  notify_ = nullptr;
  cv_.notify_all();
}

bool Subscription::Closed() const {
  std::lock_guard lk(mu_);
  return closed_ && events_.empty();
}

// ---- Service ----

Service::Service(db::DB database, std::shared_ptr<const ActionTable> actions, Options opts)
    : db_(database),
      actions_(std::move(actions)),
      queue_(std::move(database), std::string(kQueueName), opts.visibilityTimeout, opts.clock),
      opts_(std::move(opts)),
      feed_(std::make_shared<Feed>(db_, opts_.feedInterval)) {}

Result<std::unique_ptr<Service>> Service::New(db::DB database, std::shared_ptr<const ActionTable> actions,
                                              Options opts) {
  if (!actions) return fail("job service: no action table");
  return std::unique_ptr<Service>(new Service(std::move(database), std::move(actions), std::move(opts)));
}

Job Service::fromRow(const db::JobRow& r) const {
  Job j;
  j.ID = r.ID;
  j.Action = r.Action;
  j.Label = actions_->label(r.Action);
  j.IsPrivate = actions_->isPrivate(r.Action);
  j.Target = r.Target;
  j.State = r.State;
  j.CreatedAt = r.CreatedAt;
  j.StartedAt = r.StartedAt;
  j.FinishedAt = r.FinishedAt;
  j.Error = r.Error;
  j.Result = r.Result;
  return j;
}

std::vector<Job> Service::fromRows(const std::vector<db::JobRow>& rows) const {
  std::vector<Job> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(fromRow(r));
  return out;
}

Service::~Service() {
  Close();
  feed_->close();
}

Status Service::Start(const Context& ctx) {
  std::lock_guard lk(mu_);
  if (started_) return fail("job service already started");
  // Checked before any thread exists, so a failed start leaves nothing to stop and Start can be
  // called again.
  KILN_TRY_WRAP(db_.Ping(ctx), "open job database");
  auto [runCtx, cancel] = ctx.withCancel();
  cancel_ = cancel;
  stopping_ = false;
  logger_ = ctx.logger();
  // Each task reports its end, so that Close can bound its wait.
  auto task = [this](std::function<void()> body) {
    // Counted before the thread runs and uncounted under mu_ when the body returns. Start still
    // holds mu_ here, so a task that ends at once waits there until Start is done.
    ++tasksLeft_;
    return std::thread([this, body = std::move(body)] {
      body();
      std::lock_guard done(mu_);
      --tasksLeft_;
      cv_.notify_all();
    });
  };
  runner_ = task([this, c = runCtx] { runLoop(c); });
  // A maintenance function from the options takes the place of the built-in loop.
  if (opts_.maintenance) {
    maintenance_ = task([this, c = runCtx] { opts_.maintenance(c); });
  } else if (opts_.maintain) {
    maintenance_ = task([this, c = runCtx] { runMaintenance(c); });
  }
  started_ = true;
  return {};
}

void Service::Close() {
  {
    std::lock_guard lk(mu_);
    // Only the call that clears started_ goes on; a repeated one, such as the destructor's after
    // an explicit Close, returns here.
    if (!started_) return;
    started_ = false;
    stopping_ = true;
  }
  // The notification ends the runner's idle wait, while cancelling ends its loop and reaches the
  // context of a running action.
  cv_.notify_all();
  if (cancel_) cancel_();
  bool stopped;
  {
    std::unique_lock lk(mu_);
    stopped = cv_.wait_for(lk, opts_.closeTimeout, [&] { return tasksLeft_ == 0; });
  }
  if (!stopped) {
    // An action that ignores cancellation must not hold the daemon's exit
    // forever; the process is about to end anyway.
    logger_.warn("job runner did not stop in time");
    runner_.detach();
    if (maintenance_.joinable()) maintenance_.detach();
    return;
  }
  // The tasks have counted themselves out by now, so these joins wait only for threads that are
  // about to return.
  if (runner_.joinable()) runner_.join();
  if (maintenance_.joinable()) maintenance_.join();
  cancel_ = nullptr;
}

void Service::wake() {
  {
    std::lock_guard lk(mu_);
    // The flag outlasts the notification: a job submitted while the runner is busy is still
    // noticed at its next idle wait, which then returns at once instead of lasting pollInterval.
    woken_ = true;
  }
  cv_.notify_all();
}

void Service::runLoop(Context ctx) {
  // A job left pending or running by a process that died is found by its
  // message: received, yet nobody extends its visibility any more. While
  // this runner is idle it runs nothing itself, so every such job is dead.
  // (Jobs whose message is missing altogether are left to the maintenance
  // loop, which gives them time first.)
  const TimeSource& clock = *opts_.clock;
  auto nextOrphanCheck = clock.steady();
  VisibilityKeeper keeper(queue_, opts_.extendInterval);
  while (!ctx.done()) {
    // Due on the first pass, so leftovers of a dead process are looked for before new work is
    // taken, and after that at least visibilityTimeout apart.
    if (clock.steady() >= nextOrphanCheck) {
      if (auto rows = db_.queries().ListAbandonedJobs(ctx, now()); rows) {
        failInterrupted(ctx, *rows, kInterruptedError);
      } else if (!ctx.done()) {
        ctx.logger().warn("check interrupted jobs", {{"error", rows.error()}});
      }
      nextOrphanCheck = clock.steady() + opts_.visibilityTimeout;
    }
    if (runOnce(ctx, keeper)) continue;
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, opts_.pollInterval, [&] { return woken_ || stopping_; });
    woken_ = false;
  }
}

// Returns true when a message was taken, even if its job failed, so runLoop goes straight on to
// the next one. An empty queue or a failed take returns false and makes it wait, which keeps a
// failing database from being asked in a tight loop.
bool Service::runOnce(const Context& ctx, VisibilityKeeper& keeper) {
  Result<std::optional<Taken>> taken = std::optional<Taken>();
  try {
    taken = take(ctx);
  } catch (const std::exception& e) {
    taken = fail(fmt::format("job handler crashed: {}", e.what()));
  }
  if (!taken) {
    if (!ctx.done()) ctx.logger().error("receive job message", {{"error", taken.error()}});
    return false;
  }
  if (!*taken) return false;
  Taken& t = **taken;
  Status st = t.st;
  // Unset when take has already settled the message, or could not handle it; only a job just
  // marked running goes to its action.
  if (t.run) {
    keeper.hold(t.m.ID);
    try {
      st = runJob(ctx, t);
    } catch (const std::exception& e) {
      st = failf("job handler crashed: {}", e.what());
    }
    keeper.release();
  }
  if (!st) {
    // The message stays: it is never handed out again, and its job is
    // failed by the orphan checks.
    ctx.logger().error("job processing failed", {{"message", t.m.ID}, {"error", st.error()}});
  }
  return true;
}

// Receiving a message and starting its job are one transaction, so a job
// is marked running exactly when its message has been taken. A message
// that cannot be handled (not ours, not a payload, no job row) is still
// taken: it is never handed out again. A failure to write the start
// undoes the receive, and the message is tried again at the next poll.
Result<std::optional<Service::Taken>> Service::take(const Context& ctx) {
  db::Tx tx = KILN_TRY(db_.Begin(ctx));
  db::Queries q = db_.queries().WithTx(tx);
  auto msg = KILN_TRY(queue_.Receive(ctx, q));
  if (!msg) return std::optional<Taken>();  // rolled back: nothing written
  Taken t;
  t.m = std::move(*msg);
  // Errors inside this lambda end up in t.st instead of leaving take, so the transaction still
  // commits and the message counts as taken. Returned from take itself, they would undo the
  // receive, and the same unusable message would come back at every poll.
  t.st = [&]() -> Status {
    if (t.m.Job != kJobName) return failf("no handler for job {}", quote(t.m.Job));
    t.e = KILN_TRY_WRAP(decodeEnvelope(t.m.Body), "decode task");
    t.job = fromRow(KILN_TRY(q.GetJob(ctx, t.e.ID)));
    return {};
  }();
  if (t.st && t.job.Finished()) {
    // Seen again after it ended: acknowledge and ignore it.
    KILN_TRY(q.DeleteMessage(ctx, t.m.ID));
  } else if (t.st && t.job.StartedAt) {
    // It was started before and cut off: never run an action twice.
    std::string line = conclude(ctx, t.job, t.job.Result, fail(std::string(kInterruptedError)));
    KILN_TRY(write(ctx, q, t.job, line, t.m.ID));
  } else if (t.st) {
    t.job.State = kStateRunning;
    t.job.StartedAt = now();
    // The empty message ID keeps the message in the queue while the action runs; an interrupted
    // job is found by it.
    KILN_TRY(write(ctx, q, t.job, fmt::format("Starting {} {}", t.job.Action, t.job.Target), {}));
    t.run = true;
  }
  KILN_TRY(tx.commit());
  changed();
  if (t.run) {
    ctx.logger().info("job started", {{"job", t.job.ID}, {"action", t.job.Action}, {"target", t.job.Target}});
  }
  return std::optional<Taken>(std::move(t));
}

Status Service::runJob(const Context& ctx, Taken& t) {
  // Finishing must work after the runner's context was cancelled.
  auto [finishCtx, finishCancel] =
      Context::background().withLogger(ctx.logger()).withTimeout(opts_.finishTimeout);
  auto [actionCtx, actionCancel] = ctx.withTimeout(opts_.actionTimeout);
  // What the action logs through this context becomes a log line of the job by way of JobLogSink.
  Context jobCtx =
      actionCtx.withLogger(ctx.logger().withSink(std::make_shared<JobLogSink>(db_, t.job.ID, opts_.clock)));
  // An exception out of the action skips the steps below: runOnce logs it, and the job stays
  // marked running until an orphan check fails it.
  Outcome out = execute(jobCtx, t);
  actionCancel();
  // The message goes with the final state.
  std::string line = conclude(finishCtx, t.job, out.result, out.status);
  auto st = save(finishCtx, t.job, line, t.m.ID);
  finishCancel();
  return st;
}

// Fills in the final fields in memory and returns the closing log line; the caller must still
// write both. The result is kept on failure too, next to the error text.
std::string Service::conclude(const Context& ctx, Job& job, const std::string& result, const Status& err) const {
  job.FinishedAt = now();
  job.Result = result;
  job.State = kStateSucceeded;
  if (!err) {
    job.State = kStateFailed;
    job.Error = err.error().message();
    ctx.logger().error("job failed",
                       {{"error", job.Error}, {"job", job.ID}, {"action", job.Action}, {"target", job.Target}});
    return "Failed: " + job.Error;
  }
  if (job.StartedAt) {
    ctx.logger().info("job completed", {{"job", job.ID},
                                        {"action", job.Action},
                                        {"target", job.Target},
                                        {"took", std::chrono::milliseconds(*job.FinishedAt - *job.StartedAt)}});
  }
  return "Completed successfully";
}

// Gives write a transaction of its own. take calls write directly instead, inside the transaction
// that received the message.
Status Service::save(const Context& ctx, const Job& job, std::string_view logMessage,
                     std::string_view messageID) const {
  db::Tx tx = KILN_TRY(db_.Begin(ctx));
  KILN_TRY(write(ctx, db_.queries().WithTx(tx), job, logMessage, messageID));
  KILN_TRY(tx.commit());
  changed();
  return {};
}

// Both callers bind q to an open transaction, so the new state, the log line, the feed event and
// the removal of the message take effect together or not at all. An empty logMessage or messageID
// skips its step.
Status Service::write(const Context& ctx, const db::Queries& q, const Job& job, std::string_view logMessage,
                      std::string_view messageID) const {
  auto n = KILN_TRY(q.SaveJob(ctx, {job.State, job.StartedAt, job.FinishedAt, job.Error, job.Result, job.ID}));
  // No row updated means the job is gone. The error makes the caller leave its transaction
  // uncommitted, so no event is published for a missing job.
  if (n == 0) return failf("save job {}: {}", job.ID, db::kNoRows.name);
  if (!logMessage.empty()) KILN_TRY(q.InsertJobLog(ctx, job.ID, logLine(*opts_.clock, logMessage)));
  KILN_TRY(q.InsertJobEvent(ctx, eventPayload(job), now()));
  if (!messageID.empty()) KILN_TRY(q.DeleteMessage(ctx, messageID));
  return {};
}

Result<Job> Service::Submit(const Context& ctx, const Request& request) {
  // Comes first, so a rejected request leaves neither a message nor a row behind.
  KILN_TRY(actions_->check(request));
  Job job;
  job.ID = newUUID();
  job.Action = request.action;
  job.Label = actions_->label(request.action);
  job.IsPrivate = actions_->isPrivate(request.action);
  job.Target = request.target;
  job.State = kStatePending;
  job.CreatedAt = now();
  std::string body = encodeEnvelope({job.ID, job.Action, job.Target, request.fields});
  {
    db::Tx tx = KILN_TRY(db_.Begin(ctx));
    db::Queries q = db_.queries().WithTx(tx);
    // The message, the job row and the first event are committed together; otherwise the runner
    // could take a message whose job row is not there yet. The row also records the message's ID.
    std::string msgID = KILN_TRY(queue_.Send(ctx, q, kJobName, body));
    KILN_TRY(q.InsertJob(ctx, {job.ID, job.Action, job.Target, job.State, job.Private() ? 1 : 0, msgID,
                               job.CreatedAt}));
    KILN_TRY(q.InsertJobEvent(ctx, eventPayload(job), job.CreatedAt));
    KILN_TRY(tx.commit());
    changed();
  }
  // The job is committed by now, so a failure to trim the history is ignored instead of making the
  // submit look failed.
  if (!job.Private()) (void)db_.queries().TrimJobHistory(ctx, opts_.historyCap);
  // Must follow the commit, or the woken runner could find no message and go back to sleep for a
  // whole poll interval.
  wake();
  return job;
}

Result<Job> Service::Get(const Context& ctx, std::string_view id) const {
  Job job = fromRow(KILN_TRY(db_.queries().GetJob(ctx, id)));
  // A second query outside any transaction, so the logs may already hold a line newer than the
  // state read above.
  job.Logs = KILN_TRY(db_.queries().ListJobLogs(ctx, id));
  return job;
}

Result<std::vector<Job>> Service::List(const Context& ctx) const {
  return fromRows(KILN_TRY(db_.queries().ListRecentJobs(ctx, opts_.listLimit)));
}

Result<std::vector<Job>> Service::PublicList(const Context& ctx) const {
  return fromRows(KILN_TRY(db_.queries().ListRecentPublicJobs(ctx, opts_.listLimit)));
}

Result<Page> Service::PublicPage(const Context& ctx, const PageOptions& opts) const {
  if (opts.Page < 1 || opts.PageSize < 1 || opts.PageSize > 100) return fail("invalid pagination options");
  std::vector<Job> all = fromRows(KILN_TRY(db_.queries().ListPublicJobs(ctx)));

  const std::string search = asciiLower(trimSpace(opts.Search));
  auto stateMatches = [&](const Job& j) {
    if (opts.State.empty() || opts.State == "all") return true;
    if (opts.State == "active") return j.Active();
    if (opts.State == "completed") return j.Finished();
    return j.State == opts.State;
  };
  auto contains = [&](std::string_view text) { return asciiLower(text).find(search) != std::string::npos; };
  // The targets whose jobs the search finds whatever they are called.
  std::set<std::string, std::less<>> targets(opts.Targets.begin(), opts.Targets.end());
  if (!search.empty()) {
    for (const auto& j : all) {
      if (!j.Private() && !j.Result.empty() && contains(j.Target)) targets.insert(j.Result);
    }
  }
  std::vector<Job> matches;
  for (auto& j : all) {
    if (j.Private() || !stateMatches(j)) continue;
    if (!search.empty() && !targets.contains(j.Target) &&
        !contains(fmt::format("{} {} {} {} {}", j.Action, j.Label, j.Target, j.ID, j.Result))) {
      continue;
    }
    matches.push_back(std::move(j));
  }
  auto rank = [](const Job& j) { return j.State == kStateRunning ? 0 : j.State == kStatePending ? 1 : 2; };
  std::sort(matches.begin(), matches.end(), [&](const Job& a, const Job& b) {
    bool af = !opts.Focus.empty() && a.ID == opts.Focus;
    bool bf = !opts.Focus.empty() && b.ID == opts.Focus;
    if (af != bf) return af;
    if (rank(a) != rank(b)) return rank(a) < rank(b);
    if (a.CreatedAt != b.CreatedAt) return a.CreatedAt > b.CreatedAt;
    return a.ID < b.ID;
  });

  Page page;
  page.PageSize = opts.PageSize;
  page.Total = static_cast<std::int64_t>(matches.size());
  page.TotalPages = std::max<int>(1, static_cast<int>((page.Total + opts.PageSize - 1) / opts.PageSize));
  page.PageNo = std::min(opts.Page, page.TotalPages);
  size_t from = static_cast<size_t>(page.PageNo - 1) * static_cast<size_t>(opts.PageSize);
  size_t to = std::min(matches.size(), from + static_cast<size_t>(opts.PageSize));
  for (size_t i = from; i < to; ++i) page.Items.push_back(std::move(matches[i]));
  return page;
}

Result<std::unique_ptr<Subscription>> Service::Subscribe(const Context& ctx) const { return feed_->subscribe(ctx); }

// False means the key is already claimed and the caller should leave the work alone, as
// enqueueScreenshots does with its lease.
Result<bool> Service::claim(const Context& ctx, std::string_view key, std::string_view value,
                            std::chrono::milliseconds lifetime) const {
  return db_.AcquireJobClaim(ctx, key, value, lifetime, now());
}

Status Service::setClaim(const Context& ctx, std::string_view key, std::string_view value,
                         std::chrono::milliseconds lifetime) const {
  return db_.SetJobClaim(ctx, key, value, lifetime, now());
}

Result<std::string> Service::claimValue(const Context& ctx, std::string_view key) const {
  return db_.JobClaimValue(ctx, key, now());
}

// The caller picks createdBefore to spare recent jobs: reconcileOrphans passes now minus
// orphanAge. Returns how many jobs were actually failed.
Result<int> Service::failOrphans(const Context& ctx, std::int64_t createdBefore,
                                 std::string_view startedError) const {
  auto rows = KILN_TRY(db_.queries().ListOrphanJobs(ctx, createdBefore, now()));
  return failInterrupted(ctx, rows, startedError);
}

int Service::failInterrupted(const Context& ctx, const std::vector<db::JobRow>& rows,
                             std::string_view startedError) const {
  int n = 0;
  for (const auto& row : rows) {
    Job job = fromRow(row);
    // A job without a start time gets the fixed "before it started" text, whatever startedError
    // says.
    job.Error = std::string(job.StartedAt ? startedError : kNotStartedError);
    job.State = kStateFailed;
    job.FinishedAt = now();
    // A job that can't be saved is not counted and keeps its stored state for a later check; the
    // remaining rows are still handled.
    if (save(ctx, job, "Failed: " + job.Error)) {
      ++n;
      ctx.logger().warn("job failed", {{"error", job.Error}, {"job", job.ID}, {"action", job.Action}});
    }
  }
  return n;
}

// Works from the message's envelope, not from the job row. An unknown action or a payload that
// doesn't decode comes back as a failed Outcome, so runJob records it as the job's error like a
// failure of the action itself.
Outcome Service::execute(const Context& ctx, const Taken& t) {
  const ActionDef* action = actions_->find(t.e.Action);
  if (!action) return {"", failf("unknown action {}", quote(t.e.Action))};
  auto payload = actions_->decode(t.e.Action, t.e.fields);
  if (!payload) return {t.e.Target, fail(std::move(payload).error().wrap("decode payload"))};
  RunEnv env{ctx, t.e.Target, *this};
  return action->run(env, *payload);
}

}  // namespace kiln::jobs
