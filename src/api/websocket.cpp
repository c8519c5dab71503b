#include "api/websocket.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>

#include "core/text.h"

namespace kiln::api::ws {

const ErrorTag kClosed{"websocket closed"};

namespace {

constexpr uint8_t kOpContinuation = 0x0;
constexpr uint8_t kOpText = 0x1;
constexpr uint8_t kOpBinary = 0x2;
constexpr uint8_t kOpClose = 0x8;
constexpr uint8_t kOpPing = 0x9;
constexpr uint8_t kOpPong = 0xA;

// How long a closing connection waits for the peer's close frame.
constexpr auto kCloseWait = std::chrono::seconds(2);
constexpr auto kControlWriteTimeout = std::chrono::seconds(5);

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

Response refuse(int status, std::string message) {
  Response r = textResponse(status, std::move(message) + "\n");
  if (status == 426) {
    r.setHeader("Connection", "Upgrade");
    r.setHeader("Upgrade", "websocket");
  }
  if (status == 400) r.setHeader("Sec-WebSocket-Version", "13");
  return r;
}

}  // namespace

std::string acceptKey(std::string_view clientKey) {
  std::string in(clientKey);
  in += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::array<unsigned char, SHA_DIGEST_LENGTH> digest{};
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest.data());
  std::array<unsigned char, 32> out{};
  int n = EVP_EncodeBlock(out.data(), digest.data(), static_cast<int>(digest.size()));
  return std::string(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(n));
}

Response accept(const Request& req, std::function<void(Conn&)> session) {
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
      return textResponse(403, fmt::format("request Origin {} is not authorized for Host {}\n", quote(origin),
                                           quote(req.header("Host"))));
    }
  }
  Response r;
  r.status = 101;
  r.setHeader("Upgrade", "websocket");
  r.setHeader("Connection", "Upgrade");
  r.setHeader("Sec-WebSocket-Accept", acceptKey(key));
  r.takeover = [session = std::move(session)](Stream& stream) {
    Conn conn(stream);
    session(conn);
    conn.end();
  };
  return r;
}

void Conn::end() {
  if (context().done()) {
    close(kGoingAway, "server shutting down");
  } else {
    close(kNormalClosure, "");
  }
}

Clock::time_point Conn::readDeadline(Clock::time_point deadline) const {
  if (!closeSent_) return deadline;
  auto closeBy = Clock::time_point(Clock::duration(closeSentAt_.load())) + kCloseWait;
  return std::min(deadline, closeBy);
}

Status Conn::fill(size_t n, Clock::time_point deadline) {
  char buf[16384];
  while (in_.size() < n) {
    size_t want = std::min(sizeof buf, std::max<size_t>(n - in_.size(), 4096));
    auto got = stream_.read(buf, want, readDeadline(deadline));
    if (!got) {
      if (closeSent_) return fail("websocket closed", &kClosed);
      return fail(got.error());
    }
    if (*got == 0) {
      if (closing()) return fail("websocket closed", &kClosed);
      return fail("websocket: connection closed by peer");
    }
    in_.append(buf, *got);
  }
  return {};
}

std::unexpected<Error> Conn::protocolError(uint16_t code, std::string_view reason) {
  close(code, reason);
  return failf("websocket: {}", reason);
}

