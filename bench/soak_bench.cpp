// The daemon under every kind of flood a client can send, one after
// another, against one daemon limited to 1 GiB of address space (and 4096
// descriptors, which its capacity is shared out from). Meanwhile a signed-in
// client asks GET /api/me every 10 ms. For each flood it prints what the
// flood got, the daemon's peak resident memory and the latency of /api/me;
// at the end the figures against the targets (resident memory under 256
// MiB, a p99 under 50 ms).
//
// The exit status is not about figures: it is 1 when the daemon died, when
// /api/me ever failed, or when something the floods must not take away was
// taken (an administrator's stream, a correct sign-in).
//
// Usage: soak_bench [--short] [--seconds N] [--only TEXT] [path to kiln]
//   --short      3 seconds per flood and smaller crowds (what the test
//                command runs)
//   --seconds N  seconds per flood (default 15)
//   --only TEXT  only the floods whose name contains TEXT
// Everything goes to loopback; the crowds come from addresses of
// 127.0.0.0/8, which loopback holds whole.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "bench_daemon.h"
#include "bench_support.h"
#include "support/raw_ws.h"

using namespace kiln;
using kiln::test::RawWebSocket;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr const char* kAdminPassword = "soak-admin-pass-1";
constexpr const char* kViewerPassword = "soak-viewer-pass-1";
constexpr rlim_t kAddressSpace = rlim_t{1} << 30;
constexpr rlim_t kDescriptors = 4096;

struct Settings {
  std::chrono::seconds perFlood{15};
  bool quick = false;
  // Crowds scale down in the short run.
  int scale(int full) const { return quick ? std::max(1, full / 4) : full; }
};

std::string address(int a, int b, int c) {
  return "127." + std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c);
}

// ---- non-blocking sockets for the crowds ----

// A connection to the daemon from `source`, non-blocking, with a small
// receive buffer when `receiveBuffer` is given; -1 when it could not be
// made.
int openSocket(uint16_t port, const std::string& source, int receiveBuffer = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// Sends what it can of `out` (taking it off the front); false once the
// connection has failed.
bool sendSome(int fd, std::string& out) {
  while (!out.empty()) {
    ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    out.erase(0, static_cast<size_t>(n));
  }
  return true;
}

// Reads what has come (appended to `in` when given); false once the
// connection has ended.
bool receiveSome(int fd, std::string* in) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return false;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    if (in) in->append(buf, static_cast<size_t>(n));
  }
}

// The status of a whole answer at the front of `in`, taken off; nullopt
// until one is complete.
std::optional<int> takeAnswer(std::string& in) {
  size_t end = in.find("\r\n\r\n");
  if (end == std::string::npos) return std::nullopt;
  std::string head = in.substr(0, end);
  std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
  size_t length = 0;
  if (auto p = head.find("content-length:"); p != std::string::npos) length = std::strtoul(head.c_str() + p + 15, nullptr, 10);
  if (in.size() < end + 4 + length) return std::nullopt;
  int status = std::atoi(in.c_str() + 9);
  in.erase(0, end + 4 + length);
  return status;
}

void waitReadable(const std::vector<int>& fds, std::chrono::milliseconds wait) {
  std::vector<pollfd> p;
  p.reserve(fds.size());
  for (int fd : fds) {
    if (fd >= 0) p.push_back({fd, POLLIN, 0});
  }
  ::poll(p.data(), p.size(), static_cast<int>(wait.count()));
}

std::string wsUpgrade(const std::string& path) {
  return "GET " + path +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
         "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
}

std::string request(const std::string& method, const std::string& target, const std::string& token,
                    const std::string& body, const std::string& extra = {}) {
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!token.empty()) r += "Authorization: Bearer " + token + "\r\n";
  if (!body.empty() || method != "GET") r += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  return r + extra + "\r\n" + body;
}

std::string tokenFrom(const std::string& body) {
  auto p = body.find("\"token\":\"");
  if (p == std::string::npos) return {};
  p += 9;
  return body.substr(p, body.find('"', p) - p);
}

