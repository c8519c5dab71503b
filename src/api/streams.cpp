/*
 * Serves the connections that outlive their request: WebSocket streams of job changes, byte
 * bridges to VM consoles and host shells, and server-sent events about one job. A WebSocket
 * handler takes a place in the stream budget, upgrades the connection and hands it to a
 * SignedStream, which authenticates the first message and then calls the subclass's begin(); the
 * end of the connection leads to release(). Notifications and blocking work come back through the
 * channel's strand, where the streams touch their state without locks. Most callbacks hold weak
 * pointers, because the stream itself owns the sockets, timers and subscriptions that keep them.
 */
#include "api/streams.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "api/hub.h"
#include "api/live.h"
#include "api/websocket.h"
#include "core/json.h"
#include "core/text.h"
#include "core/work_pool.h"
#include "engine/engine.h"
#include "jobs/job.h"
#include "jobs/service.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "storage/storage.h"

namespace kiln::api {

using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

constexpr auto kWriteTimeout = 10s;
constexpr size_t kAuthMessageLimit = 4097;
// The largest message a signed-in stream takes (the streams expect none).
constexpr size_t kStreamMessageLimit = 32768;
constexpr size_t kBridgeMessageLimit = 1048577;
constexpr size_t kSerialReplay = 65536;
// The size of a Bridge's outgoing buffer, and so of the largest message it makes from one read.
constexpr size_t kChunk = 32768;
// Messages a stream keeps queued for a slow client before it stops taking
// more from the feed (the feed's own queue then overflows into a reload).
constexpr size_t kQueuedBytes = 256 * 1024;

// A place in the stream budget (an empty ticket without a budget); nullopt
// when the budget is spent.
std::optional<StreamBudget::Ticket> admit(const StreamDeps& deps) {
  if (!deps.budget) return StreamBudget::Ticket();
  auto ticket = deps.budget->acquire();
  if (!ticket) return std::nullopt;
  return ticket;
}

Response tooManyStreams() { return errorResponse(503, "too many live streams"); }

// Runs `work` on the pool (or here without one) and `then` with its result
// on the channel's strand; false when the pool refused.
template <class T>
bool offload(WorkPool* pool, const std::shared_ptr<Channel>& channel, std::function<T()> work,
             std::function<void(T)> then) {
  // The task holds the channel, so there is still a strand to post to when the work ends after the
  // client has left. The result travels in a shared_ptr, which keeps the posted closure copyable
  // even when T can only be moved.
  auto task = [work = std::move(work), then = std::move(then), channel]() mutable {
    auto result = std::make_shared<T>(work());
    channel->post([then = std::move(then), result] { then(std::move(*result)); });
  };
  if (!pool) {
    task();
    return true;
  }
  return pool->submit(std::move(task));
}

// The job's JSON as the streams send it, labelled from the action table.
struct FeedJob {
  // The strings are copies of fields in `job`; one that is missing there or is no string is left
  // empty.
  json job;
  std::string id, action, state, target;
  bool isPrivate = false;
  bool finished() const { return jobs::isFinishedState(state); }
};

// Gives nullopt for a payload that is no JSON object or has no id; both pumps skip such an event
// and go on.
std::optional<FeedJob> decodeEvent(const jobs::ActionTable& actions, const jobs::Event& e) {
  auto parsed = parseJSON(e.Payload);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  json doc = std::move(*parsed);
  FeedJob f;
  auto text = [&](const char* key) {
    auto it = doc.find(key);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  f.id = text("id");
  f.action = text("action");
  f.state = text("state");
  f.target = text("target");
  if (f.id.empty()) return std::nullopt;
  doc["label"] = actions.label(f.action);
  f.isPrivate = actions.isPrivate(f.action);
  // Moved last, since the lookups above still read from `doc`.
  f.job = std::move(doc);
  return f;
}

std::string invalidateMessage(const std::vector<std::string>& names) {
  return json{{"type", "invalidate"}, {"resources", names}}.dump();
}

// A function for a notifier on another thread: it brings `fn` to the
// stream's strand, as long as the stream lives.
template <class App>
std::function<void()> toStrand(const std::shared_ptr<Channel>& channel, std::weak_ptr<App> app,
                               void (App::*fn)()) {
  // The channel is locked on the notifier's thread and the stream again on the strand, because it
  // may go away between the two. A strong pointer would make a cycle: the stream owns the
  // subscription that stores this function.
  std::weak_ptr<Channel> weakChannel = channel;
  return [weakChannel, app, fn] {
    if (auto ch = weakChannel.lock()) {
      ch->post([app, fn] {
        if (auto self = app.lock()) (self.get()->*fn)();
      });
    }
  };
}

// ---- signing in ----

// A WebSocket route: the client signs in with its first message, then the
// route's own work begins; the session is watched for as long as the
// connection lives.
class SignedStream : public std::enable_shared_from_this<SignedStream> {
 public:
  SignedStream(std::shared_ptr<const StreamDeps> deps, bool adminOnly, StreamBudget::Ticket ticket)
      : deps_(std::move(deps)), adminOnly_(adminOnly), ticket_(std::move(ticket)) {}
  virtual ~SignedStream() = default;

  // Called once, with the accepted socket. The close handler, the read limit and the sign-in timer
  // are all in place before the first read starts, so a silent client or an oversized message is
  // dealt with from the beginning.
  void open(std::shared_ptr<ws::Socket> socket) {
    socket_ = std::move(socket);
    channel_ = socket_->sharedChannel();
    timer_ = channel_->timer();
    std::weak_ptr<SignedStream> weak = weak_from_this();
    socket_->onGone([weak] {
      if (auto self = weak.lock()) self->finish();
    });
    // A first message over the limit is no sign-in either.
    socket_->setReadLimit(kAuthMessageLimit, ws::kPolicyViolation, "authentication required");
    timer_->after(deps_->timings.authWait, [weak] {
      if (auto self = weak.lock()) self->socket_->close(ws::kPolicyViolation, "authentication required");
    });
    // This capture is strong, unlike the others here: it keeps the stream alive until the first
    // message arrives or the read fails.
    socket_->read([self = shared_from_this()](Result<ws::Message> first) { self->signIn(std::move(first)); });
  }

 protected:
  // The route's work, once signed in.
  virtual void begin() = 0;
  // The connection is gone: let go of what the route holds.
  virtual void release() {}

  const StreamDeps& deps() const { return *deps_; }
  template <class Self>
  std::weak_ptr<Self> weakSelf() {
    return std::static_pointer_cast<Self>(shared_from_this());
  }

  std::shared_ptr<const StreamDeps> deps_;
  std::shared_ptr<ws::Socket> socket_;
  std::shared_ptr<Channel> channel_;

 private:
  void signIn(Result<ws::Message> first) {
    // Stopped before anything else, as watch() uses the same timer for the session once the client
    // is signed in.
    timer_->cancel();
    // A failed read has closed the connection (or is closing it) already.
    if (!first) {
      if (!socket_->closing()) socket_->close(ws::kPolicyViolation, "authentication required");
      return;
    }
    // Expects a text message such as {"token":"..."}. A binary message, broken JSON and a missing
    // or non-string token all leave this empty and share one answer below.
    std::string token;
    if (!first->binary) {
      auto doc = parseJSON(first->data);
      if (doc && doc->is_object()) {
        auto it = doc->find("token");
        if (it != doc->end() && it->is_string()) token = it->get<std::string>();
      }
    }
    if (token.empty()) return socket_->close(ws::kPolicyViolation, "authentication required");
    // "Try again later" tells the client that the check could not be made; a policy violation
    // means its credentials were turned down. The branch for a failed check below draws the same
    // line.
    if (!deps_->checkSession) return socket_->close(ws::kTryAgainLater, "authentication unavailable");
    auto session = deps_->checkSession(channel_->context(), token);
    if (!session) {
      if (session.error().is(deps_->invalidCredentials)) return socket_->close(ws::kPolicyViolation, "unauthorized");
      channel_->context().logger().warn("websocket authentication unavailable", {{"error", session.error()}});
      return socket_->close(ws::kTryAgainLater, "authentication unavailable");
    }
    if (adminOnly_ && session->principal.role != kRoleAdmin) {
      return socket_->close(ws::kPolicyViolation, "administrator role required");
    }
    token_ = std::move(token);
    expiresAt_ = session->expiresAt;
    // The small limit holds only until the client is known; a Bridge raises it once more when it
    // starts copying.
    socket_->setReadLimit(kStreamMessageLimit);
    watch();
    begin();
  }

  // Closes the connection when the session expires or is revoked.
  void watch() {
    // If recheck were 60 s and 200 s were left, the session would be checked after 60, 120 and 180
    // s; by then 20 s remain, less than a full round, and the next timer closes the connection at
    // the expiry itself.
    auto left = std::chrono::system_clock::from_time_t(static_cast<time_t>(expiresAt_)) -
                std::chrono::system_clock::now();
    bool expiring = left <= deps_->timings.recheck;
    // A session already past its expiry gives a negative time, raised to zero so that the timer
    // fires at once.
    auto wait = expiring ? std::max<std::chrono::system_clock::duration>(left, 0s)
                         : std::chrono::system_clock::duration(deps_->timings.recheck);
    std::weak_ptr<SignedStream> weak = weak_from_this();
    timer_->after(std::chrono::duration_cast<Clock::duration>(wait), [weak, expiring] {
      auto self = weak.lock();
      if (!self || self->socket_->closing()) return;
      if (expiring) return self->socket_->close(ws::kPolicyViolation, "session expired");
      auto [ctx, cancel] = self->channel_->context().withTimeout(3s);
      auto session = self->deps_->checkSession(ctx, self->token_);
      cancel();
      // Only a clear "not valid" ends the stream. When the check itself fails, the connection
      // stays and the next round asks again.
      if (!session && session.error().is(self->deps_->invalidCredentials)) {
        return self->socket_->close(ws::kPolicyViolation, "session revoked");
      }
      self->watch();
    });
  }

  // May run before begin() was reached or after it gave up halfway, so a release() must cope with
  // members that were never set.
  void finish() {
    if (timer_) timer_->cancel();
    release();
  }

  bool adminOnly_;
  // Never read: it holds the stream's place in the budget for as long as the object lives.
  StreamBudget::Ticket ticket_;
  std::unique_ptr<Timer> timer_;
  std::string token_;
  // In Unix seconds, as given at sign-in; the rechecks do not move it.
  std::int64_t expiresAt_ = 0;
};

// Answers an upgrade with `App` (a SignedStream) on the connection, within
// the stream budget.
template <class App, class... Args>
Response upgradeTo(const std::shared_ptr<const StreamDeps>& deps, const Request& req, bool adminOnly,
                   Args... args) {
  // Taken before the upgrade, so that a client beyond the budget gets a plain 503 instead of a
  // socket that closes again.
  auto ticket = admit(*deps);
  if (!ticket) return tooManyStreams();
  auto app = std::make_shared<App>(deps, adminOnly, std::move(*ticket), std::move(args)...);
  return ws::accept(req, [app](std::shared_ptr<ws::Socket> socket) { app->open(std::move(socket)); });
}

// ---- job and event streams ----

class JobStream final : public SignedStream {
 public:
  // With `events` the stream also carries the hub's notices and the invalidations that follow from
  // finished jobs; without it, only the snapshot and job updates.
  JobStream(std::shared_ptr<const StreamDeps> deps, bool adminOnly, StreamBudget::Ticket ticket, bool events)
      : SignedStream(std::move(deps), adminOnly, std::move(ticket)), events_(events) {}

 private:
  void begin() override {
    auto [subCtx, cancelSub] = channel_->context().withTimeout(5s);
    // Subscribed before the list is read: a job that changes in between then shows up in the feed,
    // at worst in both. The other way round the change would be lost.
    auto feed = deps().jobService->Subscribe(subCtx);
    cancelSub();
    if (!feed) return socket_->close(ws::kInternalError, "job stream unavailable");
    feed_ = std::move(*feed);
    feed_->SetNotify(toStrand(channel_, weakSelf<JobStream>(), &JobStream::pump));
    if (events_ && deps().hub) {
      // Only the event stream has notices, so the code below must expect a null `notices_`.
      notices_ = deps().hub->subscribe();
      if (!notices_) return socket_->close(ws::kInternalError, "job stream unavailable");
      notices_->setNotify(toStrand(channel_, weakSelf<JobStream>(), &JobStream::pump));
    }
    if (!sendSnapshot()) return;
    // The client only sends control frames; a data message ends the stream.
    socket_->read([weak = weakSelf<JobStream>()](Result<ws::Message> msg) {
      auto self = weak.lock();
      if (self && msg) self->socket_->close(ws::kPolicyViolation, "unexpected data message");
    });
    pingTimer_ = channel_->timer();
    schedulePing();
    // Events that came in before SetNotify have raised no notification, so the queue is emptied
    // once by hand.
    pump();
  }

  void release() override {
    if (feed_) feed_->Close();
    notices_.reset();
    if (pingTimer_) pingTimer_->cancel();
  }

  // Returns false when the list could not be read; the socket is then closing and the caller must
  // stop.
  bool sendSnapshot() {
    auto [listCtx, cancelList] = channel_->context().withTimeout(10s);
    auto list = deps().jobService->PublicList(listCtx);
    cancelList();
    if (!list) {
      socket_->close(ws::kInternalError, "job stream unavailable");
      return false;
    }
    // Put together by hand because jobs::toJSON already yields JSON text. Without jobs the message
    // is just {"type":"snapshot"}, with no "jobs" key.
    std::string snapshot = R"({"type":"snapshot")";
    if (!list->empty()) {
      snapshot += R"(,"jobs":[)";
      for (size_t i = 0; i < list->size(); ++i) snapshot += (i ? "," : "") + jobs::toJSON((*list)[i]);
      snapshot += "]";
    }
    snapshot += "}";
    send(std::move(snapshot));
    return true;
  }

  void send(std::string message) {
    // The completion calls pump() again, which is what resumes a stream that stopped at the queue
    // bound.
    socket_->send(false, std::move(message), kWriteTimeout, [weak = weakSelf<JobStream>()](Status st) {
      auto self = weak.lock();
      if (!self) return;
      if (!st) return self->socket_->close(ws::kInternalError, "job stream unavailable");
      self->pump();  // room again
    });
  }

  void schedulePing() {
    pingTimer_->after(deps().timings.ping, [weak = weakSelf<JobStream>()] {
      auto self = weak.lock();
      if (!self || self->socket_->closing()) return;
      self->socket_->ping(5s, [weak](Status st) {
        auto self = weak.lock();
        if (self && !st) self->socket_->close(ws::kInternalError, "job stream unavailable");
      });
      // The next ping is scheduled without waiting for the answer to this one; a failed ping
      // closes the socket, and the check above then ends the chain.
      self->schedulePing();
    });
  }

  // Sends what the feed and the hub hold, as long as the client keeps up.
  void pump() {
    // Reached from notifications, finished sends and begin(), in any order, so it relies on
    // nothing but the queues and the state of the socket.
    if (!feed_ || socket_->closing()) return;
    while (socket_->pendingBytes() < kQueuedBytes) {
      // Asked before the next event is taken, so that the fresh list goes out ahead of the updates
      // still queued.
      if (feed_->TakeOverrun()) {
        // Updates were lost: the client gets the whole list again.
        if (!sendSnapshot()) return;
        continue;
      }
      if (auto ev = feed_->TryReceive()) {
        sendUpdate(*ev);
        continue;
      }
      if (notices_) {
        // A zero wait only polls; anything longer would hold up the strand.
        if (auto n = notices_->next(0ms)) {
          send(invalidateMessage(*n));
          continue;
        }
      }
      // Looked at only when both queues are empty, so what was queued before the feed closed still
      // reaches the client.
      if (feed_->Closed()) socket_->end(channel_->context().done());
      return;
    }
  }

  void sendUpdate(const jobs::Event& ev) {
    const jobs::ActionTable& actions = deps().jobService->actions();
    auto job = decodeEvent(actions, ev);
    if (!job) return;
    if (job->isPrivate) {
      // A screenshot shows only as a new preview, on the event stream.
      if (events_ && job->state == jobs::kStateSucceeded) send(invalidateMessage({"preview:" + job->target}));
      return;
    }
    send(json{{"type", "update"}, {"job", job->job}}.dump());
    // Sent after the update, so the client knows the job has finished before it is told what to
    // load again.
    if (events_ && job->finished()) send(invalidateMessage(actions.invalidates(job->action)));
  }

  bool events_;
  std::unique_ptr<jobs::Subscription> feed_;
  std::unique_ptr<ResourceHub::Subscription> notices_;
  std::unique_ptr<Timer> pingTimer_;
};

// ---- the wait stream of one job ----

// Server-sent events about one job until it finishes.
class WaitStream final : public Live, public std::enable_shared_from_this<WaitStream> {
 public:
  WaitStream(std::shared_ptr<const StreamDeps> deps, std::string id, std::unique_ptr<jobs::Subscription> feed,
             jobs::Job first, StreamBudget::Ticket ticket)
      : deps_(std::move(deps)),
        id_(std::move(id)),
        feed_(std::move(feed)),
        first_(std::move(first)),
        ticket_(std::move(ticket)) {}

  void start(std::shared_ptr<Channel> channel) override {
    channel_ = std::move(channel);
    // stop() may come before start(), when there is no channel to end yet; the flag makes up for
    // it here.
    if (stopped_) return finish();
    // No notifier or timer has been set up at this point, which is why release() tests the timers
    // for null.
    if (first_.Finished()) {
      event("done", jobs::toJSON(first_));
      return finish();
    }
    event("update", jobs::toJSON(first_));
    feed_->SetNotify(toStrand(channel_, std::weak_ptr<WaitStream>(shared_from_this()), &WaitStream::pump));
    // A client that goes away shows as the end of its side.
    watchClient();
    timer_ = channel_->timer();
    limit_ = channel_->timer();
    std::weak_ptr<WaitStream> weak = shared_from_this();
    // At the limit the stream ends without a "done" event, so a client that has not seen one must
    // not take the end for the job's completion.
    limit_->after(deps_->timings.waitLimit, [weak] {
      if (auto self = weak.lock()) self->finish();
    });
    schedulePing();
    pump();
  }

  void stop() override {
    stopped_ = true;
    if (channel_) finish();
  }

 private:
  void watchClient() {
    // Bytes from the client are read only to notice its end and are thrown away. The buffer is a
    // member because the read finishes after this call has returned.
    channel_->read(std::span(probe_), [weak = std::weak_ptr<WaitStream>(shared_from_this())](Result<size_t> got) {
      auto self = weak.lock();
      if (!self || self->ended_) return;
      if (!got || *got == 0) return self->finish();
      self->watchClient();
    });
  }

  void schedulePing() {
    timer_->after(deps_->timings.ping, [weak = std::weak_ptr<WaitStream>(shared_from_this())] {
      auto self = weak.lock();
      if (!self || self->ended_) return;
      // A line starting with a colon is a comment in server-sent events, so clients skip it.
      // Writing it also brings a lost connection to light through the failed write.
      self->write(": ping\n\n");
      self->schedulePing();
    });
  }

  void pump() {
    while (!ended_ && channel_->queuedBytes() < kQueuedBytes) {
      if (feed_->TakeOverrun()) {
        // Events were lost: the job as it is now stands for them.
        auto job = reread();
        if (job && job->Finished()) return done(jobs::toJSON(*job));
        if (job) event("update", jobs::toJSON(*job));
        continue;
      }
      auto ev = feed_->TryReceive();
      if (!ev) {
        // A feed that closes before the job has finished ends the stream, again without "done".
        if (feed_->Closed()) finish();
        return;
      }
      auto changed = decodeEvent(deps_->jobService->actions(), *ev);
      // The feed carries the changes of other jobs as well.
      if (!changed || changed->id != id_) continue;
      if (changed->finished()) {
        // The final event should carry the logs, so the job is read again; if that fails, the
        // event's own copy is sent so that the client still gets its "done".
        auto full = reread();
        return done(full ? jobs::toJSON(*full) : changed->job.dump());
      }
      event("update", changed->job.dump());
    }
  }

  // The job as stored now, with its logs.
  Result<jobs::Job> reread() {
    auto [ctx, cancel] = channel_->context().withTimeout(5s);
    auto job = deps_->jobService->Get(ctx, id_);
    cancel();
    return job;
  }

  void done(const std::string& jobJSON) {
    event("done", jobJSON);
    finish();
  }

  // `jobJSON` must be a single line: a raw line break would end the data field early.
  void event(std::string_view name, const std::string& jobJSON) {
    write(fmt::format("event: {}\ndata: {}\n\n", name, jobJSON));
  }

  void write(std::string data) {
    // Whatever is written after finish() is dropped, so the last event has to go out first, as
    // done() does.
    if (ended_) return;
    channel_->write(std::move(data), kWriteTimeout, [weak = std::weak_ptr<WaitStream>(shared_from_this())](Status st) {
      auto self = weak.lock();
      if (!self) return;
      if (!st) return self->finish();  // the connection is gone
      self->pump();                   // room again
    });
  }

  // The end: what is queued is written, then the last chunk.
  void finish() {
    if (ended_) return;
    // Set first, so that the limit timer, a lost client, stop() and a finished job can each call
    // finish() and only the first has an effect.
    ended_ = true;
    release();
    if (channel_) channel_->end();
  }

  void release() {
    feed_->Close();
    if (timer_) timer_->cancel();
    if (limit_) limit_->cancel();
  }

  std::shared_ptr<const StreamDeps> deps_;
  std::string id_;
  std::unique_ptr<jobs::Subscription> feed_;
  jobs::Job first_;
  StreamBudget::Ticket ticket_;
  std::shared_ptr<Channel> channel_;
  std::unique_ptr<Timer> timer_;
  std::unique_ptr<Timer> limit_;
  std::array<char, 512> probe_{};
  bool ended_ = false;
  bool stopped_ = false;
};

Response waitJob(const std::shared_ptr<const StreamDeps>& deps, Request& req) {
  if (!deps->jobService) return errorResponse(503, "job queue unavailable");
  std::string id = req.decodedParam("id");
  auto [subCtx, cancelSub] = req.ctx.withTimeout(5s);
  // Subscribed before the job is read: if it finishes in between, the feed still holds that event
  // and the client does not wait in vain.
  auto feed = deps->jobService->Subscribe(subCtx);
  cancelSub();
  if (!feed) return errorResponse(503, "job stream unavailable");
  auto job = deps->jobService->Get(req.ctx, id);
  // A private job gets the same answer as an unknown one, so the reply does not tell that it
  // exists.
  if (!job || job->Private()) return errorResponse(404, "job unavailable");
  // Taken last, so a request that fails above uses no place in the budget.
  auto ticket = admit(*deps);
  if (!ticket) return tooManyStreams();

  Response r;
  r.setHeader("Content-Type", "text/event-stream");
  r.setHeader("Cache-Control", "no-cache");
  r.setHeader("Connection", "keep-alive");
  // Asks a reverse proxy that knows this header to pass the events on as they come instead of
  // collecting them.
  r.setHeader("X-Accel-Buffering", "no");
  r.live = std::make_shared<WaitStream>(deps, id, std::move(*feed), std::move(*job), std::move(*ticket));
  return r;
}

// ---- byte bridges ----

// Copies bytes both ways between the WebSocket and a descriptor (a VM's
// console or display socket, a terminal) until either side ends.
class Bridge : public SignedStream {
 public:
  using SignedStream::SignedStream;

 protected:
  // Starts copying once `fd` is served on this connection.
  void bridge(UniqueFd fd) {
    // Noted before adopt() takes the descriptor over. The copy owns nothing and serves calls that
    // need the bare number, such as resizing the terminal.
    int raw = fd.get();
    auto served = channel_->adopt(std::move(fd));
    if (!served) return socket_->close(ws::kInternalError, unavailable());
    fd_ = std::move(*served);
    rawFd_ = raw;
    socket_->setReadLimit(kBridgeMessageLimit);
    // The two directions run as separate loops, each with one chunk under way at a time. Messages
    // that must precede the copied bytes have to be sent before bridge() is called.
    fromFd();
    fromSocket();
  }

  // The close reason when the descriptor cannot be served.
  virtual std::string unavailable() const = 0;
  // A text message from the client (the bridges take binary ones).
  virtual void onText(const std::string& text) = 0;

  void release() override {
    if (fd_) fd_->close();
  }

  int rawFd_ = -1;

 private:
  void fromFd() {
    fd_->read(std::span(outBuf_), [weak = weakSelf<Bridge>()](Result<size_t> got) {
      auto self = weak.lock();
      if (!self || self->socket_->gone()) return;
      // Errors and end of file are treated alike: on Linux a pseudo-terminal whose shell has
      // exited reports an error, not zero bytes.
      if (!got || *got == 0) return self->socket_->end(self->channel_->context().done());
      // The next read waits until this send is done, so a slow client slows down the source
      // instead of filling memory. After a failed send the loop simply stops.
      self->socket_->send(true, std::string(self->outBuf_.data(), *got), kWriteTimeout, [weak](Status st) {
        auto self = weak.lock();
        if (self && st) self->fromFd();
      });
    });
  }

  void fromSocket() {
    socket_->read([weak = weakSelf<Bridge>()](Result<ws::Message> msg) {
      auto self = weak.lock();
      if (!self) return;
      if (!msg) {
        // The client closed or broke the connection: the other direction
        // ends with it.
        if (self->fd_) self->fd_->close();
        return;
      }
      if (!msg->binary) {
        self->onText(msg->data);
        return self->fromSocket();
      }
      // The member keeps the bytes alive during the asynchronous write. It is not overwritten
      // meanwhile, because the next message is read only when the write has finished.
      self->inBuf_ = std::move(msg->data);
      self->fd_->write(self->inBuf_, [weak](Status st) {
        auto self = weak.lock();
        if (!self) return;
        if (!st) return self->socket_->end(self->channel_->context().done());
        self->fromSocket();
      });
    });
  }

  std::unique_ptr<AsyncFd> fd_;
  std::array<char, kChunk> outBuf_{};
  std::string inBuf_;
};

// A VM's serial console or display.
class VMConsole final : public Bridge {
 public:
  VMConsole(std::shared_ptr<const StreamDeps> deps, bool adminOnly, StreamBudget::Ticket ticket, std::string ref,
            bool display)
      : Bridge(std::move(deps), adminOnly, std::move(ticket)), ref_(std::move(ref)), display_(display) {}

 private:
  // What the pool's work hands to the strand: either a reason and code to close with, or a
  // connected descriptor and the log's tail.
  struct Opened {
    std::string closeReason;  // empty: opened
    uint16_t closeCode = 0;
    UniqueFd fd;
    std::string replay;
  };

  void begin() override {
    // The work runs off the strand and may outlast the stream, so it gets copies and never touches
    // `this`.
    auto deps = deps_;
    std::string ref = ref_;
    bool display = display_;
    bool queued = offload<std::shared_ptr<Opened>>(
        deps->pool, channel_,
        [deps, ref, display] {
          auto out = std::make_shared<Opened>();
          auto status = deps->engine->StatusVM(ref);
          if (!status || status->phase != "running") {
            out->closeCode = ws::kPolicyViolation;
            out->closeReason = "VM is not running";
            return out;
          }
          // The directory goes by the manifest's ID, not by the reference taken from the request.
          std::string dir = deps->engine->Runtime().vmDir(status->manifest.ID);
          auto sock = platform::connectUnix(dir + (display ? "/vnc.sock" : "/console.sock"), 3s);
          if (!sock) {
            out->closeCode = ws::kInternalError;
            out->closeReason = "console unavailable";
            return out;
          }
          out->fd = std::move(*sock);
          if (!display) {
            // The end of the serial log (all of it when small); empty when
            // there is none yet.
            if (auto log = storage::ReadFile(dir + "/serial.log")) {
              std::string_view tail(*log);
              // Of a log of 100000 bytes the first 34464 are dropped and the last 65536 kept.
              if (tail.size() > kSerialReplay) tail.remove_prefix(tail.size() - kSerialReplay);
              out->replay = std::string(tail);
            }
          }
          return out;
        },
        [weak = weakSelf<VMConsole>()](std::shared_ptr<Opened> opened) {
          if (auto self = weak.lock()) self->opened(std::move(*opened));
        });
    if (!queued) socket_->close(ws::kTryAgainLater, "server busy");
  }

  void opened(Opened o) {
    // The client may have left, or its session ended, while the pool was connecting.
    if (socket_->closing()) return;
    if (!o.closeReason.empty()) return socket_->close(o.closeCode, o.closeReason);
    // Sent before bridge() starts its loops, so the "ready" message or the replay comes ahead of
    // live bytes. The replay goes out even when it is empty.
    if (display_) {
      socket_->send(false, R"({"type":"ready"})", kWriteTimeout);
    } else {
      socket_->send(true, std::move(o.replay), kWriteTimeout);
    }
    bridge(std::move(o.fd));
  }

  std::string unavailable() const override { return "console unavailable"; }
  void onText(const std::string&) override { socket_->close(ws::kUnsupportedData, "unexpected text message"); }

  std::string ref_;
  bool display_;
};

// A login shell on the host, on a new pseudo-terminal.
class HostConsole final : public Bridge {
 public:
  using Bridge::Bridge;

 private:
  struct Started {
    UniqueFd primary;
    // Stays -1 when no terminal or no shell could be had; started() and reap() both test for that.
    pid_t pid = -1;
  };

  void begin() override {
    bool queued = offload<std::shared_ptr<Started>>(
        deps_->pool, channel_,
        [logger = channel_->context().logger()] {
          auto out = std::make_shared<Started>();
          std::string shell = platform::userShell();
          auto pty = platform::openPseudoTerminal();
          if (!pty) return out;
          // Both ends are owned from here on, so each return closes what it does not hand over.
          // Our copy of the secondary end must close once the shell runs: while it is open, the
          // primary end would not see the shell's exit.
          UniqueFd primary(pty->primary);
          UniqueFd secondary(pty->secondary);
          platform::SpawnOptions so;
          so.program = shell;
          so.args = {"-l"};
          so.terminalFd = secondary.get();
          so.env = {"TERM=xterm-256color"};
          auto pid = platform::spawn(so);
          if (!pid) {
            logger.warn("start host shell", {{"shell", shell}, {"error", pid.error()}});
            return out;
          }
          out->primary = std::move(primary);
          out->pid = *pid;
          return out;
        },
        [weak = weakSelf<HostConsole>()](std::shared_ptr<Started> started) {
          auto self = weak.lock();
          // The stream went away while the shell was starting, so nothing else knows this process;
          // it is killed and collected right here.
          if (!self) return reap(started->pid, nullptr);
          self->started(std::move(*started));
        });
    if (!queued) socket_->close(ws::kTryAgainLater, "server busy");
  }

  void started(Started s) {
    pid_ = s.pid;
    if (pid_ < 0) return socket_->close(ws::kInternalError, "shell unavailable");
    // With the connection gone, release() has already run and found no pid, so it will not collect
    // this shell.
    if (socket_->gone()) return reap(std::exchange(pid_, -1), deps_->pool);
    if (socket_->closing()) return;  // release() reaps it
    bridge(std::move(s.primary));
  }

  std::string unavailable() const override { return "shell unavailable"; }

  // {"cols", "rows"}: both non-zero 16-bit values resize the terminal;
  // anything else is ignored.
  void onText(const std::string& text) override {
    auto resize = parseJSON(text);
    if (!resize || !resize->is_object() || rawFd_ < 0) return;
    auto dim = [&](const char* key) -> unsigned {
      auto it = resize->find(key);
      if (it == resize->end() || !it->is_number_unsigned()) return 0;
      auto v = it->get<std::uint64_t>();
      // A value over 65535 becomes 0, the same as a missing one, so {"cols":70000,"rows":40}
      // changes nothing.
      return v > 0xFFFF ? 0 : static_cast<unsigned>(v);
    };
    unsigned cols = dim("cols"), rows = dim("rows");
    if (cols != 0 && rows != 0) (void)platform::setTerminalSize(rawFd_, rows, cols);
  }

  void release() override {
    Bridge::release();
    // Taken out of the member first, so a second release() cannot signal the number again after
    // the system has given it to another process.
    if (pid_ > 0) reap(std::exchange(pid_, -1), deps_->pool);
  }

  // Kills the shell's session and collects it, off the strand.
  static void reap(pid_t pid, WorkPool* pool) {
    // Must stay ahead of the signals: for 0, kill would reach our own process group, and -1 would
    // address every process we may signal. Above that, the negative pid reaches the group the
    // shell leads and the second call the shell itself.
    if (pid <= 0) return;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    auto wait = [pid] {
      int st;
      // Without this wait the dead shell would remain as a zombie. An interrupted call is simply
      // repeated.
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
    };
    // Killed, it is collected at once; without a free pool thread it is
    // collected here.
    if (!pool || !pool->submit(wait)) wait();
  }

  // Positive only while there is a shell that release() still has to end.
  pid_t pid_ = -1;
};

}  // namespace

// The keys are operation IDs for the server's handler table. The handlers share `deps`, which
// therefore lives as long as any of them or any stream made from it.
std::map<std::string, Handler, std::less<>> streamHandlers(std::shared_ptr<const StreamDeps> deps) {
  auto jobStream = [deps](bool events) {
    return Handler([deps, events](Request& req) {
      // Checked before the upgrade, so that JobStream::begin() can use the job service without
      // testing it.
      if (!deps->jobService) return errorResponse(503, "job queue unavailable");
      return upgradeTo<JobStream>(deps, req, false, events);
    });
  };
  auto vmConsole = [deps](bool display) {
    // Both VM routes, like the host console below, require the administrator role at sign-in; the
    // job and event streams take any valid session.
    return Handler([deps, display](Request& req) {
      return upgradeTo<VMConsole>(deps, req, true, req.decodedParam("id"), display);
    });
  };
  return {
      {"streamJobs", jobStream(false)},
      {"streamEvents", jobStream(true)},
      {"waitJob", Handler([deps](Request& req) { return waitJob(deps, req); })},
      {"consoleVM", vmConsole(false)},
      {"displayVM", vmConsole(true)},
      {"hostConsole", Handler([deps](Request& req) { return upgradeTo<HostConsole>(deps, req, true); })},
  };
}

}  // namespace kiln::api