Result<Message> Conn::read(Clock::time_point deadline) {
  Message msg;
  bool inMessage = false;
  for (;;) {
    if (closeReceived_) return fail("websocket closed", &kClosed);
    KILN_TRY(fill(2, deadline));
    auto b0 = static_cast<uint8_t>(in_[0]);
    auto b1 = static_cast<uint8_t>(in_[1]);
    bool fin = (b0 & 0x80) != 0;
    uint8_t op = b0 & 0x0F;
    bool masked = (b1 & 0x80) != 0;
    uint64_t len = b1 & 0x7F;
    size_t header = 2 + (len == 126 ? 2 : len == 127 ? 8 : 0) + (masked ? 4 : 0);
    KILN_TRY(fill(header, deadline));
    if (len >= 126) {
      size_t bytes = len == 126 ? 2 : 8;
      len = 0;
      for (size_t i = 0; i < bytes; ++i) len = (len << 8) | static_cast<uint8_t>(in_[2 + i]);
    }
    if ((b0 & 0x70) != 0) return protocolError(kProtocolError, "reserved bits set");
    if (!masked) return protocolError(kProtocolError, "client frame is not masked");
    bool control = (op & 0x8) != 0;
    if (control && (!fin || len > 125)) return protocolError(kProtocolError, "invalid control frame");
    if (!control && msg.data.size() + len > readLimit_) {
      return protocolError(kMessageTooBig, fmt::format("read limited at {} bytes", readLimit_));
    }
    KILN_TRY(fill(header + len, deadline));
    std::string payload = in_.substr(header, len);
    const char* mask = in_.data() + header - 4;
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
    in_.erase(0, header + len);

    switch (op) {
      case kOpPing:
        if (!closeSent_) (void)writeFrame(kOpPong, payload, Clock::now() + kControlWriteTimeout);
        continue;
      case kOpPong:
        continue;
      case kOpClose: {
        uint16_t code = 1005;  // no status given
        if (payload.size() >= 2) {
          code = static_cast<uint16_t>((static_cast<uint8_t>(payload[0]) << 8) | static_cast<uint8_t>(payload[1]));
        }
        peerCode_ = code;
        closeReceived_ = true;
        // Answer with the peer's code unless we started the handshake.
        if (!closeSent_.exchange(true)) {
          (void)writeFrame(kOpClose, code != 1005 ? payload.substr(0, 2) : std::string(),
                           Clock::now() + kControlWriteTimeout);
        }
        return fail("websocket closed", &kClosed);
      }
      case kOpText:
      case kOpBinary:
        if (inMessage) return protocolError(kProtocolError, "new message before the last one ended");
        if (closeSent_) continue;  // data after our close frame is dropped
        inMessage = true;
        msg.binary = op == kOpBinary;
        msg.data = std::move(payload);
        if (fin) return msg;
        continue;
      case kOpContinuation:
        if (!inMessage) return protocolError(kProtocolError, "continuation without a message");
        msg.data += payload;
        if (fin) return msg;
        continue;
      default:
        return protocolError(kProtocolError, fmt::format("unknown opcode {}", op));
    }
  }
}

Status Conn::writeFrame(uint8_t opcode, std::string_view payload, Clock::time_point deadline) {
  std::string frame;
  frame.reserve(payload.size() + 10);
  frame += static_cast<char>(0x80 | opcode);
  if (payload.size() < 126) {
    frame += static_cast<char>(payload.size());
  } else if (payload.size() <= 0xFFFF) {
    frame += static_cast<char>(126);
    frame += static_cast<char>(payload.size() >> 8);
    frame += static_cast<char>(payload.size() & 0xFF);
  } else {
    frame += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((uint64_t{payload.size()} >> shift) & 0xFF);
  }
  frame.append(payload);
  std::lock_guard lock(writeMu_);
  if (closeSent_ && opcode != kOpClose) return fail("websocket closed", &kClosed);
  return stream_.write(frame, deadline);
}

Status Conn::writeText(std::string_view data, Clock::duration timeout) {
  return writeFrame(kOpText, data, Clock::now() + timeout);
}

Status Conn::writeBinary(std::string_view data, Clock::duration timeout) {
  return writeFrame(kOpBinary, data, Clock::now() + timeout);
}

Status Conn::ping(Clock::duration timeout) { return writeFrame(kOpPing, {}, Clock::now() + timeout); }

void Conn::close(uint16_t code, std::string_view reason) {
  if (closeSent_.exchange(true)) return;
  closeSentAt_ = Clock::now().time_since_epoch().count();
  std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  // A control frame carries at most 125 bytes.
  payload.append(reason.substr(0, 123));
  (void)writeFrame(kOpClose, payload, Clock::now() + kControlWriteTimeout);
}

}  // namespace kiln::api::ws
