#include "api/websocket.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>

#include <nlohmann/json.hpp>

#include "core/text.h"

namespace kiln::api::ws {

const ErrorTag kClosed{"websocket closed", ErrorKind::Unavailable};

namespace {

// How long a closing connection waits for the peer's close frame.
constexpr auto kCloseWait = std::chrono::seconds(2);
constexpr auto kControlWriteTimeout = std::chrono::seconds(5);
// Bytes read from the connection at a time.
constexpr size_t kReadChunk = 16384;

// True when the comma-separated header value lists `token` (any case).
bool hasToken(std::string_view value, std::string_view token) {
  for (auto part : split(value, ',')) {
    if (equalFold(trimSpace(part), token)) return true;
  }
  return false;
}

// A client key is 16 random bytes in base64: 24 characters ending "==".
bool validKey(std::string_view key) {
  if (key.size() != 24 || !key.ends_with("==")) return false;
  std::array<unsigned char, 24> out{};
  return EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(key.data()), 24) == 18;
}

// The host and port of an Origin value ("https://host:port").
std::optional<std::string_view> originAuthority(std::string_view origin) {
  auto scheme = origin.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  std::string_view rest = origin.substr(scheme + 3);
  rest = rest.substr(0, rest.find('/'));
  if (rest.empty()) return std::nullopt;
  return rest;
}

Response refuse(int status, const std::string& message) {
  Response r = errorResponse(status, message);
  if (status == 426) {
    r.setHeader("Connection", "Upgrade");
    r.setHeader("Upgrade", "websocket");
  }
  if (status == 400) r.setHeader("Sec-WebSocket-Version", "13");
  return r;
}

// The live answer of an accepted upgrade: a socket over the connection,
// closed with 1001 when the server stops.
class Upgrade final : public Live {
 public:
  explicit Upgrade(std::function<void(std::shared_ptr<Socket>)> open) : open_(std::move(open)) {}
  void start(std::shared_ptr<Channel> channel) override {
    socket_ = Socket::create(std::move(channel));
    if (stopping_) return socket_->end(true);
    // open_ stays: what it holds (a stream ticket) lives as long as the
    // connection.
    open_(socket_);
  }
  void stop() override {
    stopping_ = true;
    if (socket_) socket_->end(true);
  }

 private:
  std::function<void(std::shared_ptr<Socket>)> open_;
  std::shared_ptr<Socket> socket_;
  bool stopping_ = false;
};

}  // namespace

// ---- the upgrade ----

std::string acceptKey(std::string_view clientKey) {
  std::string in(clientKey);
  in += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::array<unsigned char, SHA_DIGEST_LENGTH> digest{};
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest.data());
  std::array<unsigned char, 32> out{};
  int n = EVP_EncodeBlock(out.data(), digest.data(), static_cast<int>(digest.size()));
  return std::string(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(n));
}

Response accept(const Request& req, std::function<void(std::shared_ptr<Socket>)> open) {
  if (!hasToken(req.header("Connection"), "upgrade")) {
    return refuse(426, fmt::format("WebSocket protocol violation: Connection header {} does not contain Upgrade",
                                   quote(req.header("Connection"))));
  }
  if (!hasToken(req.header("Upgrade"), "websocket")) {
    return refuse(426, fmt::format("WebSocket protocol violation: Upgrade header {} does not contain websocket",
                                   quote(req.header("Upgrade"))));
  }
  if (trimSpace(req.header("Sec-WebSocket-Version")) != "13") {
    return refuse(400, fmt::format("unsupported WebSocket protocol version (only 13 is supported): {}",
                                   quote(req.header("Sec-WebSocket-Version"))));
  }
  std::string_view key = trimSpace(req.header("Sec-WebSocket-Key"));
  if (!validKey(key)) return refuse(400, fmt::format("invalid WebSocket key {}", quote(key)));
  // Browsers send the page's origin: a page of another site must not drive
  // the API with the user's session.
  if (std::string_view origin = req.header("Origin"); !origin.empty()) {
    auto authority = originAuthority(origin);
    if (!authority || !equalFold(*authority, req.header("Host"))) {
      return refuse(403, fmt::format("request Origin {} is not authorized for Host {}", quote(origin),
                                     quote(req.header("Host"))));
    }
  }
  Response r;
  r.status = 101;
  r.setHeader("Upgrade", "websocket");
  r.setHeader("Connection", "Upgrade");
  r.setHeader("Sec-WebSocket-Accept", acceptKey(key));
  r.live = std::make_shared<Upgrade>(std::move(open));
  return r;
}

// ---- the socket ----

std::shared_ptr<Socket> Socket::create(std::shared_ptr<Channel> channel) {
  return std::shared_ptr<Socket>(new Socket(std::move(channel)));
}

Socket::Socket(std::shared_ptr<Channel> channel)
    : channel_(std::move(channel)), readBuf_(kReadChunk, '\0'), closeTimer_(channel_->timer()) {}

void Socket::setReadLimit(size_t bytes, uint16_t code, std::string reason) {
  decoder_.setLimit(bytes);
  limitCode_ = code;
  limitReason_ = std::move(reason);
}

void Socket::read(std::function<void(Result<Message>)> done) {
  pendingRead_ = std::move(done);
  if (gone_) return deliver(fail("websocket closed", &kClosed));
  pump();
}

void Socket::deliver(Result<Message> r) {
  if (!pendingRead_) return;
  auto done = std::move(pendingRead_);
  pendingRead_ = nullptr;
  done(std::move(r));
}

