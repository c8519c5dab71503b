#include "modules/jobs/streams.h"

#include <array>

#include <nlohmann/json.hpp>

#include "api/hub.h"
#include "api/resource_deps.h"
#include "api/streams.h"
#include "core/json.h"
#include "jobs/job.h"
#include "jobs/service.h"

namespace kiln::modules::jobs {

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using api::streams::kQueuedBytes;
using api::streams::kWriteTimeout;
using api::streams::toStrand;
namespace ws = api::ws;

// The job's JSON as the streams send it, labelled from the action table.
struct FeedJob {
  json job;
  std::string id, action, state, target;
  bool isPrivate = false;
  bool finished() const { return kiln::jobs::isFinishedState(state); }
};

std::optional<FeedJob> decodeEvent(const kiln::jobs::ActionTable& actions, const kiln::jobs::Event& e) {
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
  f.job = std::move(doc);
  return f;
}

std::string invalidateMessage(const std::vector<std::string>& names) {
  return json{{"type", "invalidate"}, {"resources", names}}.dump();
}

// ---- job and event streams ----

class JobStream final : public api::SignedStream {
 public:
  JobStream(std::shared_ptr<const api::StreamDeps> deps, bool adminOnly, api::StreamBudget::Ticket ticket,
            const kiln::jobs::Service* service, api::ResourceHub* hub, bool events)
      : SignedStream(std::move(deps), adminOnly, std::move(ticket)), service_(service), hub_(hub), events_(events) {}

 private:
  void begin() override {
    auto [subCtx, cancelSub] = channel_->context().withTimeout(5s);
    auto feed = service_->Subscribe(subCtx);
    cancelSub();
    if (!feed) return socket_->close(ws::kInternalError, "job stream unavailable");
    feed_ = std::move(*feed);
    feed_->SetNotify(toStrand(channel_, weakSelf<JobStream>(), &JobStream::pump));
    if (events_ && hub_) {
      notices_ = hub_->subscribe();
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
    pump();
  }

  void release() override {
    if (feed_) feed_->Close();
    notices_.reset();
    if (pingTimer_) pingTimer_->cancel();
  }

  bool sendSnapshot() {
    auto [listCtx, cancelList] = channel_->context().withTimeout(10s);
    auto list = service_->PublicList(listCtx);
    cancelList();
    if (!list) {
      socket_->close(ws::kInternalError, "job stream unavailable");
      return false;
    }
    std::string snapshot = R"({"type":"snapshot")";
    if (!list->empty()) {
      snapshot += R"(,"jobs":[)";
      for (size_t i = 0; i < list->size(); ++i) snapshot += (i ? "," : "") + kiln::jobs::toJSON((*list)[i]);
      snapshot += "]";
    }
    snapshot += "}";
    send(std::move(snapshot));
    return true;
  }

  void send(std::string message) {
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
      self->schedulePing();
    });
  }

  // Sends what the feed and the hub hold, as long as the client keeps up.
  // A client that does not is sent nothing more until it has taken what
  // is queued; the feed lets go of what comes meanwhile, and the whole
  // list stands for it once there is room: a stream that is not read holds
  // no more than its queue and costs nothing per job change.
  void pump() {
    if (!feed_ || socket_->closing()) return;
    while (socket_->pendingBytes() < kQueuedBytes) {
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
        if (auto n = notices_->next(0ms)) {
          send(invalidateMessage(*n));
          continue;
        }
      }
      if (feed_->Closed()) socket_->end(channel_->context().done());
      return;
    }
    feed_->Skip();
  }

  void sendUpdate(const kiln::jobs::Event& ev) {
    const kiln::jobs::ActionTable& actions = service_->actions();
    auto job = decodeEvent(actions, ev);
    if (!job) return;
    if (job->isPrivate) {
      // A screenshot shows only as a new preview, on the event stream.
      if (events_ && job->state == kiln::jobs::kStateSucceeded) send(invalidateMessage({"preview:" + job->target}));
      return;
    }
    send(json{{"type", "update"}, {"job", job->job}}.dump());
    if (events_ && job->finished()) {
      auto domains = actions.invalidates(job->action);
      if (!domains.empty()) send(invalidateMessage(domains));
    }
  }

  const kiln::jobs::Service* service_;
  api::ResourceHub* hub_;
  bool events_;
  std::unique_ptr<kiln::jobs::Subscription> feed_;
  std::unique_ptr<api::ResourceHub::Subscription> notices_;
  std::unique_ptr<api::Timer> pingTimer_;
};

// ---- the wait stream of one job ----

// Server-sent events about one job until it finishes.
class WaitStream final : public api::Live, public std::enable_shared_from_this<WaitStream> {
 public:
  WaitStream(std::shared_ptr<const api::StreamDeps> deps, const kiln::jobs::Service* service, std::string id,
             std::unique_ptr<kiln::jobs::Subscription> feed, kiln::jobs::Job first, api::StreamBudget::Ticket ticket)
      : deps_(std::move(deps)),
        service_(service),
        id_(std::move(id)),
        feed_(std::move(feed)),
        first_(std::move(first)),
        ticket_(std::move(ticket)) {}

