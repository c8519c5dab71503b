// The server side of the WebSocket protocol (RFC 6455) over a handed-over
// connection: the upgrade answer, message framing, control frames and the
// close handshake.
//
// One thread reads while others write: writes are serialised, and every
// read and write is bounded by a deadline. Pings from the peer are answered
// by the reader; a close from the peer is answered and ends reading.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "api/http.h"
#include "core/error.h"

namespace kiln::api::ws {

// Close codes used by the API.
inline constexpr uint16_t kNormalClosure = 1000;
inline constexpr uint16_t kGoingAway = 1001;
inline constexpr uint16_t kProtocolError = 1002;
inline constexpr uint16_t kUnsupportedData = 1003;
inline constexpr uint16_t kPolicyViolation = 1008;
inline constexpr uint16_t kMessageTooBig = 1009;
inline constexpr uint16_t kInternalError = 1011;
inline constexpr uint16_t kTryAgainLater = 1013;

// Reading ended because the connection is closing (a close frame was
// received or sent); not a failure of the peer.
extern const ErrorTag kClosed;  // "websocket closed"

struct Message {
  bool binary = false;
  std::string data;
};

class Conn;

// Checks an upgrade request and answers it: 101 with the handshake headers
// and `session` as the connection's takeover, or the refusal (426 without
// an upgrade, 400 for a bad key or version, 403 when the Origin header
// names another host than the Host header).
Response accept(const Request& req, std::function<void(Conn&)> session);

// The Sec-WebSocket-Accept value for a client key.
std::string acceptKey(std::string_view clientKey);

class Conn {
 public:
  explicit Conn(Stream& stream) : stream_(stream) {}
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Largest incoming message; a larger one closes with 1009.
  void setReadLimit(size_t bytes) { readLimit_ = bytes; }

  // The next data message. Pings are answered and pongs dropped on the
  // way. Fails with kClosed once the close handshake has happened (the
  // peer's code in peerCloseCode()), with kStreamTimeout at the deadline,
  // and otherwise when the connection broke or the peer broke the
  // protocol (which closes it with 1002 or 1009).
  Result<Message> read(Clock::time_point deadline);

  Status writeText(std::string_view data, Clock::duration timeout);
  Status writeBinary(std::string_view data, Clock::duration timeout);
  Status ping(Clock::duration timeout);

  // Starts the close handshake with `code` and `reason` (the first call
  // wins; later ones do nothing). A reader then waits at most 2 s for the
  // peer's answer.
  void close(uint16_t code, std::string_view reason);
  // Closes with 1000, or 1001 "server shutting down" when the server is
  // going away.
  void end();
  // True once a close frame was sent or received.
  bool closing() const { return closeSent_ || closeReceived_; }
  std::optional<uint16_t> peerCloseCode() const { return peerCode_; }

  const Context& context() const { return stream_.context(); }

 private:
  Status writeFrame(uint8_t opcode, std::string_view payload, Clock::time_point deadline);
  // Reads exactly `n` more bytes into in_.
  Status fill(size_t n, Clock::time_point deadline);
  Clock::time_point readDeadline(Clock::time_point deadline) const;
  // Closes with `code` and gives the failure to report.
  std::unexpected<Error> protocolError(uint16_t code, std::string_view reason);

  Stream& stream_;
  std::mutex writeMu_;
  std::string in_;
  size_t readLimit_ = 32768;
  std::atomic<bool> closeSent_{false};
  std::atomic<bool> closeReceived_{false};
  std::atomic<int64_t> closeSentAt_{0};  // steady clock, nanoseconds
  std::optional<uint16_t> peerCode_;
};

}  // namespace kiln::api::ws