// One sign-in from `source`: its status, and the token when it is 200.
int signIn(uint16_t port, const std::string& source, const std::string& user, const std::string& password,
           std::string* token = nullptr) {
  bench::Client c(port, source);
  std::string body;
  int status = c.exchange(request("POST", "/api/login", {}, R"({"username":")" + user + R"(","password":")" + password + "\"}"),
                          &body);
  if (token && status == 200) *token = tokenFrom(body);
  return status;
}

// ---- what every flood reports ----

struct Outcome {
  std::map<std::string, long> counts;  // what the flood got, by kind
  std::vector<std::string> faults;     // what must not happen and did
  void add(const std::string& what, long n = 1) { counts[what] += n; }
};

struct Soak {
  Settings settings;
  uint16_t port = 0;
  pid_t pid = 0;
  std::string admin, viewer;  // session tokens
  std::string dataDir;
  Clock::time_point until() const { return Clock::now() + settings.perFlood; }
};

// ---- the floods ----

// One connection of a crowd: its socket (-1 while closed), what is still
// to go out and what came in.
struct Peer {
  int fd = -1;
  std::string out, in;
  bool signedIn = false;
  size_t left = 0;  // body bytes still to send
  Clock::time_point next{};
};

// Runs a crowd until `end`: a closed peer is opened again (`open` makes
// its socket and first bytes), an open one sends what it has and reads
// what came, then `step` says whether it lives on (false: closed). `tick`
// runs between rounds.
void runCrowd(std::vector<Peer>& peers, Clock::time_point end, const std::function<void(Peer&, size_t)>& open,
              const std::function<bool(Peer&)>& step, const std::function<void()>& tick = {}) {
  for (size_t i = 0; i < peers.size(); ++i) open(peers[i], i);
  while (Clock::now() < end) {
    std::vector<int> fds;
    for (size_t i = 0; i < peers.size(); ++i) {
      auto& p = peers[i];
      if (p.fd < 0) {
        open(p, i);
        continue;
      }
      if (step(p)) {
        fds.push_back(p.fd);
      } else {
        ::close(p.fd);
        p.fd = -1;
      }
    }
    if (tick) tick();
    waitReadable(fds, 2ms);
  }
  for (auto& p : peers) {
    if (p.fd >= 0) ::close(p.fd);
  }
}

// WebSocket clients that never sign in and never read, sending pings as
// fast as they can: each connection's output is bounded and the daemon
// drops the peer when it is full.
void pings(const Soak& s, Outcome& out) {
  std::string pingFrames;
  for (int i = 0; i < 64; ++i) {
    pingFrames += "\x89\xFD";  // ping, masked, 125 bytes
    pingFrames += std::string("\x01\x02\x03\x04", 4);
    pingFrames += std::string(125, 'p');
  }
  std::vector<Peer> peers(static_cast<size_t>(s.settings.scale(128)));
  runCrowd(
      peers, s.until(),
      [&](Peer& p, size_t i) {
        p.fd = openSocket(s.port, address(0, 10 + static_cast<int>(i % 8), 1), 4096);
        p.out = wsUpgrade("/api/events");
        if (p.fd < 0) out.add("connections refused");
      },
      [&](Peer& p) {
        if (p.out.size() < pingFrames.size()) {
          p.out += pingFrames;
          out.add("pings sent", 64);
        }
        if (sendSome(p.fd, p.out)) return true;
        out.add("peers dropped by the daemon");
        return false;
      });
}

