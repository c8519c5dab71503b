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

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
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
//
// A budget may instead give way when it is full (not when a holder's
// share is): the oldest ticket that has said how to end its stream is
// taken back, that stream is told to end, and the new one gets its place.
// Upgrades still signing in are counted so: a crowd of them from many
// addresses churns among itself, and a client that signs in at once still
// gets in.
class StreamBudget {
 public:
  enum class WhenFull { Refuse, GiveWay };
  // `share` 0: one holder may take them all.
  explicit StreamBudget(size_t limit, size_t share = 0, WhenFull whenFull = WhenFull::Refuse)
      : limit_(limit), share_(share ? share : limit), whenFull_(whenFull) {}

  // Held while a stream lives.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& o) noexcept : budget_(std::exchange(o.budget_, nullptr)), id_(o.id_) {}
    Ticket& operator=(Ticket&& o) noexcept {
      if (this != &o) {
        release();
        budget_ = std::exchange(o.budget_, nullptr);
        id_ = o.id_;
      }
      return *this;
    }
    ~Ticket() { release(); }
    explicit operator bool() const { return budget_ != nullptr; }

    // How to end this ticket's stream when a budget that gives way takes
    // its place back: called once, on the thread of the acquire that needs
    // the place (post to the stream's own strand from there).
    void onGiveWay(std::function<void()> end) {
      if (budget_) budget_->onGiveWay(id_, std::move(end));
    }

   private:
    friend class StreamBudget;
    Ticket(StreamBudget* b, uint64_t id) : budget_(b), id_(id) {}
    void release() {
      if (budget_) budget_->release(id_);
      budget_ = nullptr;
    }
    StreamBudget* budget_ = nullptr;
    uint64_t id_ = 0;
  };

  // An empty ticket when `holder`'s share is spent, or the budget is and
  // it refuses when full.
  Ticket acquire(std::string_view holder = {}) {
    std::function<void()> end;
    Ticket t;
    {
      std::lock_guard lock(mu_);
      auto held = held_.find(holder);
      if (held != held_.end() && held->second >= share_) return Ticket();
      if (entries_.size() >= limit_) {
        if (whenFull_ == WhenFull::Refuse) return Ticket();
        auto oldest = std::find_if(entries_.begin(), entries_.end(), [](const auto& e) { return bool(e.second.end); });
        if (oldest == entries_.end()) return Ticket();
        end = std::move(oldest->second.end);
        forget(oldest);
        held = held_.find(holder);
      }
      if (held == held_.end()) held = held_.emplace(std::string(holder), 0).first;
      ++held->second;
      const uint64_t id = next_++;
      entries_.emplace(id, Entry{std::string(holder), nullptr});
      t = Ticket(this, id);
    }
    if (end) end();
    return t;
  }
  size_t used() const {
    std::lock_guard lock(mu_);
    return entries_.size();
  }
  size_t limit() const { return limit_; }
  size_t share() const { return share_; }

 private:
  struct Entry {
    std::string holder;
    std::function<void()> end;
  };
  using Entries = std::map<uint64_t, Entry>;  // by age, oldest first

  void forget(Entries::iterator it) {
    if (auto h = held_.find(it->second.holder); h != held_.end() && --h->second == 0) held_.erase(h);
    entries_.erase(it);
  }
  void onGiveWay(uint64_t id, std::function<void()> end) {
    std::lock_guard lock(mu_);
    if (auto it = entries_.find(id); it != entries_.end()) it->second.end = std::move(end);
  }
  // A ticket taken back already has nothing left to release.
  void release(uint64_t id) {
    std::function<void()> end;  // destroyed outside the lock
    std::lock_guard lock(mu_);
    if (auto it = entries_.find(id); it != entries_.end()) {
      end = std::move(it->second.end);
      forget(it);
    }
  }

  const size_t limit_;
  const size_t share_;
  const WhenFull whenFull_;
  mutable std::mutex mu_;
  uint64_t next_ = 1;
  Entries entries_;
  std::map<std::string, size_t, std::less<>> held_;
};

}  // namespace kiln::api
