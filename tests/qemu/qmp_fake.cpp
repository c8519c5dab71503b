/*
 * Plays the server end of a QMP conversation on a background thread, so a client can be driven
 * with scripted bytes. A FakeQMP gets its connection from a listening Unix socket or takes one
 * already connected, hands it to the script through a Peer, and closes it when the script returns.
 * Reads through the Peer record raw lines and received descriptors without a lock, so another
 * thread may look at them only once finish() has joined the script's thread.
 */
#include "qmp_fake.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace kiln::qemu::test {

using json = nlohmann::json;

namespace {

// Clamped at zero because poll() takes a negative timeout as "wait forever": a deadline 5 ms in
// the past gives 0, not -5.
int millisLeft(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Waits for `events` on `fd` until `deadline`; false when it ran out.
bool waitFor(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, millisLeft(deadline));
    if (n < 0 && errno == EINTR) continue;
    // Also true on hang-up or error, which poll() reports unasked; the caller's next read then
    // finds out which it was.
    return n > 0;
  }
}

// Decodes one command line. A guest agent client resets the agent's parser
// with raw 0xFF bytes in front of a command: decoding skips them (the raw
// line keeps them).
std::optional<json> decodeLine(std::string_view line) {
  while (!line.empty() && line.front() == '\xff') line.remove_prefix(1);
  try {
    return json::parse(line);
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

}  // namespace

void Peer::send(std::string_view bytes) {
  while (!bytes.empty() && fd_.valid()) {
    // Without MSG_NOSIGNAL, writing to a client that has closed would raise SIGPIPE and kill the
    // test process.
    ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// `chunk` must be at least 1, or the loop makes no progress. Ten bytes with a chunk of 7 go out as
// 7 and 3.
void Peer::sendChunked(std::string_view bytes, std::size_t chunk) {
  while (!bytes.empty()) {
    std::size_t n = std::min(chunk, bytes.size());
    send(bytes.substr(0, n));
    bytes.remove_prefix(n);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::optional<json> Peer::readCommand() {
  if (!fd_.valid()) return std::nullopt;
  // One deadline covers the whole line, so a client trickling bytes cannot extend the wait.
  auto deadline = std::chrono::steady_clock::now() + kFakeWait;
  std::string line;
  for (;;) {
    if (!waitFor(fd_.get(), POLLIN, deadline)) return std::nullopt;
    // Read byte by byte: no buffer survives between calls, so anything taken past the line feed
    // would be lost to the next one.
    char c;
    iovec iov{&c, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(fd_.get(), &msg, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      // The payload length is what remains after the header: with a 16-byte header, a cmsg_len of
      // 20 means one descriptor.
      std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
        fds_.emplace_back(fd);
      }
    }
    if (c == '\n') break;
    line += c;
  }
  // Stored before decoding, so a line that is not JSON still shows up in lines().
  lines_.push_back(line);
  return decodeLine(line);
}

bool Peer::handshake() {
  send(std::string(kGreeting) + "\r\n");
  auto cmd = readCommand();
  if (!cmd || cmd->value("execute", "") != "qmp_capabilities") return false;
  send("{\"return\": {}}\r\n");
  return true;
}

// Whatever the client sends meanwhile is discarded and does not reach lines().
void Peer::waitClosed() {
  auto deadline = std::chrono::steady_clock::now() + kFakeWait;
  char buf[4096];
  while (fd_.valid() && waitFor(fd_.get(), POLLIN, deadline)) {
    ssize_t n = ::read(fd_.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
  }
}

FakeQMP::FakeQMP(std::string socketPath, Script script) : path_(std::move(socketPath)) {
  listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (!listener_.valid() || path_.size() >= sizeof addr.sun_path)
    throw std::runtime_error("fake qmp: cannot create socket");
  std::memcpy(addr.sun_path, path_.data(), path_.size());
  if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 ||
      ::listen(listener_.get(), 4) < 0)
    throw std::runtime_error(std::string("fake qmp: bind/listen: ") + std::strerror(errno));
  // Started after listen(), so a client can connect as soon as the constructor returns, even
  // before the thread reaches accept4().
  thread_ = std::thread([this, script = std::move(script)] {
    auto deadline = std::chrono::steady_clock::now() + kFakeWait;
    if (!waitFor(listener_.get(), POLLIN, deadline)) return;
    UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn.valid()) return;
    peer_ = Peer(std::move(conn));
    script(peer_);
    peer_.close();
  });
}

FakeQMP::FakeQMP(UniqueFd connected, Script script) {
  peer_ = Peer(std::move(connected));
  thread_ = std::thread([this, script = std::move(script)] {
    script(peer_);
    peer_.close();
  });
}

FakeQMP::~FakeQMP() {
  if (thread_.joinable()) thread_.join();
  if (!path_.empty()) ::unlink(path_.c_str());
}

std::vector<json> FakeQMP::finish() {
  if (thread_.joinable()) thread_.join();
  std::vector<json> out;
  for (const auto& line : peer_.lines()) {
    auto cmd = decodeLine(line);
    out.push_back(cmd ? std::move(*cmd) : json(line));  // text kept so a test sees what arrived
  }
  return out;
}

std::vector<std::string> FakeQMP::finishNames() {
  std::vector<std::string> names;
  for (const auto& cmd : finish()) {
    names.push_back(cmd.is_object() ? cmd.value("execute", "?") : "?");
  }
  return names;
}

}  // namespace kiln::qemu::test