// Bodies: protected routes without credentials announcing 8 MiB (answered
// before a byte of the body is read), and a viewer's bodies of nearly the
// route's limit sent slowly (all of them read at once share one budget).
void bodies(const Soak& s, Outcome& out) {
  constexpr size_t kBig = 8u << 20, kNearLimit = 1000000, kChunk = 65536;
  const std::string chunk(kChunk, 'x');
  const size_t anonymous = static_cast<size_t>(s.settings.scale(200));
  std::vector<Peer> peers(anonymous + static_cast<size_t>(s.settings.scale(100)));
  runCrowd(
      peers, s.until(),
      [&](Peer& p, size_t i) {
        p.signedIn = i >= anonymous;
        p.fd = openSocket(s.port,
                          address(0, p.signedIn ? 21 + static_cast<int>(i % 2) : 20, 1 + static_cast<int>(i % 4)));
        p.in.clear();
        const size_t size = p.signedIn ? kNearLimit : kBig;
        p.out = "POST " + std::string(p.signedIn ? "/api/me/ssh-keys" : "/api/vms") +
                " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                std::to_string(size) + "\r\n" + (p.signedIn ? "Authorization: Bearer " + s.viewer + "\r\n" : "") +
                "\r\n";
        p.left = size;
        p.next = Clock::now();
      },
      [&](Peer& p) {
        // The anonymous ones push as fast as they can, the viewer's 64 KiB
        // every tenth of a second.
        if (p.left > 0 && p.out.size() < kChunk && Clock::now() >= p.next) {
          size_t n = std::min(p.left, kChunk);
          p.out.append(chunk, 0, n);
          p.left -= n;
          if (p.signedIn) p.next = Clock::now() + 100ms;
        }
        bool alive = sendSome(p.fd, p.out) && receiveSome(p.fd, &p.in);
        const std::string whose = p.signedIn ? "viewer body " : "anonymous body ";
        if (auto status = takeAnswer(p.in)) {
          out.add(whose + "answered " + std::to_string(*status));
          return false;
        }
        if (!alive) out.add(whose + "ended without an answer");
        return alive;
      });
}

// Upgrades from many addresses that never sign in, reopened as soon as the
// daemon ends them, while an administrator opens event streams.
void upgrades(const Soak& s, Outcome& out) {
  const int perAddress = 30;
  std::vector<Peer> peers(static_cast<size_t>(perAddress * s.settings.scale(20)));
  bool first = true;
  auto nextAdmin = Clock::now();
  runCrowd(
      peers, s.until(),
      [&](Peer& p, size_t i) {
        p.fd = openSocket(s.port, address(0, 30 + static_cast<int>(i) / perAddress, 1));
        p.out = wsUpgrade("/api/events");
        if (p.fd >= 0 && !first) out.add("silent upgrades reopened");
        first = i + 1 < peers.size() && first;
      },
      [&](Peer& p) { return sendSome(p.fd, p.out) && receiveSome(p.fd, nullptr); },
      [&] {
        if (Clock::now() < nextAdmin) return;
        nextAdmin = Clock::now() + 250ms;
        RawWebSocket ws;
        std::optional<RawWebSocket::Frame> snapshot;
        if (ws.open(s.port, "/api/events", 5s) && ws.sendText("{\"token\":\"" + s.admin + "\"}")) {
          snapshot = ws.read(5s);
        }
        if (snapshot && snapshot->payload.find("\"snapshot\"") != std::string::npos) {
          out.add("administrator streams opened");
        } else {
          out.add("administrator streams kept out");
          out.faults.push_back("an administrator's event stream was kept out (status " + std::to_string(ws.status()) +
                               ")");
        }
      });
}

// A viewer with hundreds of slow requests in flight, while an
// administrator signs in.
void slowRequests(const Soak& s, Outcome& out) {
  std::vector<Peer> peers(static_cast<size_t>(s.settings.scale(300)));
  const std::string ask = request("GET", "/api/interfaces", s.viewer, {});
  auto nextAdmin = Clock::now();
  int signIns = 0;
  runCrowd(
      peers, s.until(),
      [&](Peer& p, size_t i) {
        p.fd = openSocket(s.port, address(0, 40 + static_cast<int>(i % 3), 1));
        p.out = ask;
        p.in.clear();
      },
      [&](Peer& p) {
        bool alive = sendSome(p.fd, p.out) && receiveSome(p.fd, &p.in);
        while (auto status = takeAnswer(p.in)) {
          out.add("viewer requests answered " + std::to_string(*status));
          p.out += ask;
        }
        return alive;
      },
      [&] {
        if (Clock::now() < nextAdmin) return;
        // From an address of its own each time: the sign-in guard's limit
        // per address is not what this is about.
        nextAdmin = Clock::now() + 500ms;
        int status = signIn(s.port, address(0, 49, 1 + signIns++ % 250), "admin", kAdminPassword);
        out.add("administrator sign-ins answered " + std::to_string(status));
        if (status != 200) out.faults.push_back("an administrator's sign-in answered " + std::to_string(status));
      });
}

