// The durable message queue under the job service, over table job_queue.
// A message is handed out at most once: receiving marks it and hides it for
// the visibility timeout, which its receiver keeps extending while it works
// on it. A message whose receiver finished is deleted; one whose receiver
// failed or died stays behind (the job service's orphan check sees it).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "db/db.h"

namespace kiln::jobs {

// The queue the job service uses, and the job name of its handler.
inline constexpr std::string_view kQueueName = "kiln";
inline constexpr std::string_view kJobName = "kiln:action";

struct Message {
  std::string ID;
  std::string Job;   // the job name the sender gave
  std::string Body;  // the sender's body
};

class Queue {
 public:
  // Message times (creation, visibility deadlines) are read from `clock`.
  Queue(db::DB database, std::string name, std::chrono::milliseconds visibility,
        std::shared_ptr<const TimeSource> clock = systemClock())
      : db_(std::move(database)),
        name_(std::move(name)),
        visibility_(visibility),
        clock_(clock ? std::move(clock) : systemClock()) {}

  // Adds a message through `q` (normally bound to the caller's open
  // transaction); returns the message id.
  Result<std::string> Send(const Context& ctx, const db::Queries& q, std::string_view job,
                           std::string_view body) const;
  // Takes the next visible message that was never received; nullopt when
  // there is none.
  Result<std::optional<Message>> Receive(const Context& ctx) const { return Receive(ctx, db_.queries()); }
  // The same through `q` (normally bound to the caller's open transaction,
  // so that whatever the caller does with the message commits with it).
  Result<std::optional<Message>> Receive(const Context& ctx, const db::Queries& q) const;
  // Moves the message's visibility deadline to now + the timeout.
  Status Extend(const Context& ctx, std::string_view id) const;
  Status Delete(const Context& ctx, std::string_view id) const;

  const std::string& name() const { return name_; }
  std::chrono::milliseconds visibility() const { return visibility_; }

 private:
  db::DB db_;
  std::string name_;
  std::chrono::milliseconds visibility_;
  std::shared_ptr<const TimeSource> clock_;
};

// Keeps received messages invisible while they are handled: extends the
// visibility of the message it holds every `interval` (counted from when
// it was taken on, on the host's monotonic clock: the keeper waits for it)
// to the queue clock's now + the timeout. One thread serves every message
// held in turn, so holding a message costs no thread start.
class VisibilityKeeper {
 public:
  VisibilityKeeper(const Queue& queue, std::chrono::milliseconds interval);
  ~VisibilityKeeper();
  VisibilityKeeper(const VisibilityKeeper&) = delete;
  VisibilityKeeper& operator=(const VisibilityKeeper&) = delete;

  // Extends `id` from now on (instead of the message held before).
  void hold(std::string id);
  // Stops extending; the message keeps its current deadline.
  void release();

 private:
  void run(const Queue& queue);

  const std::chrono::milliseconds interval_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::string id_;                     // empty: nothing held
  std::uint64_t generation_ = 0;       // changes with every hold and release
  std::chrono::steady_clock::time_point since_;  // held, or last extended
  std::thread thread_;
};

}  // namespace kiln::jobs