// Decodes what was received while someone waits for it: the application's
// read, or the peer's close frame once ours was sent.
void Socket::pump() {
  using Kind = Decoder::Event::Kind;
  if (pumping_) return;
  pumping_ = true;
  while (!gone_ && (pendingRead_ || closeSent_)) {
    auto ev = decoder_.next();
    if (ev.kind == Kind::NeedMore) {
      receiveMore();
      break;
    }
    if (ev.kind == Kind::Error) {
      // The peer broke the protocol: nothing more it sends can be read, so
      // the close handshake ends on its timer.
      bool tooBig = ev.code == kMessageTooBig;
      close(tooBig ? limitCode_ : ev.code, tooBig && !limitReason_.empty() ? limitReason_ : ev.error);
      deliver(failf("websocket: {}", ev.error));
      break;
    }
    if (ev.kind == Kind::Message) {
      if (!closeSent_) deliver(std::move(ev.message));  // data after our close frame is dropped
    } else if (ev.kind == Kind::Ping) {
      if (!closeSent_) pong(std::move(ev.payload));
    } else if (ev.kind == Kind::Close) {
      closeReceived_ = true;
      peerCode_ = ev.code;
      // Answer with the peer's code unless we started the handshake.
      if (!closeSent_) {
        closeSent_ = true;
        std::string echo;
        if (ev.code != kNoStatus) echo = {static_cast<char>(ev.code >> 8), static_cast<char>(ev.code & 0xFF)};
        queueFrame(kOpClose, std::move(echo), kControlWriteTimeout, {});
      }
      deliver(fail("websocket closed", &kClosed));
      // The handshake is done: the connection ends once the queued frames
      // (the answer among them) are out.
      finish(true);
      break;
    }
  }
  pumping_ = false;
}

void Socket::receiveMore() {
  if (reading_ || gone_) return;
  reading_ = true;
  channel_->read(std::span(readBuf_), [self = shared_from_this()](Result<size_t> got) {
    self->reading_ = false;
    if (self->gone_) return;
    if (!got || *got == 0) {
      if (self->closing()) {
        self->deliver(fail("websocket closed", &kClosed));
      } else {
        self->deliver(got ? fail("websocket: connection closed by peer") : fail(got.error().wrap("websocket")));
      }
      return self->finish(false);
    }
    self->decoder_.feed(std::string_view(self->readBuf_.data(), *got));
    self->pump();
  });
}

// A write that cannot be made: told so later, never from inside the call.
void Socket::refuse(WriteDone done) {
  if (done) channel_->post([done = std::move(done)] { done(fail("websocket closed", &kClosed)); });
}

// Frames queue on the connection, which writes them in order; a frame that
// cannot be written means the connection is broken.
void Socket::queueFrame(uint8_t opcode, std::string_view payload, Clock::duration timeout, WriteDone done) {
  if (gone_) return refuse(std::move(done));
  channel_->write(encodeFrame(opcode, payload), timeout,
                  [weak = weak_from_this(), done = std::move(done)](Status st) {
                    if (done) done(st);
                    if (auto self = weak.lock(); self && !st) self->finish(false);
                  });
}

// One pong at a time: pings that come while one is on its way are answered
// once, for the most recent of them, so a peer that sends pings and never
// reads holds one pong, not one per ping.
void Socket::pong(std::string payload) {
  if (pongInFlight_) {
    nextPong_ = std::move(payload);
    return;
  }
  pongInFlight_ = true;
  queueFrame(kOpPong, payload, kControlWriteTimeout, [weak = weak_from_this()](Status st) {
    auto self = weak.lock();
    if (!self) return;
    self->pongInFlight_ = false;
    if (!st || !self->nextPong_ || self->closeSent_) return;
    auto next = std::move(*self->nextPong_);
    self->nextPong_.reset();
    self->pong(std::move(next));
  });
}

// Data and pings: nothing after our close frame.
void Socket::queueData(uint8_t opcode, std::string_view payload, Clock::duration timeout, WriteDone done) {
  if (closeSent_) return refuse(std::move(done));
  queueFrame(opcode, payload, timeout, std::move(done));
}

void Socket::send(bool binary, std::string data, Clock::duration timeout, WriteDone done) {
  queueData(binary ? kOpBinary : kOpText, data, timeout, std::move(done));
}

void Socket::ping(Clock::duration timeout, WriteDone done) { queueData(kOpPing, {}, timeout, std::move(done)); }

size_t Socket::pendingBytes() const { return channel_->queuedBytes(); }

void Socket::close(uint16_t code, std::string_view reason) {
  if (closeSent_ || gone_) return;
  closeSent_ = true;
  std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  // A control frame carries at most 125 bytes.
  payload.append(reason.substr(0, 123));
  queueFrame(kOpClose, std::move(payload), kControlWriteTimeout, {});
  // A peer that does not answer in time is dropped.
  std::weak_ptr<Socket> weak = weak_from_this();
  closeTimer_->after(kCloseWait, [weak] {
    if (auto self = weak.lock()) self->finish(false);
  });
  // Keep reading for the peer's answer.
  pump();
}

void Socket::end(bool serverStopping) {
  if (serverStopping) {
    close(kGoingAway, "server shutting down");
  } else {
    close(kNormalClosure, "");
  }
}

void Socket::finish(bool polite) {
  if (gone_) return;
  gone_ = true;
  closeTimer_->cancel();
  deliver(fail("websocket closed", &kClosed));
  // Queued frames go out before a polite end; a hard close fails them.
  if (polite) {
    channel_->end();
  } else {
    channel_->close();
  }
  if (onGone_) {
    auto fn = std::move(onGone_);
    onGone_ = nullptr;
    fn();
  }
}

}  // namespace kiln::api::ws