// Idle keep-alive connections: one address up to its share and past it,
// then many addresses past the daemon's total (the longest idle make room).
void idleConnections(const Soak& s, Outcome& out) {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  const int room = static_cast<int>(std::min<rlim_t>(lim.rlim_cur, 1 << 20)) - 256;
  const int wanted = std::min(room, s.settings.quick ? 2600 : 4200);
  std::vector<int> fds;
  fds.reserve(static_cast<size_t>(wanted));
  for (int i = 0; i < wanted; ++i) {
    int fd = openSocket(s.port, address(0, 50 + i / 600, 1));
    if (fd < 0) {
      out.add("connections not made");
      continue;
    }
    fds.push_back(fd);
  }
  out.add("idle connections made", static_cast<long>(fds.size()));
  // Held until the end, then counted: those the daemon still keeps.
  const auto end = s.until();
  while (Clock::now() < end) std::this_thread::sleep_for(50ms);
  long kept = 0;
  for (int fd : fds) {
    kept += receiveSome(fd, nullptr);
    ::close(fd);
  }
  out.add("idle connections the daemon still kept", kept);
}

// Failed sign-ins from thousands of addresses, then a correct one from an
// address that took no part.
void failedSignIns(const Soak& s, Outcome& out) {
  const int addresses = s.settings.quick ? 1000 : 4200;
  std::atomic<int> next{0};
  std::mutex mu;
  std::vector<std::thread> threads;
  const auto end = s.until();
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      for (int i; (i = next++) < addresses && Clock::now() < end;) {
        int status = signIn(s.port, address(1, i / 250, 1 + i % 250), "admin", "wrong-password-1");
        std::lock_guard lock(mu);
        out.add("failed sign-ins answered " + std::to_string(status));
      }
    });
  }
  for (auto& t : threads) t.join();
  // The server-wide bucket refills at two a second: a newcomer waits at
  // most a few seconds for it, and is never refused for being new.
  int status = 0;
  for (int i = 0; i < 20 && status != 200; ++i) {
    status = signIn(s.port, "127.2.0.1", "admin", kAdminPassword);
    if (status == 429) std::this_thread::sleep_for(500ms);
  }
  out.add("newcomer's sign-in answered " + std::to_string(status));
  if (status != 200) out.faults.push_back("a correct sign-in from a new address answered " + std::to_string(status));
}

// A viewer guessing at its own password through password changes.
void passwordGuesses(const Soak& s, Outcome& out) {
  std::mutex mu;
  std::vector<std::thread> threads;
  const auto end = s.until();
  const std::string guess = request("PATCH", "/api/me/password", s.viewer,
                                    R"({"current_password":"not-it-at-all","new_password":"another-pass-123"})");
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      bench::Client c(s.port, address(0, 60, 1 + t));
      while (Clock::now() < end) {
        int status = c.exchange(guess);
        std::lock_guard lock(mu);
        out.add("guesses answered " + std::to_string(status));
      }
    });
  }
  for (auto& t : threads) t.join();
}

// Jobs queued as fast as four clients can while `during` runs; the
// answers counted in `out`.
void withJobs(const Soak& s, Outcome& out, const std::function<void()>& during) {
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      bench::Client c(s.port);
      const std::string start = request("POST", "/api/vms/ghost/start", s.admin, {});
      while (!stop) {
        int status = c.exchange(start);
        std::lock_guard lock(mu);
        out.add("jobs queued answered " + std::to_string(status));
      }
    });
  }
  during();
  stop = true;
  for (auto& t : threads) t.join();
}

// The daemon's peak resident memory until `end`.
double peakUntil(const Soak& s, Clock::time_point end) {
  double peak = bench::residentMiB(s.pid);
  while (Clock::now() < end) {
    peak = std::max(peak, bench::residentMiB(s.pid));
    std::this_thread::sleep_for(100ms);
  }
  return peak;
}

