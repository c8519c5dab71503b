// Live answers: a WebSocket after its 101, or the event stream of a wait
// route, keep their connection after the head is written.
//
// A live answer runs on the connection itself, asynchronously, on the
// connection's strand: it holds no thread while it waits, and a TLS or
// plain connection looks the same to it (a Channel). Waiting costs a
// socket and a few buffers, so thousands of streams cost no threads; work
// that may block is sent to a bounded pool and comes back to the strand
// with post().
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/context.h"
#include "core/error.h"
#include "core/fd.h"

namespace kiln::api {

// Completion of a read: the bytes read, 0 when the peer ended its side.
using ReadDone = std::function<void(Result<size_t>)>;
using WriteDone = std::function<void(Status)>;

// A descriptor of this process (a Unix socket, a terminal) served on the
// strand of the connection that adopted it. One read and one write may be
// pending at a time; completions run on the strand.
class AsyncFd {
 public:
  virtual ~AsyncFd() = default;
  virtual void read(std::span<char> into, ReadDone done) = 0;
  // Writes all of `data`, which must stay valid until `done`.
  virtual void write(std::string_view data, WriteDone done) = 0;
  // Ends pending operations (they complete with an error) and closes the
  // descriptor.
  virtual void close() = 0;
};

// A one-shot timer on the connection's strand.
class Timer {
 public:
  virtual ~Timer() = default;
  // Calls `fn` on the strand after `d`, unless cancelled or set again
  // first (which drops the earlier call).
  virtual void after(Clock::duration d, std::function<void()> fn) = 0;
  virtual void cancel() = 0;
};

// The connection of a live answer once its head is written. Every call but
// post() is made on the connection's strand, and every completion runs
// there. Failed or closed: operations complete with an error.
class Channel {
 public:
  virtual ~Channel() = default;
  // At most one read pending.
  virtual void read(std::span<char> into, ReadDone done) = 0;
  // Queues `data`: writes go out whole, one after another in the order
  // given, each within its `timeout` from when it starts (one that times
  // out closes the connection). On the body of an event stream every write
  // is one chunk. When the connection closes, queued writes fail.
  virtual void write(std::string data, Clock::duration timeout, WriteDone done) = 0;
  // Bytes queued and not yet written: what a slow peer has not taken.
  virtual size_t queuedBytes() const = 0;
  // Runs `fn` on the strand; callable from any thread. Dropped once the
  // server has stopped.
  virtual void post(std::function<void()> fn) = 0;
  virtual std::unique_ptr<Timer> timer() = 0;
  // Serves `fd` on this connection's strand.
  virtual Result<std::unique_ptr<AsyncFd>> adopt(UniqueFd fd) = 0;
  // Ends the connection politely once the queued writes are out: the last
  // chunk of an event stream, then a lingering close. Releases the Live.
  virtual void end() = 0;
  // Ends it at once: pending operations and queued writes complete with an
  // error. Releases the Live.
  virtual void close() = 0;
  // Ends when the server stops hard.
  virtual const Context& context() const = 0;
  // The peer's "address:port".
  virtual const std::string& remote() const = 0;
};

// What a live answer runs once its head is sent (a 101 hands over the
// bare connection; any other status sends its body chunked). The
// connection keeps the Live until it calls end() or close().
class Live {
 public:
  virtual ~Live() = default;
  // On the strand, once.
  virtual void start(std::shared_ptr<Channel> channel) = 0;
  // The server is shutting down: end soon and politely (a WebSocket closes
  // with 1001). On the strand; may come before or after start.
  virtual void stop() = 0;
};

// The number of live streams the process keeps at once, and the share of
// them one holder (an account, a client address) may take. Past either,
// a new stream is refused before it starts ("too many live streams").
class StreamBudget {
 public:
  // `share` 0: one holder may take them all.
  explicit StreamBudget(size_t limit, size_t share = 0) : limit_(limit), share_(share ? share : limit) {}

  // Held while a stream lives.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& o) noexcept : budget_(std::exchange(o.budget_, nullptr)), holder_(std::move(o.holder_)) {}
    Ticket& operator=(Ticket&& o) noexcept {
      if (this != &o) {
        release();
        budget_ = std::exchange(o.budget_, nullptr);
        holder_ = std::move(o.holder_);
      }
      return *this;
    }
    ~Ticket() { release(); }
    explicit operator bool() const { return budget_ != nullptr; }

   private:
    friend class StreamBudget;
    Ticket(StreamBudget* b, std::string holder) : budget_(b), holder_(std::move(holder)) {}
    void release() {
      if (budget_) budget_->release(holder_);
      budget_ = nullptr;
    }
    StreamBudget* budget_ = nullptr;
    std::string holder_;
  };

  // An empty ticket when the budget, or `holder`'s share of it, is spent.
  Ticket acquire(std::string_view holder = {}) {
    std::lock_guard lock(mu_);
    if (used_ >= limit_) return Ticket();
    size_t& held = held_[std::string(holder)];
    if (held >= share_) {
      if (held == 0) held_.erase(std::string(holder));
      return Ticket();
    }
    ++held;
    ++used_;
    return Ticket(this, std::string(holder));
  }
  size_t used() const {
    std::lock_guard lock(mu_);
    return used_;
  }
  size_t limit() const { return limit_; }
  size_t share() const { return share_; }

 private:
  void release(const std::string& holder) {
    std::lock_guard lock(mu_);
    --used_;
    if (auto it = held_.find(holder); it != held_.end() && --it->second == 0) held_.erase(it);
  }

  const size_t limit_;
  const size_t share_;
  mutable std::mutex mu_;
  size_t used_ = 0;
  std::map<std::string, size_t> held_;
};

}  // namespace kiln::api
