/*
 * Takes a WebSocket stream from its first message to its end. The opening step sets a deadline and
 * one read; the sign-in step closes the socket or swaps the sign-in ticket for a live one, starts
 * the session watch and only then the route's own work. One timer serves both the deadline and the
 * later session checks. A bridge adds two callback loops, one per direction, and each reads again
 * only after its last write has finished.
 */
#include "api/streams.h"

#include <nlohmann/json.hpp>

#include "core/json.h"

namespace kiln::api {

using namespace std::chrono_literals;

namespace {

constexpr size_t kAuthMessageLimit = 4097;
// The largest message a signed-in stream takes (the streams expect none).
constexpr size_t kStreamMessageLimit = 32768;
constexpr size_t kBridgeMessageLimit = 1048577;

}  // namespace

namespace streams {

std::optional<StreamBudget::Ticket> admit(const StreamDeps& deps, std::string_view account) {
  if (!deps.budget) return StreamBudget::Ticket();
  auto ticket = deps.budget->acquire(account);
  // An empty ticket from the budget means refusal and becomes nullopt, because callers test the
  // optional; without a budget the optional holds an empty ticket and counts as admitted.
  if (!ticket) return std::nullopt;
  return ticket;
}

Response tooManyStreams() { return errorResponse(503, "too many live streams"); }

}  // namespace streams

// ---- signing in ----

void SignedStream::open(std::shared_ptr<ws::Socket> socket) {
  socket_ = std::move(socket);
  channel_ = socket_->sharedChannel();
  timer_ = channel_->timer();
  // This object owns the socket and the timer, so their handlers hold it weakly; strong references
  // would form a cycle.
  std::weak_ptr<SignedStream> weak = weak_from_this();
  socket_->onGone([weak] {
    if (auto self = weak.lock()) self->finish();
  });
  // A first message over the limit is no sign-in either.
  socket_->setReadLimit(kAuthMessageLimit, ws::kPolicyViolation, "authentication required");
  timer_->after(deps_->timings.authWait, [weak] {
    if (auto self = weak.lock()) self->socket_->close(ws::kPolicyViolation, "authentication required");
  });
  // Newer upgrades may push this one out while it has not signed in.
  ticket_.onGiveWay([weak, channel = std::weak_ptr<Channel>(channel_)] {
    // The check is posted to the channel so that token_ is read on the stream's own strand. If
    // sign-in has finished by the time it runs, token_ is set and the stream stays.
    if (auto c = channel.lock()) {
      c->post([weak] {
        auto self = weak.lock();
        if (self && self->token_.empty()) self->socket_->close(ws::kTryAgainLater, "too many streams signing in");
      });
    }
  });
  // This read holds the stream strongly, keeping it alive until the first message arrives or the
  // read fails.
  socket_->read([self = shared_from_this()](Result<ws::Message> first) { self->signIn(std::move(first)); });
}

void SignedStream::signIn(Result<ws::Message> first) {
  timer_->cancel();
  // A failed read has closed the connection (or is closing it) already.
  if (!first) {
    if (!socket_->closing()) socket_->close(ws::kPolicyViolation, "authentication required");
    return;
  }
  // A binary message, broken JSON, a non-object and a missing or non-string token all leave this
  // empty and end in the same close.
  std::string token;
  if (!first->binary) {
    auto doc = parseJSON(first->data);
    if (doc && doc->is_object()) {
      auto it = doc->find("token");
      if (it != doc->end() && it->is_string()) token = it->get<std::string>();
    }
  }
  if (token.empty()) return socket_->close(ws::kPolicyViolation, "authentication required");
  if (!deps_->checkSession) return socket_->close(ws::kTryAgainLater, "authentication unavailable");
  auto session = deps_->checkSession(channel_->context(), token);
  if (!session) {
    // Unauthenticated is a verdict on the token; any other failure means the check itself could
    // not be made, so the client is told to try later.
    if (session.error().kind() == ErrorKind::Unauthenticated) {
      return socket_->close(ws::kPolicyViolation, "unauthorized");
    }
    channel_->context().logger().warn("websocket authentication unavailable", {{"error", session.error()}});
    return socket_->close(ws::kTryAgainLater, "authentication unavailable");
  }
  if (adminOnly_ && session->principal.role != kRoleAdmin) {
    return socket_->close(ws::kPolicyViolation, "administrator role required");
  }
  // Signed in: the place among those signing in goes back, one among the
  // live streams is the account's.
  auto live = streams::admit(*deps_, session->principal.userId);
  if (!live) return socket_->close(ws::kTryAgainLater, "too many live streams");
  ticket_ = std::move(*live);
  // A non-empty token_ also marks the stream as signed in for the give-way handler.
  token_ = std::move(token);
  expiresAt_ = session->expiresAt;
  // Must come before begin(), since a bridge started there raises the limit further.
  socket_->setReadLimit(kStreamMessageLimit);
  watch();
  begin();
}

// Arms the timer for one round, and each round that passes arms the next. The expiry is the one
// stored at sign-in; later checks do not change it.
void SignedStream::watch() {
  auto left =
      std::chrono::system_clock::from_time_t(static_cast<time_t>(expiresAt_)) - std::chrono::system_clock::now();
  // With a 5 s period and 12 s left, checks run after 5 s and 10 s; then 2 s remain, so the last
  // wait is 2 s and ends in the close. An expiry already past gives a wait of zero.
  bool expiring = left <= deps_->timings.recheck;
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
    // Only a definite rejection closes the stream; if the check cannot be made, the stream stays
    // open until the next round.
    if (!session && session.error().kind() == ErrorKind::Unauthenticated) {
      return self->socket_->close(ws::kPolicyViolation, "session revoked");
    }
    self->watch();
  });
}

void SignedStream::finish() {
  if (timer_) timer_->cancel();
  release();
}

// ---- byte bridges ----

void Bridge::bridge(UniqueFd fd) {
  // Read before the move, which takes the descriptor out of fd; rawFd_ is set only once the
  // channel has adopted it.
  int raw = fd.get();
  auto served = channel_->adopt(std::move(fd));
  if (!served) return socket_->close(ws::kInternalError, unavailable());
  fd_ = std::move(*served);
  rawFd_ = raw;
  socket_->setReadLimit(kBridgeMessageLimit);
  fromFd();
  fromSocket();
}

void Bridge::release() {
  // fd_ is still null when the connection goes before bridge() has succeeded.
  if (fd_) fd_->close();
}

void Bridge::fromFd() {
  fd_->read(std::span(outBuf_), [weak = weakSelf<Bridge>()](Result<size_t> got) {
    auto self = weak.lock();
    if (!self || self->socket_->gone()) return;
    // Zero bytes is the descriptor's end of file and ends the socket just as a read error does.
    if (!got || *got == 0) return self->socket_->end(self->channel_->context().done());
    // The next read starts when this send completes, so a slow client holds back the source and at
    // most one chunk is in flight.
    self->socket_->send(true, std::string(self->outBuf_.data(), *got), streams::kWriteTimeout, [weak](Status st) {
      auto self = weak.lock();
      if (self && st) self->fromFd();
    });
  });
}

void Bridge::fromSocket() {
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
    // The member keeps the bytes in place until the write completes; no other message is read
    // before then, so nothing overwrites them.
    self->inBuf_ = std::move(msg->data);
    self->fd_->write(self->inBuf_, [weak](Status st) {
      auto self = weak.lock();
      if (!self) return;
      if (!st) return self->socket_->end(self->channel_->context().done());
      self->fromSocket();
    });
  });
}

}  // namespace kiln::api
