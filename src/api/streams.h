// The machinery of the live streams, for the modules that serve one: a
// WebSocket route whose client signs in with its first message
// (SignedStream), the byte bridge between such a socket and a descriptor
// (Bridge), the stream budget and the hand-off of blocking work to the
// server's pool.
//
// A WebSocket client signs in with its first message, {"token": session
// token}, within 5 s; the session is checked again every 5 s and the
// connection closes when the token expires or stops being valid (a password
// change).
//
// Every stream runs on its connection without a thread of its own (live.h):
// a waiting stream costs a socket and its buffers. Work that may block (a
// VM's status and socket, starting a shell) goes to the server's pool once
// the client has signed in. Upgrades still signing in have a small budget
// of their own, shared out by client address; a stream is charged to the
// budget of live streams, shared out by account, once it has signed in.
// Past an address's or an account's share a new stream is refused: 503
// before an upgrade, close 1013 "too many live streams" at sign-in. When
// the sign-in budget itself is full the oldest upgrade still signing in
// gives way (close 1013 "too many streams signing in").
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/http.h"
#include "api/live.h"
#include "api/websocket.h"
#include "core/error.h"
#include "core/text.h"
#include "core/work_pool.h"

namespace kiln::api {

// A signed-in WebSocket session.
struct Session {
  Principal principal;
  std::int64_t expiresAt = 0;  // Unix seconds
};

// Checks a session token (API keys are not accepted on WebSockets). A
// failure of kind Unauthenticated means "unauthorized"; any other that the
// check could not be made.
using SessionCheck = std::function<Result<Session>(const Context& ctx, std::string_view token)>;

struct StreamTimings {
  std::chrono::milliseconds authWait{5000};      // for the first message
  std::chrono::milliseconds recheck{5000};       // session re-check period
  std::chrono::milliseconds ping{20000};         // keep-alive on streams
  std::chrono::milliseconds waitLimit{std::chrono::hours(2)};  // a job wait
};

// What every stream works with. Every member must outlive the streams.
struct StreamDeps {
  SessionCheck checkSession;
  WorkPool* pool = nullptr;        // blocking set-up of streams; absent: done in place
  StreamBudget* signIn = nullptr;  // upgrades signing in, by client address; absent: no bound
  StreamBudget* budget = nullptr;  // live streams, by account; absent: no bound
  StreamTimings timings;
};

namespace streams {

// How long one message may take to go out.
inline constexpr auto kWriteTimeout = std::chrono::seconds(10);
// Messages a stream keeps queued for a slow client before it stops taking
// more from its source (the connection itself drops a peer that leaves
// more than a few times this unread).
inline constexpr size_t kQueuedBytes = 64 * 1024;

// A place in the budget of live streams for `account` (an empty ticket
// without a budget); nullopt when the budget or the account's share of it
// is spent.
std::optional<StreamBudget::Ticket> admit(const StreamDeps& deps, std::string_view account);
// The answer when it is: 503 "too many live streams".
Response tooManyStreams();

// Runs `work` on the pool (or here without one) and `then` with its result
// on the channel's strand; false when the pool refused.
template <class T>
bool offload(WorkPool* pool, const std::shared_ptr<Channel>& channel, std::function<T()> work,
             std::function<void(T)> then) {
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

// A function for a notifier on another thread: it brings `fn` to the
// stream's strand, as long as the stream lives.
template <class App>
std::function<void()> toStrand(const std::shared_ptr<Channel>& channel, std::weak_ptr<App> app,
                               void (App::*fn)()) {
  std::weak_ptr<Channel> weakChannel = channel;
  return [weakChannel, app, fn] {
    if (auto ch = weakChannel.lock()) {
      ch->post([app, fn] {
        if (auto self = app.lock()) (self.get()->*fn)();
      });
    }
  };
}

}  // namespace streams

// A WebSocket route: the client signs in with its first message, then the
// route's own work begins; the session is watched for as long as the
// connection lives.
class SignedStream : public std::enable_shared_from_this<SignedStream> {
 public:
  // `ticket` is the upgrade's place among those signing in; at sign-in it
  // is traded for one among the live streams.
  SignedStream(std::shared_ptr<const StreamDeps> deps, bool adminOnly, StreamBudget::Ticket ticket)
      : deps_(std::move(deps)), adminOnly_(adminOnly), ticket_(std::move(ticket)) {}
  virtual ~SignedStream() = default;

  void open(std::shared_ptr<ws::Socket> socket);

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
  void signIn(Result<ws::Message> first);
  // Closes the connection when the session expires or is revoked.
  void watch();
  void finish();

  bool adminOnly_;
  StreamBudget::Ticket ticket_;
  std::unique_ptr<Timer> timer_;
  std::string token_;
  std::int64_t expiresAt_ = 0;
};

// Answers an upgrade with `App` (a SignedStream built from the deps, the
// admin rule, its ticket among the upgrades signing in and `args`) on the
// connection, within the sign-in budget of the client's address.
template <class App, class... Args>
Response upgradeTo(const std::shared_ptr<const StreamDeps>& deps, const Request& req, bool adminOnly,
                   Args... args) {
  if (!deps) return errorResponse(503, "live streams unavailable");
  StreamBudget::Ticket ticket;
  if (deps->signIn) {
    ticket = deps->signIn->acquire(clientOf(req.remote));
    if (!ticket) return streams::tooManyStreams();
  }
  auto app = std::make_shared<App>(deps, adminOnly, std::move(ticket), std::move(args)...);
  return ws::accept(req, [app](std::shared_ptr<ws::Socket> socket) { app->open(std::move(socket)); });
}

// Copies bytes both ways between the WebSocket and a descriptor (a VM's
// console or display socket, a terminal) until either side ends.
class Bridge : public SignedStream {
 public:
  using SignedStream::SignedStream;

 protected:
  // Starts copying once `fd` is served on this connection.
  void bridge(UniqueFd fd);

  // The close reason when the descriptor cannot be served.
  virtual std::string unavailable() const = 0;
  // A text message from the client (the bridges take binary ones).
  virtual void onText(const std::string& text) = 0;

  void release() override;

  int rawFd_ = -1;

 private:
  static constexpr size_t kChunk = 32768;
  void fromFd();
  void fromSocket();

  std::unique_ptr<AsyncFd> fd_;
  std::array<char, kChunk> outBuf_{};
  std::string inBuf_;
};

}  // namespace kiln::api
