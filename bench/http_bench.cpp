// The daemon under load: GET /api/vms with 50 VMs registered, from a
// closed-loop load generator (keep-alive connections, each sending its next
// request when the previous answer has arrived), next to nginx serving a
// static file of the same size on the same machine with the same load.
// Prints requests per second, latency percentiles and errors for both; the
// target is at least half of nginx's rate.
//
// Usage: http_bench [path to kiln] [seconds] [connections] [route]
// (defaults: the kiln built beside this program, 5 s, 16 connections,
// /api/vms).
// nginx is looked up on PATH and in /usr/sbin (scripts/bench.sh installs it).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "bench_vms.h"
#include "config/paths.h"
#include "core/context.h"
#include "engine/engine.h"
#include "storage/storage.h"

using namespace kiln;
using Clock = std::chrono::steady_clock;

namespace {

int connectLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
  explicit Client(uint16_t port) : port_(port) { fd_ = connectLoopback(port); }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The status of one exchange; 0 on a transport failure (the connection
  // is then made again).
  int exchange(const std::string& request, std::string* body = nullptr) {
    if (fd_ < 0) fd_ = connectLoopback(port_);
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
  int fd_ = -1;
  std::string buf_;
};

struct LoadResult {
  double seconds = 0;
  size_t ok = 0;
  size_t errors = 0;
  std::vector<double> latenciesMs;
};

LoadResult load(uint16_t port, const std::string& request, int connections, int seconds) {
  std::vector<LoadResult> per(static_cast<size_t>(connections));
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (int i = 0; i < connections; ++i) {
    threads.emplace_back([&, i] {
      Client c(port);
      auto& r = per[static_cast<size_t>(i)];
      while (!stop) {
        auto t0 = Clock::now();
        int status = c.exchange(request);
        auto ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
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
  all.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& r : per) {
    all.ok += r.ok;
    all.errors += r.errors;
    all.latenciesMs.insert(all.latenciesMs.end(), r.latenciesMs.begin(), r.latenciesMs.end());
  }
  std::sort(all.latenciesMs.begin(), all.latenciesMs.end());
  return all;
}

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  size_t i = std::min(sorted.size() - 1, static_cast<size_t>(p * static_cast<double>(sorted.size())));
  return sorted[i];
}

void report(const char* name, const LoadResult& r) {
  std::printf("%-28s %9.0f req/s  p50 %6.2f ms  p99 %6.2f ms  errors %zu\n", name,
              static_cast<double>(r.ok) / r.seconds, percentile(r.latenciesMs, 0.50),
              percentile(r.latenciesMs, 0.99), r.errors);
}

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& logPath) {
  int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(logFd, 1);
    ::dup2(logFd, 2);
    for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(logFd);
  return pid;
}

std::string readFile(const std::string& path) { return storage::ReadFile(path).value_or(std::string()); }

uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::optional<std::string> findNginx() {
  for (const char* p : {"/usr/sbin/nginx", "/usr/local/sbin/nginx", "/usr/bin/nginx"}) {
    if (::access(p, X_OK) == 0) return std::string(p);
  }
  return std::nullopt;
}

void stopProcess(pid_t pid) {
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string kiln =
      argc > 1 ? argv[1] : (std::filesystem::path(argv[0]).parent_path().parent_path() / "src/cli/kiln").string();
  const int seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const int connections = argc > 3 ? std::max(1, std::atoi(argv[3])) : 16;
  // Another route may be measured the same way (for comparison).
  const std::string route = argc > 4 ? argv[4] : "/api/vms";
  ::signal(SIGPIPE, SIG_IGN);
  bench::TempDir dir;
  const std::string run = dir.path + "/run";
  config::Paths paths;
  paths.Root = dir.path + "/data";
  ::setenv("KILN_WORKDIR", run.c_str(), 1);
  if (auto made = paths.EnsureDirs(); !made) {
    std::fprintf(stderr, "http_bench: %s\n", made.error().message().c_str());
    return 1;
  }
  if (auto made = bench::registerVMs(paths, 50); !made) {
    std::fprintf(stderr, "http_bench: %s\n", made.error().message().c_str());
    return 1;
  }

  const std::string password = "bench-password-1";
  const std::string serveLog = dir.path + "/serve.log";
  pid_t daemon = spawn({kiln, "--data-dir", paths.Root, "serve", "--tls=false", "--addr", "127.0.0.1:0",
                        "--reconcile=false"},
                       {"KILN_ADMIN_PASSWORD=" + password, "KILN_WORKDIR=" + run}, serveLog);
  uint16_t port = 0;
  static const std::regex started(R"(starting web server addr=127\.0\.0\.1:(\d+))");
  for (int i = 0; i < 600 && port == 0; ++i) {
    std::smatch m;
    std::string text = readFile(serveLog);
    if (std::regex_search(text, m, started)) port = static_cast<uint16_t>(std::stoi(m[1]));
    else std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (port == 0) {
    std::fprintf(stderr, "http_bench: the daemon did not start:\n%s\n", readFile(serveLog).c_str());
    stopProcess(daemon);
    return 1;
  }
  std::string body;
  Client admin(port);
  std::string loginBody = R"({"username":"admin","password":")" + password + "\"}";
  if (admin.exchange("POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                         std::to_string(loginBody.size()) + "\r\n\r\n" + loginBody,
                     &body) != 200) {
    std::fprintf(stderr, "http_bench: login failed: %s\n", body.c_str());
    stopProcess(daemon);
    return 1;
  }
  std::smatch tm;
  std::regex_search(body, tm, std::regex(R"re("token":"([^"]+)")re"));
  const std::string listRequest =
      "GET " + route + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + tm[1].str() + "\r\n\r\n";
  if (admin.exchange(listRequest, &body) != 200) {
    std::fprintf(stderr, "http_bench: GET /api/vms failed: %s\n", body.c_str());
    stopProcess(daemon);
    return 1;
  }
  const size_t size = body.size();
  std::printf("GET %s: 50 VMs, %zu bytes; %d connections for %d s each\n", route.c_str(), size, connections, seconds);
  LoadResult kilnResult = load(port, listRequest, connections, seconds);
  report(("kiln GET " + route).c_str(), kilnResult);
  stopProcess(daemon);

  auto nginx = findNginx();
  if (!nginx) {
    std::printf("nginx not found (scripts/bench.sh installs it): no comparison\n");
    return kilnResult.errors == 0 ? 0 : 1;
  }
  const std::string root = dir.path + "/static";
  std::filesystem::create_directories(root);
  // nginx's workers may run as another user (www-data when started as root).
  std::filesystem::permissions(dir.path, std::filesystem::perms(0755));
  { std::ofstream(root + "/vms.json") << body; }
  const uint16_t nginxPort = freePort();
  const std::string conf = dir.path + "/nginx.conf";
  {
    std::ofstream c(conf);
    c << "daemon off;\nworker_processes 1;\npid " << dir.path << "/nginx.pid;\nerror_log " << dir.path
      << "/nginx-error.log;\nevents { worker_connections 1024; }\nhttp {\n  access_log off;\n"
      << "  client_body_temp_path " << dir.path << "/nginx-body;\n  proxy_temp_path " << dir.path << "/nginx-proxy;\n"
      << "  fastcgi_temp_path " << dir.path << "/nginx-fcgi;\n  uwsgi_temp_path " << dir.path << "/nginx-uwsgi;\n"
      << "  scgi_temp_path " << dir.path << "/nginx-scgi;\n  keepalive_requests 1000000;\n"
      << "  server {\n    listen 127.0.0.1:" << nginxPort << ";\n    root " << root
      << ";\n    default_type application/json;\n  }\n}\n";
  }
  pid_t nginxPid = spawn({*nginx, "-e", dir.path + "/nginx-error.log", "-c", conf}, {}, dir.path + "/nginx.log");
  std::string probe;
  const std::string staticRequest = "GET /vms.json HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  bool up = false;
  for (int i = 0; i < 100 && !up; ++i) {
    Client c(nginxPort);
    up = c.exchange(staticRequest, &probe) == 200;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!up) {
    std::fprintf(stderr, "http_bench: nginx did not start: %s\n", readFile(dir.path + "/nginx-error.log").c_str());
    stopProcess(nginxPid);
    return 1;
  }
  LoadResult nginxResult = load(nginxPort, staticRequest, connections, seconds);
  report("nginx static file", nginxResult);
  stopProcess(nginxPid);
  double ratio = (static_cast<double>(kilnResult.ok) / kilnResult.seconds) /
                 std::max(1.0, static_cast<double>(nginxResult.ok) / nginxResult.seconds);
  std::printf("kiln / nginx: %.0f%% (target: at least 50%%)\n", ratio * 100);
  return 0;
}
