/*
 * Spawns the helper binary with its output on two pipes and speaks its length-prefixed socket
 * protocol as a client. Output moves only when a waiting method calls pump, which appends it to
 * out_ and err_; nextLine then takes lines out of the first, while waitStderr searches the second
 * without consuming it. On the socket side, send frames a payload with record and recv undoes that
 * through readExact. Timeouts are turned into steady-clock deadlines, so repeated short reads
 * cannot stretch them.
 */
#include "helper_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "platform/socket.h"

extern char** environ;

namespace kiln::test {

std::string ethFrame(const std::string& dst, const std::string& src, const std::string& payload) {
  // The header is 6 + 6 + 2 = 14 bytes when both addresses have six, so the payload starts at
  // offset 14.
  return dst + src + std::string("\x88\xb5", 2) + payload;
}

std::string mac(unsigned a, unsigned b, unsigned c, unsigned d, unsigned e, unsigned f) {
  return {static_cast<char>(a), static_cast<char>(b), static_cast<char>(c),
          static_cast<char>(d), static_cast<char>(e), static_cast<char>(f)};
}

std::string record(const std::string& frame) {
  uint32_t n = static_cast<uint32_t>(frame.size());
  // Most significant byte first: a frame of 1500 bytes (0x5dc) gets the prefix 00 00 05 dc.
  char len[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                 static_cast<char>(n)};
  return std::string(len, 4) + frame;
}

HelperProcess::HelperProcess(const std::vector<std::string>& args) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The copies made by dup2 lose the close-on-exec flag, so the child keeps only descriptors 1 and
  // 2 of these pipes.
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<std::string> argv_s{KILN_NET_HELPER};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers refer into argv_s, which must not change until the spawn is done.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = posix_spawn(&pid_, KILN_NET_HELPER, &fa, nullptr, argv.data(), environ);
  // The parent also gives up its write ends here; while it held them, reads would never reach end
  // of file after the child exits.
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(err[1]);
  outFd_.reset(out[0]);
  errFd_.reset(err[0]);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) throw std::runtime_error(std::string("spawn helper: ") + std::strerror(rc));
}

HelperProcess::~HelperProcess() {
  // -2 means not yet reaped. Once wait has collected the child, its pid may belong to another
  // process and must not be signalled.
  if (status_ == -2 && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void HelperProcess::pump(std::chrono::milliseconds timeout) {
  pollfd fds[2] = {{outFd_.get(), POLLIN, 0}, {errFd_.get(), POLLIN, 0}};
  if (::poll(fds, 2, static_cast<int>(timeout.count())) <= 0) return;
  char buf[65536];
  for (auto& f : fds) {
    // poll ignores negative descriptors, so a stream that has already ended is skipped while the
    // other is still read.
    if (f.fd < 0 || f.revents == 0) continue;
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    // End of file closes the descriptor, which is how the waiting loops learn that the stream is
    // over.
    if (n <= 0) {
      (f.fd == outFd_.get() ? outFd_ : errFd_).reset();
      continue;
    }
    (f.fd == outFd_.get() ? out_ : err_).append(buf, static_cast<size_t>(n));
  }
}

std::optional<std::string> HelperProcess::nextLine(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (auto nl = out_.find('\n'); nl != std::string::npos) {
      std::string line = out_.substr(0, nl);
      out_.erase(0, nl + 1);
      return line;
    }
    auto now = std::chrono::steady_clock::now();
    // Text without a final newline stays in out_ and is not returned as a line.
    if (now >= deadline || (!outFd_.valid() && !errFd_.valid())) return std::nullopt;
    // The cast rounds down, so 0.4 ms left would become a zero timeout and a busy loop; the extra
    // millisecond prevents that.
    pump(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + 1ms);
  }
}

bool HelperProcess::waitStderr(const std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (err_.find(text) == std::string::npos) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline || (!outFd_.valid() && !errFd_.valid())) return false;
    pump(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + 1ms);
  }
  return true;
}

int HelperProcess::wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (status_ == -2) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Storing the status ends the loop and makes later calls return the same value without
      // another waitpid.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      break;
    }
    // status_ stays -2 here, so wait can be called again and the destructor still kills the child.
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    // Draining the pipes while waiting keeps a child with much output from blocking on a full pipe
    // and never exiting.
    pump(10ms);
  }
  // The rest of the output.
  while (outFd_.valid() || errFd_.valid()) pump(1000ms);
  return status_;
}

Port::Port(const std::string& socketPath) {
  auto fd = platform::connectUnix(socketPath, 10s);
  if (!fd) throw std::runtime_error(fd.error().message());
  fd_ = std::move(*fd);
}

void Port::sendRaw(const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // With MSG_NOSIGNAL a closed peer gives an error, and so an exception, instead of a SIGPIPE
    // that would end the test program.
    ssize_t n = ::send(fd_.get(), bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error(std::string("send: ") + std::strerror(errno));
    off += static_cast<size_t>(n);
  }
}

void Port::send(const std::string& frame) { sendRaw(record(frame)); }

bool Port::readExact(char* p, size_t n, std::chrono::steady_clock::time_point deadline) {
  size_t got = 0;
  while (got < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Zero milliseconds left still allows one poll, so data that has already arrived is taken.
    if (left.count() < 0) return false;
    pollfd pfd{fd_.get(), POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return false;
    ssize_t r = ::recv(fd_.get(), p + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

std::optional<std::string> Port::recv(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Unsigned, because a plain char such as 0xdc could be negative and set all the higher bits of
  // the length.
  unsigned char len[4];
  if (!readExact(reinterpret_cast<char*>(len), 4, deadline)) return std::nullopt;
  size_t n = (size_t{len[0]} << 24) | (size_t{len[1]} << 16) | (size_t{len[2]} << 8) | len[3];
  if (n > 1 << 20) throw std::runtime_error("implausible record length " + std::to_string(n));
  std::string frame(n, '\0');
  // The rest of a record follows at once, unless the connection ends.
  if (!readExact(frame.data(), n, std::chrono::steady_clock::now() + 10s)) return std::nullopt;
  return frame;
}

bool Port::closedByPeer(std::chrono::milliseconds timeout) {
  pollfd pfd{fd_.get(), POLLIN, 0};
  if (::poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char c;
  ssize_t r = ::recv(fd_.get(), &c, 1, MSG_DONTWAIT);
  // Waiting data gives r == 1 and therefore false; only end of file or a reset counts as closed.
  return r == 0 || (r < 0 && errno == ECONNRESET);
}

}  // namespace kiln::test
