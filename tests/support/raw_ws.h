// A bare WebSocket client over one blocking socket: no threads and no
// event loop, so a test or a benchmark can hold thousands of connections
// with one descriptor each. Enough of the protocol for the daemon's
// streams: the upgrade, masked text frames out, whole frames in.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kiln::test {

class RawWebSocket {
 public:
  struct Frame {
    int opcode = 0;  // 1 text, 2 binary, 8 close
    std::string payload;
    // A close frame's code, 0 otherwise.
    uint16_t closeCode() const {
      if (opcode != 8 || payload.size() < 2) return 0;
      return static_cast<uint16_t>((static_cast<uint8_t>(payload[0]) << 8) | static_cast<uint8_t>(payload[1]));
    }
  };

  RawWebSocket() = default;
  RawWebSocket(const RawWebSocket&) = delete;
  RawWebSocket& operator=(const RawWebSocket&) = delete;
  RawWebSocket(RawWebSocket&& o) noexcept : fd_(o.fd_), status_(o.status_), in_(std::move(o.in_)) { o.fd_ = -1; }
  ~RawWebSocket() { close(); }

  // Connects to 127.0.0.1:port (from the loopback address `source`,
  // 127.0.0.1 unless given) and asks to upgrade `path`; true when the
  // answer is 101. status() tells the answer's status (0: no answer).
  bool open(uint16_t port, const std::string& path, std::chrono::milliseconds timeout = std::chrono::seconds(10),
            const char* source = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    if (source) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      if (::inet_pton(AF_INET, source, &from.sin_addr) != 1) return false;
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return false;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    if (!sendAll(req)) return false;
    size_t end;
    auto until = std::chrono::steady_clock::now() + timeout;
    while ((end = in_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(until)) return false;
    }
    status_ = std::atoi(in_.c_str() + 9);
    in_.erase(0, end + 4);
    return status_ == 101;
  }

  int status() const { return status_; }
  int fd() const { return fd_; }

  bool sendText(std::string_view data) {
    std::string frame;
    frame += static_cast<char>(0x81);
    if (data.size() < 126) {
      frame += static_cast<char>(0x80 | data.size());
    } else if (data.size() <= 0xFFFF) {
      frame += static_cast<char>(0x80 | 126);
      frame += static_cast<char>(data.size() >> 8);
      frame += static_cast<char>(data.size() & 0xFF);
    } else {
      frame += static_cast<char>(0x80 | 127);
      for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((uint64_t{data.size()} >> shift) & 0xFF);
    }
    const char mask[4] = {0x12, 0x34, 0x56, 0x78};
    frame.append(mask, 4);
    for (size_t i = 0; i < data.size(); ++i) frame += static_cast<char>(data[i] ^ mask[i % 4]);
    return sendAll(frame);
  }

  // The next whole frame from the server; nullopt at the timeout or when
  // the connection ended.
  std::optional<Frame> read(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (in_.size() >= 2) {
        size_t len = static_cast<uint8_t>(in_[1]) & 0x7F;
        size_t header = 2;
        if (len == 126 && in_.size() >= 4) {
          len = (static_cast<uint8_t>(in_[2]) << 8) | static_cast<uint8_t>(in_[3]);
          header = 4;
        } else if (len == 127 && in_.size() >= 10) {
          len = 0;
          for (int i = 2; i < 10; ++i) len = (len << 8) | static_cast<uint8_t>(in_[static_cast<size_t>(i)]);
          header = 10;
        } else if (len >= 126) {
          header = 0;  // the length is not in yet
        }
        if (header != 0 && in_.size() >= header + len) {
          Frame f{static_cast<uint8_t>(in_[0]) & 0x0F, in_.substr(header, len)};
          in_.erase(0, header + len);
          return f;
        }
      }
      if (!fill(until)) return std::nullopt;
    }
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  bool sendAll(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  bool fill(std::chrono::steady_clock::time_point until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  int status_ = 0;
  std::string in_;
};

}  // namespace kiln::test
