#include "jobs/queue.h"

#include <nlohmann/json.hpp>

namespace kiln::jobs {

namespace {
using Json = nlohmann::json;
}

// The message body is an envelope {"job": name, "body": text}, so one queue
// could carry work for several handlers.
Result<std::string> Queue::Send(const Context& ctx, const db::Queries& q, std::string_view job,
                                std::string_view body) const {
  Json env{{"job", job}, {"body", body}};
  auto id = KILN_TRY(q.EnqueueMessage(ctx, name_, env.dump()));
  ctx.logger().debug("queued message", {{"queue", name_}, {"id", id}});
  return id;
}

Result<std::optional<Message>> Queue::Receive(const Context& ctx) const {
  auto row = db_.queries().ReceiveMessage(ctx, name_, visibility_);
  if (!row) {
    if (row.error().is(&db::kNoRows)) return std::optional<Message>();
    return fail(std::move(row).error());
  }
  Message m;
  m.ID = row->ID;
  Json env = Json::parse(row->Body, nullptr, false);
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
  KILN_TRY(db_.queries().ExtendMessage(ctx, id, visibility_));
  return {};
}

Status Queue::Delete(const Context& ctx, std::string_view id) const {
  KILN_TRY(db_.queries().DeleteMessage(ctx, id));
  return {};
}

VisibilityKeeper::VisibilityKeeper(const Queue& queue, std::string id, std::chrono::milliseconds interval) {
  thread_ = std::thread([this, &queue, id = std::move(id), interval] {
    std::unique_lock lk(mu_);
    while (!cv_.wait_for(lk, interval, [&] { return stop_; })) {
      lk.unlock();
      auto ctx = Context::background();
      if (auto st = queue.Extend(ctx, id); !st) {
        ctx.logger().debug("extend message visibility", {{"id", id}, {"error", st.error()}});
      }
      lk.lock();
    }
  });
}

VisibilityKeeper::~VisibilityKeeper() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

}  // namespace kiln::jobs