  void start(std::shared_ptr<api::Channel> channel) override {
    channel_ = std::move(channel);
    if (stopped_) return finish();
    if (first_.Finished()) {
      event("done", kiln::jobs::toJSON(first_));
      return finish();
    }
    event("update", kiln::jobs::toJSON(first_));
    feed_->SetNotify(toStrand(channel_, std::weak_ptr<WaitStream>(shared_from_this()), &WaitStream::pump));
    // A client that goes away shows as the end of its side.
    watchClient();
    timer_ = channel_->timer();
    limit_ = channel_->timer();
    std::weak_ptr<WaitStream> weak = shared_from_this();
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
      self->write(": ping\n\n");
      self->schedulePing();
    });
  }

  // Like the job streams: while the client is behind, the feed lets go of
  // the events that come and the job as it is then stands for them.
  void pump() {
    while (!ended_ && channel_->queuedBytes() < kQueuedBytes) {
      if (feed_->TakeOverrun()) {
        // Events were lost: the job as it is now stands for them.
        auto job = reread();
        if (job && job->Finished()) return done(kiln::jobs::toJSON(*job));
        if (job) event("update", kiln::jobs::toJSON(*job));
        continue;
      }
      auto ev = feed_->TryReceive();
      if (!ev) {
        if (feed_->Closed()) finish();
        return;
      }
      auto changed = decodeEvent(service_->actions(), *ev);
      if (!changed || changed->id != id_) continue;
      if (changed->finished()) {
        auto full = reread();
        return done(full ? kiln::jobs::toJSON(*full) : changed->job.dump());
      }
      event("update", changed->job.dump());
    }
    if (!ended_) feed_->Skip();
  }

  // The job as stored now, with its logs.
  Result<kiln::jobs::Job> reread() {
    auto [ctx, cancel] = channel_->context().withTimeout(5s);
    auto job = service_->Get(ctx, id_);
    cancel();
    return job;
  }

  void done(const std::string& jobJSON) {
    event("done", jobJSON);
    finish();
  }

  void event(std::string_view name, const std::string& jobJSON) {
    write(fmt::format("event: {}\ndata: {}\n\n", name, jobJSON));
  }

  void write(std::string data) {
    if (ended_) return;
    channel_->write(std::move(data), kWriteTimeout,
                    [weak = std::weak_ptr<WaitStream>(shared_from_this())](Status st) {
                      auto self = weak.lock();
                      if (!self) return;
                      if (!st) return self->finish();  // the connection is gone
                      self->pump();                   // room again
                    });
  }

  // The end: what is queued is written, then the last chunk.
  void finish() {
    if (ended_) return;
    ended_ = true;
    release();
    if (channel_) channel_->end();
  }

  void release() {
    feed_->Close();
    if (timer_) timer_->cancel();
    if (limit_) limit_->cancel();
  }

  std::shared_ptr<const api::StreamDeps> deps_;
  const kiln::jobs::Service* service_;
  std::string id_;
  std::unique_ptr<kiln::jobs::Subscription> feed_;
  kiln::jobs::Job first_;
  api::StreamBudget::Ticket ticket_;
  std::shared_ptr<api::Channel> channel_;
  std::unique_ptr<api::Timer> timer_;
  std::unique_ptr<api::Timer> limit_;
  std::array<char, 512> probe_{};
  bool ended_ = false;
  bool stopped_ = false;
};

api::Response waitJob(const api::ResourceDeps& deps, api::Request& req) {
  if (!deps.jobService || !deps.streams) return api::errorResponse(503, "job queue unavailable");
  std::string id = req.decodedParam("id");
  auto [subCtx, cancelSub] = req.ctx.withTimeout(5s);
  auto feed = deps.jobService->Subscribe(subCtx);
  cancelSub();
  if (!feed) return api::errorResponse(503, "job stream unavailable");
  auto job = deps.jobService->Get(req.ctx, id);
  if (!job || job->Private()) return api::errorResponse(404, "job unavailable");
  // The wait's route is authenticated: its caller is known already.
  auto ticket = api::streams::admit(*deps.streams, req.principal ? req.principal->userId : std::string());
  if (!ticket) return api::streams::tooManyStreams();

  api::Response r;
  r.setHeader("Content-Type", "text/event-stream");
  r.setHeader("Cache-Control", "no-cache");
  r.setHeader("Connection", "keep-alive");
  r.setHeader("X-Accel-Buffering", "no");
  r.live = std::make_shared<WaitStream>(deps.streams, deps.jobService, id, std::move(*feed), std::move(*job),
                                        std::move(*ticket));
  return r;
}

}  // namespace

api::Handler jobStream(const api::ResourceDeps& deps, bool events) {
  return [&deps, events](api::Request& req) {
    if (!deps.jobService) return api::errorResponse(503, "job queue unavailable");
    return api::upgradeTo<JobStream>(deps.streams, req, false, deps.jobService, deps.hub, events);
  };
}

api::Handler waitStream(const api::ResourceDeps& deps) {
  return [&deps](api::Request& req) { return waitJob(deps, req); };
}

}  // namespace kiln::modules::jobs
