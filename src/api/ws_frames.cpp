/*
 * Decodes the masked frames of a client and builds the unmasked frames of the server. Callers add
 * bytes with feed and then call next until it returns NeedMore or Error; next works from pos_, the
 * start of the undecoded bytes in in_. Fragments of a data message gather in partial_ while
 * inMessage_ is set, and control frames pass between them without touching either.
 */
#include "api/ws_frames.h"

#include <fmt/format.h>

namespace kiln::api::ws {

namespace {

constexpr uint8_t kOpContinuation = 0x0;
// Bytes read from a connection at a time: beyond it, decoded bytes are
// dropped from the front of the buffer.
constexpr size_t kCompactAt = 16384;

}  // namespace

void Decoder::feed(std::string_view bytes) {
  if (pos_ == in_.size()) {
    in_.clear();
    pos_ = 0;
  } else if (pos_ > kCompactAt && pos_ * 2 > in_.size()) {
    // Erasing only when more than half the buffer is decoded means fewer bytes are moved than
    // dropped, so the copying stays proportional to the input.
    in_.erase(0, pos_);
    pos_ = 0;
  }
  in_.append(bytes);
}

Decoder::Event Decoder::failWith(uint16_t code, std::string error) {
  Event e;
  e.kind = Event::Kind::Error;
  e.code = code;
  e.error = std::move(error);
  // Kept so that next returns this same error from now on, whatever is fed later.
  failed_ = e;
  return e;
}

Decoder::Event Decoder::next() {
  using Kind = Event::Kind;
  if (failed_) return *failed_;
  for (;;) {
    std::string_view avail = std::string_view(in_).substr(pos_);
    // NeedMore leaves pos_ alone, so the next call parses the same header again from its first
    // byte.
    if (avail.size() < 2) return {};
    auto b0 = static_cast<uint8_t>(avail[0]);
    auto b1 = static_cast<uint8_t>(avail[1]);
    bool fin = (b0 & 0x80) != 0;
    uint8_t op = b0 & 0x0F;
    bool masked = (b1 & 0x80) != 0;
    uint64_t len = b1 & 0x7F;
    size_t lengthBytes = len == 126 ? 2 : len == 127 ? 8 : 0;
    size_t header = 2 + lengthBytes + (masked ? 4 : 0);
    if ((b0 & 0x70) != 0) return failWith(kProtocolError, "reserved bits set");
    if (!masked) return failWith(kProtocolError, "client frame is not masked");
    bool control = (op & 0x8) != 0;
    if (op != kOpContinuation && op != kOpText && op != kOpBinary && op != kOpClose && op != kOpPing &&
        op != kOpPong) {
      return failWith(kProtocolError, fmt::format("unknown opcode {}", op));
    }
    // The markers 126 and 127 for longer lengths also exceed 125, so a control frame never has an
    // extended length and needs no check against limit_.
    if (control && (!fin || len > 125)) return failWith(kProtocolError, "invalid control frame");
    if (avail.size() < header) return {};
    if (lengthBytes != 0) {
      len = 0;
      for (size_t i = 0; i < lengthBytes; ++i) len = (len << 8) | static_cast<uint8_t>(avail[2 + i]);
    }
    // Refused on the announced length: the payload is never buffered.
    if (!control && (len > limit_ || partial_.data.size() > limit_ - len)) {
      return failWith(kMessageTooBig, fmt::format("read limited at {} bytes", limit_));
    }
    if (avail.size() - header < len) return {};
    std::string payload(avail.substr(header, static_cast<size_t>(len)));
    // The mask is the last four bytes of the header, whatever the length form; unmasked frames
    // were refused above.
    const char* mask = avail.data() + header - 4;
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
    pos_ += header + static_cast<size_t>(len);

    Event e;
    switch (op) {
      case kOpPing:
      case kOpPong:
        e.kind = op == kOpPing ? Kind::Ping : Kind::Pong;
        e.payload = std::move(payload);
        return e;
      case kOpClose:
        if (payload.size() == 1) return failWith(kProtocolError, "invalid close frame");
        e.kind = Kind::Close;
        e.code = kNoStatus;
        if (payload.size() >= 2) {
          // Big-endian: the bytes 0x03 0xE8 give 1000.
          e.code = static_cast<uint16_t>((static_cast<uint8_t>(payload[0]) << 8) | static_cast<uint8_t>(payload[1]));
          e.payload = payload.substr(2);
        }
        return e;
      case kOpText:
      case kOpBinary:
        if (inMessage_) return failWith(kProtocolError, "new message before the last one ended");
        partial_.binary = op == kOpBinary;
        partial_.data = std::move(payload);
        break;
      default:  // continuation
        if (!inMessage_) return failWith(kProtocolError, "continuation without a message");
        partial_.data += payload;
        break;
    }
    inMessage_ = !fin;
    if (fin) {
      e.kind = Kind::Message;
      e.message = std::move(partial_);
      partial_ = {};
      return e;
    }
  }
}

std::string encodeFrame(uint8_t opcode, std::string_view payload) {
  std::string frame;
  // The longest header is 2 bytes plus an 8-byte length.
  frame.reserve(payload.size() + 10);
  frame += static_cast<char>(0x80 | opcode);
  if (payload.size() < 126) {
    frame += static_cast<char>(payload.size());
  } else if (payload.size() <= 0xFFFF) {
    frame += static_cast<char>(126);
    // A length of 300 is 0x012C, sent as 0x01 then 0x2C.
    frame += static_cast<char>(payload.size() >> 8);
    frame += static_cast<char>(payload.size() & 0xFF);
  } else {
    frame += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((uint64_t{payload.size()} >> shift) & 0xFF);
  }
  frame.append(payload);
  return frame;
}

}  // namespace kiln::api::ws
