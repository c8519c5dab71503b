// A small blocking HTTP/1.1 client over a raw loopback socket, so that the
// tests see exactly what the server sends (status, headers, body, when the
// connection closes). Every answer it reads can be handed to a check (the
// daemon tests validate them against the API document).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace kiln::api::test {

struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
};

// An answer with the request it belongs to, as the answer check sees it.
struct Exchange {
  const std::string& method;
  const std::string& target;
  const HttpReply& reply;
  bool bodyRead = true;  // false for HEAD and head-only reads
  bool complete = true;  // false: a chunked body that ended before its last chunk
};

// Called with every answer HttpConnection reads for a request it sent
// (with send(), or sendRaw() of data that starts with a request line); a
// chunked body is handed over once its last chunk is read, or as far as it
// came when the connection goes away first. Unset, nothing is checked.
using AnswerCheck = std::function<void(const Exchange&)>;
inline AnswerCheck& answerCheck() {
  static AnswerCheck check;
  return check;
}

// A layer over the connection's socket (TLS): what HttpConnection sends
// and receives goes through it once set (HttpConnection::wrap).
class Wire {
 public:
  virtual ~Wire() = default;
  // As send(2) and recv(2): bytes moved, 0 at the end, negative on error.
  virtual long put(const char* data, size_t size) = 0;
  virtual long get(char* into, size_t size) = 0;
  // Bytes it holds already (readable without waiting for the socket).
  virtual size_t buffered() const = 0;
};

class HttpConnection {
 public:
  // Connects to 127.0.0.1:port, from the loopback address `source` when
  // given, with a receive buffer of `receiveBuffer` bytes when given (a
  // client that reads slowly fills it soon).
  explicit HttpConnection(uint16_t port, const char* source = nullptr, int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // As browsers and curl do: a request's last piece does not wait for
    // the acknowledgement of the one before.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    if (source) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      if (::inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
          ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
        return;
      }
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~HttpConnection() {
    if (streaming_) checkStream(false);
    ::close(fd_);
  }
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  // Sends and receives through `wire` from now on (it must outlive this).
  void wrap(Wire* wire) { wire_ = wire; }

  bool sendRaw(const std::string& data) {
    // "METHOD target HTTP/1.x": the answer to come belongs to it.
    size_t lineEnd = data.find("\r\n");
    size_t sp1 = data.find(' ');
    size_t sp2 = sp1 == std::string::npos ? sp1 : data.find(' ', sp1 + 1);
    if (lineEnd != std::string::npos && sp2 != std::string::npos && sp2 < lineEnd &&
        data.compare(sp2 + 1, 5, "HTTP/") == 0)
      pending_.push_back({data.substr(0, sp1), data.substr(sp1 + 1, sp2 - sp1 - 1)});
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = wire_ ? wire_->put(data.data() + off, data.size() - off)
                        : ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

  // Sends one request; `headers` are extra "Name: value\r\n" lines.
  bool send(const std::string& method, const std::string& target, const std::string& body = {},
            const std::string& headers = {}) {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers;
    if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH")
      req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    return sendRaw(req);
  }

  // Reads one response (Content-Length framed); nullopt when the connection
  // closes first or nothing arrives within `timeoutMs`.
  std::optional<HttpReply> read(int timeoutMs = 10000, bool headOnly = false) {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill(timeoutMs)) return std::nullopt;
    HttpReply r;
    std::string head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    size_t lineEnd = head.find("\r\n");
    std::string status = head.substr(0, lineEnd);
    r.status = std::stoi(status.substr(9, 3));
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers[name] = value;
      pos = e + 2;
    }
    size_t len = headOnly || r.header("content-length").empty() ? 0 : std::stoul(r.header("content-length"));
    while (buf_.size() < len)
      if (!fill(timeoutMs)) return std::nullopt;
    r.body = buf_.substr(0, len);
    buf_.erase(0, len);
    if (!pending_.empty()) {
      auto [method, target] = std::move(pending_.front());
      pending_.pop_front();
      if (r.header("transfer-encoding").find("chunked") != std::string::npos && method != "HEAD") {
        streaming_ = Streaming{std::move(method), std::move(target), r};
      } else if (answerCheck()) {
        answerCheck()(Exchange{method, target, r, !headOnly});
      }
    }
    return r;
  }

  std::optional<HttpReply> request(const std::string& method, const std::string& target,
                                   const std::string& body = {}, const std::string& headers = {}) {
    if (!send(method, target, body, headers)) return std::nullopt;
    return read(10000, method == "HEAD");
  }

  // The next chunk of a chunked body whose head read(…, true) took; nullopt
  // after the last chunk, or when nothing comes within `timeoutMs`.
  std::optional<std::string> readChunk(int timeoutMs = 10000) {
    size_t eol;
    while ((eol = buf_.find("\r\n")) == std::string::npos)
      if (!fill(timeoutMs)) return std::nullopt;
    size_t len = std::stoul(buf_.substr(0, eol), nullptr, 16);
    while (buf_.size() < eol + 2 + len + 2)
      if (!fill(timeoutMs)) return std::nullopt;
    std::string chunk = buf_.substr(eol + 2, len);
    buf_.erase(0, eol + 2 + len + 2);
    if (len == 0) {
      if (streaming_) checkStream(true);
      return std::nullopt;
    }
    if (streaming_) streaming_->reply.body += chunk;
    return chunk;
  }

  // Whatever bytes are buffered or arrive within `timeoutMs`.
  std::string readAvailable(int timeoutMs = 5000) {
    if (buf_.empty()) fill(timeoutMs);
    return std::exchange(buf_, std::string());
  }

  // True when the server closes the connection within `timeoutMs` (nothing
  // more arrives).
  bool closedByPeer(int timeoutMs = 5000) {
    while (true) {
      size_t before = buf_.size();
      if (!fill(timeoutMs)) return eof_;
      if (buf_.size() == before) return eof_;
    }
  }

 private:
  // A chunked answer being read: the request, and the head with the body
  // so far.
  struct Streaming {
    std::string method, target;
    HttpReply reply;
  };

  void checkStream(bool complete) {
    Streaming s = std::move(*streaming_);
    streaming_.reset();
    if (answerCheck()) answerCheck()(Exchange{s.method, s.target, s.reply, true, complete});
  }

  bool fill(int timeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    if (!(wire_ && wire_->buffered() > 0) && ::poll(&p, 1, timeoutMs) <= 0) return false;
    char tmp[65536];
    ssize_t n = wire_ ? wire_->get(tmp, sizeof tmp) : ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  Wire* wire_ = nullptr;
  bool connected_ = false;
  bool eof_ = false;
  std::string buf_;
  std::deque<std::pair<std::string, std::string>> pending_;  // requests sent, not yet answered
  std::optional<Streaming> streaming_;
};

// One request on a fresh connection.
inline std::optional<HttpReply> httpRequest(uint16_t port, const std::string& method, const std::string& target,
                                            const std::string& body = {}, const std::string& headers = {}) {
  HttpConnection c(port);
  if (!c.connected()) return std::nullopt;
  return c.request(method, target, body, headers);
}

}  // namespace kiln::api::test
