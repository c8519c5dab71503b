// A tiny HTTP/1.1 server on 127.0.0.1 for download tests: a thread answers
// each GET from a table of routes (one connection per request).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kiln::test {

// Serves canned responses over real loopback sockets. A Route describes one response, including
// deliberate oddities such as a length that differs from the body or a slow transfer. The
// HttpServer constructor starts listening and launches one thread, which accepts a connection,
// answers it and closes it before taking the next. Tests add routes and read the requested paths
// from their own thread, so a mutex guards both containers, and an atomic flag ends the serving
// thread on destruction.
struct Route {
  std::string status = "200 OK";
  std::string body;
  // Content-Length announced; -1: the body's size.
  long long contentLength = -1;
  // Sent after the body's first byte, slowly, until the client goes away.
  bool slow = false;
  std::string location;  // a Location header (redirects)
};

class HttpServer {
 public:
  HttpServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, so servers in parallel tests do not collide;
    // getsockname below reads the choice back for base().
    addr.sin_port = 0;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, because serve() uses the listening socket at once.
    thread_ = std::thread([this] { serve(); });
  }
  ~HttpServer() {
    stop_ = true;
    // Joined before the close, so the thread never polls a closed descriptor.
    thread_.join();
    ::close(fd_);
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void route(const std::string& path, Route r) {
    std::lock_guard lock(mu_);
    routes_[path] = std::move(r);
  }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms timeout lets the loop notice stop_ even when no client connects.
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      answer(c);
      ::close(c);
    }
  }

  void answer(int c) {
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      req.append(buf, static_cast<size_t>(n));
    }
    auto sp1 = req.find(' ');
    auto sp2 = req.find(' ', sp1 + 1);
    // In "GET /a HTTP/1.1" the spaces are at 3 and 6, so the path is the 2 characters from index
    // 4. A query string stays part of the path and of the route key.
    std::string path = req.substr(sp1 + 1, sp2 - sp1 - 1);
    Route r;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(path);
      auto it = routes_.find(path);
      if (it == routes_.end()) r = Route{.status = "404 Not Found", .body = "404 page not found\n"};
      else r = it->second;
    }
    // A body of 3 bytes with contentLength 10 announces 10 and then closes, which the client sees
    // as a cut-off download.
    long long length = r.contentLength >= 0 ? r.contentLength : static_cast<long long>(r.body.size());
    std::string head = "HTTP/1.1 " + r.status + "\r\nContent-Type: application/octet-stream\r\n";
    if (!r.location.empty()) head += "Location: " + r.location + "\r\n";
    head += "Content-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n";
    if (!sendAll(c, head)) return;
    if (!r.slow) {
      sendAll(c, r.body);
      return;
    }
    // A trickle of bytes, never finishing, until the client hangs up or
    // the server stops.
    for (size_t i = 0; !stop_ && i < r.body.size(); ++i) {
      if (!sendAll(c, r.body.substr(i, 1))) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  static bool sendAll(int c, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      // MSG_NOSIGNAL turns a client that hung up into an error return; a SIGPIPE would end the
      // test process.
      ssize_t n = ::send(c, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::map<std::string, Route> routes_;
  std::vector<std::string> requests_;
};

}  // namespace kiln::test
