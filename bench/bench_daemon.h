// The real daemon for the benchmarks: `kiln serve` started as a child on
// loopback, a keep-alive HTTP client, and the closed-loop load generator
// the HTTP benchmarks share.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "storage/storage.h"

namespace kiln::bench {

using BenchClock = std::chrono::steady_clock;

// A connection to 127.0.0.1:port, from the loopback address `source`
// (127.0.0.1 unless given); -1 when it could not be made.
inline int connectLoopback(uint16_t port, const char* source = nullptr) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (source) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    if (::inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// One keep-alive client connection: sends a request, reads one
// Content-Length framed answer.
class Client {
 public:
  explicit Client(uint16_t port, std::string source = {}) : port_(port), source_(std::move(source)) { connect(); }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  // The status of one exchange; 0 on a transport failure (the connection
  // is then made again).
  int exchange(const std::string& request, std::string* body = nullptr) {
    if (fd_ < 0) connect();
    if (fd_ < 0) return 0;
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return reset();
    size_t headEnd;
    while ((headEnd = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return reset();
    }
    std::string head = buf_.substr(0, headEnd);
    int status = std::atoi(head.c_str() + 9);
    size_t len = 0;
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (auto p = lower.find("content-length:"); p != std::string::npos) len = std::strtoul(head.c_str() + p + 15, nullptr, 10);
    while (buf_.size() < headEnd + 4 + len) {
      if (!fill()) return reset();
    }
    if (body) *body = buf_.substr(headEnd + 4, len);
    buf_.erase(0, headEnd + 4 + len);
    return status;
  }

 private:
  void connect() { fd_ = connectLoopback(port_, source_.empty() ? nullptr : source_.c_str()); }
  bool fill() {
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
  int reset() {
    ::close(fd_);
    fd_ = -1;
    buf_.clear();
    return 0;
  }
  uint16_t port_;
  std::string source_;
  int fd_ = -1;
  std::string buf_;
};

inline std::string getRequest(const std::string& target, const std::string& token = {}) {
  std::string r = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!token.empty()) r += "Authorization: Bearer " + token + "\r\n";
  return r + "\r\n";
}

struct LoadResult {
  double seconds = 0;
  size_t ok = 0;
  size_t errors = 0;
  std::vector<double> latenciesMs;
};

// `connections` closed-loop clients sending `request` for `seconds`.
inline LoadResult load(uint16_t port, const std::string& request, int connections, int seconds) {
  // Sized before the threads start and not resized, so each thread can write its own slot without
  // a lock. The slots are read after the joins.
  std::vector<LoadResult> per(static_cast<size_t>(connections));
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  auto start = BenchClock::now();
  for (int i = 0; i < connections; ++i) {
    threads.emplace_back([&, i] {
      Client c(port);
      auto& r = per[static_cast<size_t>(i)];
      while (!stop) {
        auto t0 = BenchClock::now();
        // A transport failure returns 0 and so counts as an error; only answers with status 200
        // contribute a latency.
        int status = c.exchange(request);
        auto ms = std::chrono::duration<double, std::milli>(BenchClock::now() - t0).count();
        if (status == 200) {
          ++r.ok;
          r.latenciesMs.push_back(ms);
        } else {
          ++r.errors;
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  LoadResult all;
  // Taken after the joins because clients finish the exchange they are in before they see `stop`.
  // The rate thus divides by the time really spent, which can exceed `seconds`.
  all.seconds = std::chrono::duration<double>(BenchClock::now() - start).count();
  for (auto& r : per) {
    all.ok += r.ok;
    all.errors += r.errors;
    all.latenciesMs.insert(all.latenciesMs.end(), r.latenciesMs.begin(), r.latenciesMs.end());
  }
  std::sort(all.latenciesMs.begin(), all.latenciesMs.end());
  return all;
}

inline double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  size_t i = std::min(sorted.size() - 1, static_cast<size_t>(p * static_cast<double>(sorted.size())));
  return sorted[i];
}

inline void report(const char* name, const LoadResult& r) {
  std::printf("%-40s %9.0f req/s  p50 %6.2f ms  p99 %6.2f ms  errors %zu\n", name,
              static_cast<double>(r.ok) / r.seconds, percentile(r.latenciesMs, 0.50),
              percentile(r.latenciesMs, 0.99), r.errors);
}

// A resource limit for a child: soft and hard both set to `value`.
struct Limit {
  int resource;
  rlim_t value;
};

// Starts `args` with `env` added and `limits` applied, its output in
// `logPath`. Everything the child needs is built before fork.
inline pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env,
                   const std::string& logPath, const std::vector<Limit>& limits = {}) {
  std::vector<std::string> envStore;
  for (char** e = environ; *e != nullptr; ++e) envStore.emplace_back(*e);
  envStore.insert(envStore.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(logFd, 1);
    ::dup2(logFd, 2);
    for (const auto& l : limits) {
      rlimit r{l.value, l.value};
      if (::setrlimit(l.resource, &r) != 0) ::_exit(126);
    }
    ::execvpe(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(logFd);
  return pid;
}

// A file that cannot be read gives an empty string, so polling a log that does not exist yet
// simply finds no match.
inline std::string readFile(const std::string& path) { return storage::ReadFile(path).value_or(std::string()); }

inline void stopProcess(pid_t pid) {
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

// Runs a command to its end; its exit status (-1 when it did not exit).
inline int runCommand(const std::vector<std::string>& args, const std::vector<std::string>& env,
                      const std::string& logPath) {
  pid_t pid = spawn(args, env, logPath);
  int st = 0;
  ::waitpid(pid, &st, 0);
  // A program that could not be executed shows up as 127, the child's own exit code after a failed
  // exec; death by a signal gives -1.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// `kiln serve` on a free loopback port with the administrator's password
// (and `limits`), signed in; plain HTTP.
//
// Over HTTPS (`https`) it signs in with nothing: the caller brings a token
// from an earlier plain run over the same data directory (tokens outlive
// the daemon that issued them).
class Daemon {
 public:
  // `wrapper` goes before the command (taskset and its CPUs, say).
  Daemon(const std::string& kiln, const std::string& dataRoot, const std::string& runDir, const std::string& logPath,
         const std::string& password, const std::vector<Limit>& limits = {}, bool https = false,
         const std::vector<std::string>& wrapper = {})
      : logPath_(logPath) {
    std::vector<std::string> args = wrapper;
    args.insert(args.end(), {kiln, "--data-dir", dataRoot, "serve", "--addr", "127.0.0.1:0", "--reconcile=false"});
    if (!https) args.push_back("--tls=false");
    pid_ = spawn(args, {"KILN_ADMIN_PASSWORD=" + password, "KILN_WORKDIR=" + runDir}, logPath, limits);
    static const std::regex started(R"(starting web server addr=127\.0\.0\.1:(\d+))");
    for (int i = 0; i < 600 && port_ == 0; ++i) {
      std::smatch m;
      std::string text = readFile(logPath);
      if (std::regex_search(text, m, started)) {
        port_ = static_cast<uint16_t>(std::stoi(m[1]));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    if (port_ == 0) {
      error_ = "the daemon did not start:\n" + readFile(logPath);
      return;
    }
    if (https) return;
    std::string body;
    Client admin(port_);
    std::string loginBody = R"({"username":"admin","password":")" + password + "\"}";
    if (admin.exchange("POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                       "Content-Length: " + std::to_string(loginBody.size()) + "\r\n\r\n" + loginBody,
                       &body) != 200) {
      error_ = "login failed: " + body;
      return;
    }
    std::smatch tm;
    std::regex_search(body, tm, std::regex(R"re("token":"([^"]+)")re"));
    token_ = tm[1].str();
  }
  ~Daemon() { stop(); }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Empty when the daemon runs and the administrator is signed in.
  const std::string& error() const { return error_; }
  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::string& token() const { return token_; }
  void stop() {
    // The reset to -1 makes a second call harmless, such as the destructor's after an explicit
    // stop; kill with -1 would signal every process it may reach.
    if (pid_ > 0) stopProcess(pid_);
    pid_ = -1;
  }

 private:
  std::string logPath_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::string token_;
  std::string error_;
};

// Raises this process's soft descriptor limit to the hard one: the floods
// hold a descriptor per connection.
inline void raiseDescriptorLimit() {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

// The threads of a process and its resident memory, from /proc.
inline size_t threadCount(pid_t pid) {
  std::error_code ec;
  // The kernel keeps one entry per thread in this directory; if it cannot be opened the count is
  // 0.
  std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end;
  return ec ? 0 : static_cast<size_t>(std::distance(it, end));
}
inline double residentMiB(pid_t pid) {
  std::string statm = readFile("/proc/" + std::to_string(pid) + "/statm");
  unsigned long size = 0, resident = 0;
  // The first two fields are total and resident size in pages. With 4096-byte pages, 2560 resident
  // pages make 10 MiB. An unreadable file leaves both at 0.
  std::sscanf(statm.c_str(), "%lu %lu", &size, &resident);
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1048576.0;
}

}  // namespace kiln::bench
