// The server side of the WebSocket protocol (RFC 6455): the upgrade
// answer and an asynchronous socket over a live connection (live.h) with
// control frames and the close handshake; frames are in ws_frames.h.
//
// The socket holds no thread: reads are pulled by the application one
// message at a time (so a slow reader pushes back on its peer), frames
// queue on the connection in order, and everything runs on the
// connection's strand.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/http.h"
#include "api/live.h"
#include "api/ws_frames.h"
#include "core/error.h"

namespace kiln::api::ws {

// Reading ended because the connection is closing (a close frame was
// received or sent); not a failure of the peer.
extern const ErrorTag kClosed;  // "websocket closed"

class Socket;

// Checks an upgrade request and answers it: 101 with the handshake headers,
// whose live answer calls `open` with the connection's socket, or the
// refusal (426 without an upgrade, 400 for a bad key or version, 403 when
// the Origin header names another host than the Host header). When the
// server shuts down the socket is closed with 1001 "server shutting down".
Response accept(const Request& req, std::function<void(std::shared_ptr<Socket>)> open);

// The Sec-WebSocket-Accept value for a client key.
std::string acceptKey(std::string_view clientKey);

// A WebSocket over a live connection. Every call is made on the
// connection's strand, and every completion runs there.
class Socket : public std::enable_shared_from_this<Socket> {
 public:
  static std::shared_ptr<Socket> create(std::shared_ptr<Channel> channel);
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // The largest incoming data message; a larger one closes the connection
  // with `code` and `reason` (by default 1009 "read limited at N bytes").
  void setReadLimit(size_t bytes, uint16_t code = kMessageTooBig, std::string reason = {});

  // Reads the next data message (one read pending at a time). Pings are
  // answered and pongs dropped on the way. Completes with kClosed once the
  // close handshake has happened (the peer's code in peerCloseCode()), and
  // with another error when the connection broke or the peer broke the
  // protocol (which closes it with 1002, or as setReadLimit says).
  void read(std::function<void(Result<Message>)> done);

  // Queues a message; `done` (optional) runs when it is written or cannot
  // be. Fails with kClosed once a close frame was sent.
  void send(bool binary, std::string data, Clock::duration timeout, WriteDone done = {});
  void ping(Clock::duration timeout, WriteDone done = {});

  // Starts the close handshake with `code` and `reason` (the first call
  // wins). The connection ends when the peer answers, or after 2 s.
  void close(uint16_t code, std::string_view reason);
  // Closes with 1000, or 1001 "server shutting down" when `serverStopping`.
  void end(bool serverStopping = false);

  // Runs `fn` once when the connection is gone (closed or broken): the
  // place to release what the application holds for it.
  void onGone(std::function<void()> fn) { onGone_ = std::move(fn); }

  // True once a close frame was sent or received.
  bool closing() const { return closeSent_ || closeReceived_; }
  bool gone() const { return gone_; }
  std::optional<uint16_t> peerCloseCode() const { return peerCode_; }
  // Bytes queued for writing and not yet written.
  size_t pendingBytes() const;
  Channel& channel() { return *channel_; }
  std::shared_ptr<Channel> sharedChannel() const { return channel_; }

 private:
  explicit Socket(std::shared_ptr<Channel> channel);
  void queueFrame(uint8_t opcode, std::string_view payload, Clock::duration timeout, WriteDone done);
  void queueData(uint8_t opcode, std::string_view payload, Clock::duration timeout, WriteDone done);
  void refuse(WriteDone done);
  void pong(std::string payload);
  void pump();
  void receiveMore();
  void deliver(Result<Message> r);
  // The connection ended (or broke): fail what waits and release it.
  void finish(bool polite);

  std::shared_ptr<Channel> channel_;
  Decoder decoder_;
  uint16_t limitCode_ = kMessageTooBig;
  std::string limitReason_;
  std::string readBuf_;
  bool reading_ = false;  // a channel read is pending
  bool pumping_ = false;
  std::function<void(Result<Message>)> pendingRead_;
  bool closeSent_ = false;
  bool closeReceived_ = false;
  bool gone_ = false;
  std::optional<uint16_t> peerCode_;
  std::unique_ptr<Timer> closeTimer_;
  std::function<void()> onGone_;
  bool pongInFlight_ = false;
  std::optional<std::string> nextPong_;
};

}  // namespace kiln::api::ws