// Signed-in streams whose clients never read, while jobs change as fast as
// the administrator can queue them: each stream holds a small, fixed
// amount at most. What they hold is the peak beside the same job load
// without them (half the time each).
void unreadStreams(const Soak& s, Outcome& out, double& perStreamKiB) {
  const auto half = s.settings.perFlood / 2;
  double without = 0;
  withJobs(s, out, [&] { without = peakUntil(s, Clock::now() + half); });
  const int n = s.settings.scale(200);
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    const char* path = i % 2 ? "/api/jobs/stream" : "/api/events";
    int fd = openSocket(s.port, address(0, 70 + i / 100, 1), 4096);
    if (fd < 0) continue;
    std::string hello = wsUpgrade(path);
    // The sign-in message rides right behind the upgrade.
    std::string token = "{\"token\":\"" + s.admin + "\"}";
    hello += "\x81";
    hello += static_cast<char>(0x80 | 126);
    hello += static_cast<char>(token.size() >> 8);
    hello += static_cast<char>(token.size() & 0xFF);
    hello += std::string("\0\0\0\0", 4);  // a zero mask leaves the text as it is
    hello += token;
    if (sendSome(fd, hello)) {
      fds.push_back(fd);
    } else {
      ::close(fd);
    }
  }
  out.add("streams that never read", static_cast<long>(fds.size()));
  double with = 0;
  withJobs(s, out, [&] { with = peakUntil(s, Clock::now() + half); });
  long ended = 0;
  for (int fd : fds) {
    ended += !receiveSome(fd, nullptr);
    ::close(fd);
  }
  out.add("of them ended by the daemon", ended);
  perStreamKiB = fds.empty() ? 0 : std::max(0.0, with - without) * 1024.0 / static_cast<double>(fds.size());
}

// What accounts store: SSH keys of a megabyte, more keys than an account
// may hold, an API key name of 10 000 characters.
void storedSizes(const Soak& s, Outcome& out) {
  const std::string huge = "ssh-ed25519 " + std::string(1 << 20, 'A');
  const std::string longName(10000, 'n');
  const auto end = s.until();
  for (int i = 0; Clock::now() < end; ++i) {
    // A new connection each time: a refused body ends its connection.
    bench::Client c(s.port, "127.0.80.1");
    std::string body;
    switch (i % 3) {
      case 0:
        body = R"({"name":"big","public_key":")" + huge + "\"}";
        out.add("megabyte keys answered " + std::to_string(c.exchange(request("POST", "/api/me/ssh-keys", s.viewer, body))));
        break;
      case 1: {
        // A real key's shape with a new comment each time.
        body = R"({"name":"k)" + std::to_string(i) +
               R"(","public_key":"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIJq8cMlXkMvZ1bW4sFhGDe0Yq3nYt5v7bq2s1fQ2x9Zr k)" +
               std::to_string(i) + "\"}";
        out.add("keys answered " + std::to_string(c.exchange(request("POST", "/api/me/ssh-keys", s.viewer, body))));
        break;
      }
      default:
        body = R"({"name":")" + longName + "\"}";
        out.add("long API key names answered " +
                std::to_string(c.exchange(request("POST", "/api/me/api-keys", s.viewer, body))));
    }
  }
  std::error_code ec;
  out.add("database KiB", static_cast<long>(std::filesystem::file_size(s.dataDir + "/web.db", ec) / 1024));
}

// Requests framed to smuggle a second one behind the first: refused and the
// connection closed, the smuggled one never answered.
void framing(const Soak& s, Outcome& out) {
  const std::string smuggled = "GET /api/me HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + s.admin + "\r\n\r\n";
  const std::vector<std::string> attempts = {
      "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip\r\n\r\n" + smuggled,
      "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n" + smuggled,
      "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" +
          smuggled,
      "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\nContent-Length: 40\r\n\r\n" + smuggled,
      "GET /api/me HTTP/1.1\r\n\r\n" + smuggled,
  };
  const auto end = s.until();
  for (size_t i = 0; Clock::now() < end; ++i) {
    int fd = bench::connectLoopback(s.port, "127.0.90.1");
    if (fd < 0) {
      out.add("connections not made");
      continue;
    }
    const std::string& a = attempts[i % attempts.size()];
    ::send(fd, a.data(), a.size(), MSG_NOSIGNAL);
    std::string in;
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 2000) > 0) {
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    int answers = 0;
    std::optional<int> status, first;
    while ((status = takeAnswer(in))) {
      if (!first) first = status;
      ++answers;
    }
    out.add("refused " + std::to_string(first.value_or(0)));
    if (answers > 1) out.faults.push_back("a smuggled request was answered");
  }
}

