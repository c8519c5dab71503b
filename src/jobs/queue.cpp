/*
 * Stores messages as JSON envelopes in the database queue and keeps a received one hidden while it
 * is worked on. Queue makes one database call per operation, while VisibilityKeeper runs a thread
 * that calls Extend for the ID it was last given. hold, release and that thread share the ID, its
 * start time and a generation counter under one mutex.
 */
#include "jobs/queue.h"

#include <nlohmann/json.hpp>

#include "core/json.h"

namespace kiln::jobs {

namespace {
using Json = nlohmann::json;
}

// The message body is an envelope {"job": name, "body": text}, so one queue
// could carry work for several handlers.
Result<std::string> Queue::Send(const Context& ctx, const db::Queries& q, std::string_view job,
                                std::string_view body) const {
  Json env{{"job", job}, {"body", body}};
  auto id = KILN_TRY(q.EnqueueMessage(ctx, name_, env.dump(), clock_->millis()));
  ctx.logger().debug("queued message", {{"queue", name_}, {"id", id}});
  return id;
}

Result<std::optional<Message>> Queue::Receive(const Context& ctx, const db::Queries& q) const {
  auto row = q.ReceiveMessage(ctx, name_, visibility_, clock_->millis());
  if (!row) {
    // An empty queue arrives as the no-rows error and becomes an empty optional; other errors are
    // passed on.
    if (row.error().is(&db::kNoRows)) return std::optional<Message>();
    return fail(std::move(row).error());
  }
  Message m;
  m.ID = row->ID;
  auto parsed = parseJSON(row->Body);
  // A body that does not parse becomes a null value, which fails the is_object test, so Job stays
  // empty.
  const Json env = parsed ? std::move(*parsed) : Json();
  if (env.is_object() && env.contains("job") && env["job"].is_string() && env.contains("body") &&
      env["body"].is_string()) {
    m.Job = env["job"].get<std::string>();
    m.Body = env["body"].get<std::string>();
  } else {
    // Not our envelope: hand the raw body on; the handler rejects it.
    m.Body = row->Body;
  }
  ctx.logger().debug("received message", {{"queue", name_}, {"id", m.ID}, {"job", m.Job}});
  return std::optional<Message>(std::move(m));
}

Status Queue::Extend(const Context& ctx, std::string_view id) const {
  KILN_TRY(db_.queries().ExtendMessage(ctx, id, visibility_, clock_->millis()));
  return {};
}

Status Queue::Delete(const Context& ctx, std::string_view id) const {
  KILN_TRY(db_.queries().DeleteMessage(ctx, id));
  return {};
}

VisibilityKeeper::VisibilityKeeper(const Queue& queue, std::chrono::milliseconds interval) : interval_(interval) {
  // The thread keeps a reference to the queue, so the queue must outlive the keeper.
  thread_ = std::thread([this, &queue] { run(queue); });
}

VisibilityKeeper::~VisibilityKeeper() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void VisibilityKeeper::hold(std::string id) {
  {
    std::lock_guard lk(mu_);
    id_ = std::move(id);
    since_ = std::chrono::steady_clock::now();
    ++generation_;
  }
  cv_.notify_all();
}

void VisibilityKeeper::release() {
  std::lock_guard lk(mu_);
  id_.clear();
  ++generation_;
  // No wake-up needed: the thread notices at its next deadline.
}

void VisibilityKeeper::run(const Queue& queue) {
  std::unique_lock lk(mu_);
  while (!stop_) {
    if (id_.empty()) {
      cv_.wait(lk, [&] { return stop_ || !id_.empty(); });
      continue;
    }
    const std::uint64_t gen = generation_;
    // True means a stop or a changed hold, so the loop starts over. A timeout means the same hold
    // lasted a full interval.
    if (cv_.wait_until(lk, since_ + interval_, [&] { return stop_ || generation_ != gen; })) continue;
    const std::string id = id_;
    // Set before unlocking; set afterwards, it would overwrite the time of a hold made during the
    // database call.
    since_ = std::chrono::steady_clock::now();
    lk.unlock();
    auto ctx = Context::background();
    if (auto st = queue.Extend(ctx, id); !st) {
      ctx.logger().debug("extend message visibility", {{"id", id}, {"error", st.error()}});
    }
    lk.lock();
  }
}

}  // namespace kiln::jobs
