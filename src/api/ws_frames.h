// WebSocket frames (RFC 6455) as the server reads and writes them: pure
// code, bytes in and out, so that it can be tested and fuzzed on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace kiln::api::ws {

// Close codes used by the API.
inline constexpr uint16_t kNormalClosure = 1000;
inline constexpr uint16_t kGoingAway = 1001;
inline constexpr uint16_t kProtocolError = 1002;
inline constexpr uint16_t kUnsupportedData = 1003;
inline constexpr uint16_t kNoStatus = 1005;
inline constexpr uint16_t kPolicyViolation = 1008;
inline constexpr uint16_t kMessageTooBig = 1009;
inline constexpr uint16_t kInternalError = 1011;
inline constexpr uint16_t kTryAgainLater = 1013;

struct Message {
  bool binary = false;
  std::string data;
};

// Turns the bytes a client sends into messages and control frames. Pure:
// no I/O, so it can be tested and fuzzed on its own. A data message is
// refused as soon as its frames announce more than the limit, before its
// payload is buffered.
class Decoder {
 public:
  struct Event {
    enum class Kind { NeedMore, Message, Ping, Pong, Close, Error };
    Kind kind = Kind::NeedMore;
    Message message;     // Message
    std::string payload;  // Ping, Pong: the payload; Close: the reason
    uint16_t code = 0;   // Close: the peer's code (kNoStatus when none); Error: the code to close with
    std::string error;   // Error: what is wrong
  };

  // The largest data message, in bytes.
  void setLimit(size_t bytes) { limit_ = bytes; }
  size_t limit() const { return limit_; }
  // Bytes received from the client.
  void feed(std::string_view bytes);
  // The next complete message or control frame, NeedMore when the bytes
  // fed so far hold none, or Error (after which it stays failed).
  Event next();
  // Bytes fed and not yet decoded.
  size_t buffered() const { return in_.size() - pos_; }

 private:
  Event failWith(uint16_t code, std::string error);

  std::string in_;
  size_t pos_ = 0;  // start of the undecoded bytes in in_
  size_t limit_ = 32768;
  bool inMessage_ = false;
  Message partial_;
  std::optional<Event> failed_;
};

// One frame as the server sends it (never masked).
std::string encodeFrame(uint8_t opcode, std::string_view payload);
inline constexpr uint8_t kOpText = 0x1;
inline constexpr uint8_t kOpBinary = 0x2;
inline constexpr uint8_t kOpClose = 0x8;
inline constexpr uint8_t kOpPing = 0x9;
inline constexpr uint8_t kOpPong = 0xA;

}  // namespace kiln::api::ws