// ---- the signed-in client, all along ----

class Probe {
 public:
  Probe(const Soak& s) : s_(s), thread_([this] { run(); }) {}
  ~Probe() {
    stop_ = true;
    thread_.join();
  }
  struct Figures {
    std::vector<double> latenciesMs;
    long failures = 0;
    double peakMiB = 0;
  };
  // Starts the figures of the next flood; the last ones.
  Figures next() {
    std::lock_guard lock(mu_);
    Figures f = std::move(now_);
    now_ = Figures{};
    return f;
  }

 private:
  void run() {
    bench::Client keepAlive(s_.port);
    const std::string me = bench::getRequest("/api/me", s_.admin);
    auto lastSample = Clock::now() - 1s;
    for (int i = 0; !stop_; ++i) {
      auto t0 = Clock::now();
      int status;
      if (i % 20 == 0) {
        // A new connection now and then: a newcomer is answered too.
        bench::Client fresh(s_.port);
        status = fresh.exchange(me);
      } else {
        status = keepAlive.exchange(me);
      }
      double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      {
        std::lock_guard lock(mu_);
        if (status == 200) {
          now_.latenciesMs.push_back(ms);
        } else {
          ++now_.failures;
        }
        if (Clock::now() - lastSample >= 100ms) {
          now_.peakMiB = std::max(now_.peakMiB, bench::residentMiB(s_.pid));
          lastSample = Clock::now();
        }
      }
      std::this_thread::sleep_until(t0 + 10ms);
    }
  }

  const Soak& s_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  Figures now_;
  std::thread thread_;
};

// Whether the daemon still runs (a zombie has died: it is left for the
// Daemon to reap).
bool running(pid_t pid) {
  std::string stat = bench::readFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  std::string only;
  std::string kiln = (std::filesystem::path(argv[0]).parent_path().parent_path() / "src/cli/kiln").string();
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--short") {
      settings.quick = true;
      settings.perFlood = 3s;
    } else if (a == "--seconds" && i + 1 < argc) {
      settings.perFlood = std::chrono::seconds(std::max(1, std::atoi(argv[++i])));
    } else if (a == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else if (!a.starts_with("-")) {
      kiln = a;
    } else {
      std::fprintf(stderr, "usage: soak_bench [--short] [--seconds N] [--only TEXT] [path to kiln]\n");
      return 2;
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  bench::raiseDescriptorLimit();

  bench::TempDir dir;
  Soak s;
  s.settings = settings;
  s.dataDir = dir.path + "/data";
  bench::Daemon daemon(kiln, s.dataDir, dir.path + "/run", dir.path + "/serve.log", kAdminPassword,
                       {{RLIMIT_AS, kAddressSpace}, {RLIMIT_NOFILE, kDescriptors}});
  if (!daemon.error().empty()) {
    std::fprintf(stderr, "soak_bench: %s\n", daemon.error().c_str());
    return 1;
  }
  s.port = daemon.port();
  s.pid = daemon.pid();
  s.admin = daemon.token();
  if (bench::runCommand({kiln, "--data-dir", s.dataDir, "user", "add", "viewer", "--password", kViewerPassword,
                         "--role", "viewer"},
                        {"KILN_WORKDIR=" + dir.path + "/run"}, dir.path + "/user.log") != 0 ||
      signIn(s.port, "127.0.0.2", "viewer", kViewerPassword, &s.viewer) != 200) {
    std::fprintf(stderr, "soak_bench: no viewer account:\n%s\n", bench::readFile(dir.path + "/user.log").c_str());
    return 1;
  }

  std::printf("one daemon with %llu MiB of address space and %llu descriptors; %lld s per flood\n",
              static_cast<unsigned long long>(kAddressSpace >> 20), static_cast<unsigned long long>(kDescriptors),
              static_cast<long long>(settings.perFlood.count()));
  double perStreamKiB = 0;
  const std::vector<std::pair<const char*, std::function<void(Outcome&)>>> floods = {
      {"pings that are never read", [&](Outcome& o) { pings(s, o); }},
      {"bodies before and after sign-in", [&](Outcome& o) { bodies(s, o); }},
      {"upgrades that never sign in", [&](Outcome& o) { upgrades(s, o); }},
      {"one account's slow requests", [&](Outcome& o) { slowRequests(s, o); }},
      {"idle connections", [&](Outcome& o) { idleConnections(s, o); }},
      {"failed sign-ins from many addresses", [&](Outcome& o) { failedSignIns(s, o); }},
      {"password guesses", [&](Outcome& o) { passwordGuesses(s, o); }},
      {"streams that are never read", [&](Outcome& o) { unreadStreams(s, o, perStreamKiB); }},
      {"what accounts store", [&](Outcome& o) { storedSizes(s, o); }},
      {"smuggled requests", [&](Outcome& o) { framing(s, o); }},
  };

  std::vector<std::string> faults;
  std::vector<double> all;
  double peak = 0;
  long failures = 0;
  {
    Probe probe(s);
    std::this_thread::sleep_for(1s);
    auto idle = probe.next();
    std::sort(idle.latenciesMs.begin(), idle.latenciesMs.end());
    std::printf("\n%-40s resident %6.1f MiB   GET /api/me p50 %6.2f ms  p99 %6.2f ms\n", "before the floods",
                idle.peakMiB, bench::percentile(idle.latenciesMs, 0.5), bench::percentile(idle.latenciesMs, 0.99));
    for (const auto& [name, flood] : floods) {
      if (std::string_view(name).find(only) == std::string_view::npos) continue;
      Outcome o;
      flood(o);
      // The floods' connections are gone; what they left behind shows in
      // the next second.
      std::this_thread::sleep_for(1s);
      auto f = probe.next();
      std::sort(f.latenciesMs.begin(), f.latenciesMs.end());
      std::printf("\n%-40s resident %6.1f MiB   GET /api/me p50 %6.2f ms  p99 %6.2f ms  max %7.2f ms  failed %ld\n",
                  name, f.peakMiB, bench::percentile(f.latenciesMs, 0.5), bench::percentile(f.latenciesMs, 0.99),
                  f.latenciesMs.empty() ? 0.0 : f.latenciesMs.back(), f.failures);
      for (const auto& [what, n] : o.counts) std::printf("    %-52s %ld\n", what.c_str(), n);
      for (const auto& fault : o.faults) faults.push_back(std::string(name) + ": " + fault);
      if (f.failures > 0) faults.push_back(std::string(name) + ": GET /api/me failed " + std::to_string(f.failures) + " times");
      all.insert(all.end(), f.latenciesMs.begin(), f.latenciesMs.end());
      peak = std::max(peak, f.peakMiB);
      failures += f.failures;
      if (!running(s.pid)) {
        faults.push_back(std::string(name) + ": the daemon died");
        break;
      }
    }
  }
  std::sort(all.begin(), all.end());
  const double p99 = bench::percentile(all, 0.99);
  std::printf("\nresident memory at its peak   %7.1f MiB  (target: under 256 MiB)\n", peak);
  std::printf("GET /api/me p99 throughout     %7.2f ms   (target: under 50 ms; %zu answers, %ld failed)\n", p99,
              all.size(), failures);
  std::printf("memory per stream never read   %7.1f KiB\n", perStreamKiB);
  const bool alive = running(s.pid);
  std::printf("daemon %s\n", alive ? "still running" : "died");
  if (!alive) {
    // Its last words, without the request log.
    std::string log = bench::readFile(dir.path + "/serve.log"), words;
    for (size_t at = 0; at < log.size();) {
      size_t end = std::min(log.find('\n', at), log.size());
      std::string line = log.substr(at, end - at);
      if (line.find(" request method=") == std::string::npos) words += line + "\n";
      at = end + 1;
    }
    std::fprintf(stderr, "%s\n", words.substr(words.size() > 4000 ? words.size() - 4000 : 0).c_str());
  }
  for (const auto& f : faults) std::printf("FAULT %s\n", f.c_str());
  return alive && faults.empty() ? 0 : 1;
}
