// The daemon under load: GET /api/vms with 50 VMs registered, from a
// closed-loop load generator (keep-alive connections, each sending its next
// request when the previous answer has arrived), next to nginx serving a
// static file of the same size on the same machine with the same load and
// as many workers as kiln has I/O threads (8); then the same over HTTPS,
// HTTP/1.1 and HTTP/2, with kiln's certificate on both. Prints requests per
// second, latency percentiles and errors for each, and the ratios.
//
// Usage: http_bench [--short] [path to kiln] [seconds] [connections] [route]
// (defaults: the kiln built beside this program, 5 s, 16 connections,
// /api/vms; 1 s and 4 connections with --short).
// nginx is looked up on PATH and in /usr/sbin (scripts/bench.sh installs it).
//
// http_bench --blocking N [path to kiln] [seconds] [connections] measures
// GET /api/vms (defaults: 60 s, 32 connections) with wrk, alone and then
// while N requests that wait 3 s each are kept in flight (the guest agent of
// a running VM that has none); p99 and errors of both.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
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

#include "bench_daemon.h"
#include "bench_support.h"
#include "bench_vms.h"
#include "config/paths.h"
#include "core/context.h"
#include "engine/engine.h"
#include "storage/storage.h"

using namespace kiln;

namespace {

using bench::Client;
using bench::LoadResult;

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

// wrk's report of one run: requests per second, the 99th percentile and
// the errors (socket errors and answers other than 2xx/3xx).
struct WrkResult {
  double rps = 0;
  double p99Ms = 0;
  long errors = 0;
  bool ok = false;
};

std::optional<std::string> findWrk() {
  for (const char* p : {"/usr/bin/wrk", "/usr/local/bin/wrk"}) {
    if (::access(p, X_OK) == 0) return std::string(p);
  }
  return std::nullopt;
}

double wrkMillis(const std::string& value, const std::string& unit) {
  double v = std::stod(value);
  if (unit == "us") return v / 1000;
  if (unit == "s") return v * 1000;
  return v;
}

WrkResult runWrk(const std::string& wrk, uint16_t port, const std::string& route, const std::string& token,
                 int connections, int seconds, const std::string& logPath, const std::string& scheme = "http") {
  std::string url = scheme + "://127.0.0.1:" + std::to_string(port) + route;
  bench::runCommand({wrk, "-t2", "-c" + std::to_string(connections), "-d" + std::to_string(seconds) + "s",
                     "--latency", "-H", "Authorization: Bearer " + token, url},
                    {}, logPath);
  std::string out = bench::readFile(logPath);
  WrkResult r;
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(99%\s+([\d.]+)(us|ms|s))"))) r.p99Ms = wrkMillis(m[1], m[2]);
  if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([\d.]+))"))) {
    r.rps = std::stod(m[1]);
    r.ok = true;
  }
  if (std::regex_search(out, m, std::regex(R"(connect (\d+), read (\d+), write (\d+), timeout (\d+))"))) {
    r.errors += std::stol(m[1]) + std::stol(m[2]) + std::stol(m[3]) + std::stol(m[4]);
  }
  if (std::regex_search(out, m, std::regex(R"(Non-2xx or 3xx responses: (\d+))"))) r.errors += std::stol(m[1]);
  if (!r.ok) std::fprintf(stderr, "http_bench: wrk failed:\n%s\n", out.c_str());
  return r;
}

void reportWrk(const char* name, const WrkResult& r) {
  std::printf("%-40s %9.0f req/s  p99 %6.2f ms  errors %ld\n", name, r.rps, r.p99Ms, r.errors);
}

std::optional<std::string> findH2load() {
  for (const char* p : {"/usr/bin/h2load", "/usr/local/bin/h2load"}) {
    if (::access(p, X_OK) == 0) return std::string(p);
  }
  return std::nullopt;
}

// h2load over HTTP/2 with TLS: `connections` connections, each with up to
// 8 requests in flight, for `seconds`. Its rate and its failed requests
// (p99 is not reported: h2load gives only the mean and spread).
WrkResult runH2load(const std::string& h2load, uint16_t port, const std::string& route, const std::string& token,
                    int connections, int seconds, const std::string& logPath) {
  std::string url = "https://127.0.0.1:" + std::to_string(port) + route;
  bench::runCommand({h2load, "-c" + std::to_string(connections), "-t2", "-m8", "-D" + std::to_string(seconds),
                     "-H", "Authorization: Bearer " + token, url},
                    {}, logPath);
  std::string out = bench::readFile(logPath);
  WrkResult r;
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(finished in [\d.]+\w*, ([\d.]+) req/s)"))) {
    r.rps = std::stod(m[1]);
    r.ok = true;
  }
  if (std::regex_search(out, m, std::regex(R"((\d+) succeeded, (\d+) failed, (\d+) errored)"))) {
    r.errors = std::stol(m[2]) + std::stol(m[3]);
    if (std::stol(m[1]) == 0) r.ok = false;
  }
  if (std::regex_search(out, m, std::regex(R"(status codes: (\d+) 2xx, (\d+) 3xx, (\d+) 4xx, (\d+) 5xx)"))) {
    r.errors += std::stol(m[3]) + std::stol(m[4]);
  }
  if (!r.ok) std::fprintf(stderr, "http_bench: h2load failed:\n%s\n", out.c_str());
  return r;
}

void reportH2(const char* name, const WrkResult& r) {
  std::printf("%-40s %9.0f req/s  errors %ld\n", name, r.rps, r.errors);
}

// Where the servers run and where the load comes from: kiln and nginx on
// the first half of this process's CPUs, the load generators (this process
// and its wrk and h2load) on the rest, so that both servers get the same
// CPUs and neither shares them with the load. With fewer than 4 CPUs
// nothing is pinned.
struct CpuSplit {
  std::vector<std::string> serverWrapper;  // "taskset -c LIST", or none
  std::string servers, clients;            // for the report
};
CpuSplit pinCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return {};
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  }
  if (cpus.size() < 4 || ::access("/usr/bin/taskset", X_OK) != 0) return {};
  const size_t half = cpus.size() / 2;
  auto list = [&](size_t from, size_t to) {
    std::string s;
    for (size_t i = from; i < to; ++i) s += (s.empty() ? "" : ",") + std::to_string(cpus[i]);
    return s;
  };
  CpuSplit split{{}, list(0, half), list(half, cpus.size())};
  cpu_set_t clients;
  CPU_ZERO(&clients);
  for (size_t i = half; i < cpus.size(); ++i) CPU_SET(cpus[i], &clients);
  if (::sched_setaffinity(0, sizeof clients, &clients) != 0) return {};
  split.serverWrapper = {"/usr/bin/taskset", "-c", split.servers};
  return split;
}
CpuSplit cpuSplit;

bool waitListening(uint16_t port) {
  for (int i = 0; i < 200; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (up) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// nginx serving `root` on a free loopback port with `workers` worker
// processes; over TLS (HTTP/1.1 and HTTP/2) with `cert` and `key` when
// given.
struct Nginx {
  pid_t pid = -1;
  uint16_t port = 0;
  ~Nginx() {
    if (pid > 0) bench::stopProcess(pid);
  }
};
std::unique_ptr<Nginx> startNginx(const std::string& nginx, const std::string& dir, const std::string& root,
                                  const std::string& name, int workers, const std::string& cert = "",
                                  const std::string& key = "") {
  auto n = std::make_unique<Nginx>();
  n->port = freePort();
  const std::string conf = dir + "/" + name + ".conf";
  {
    std::ofstream c(conf);
    c << "daemon off;\nworker_processes " << workers << ";\npid " << dir << "/" << name << ".pid;\nerror_log " << dir
      << "/" << name << "-error.log;\nevents { worker_connections 1024; }\nhttp {\n  access_log off;\n"
      << "  client_body_temp_path " << dir << "/nginx-body;\n  proxy_temp_path " << dir << "/nginx-proxy;\n"
      << "  fastcgi_temp_path " << dir << "/nginx-fcgi;\n  uwsgi_temp_path " << dir << "/nginx-uwsgi;\n"
      << "  scgi_temp_path " << dir << "/nginx-scgi;\n  keepalive_requests 1000000;\n"
      << "  server {\n    listen 127.0.0.1:" << n->port << (cert.empty() ? "" : " ssl http2") << ";\n";
    if (!cert.empty()) {
      c << "    ssl_certificate " << cert << ";\n    ssl_certificate_key " << key
        << ";\n    ssl_protocols TLSv1.2 TLSv1.3;\n    ssl_session_cache shared:bench:10m;\n";
    }
    c << "    root " << root << ";\n    default_type application/json;\n  }\n}\n";
  }
  std::vector<std::string> args = cpuSplit.serverWrapper;
  args.insert(args.end(), {nginx, "-e", dir + "/" + name + "-error.log", "-c", conf});
  n->pid = bench::spawn(args, {}, dir + "/" + name + ".log");
  if (!waitListening(n->port)) {
    std::fprintf(stderr, "http_bench: nginx did not start: %s\n", bench::readFile(dir + "/" + name + "-error.log").c_str());
    return nullptr;
  }
  return n;
}

// GET `route` over HTTPS, HTTP/1.1 keep-alive (wrk) and HTTP/2 (h2load),
// against kiln with its self-signed certificate and against nginx serving
// the same bytes with the same certificate and as many workers as kiln
// has I/O threads.
bool httpsRuns(const std::string& kiln, const config::Paths& paths, const std::string& run, const std::string& dir,
               const std::string& nginx, const std::string& root, const std::string& route, const std::string& token,
               int connections, int seconds) {
  auto wrk = findWrk();
  auto h2load = findH2load();
  if (!wrk || !h2load) {
    std::printf("HTTPS: wrk and h2load are needed (scripts/bench.sh installs them): no HTTPS runs\n");
    return true;
  }
  WrkResult kilnH1, kilnH2;
  {
    bench::Daemon daemon(kiln, paths.Root, run, dir + "/serve-tls.log", "bench-password-1", {}, true,
                         cpuSplit.serverWrapper);
    if (!daemon.error().empty()) {
      std::fprintf(stderr, "http_bench: %s\n", daemon.error().c_str());
      return false;
    }
    kilnH1 = runWrk(*wrk, daemon.port(), route, token, connections, seconds, dir + "/wrk-tls.log", "https");
    reportWrk(("kiln HTTPS/1.1 GET " + route).c_str(), kilnH1);
    kilnH2 = runH2load(*h2load, daemon.port(), route, token, connections, seconds, dir + "/h2load.log");
    reportH2(("kiln HTTP/2 GET " + route).c_str(), kilnH2);
  }
  auto server = startNginx(nginx, dir, root, "nginx-tls", 8, paths.Root + "/tls.crt", paths.Root + "/tls.key");
  if (!server) return false;
  WrkResult nginxH1 = runWrk(*wrk, server->port, "/vms.json", token, connections, seconds, dir + "/wrk-nginx.log", "https");
  reportWrk("nginx HTTPS/1.1 static file (8 workers)", nginxH1);
  WrkResult nginxH2 = runH2load(*h2load, server->port, "/vms.json", token, connections, seconds, dir + "/h2load-nginx.log");
  reportH2("nginx HTTP/2 static file (8 workers)", nginxH2);
  std::printf("kiln / nginx over HTTPS/1.1: %.0f%%, over HTTP/2: %.0f%% (target: at least 60%% each)\n",
              100 * kilnH1.rps / std::max(1.0, nginxH1.rps), 100 * kilnH2.rps / std::max(1.0, nginxH2.rps));
  return kilnH1.ok && kilnH2.ok && kilnH1.errors == 0 && kilnH2.errors == 0;
}

// GET /api/vms under load (wrk, or the built-in generator without it),
// first alone, then while `blocking` requests that wait 3 s each (the guest
// agent of a VM that runs without one) are kept in flight.
int blockingRun(const std::string& kiln, const config::Paths& paths, const std::string& run, const std::string& dir,
                int blocking, int connections, int seconds) {
  const std::vector<std::string> env = {"KILN_WORKDIR=" + run};
  // A VM that boots its firmware only: it runs, and its agent never answers.
  if (bench::runCommand({kiln, "--data-dir", paths.Root, "vm", "new", "agentless", "--image", "debian-12-arm64",
                         "--disk-size", "0", "--memory", "256"},
                        env, dir + "/vm-new.log") != 0 ||
      bench::runCommand({kiln, "--data-dir", paths.Root, "vm", "start", "agentless"}, env, dir + "/vm-start.log") != 0) {
    std::fprintf(stderr, "http_bench: could not start the agentless VM:\n%s%s\n",
                 bench::readFile(dir + "/vm-new.log").c_str(), bench::readFile(dir + "/vm-start.log").c_str());
    return 1;
  }
  struct StopVM {
    std::string kiln, root, dir;
    std::vector<std::string> env;
    ~StopVM() { bench::runCommand({kiln, "--data-dir", root, "vm", "stop", "agentless", "--timeout", "1s"}, env, dir + "/vm-stop.log"); }
  } stopVM{kiln, paths.Root, dir, env};

  bench::Daemon daemon(kiln, paths.Root, run, dir + "/serve.log", "bench-password-1", {}, false, cpuSplit.serverWrapper);
  if (!daemon.error().empty()) {
    std::fprintf(stderr, "http_bench: %s\n", daemon.error().c_str());
    return 1;
  }
  auto wrk = findWrk();
  std::printf("GET /api/vms, %d connections for %d s (%s), with and without %d requests to an agent that never "
              "answers in flight\n",
              connections, seconds, wrk ? "wrk" : "built-in load generator; scripts/bench.sh installs wrk", blocking);
  auto measure = [&](const char* name) {
    if (wrk) {
      WrkResult r = runWrk(*wrk, daemon.port(), "/api/vms", daemon.token(), connections, seconds, dir + "/wrk.log");
      reportWrk(name, r);
      return r.ok && r.errors == 0;
    }
    LoadResult r = bench::load(daemon.port(), bench::getRequest("/api/vms", daemon.token()), connections, seconds);
    bench::report(name, r);
    return r.errors == 0;
  };
  bool quiet = measure("GET /api/vms alone");

  std::atomic<bool> stop{false};
  std::atomic<long> answered{0}, failed{0};
  std::vector<std::thread> blockers;
  const std::string agent = bench::getRequest("/api/vms/agentless/guest-agent", daemon.token());
  for (int i = 0; i < blocking; ++i) {
    blockers.emplace_back([&] {
      Client c(daemon.port());
      while (!stop) {
        int status = c.exchange(agent);
        (status == 200 ? answered : failed)++;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  bool busy = measure("GET /api/vms, blocking requests in flight");
  stop = true;
  for (auto& t : blockers) t.join();
  std::printf("blocking requests answered: %ld (failed: %ld)\n", answered.load(), failed.load());
  return quiet && busy ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Positional: [path to kiln] [seconds] [connections] [route]; or
  // --blocking N [seconds] [connections] for the blocking-load run.
  auto [args, quick] = bench::arguments(argc, argv);
  int blocking = 0;
  if (auto it = std::find(args.begin(), args.end(), "--blocking"); it != args.end() && it + 1 != args.end()) {
    blocking = std::max(1, std::atoi((it + 1)->c_str()));
    args.erase(it, it + 2);
  }
  const std::string kiln = !args.empty() && !std::isdigit(static_cast<unsigned char>(args[0][0]))
                               ? args[0]
                               : bench::builtKiln(argv[0]);
  if (!args.empty() && args[0] == kiln) args.erase(args.begin());
  const int seconds = args.size() > 0 ? std::max(1, std::atoi(args[0].c_str())) : quick ? 1 : (blocking ? 60 : 5);
  const int connections = args.size() > 1 ? std::max(1, std::atoi(args[1].c_str())) : quick ? 4 : (blocking ? 32 : 16);
  // Another route may be measured the same way (for comparison).
  const std::string route = args.size() > 2 ? args[2] : "/api/vms";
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
  cpuSplit = pinCPUs();
  if (blocking > 0) return blockingRun(kiln, paths, run, dir.path, blocking, connections, seconds);

  std::string body, token;
  std::optional<LoadResult> kilnRun;
  {
    bench::Daemon daemon(kiln, paths.Root, run, dir.path + "/serve.log", "bench-password-1", {}, false,
                         cpuSplit.serverWrapper);
    if (!daemon.error().empty()) {
      std::fprintf(stderr, "http_bench: %s\n", daemon.error().c_str());
      return 1;
    }
    const std::string listRequest = bench::getRequest(route, daemon.token());
    Client admin(daemon.port());
    if (admin.exchange(listRequest, &body) != 200) {
      std::fprintf(stderr, "http_bench: GET %s failed: %s\n", route.c_str(), body.c_str());
      return 1;
    }
    std::printf("GET %s: 50 VMs, %zu bytes; %d connections for %d s each\n", route.c_str(), body.size(), connections,
                seconds);
    if (cpuSplit.servers.empty()) {
      std::printf("servers and load generators share the CPUs (fewer than 4, or no taskset)\n");
    } else {
      std::printf("servers on CPUs %s, load generators on CPUs %s\n", cpuSplit.servers.c_str(), cpuSplit.clients.c_str());
    }
    kilnRun = bench::load(daemon.port(), listRequest, connections, seconds);
    token = daemon.token();
    bench::report(("kiln GET " + route).c_str(), *kilnRun);
  }
  const LoadResult& kilnResult = *kilnRun;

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
  const std::string staticRequest = "GET /vms.json HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // As many workers as kiln has I/O threads.
  auto server = startNginx(*nginx, dir.path, root, "nginx", 8);
  if (!server) return 1;
  const uint16_t nginxPort = server->port;
  LoadResult nginxResult = bench::load(nginxPort, staticRequest, connections, seconds);
  bench::report("nginx static file (8 workers)", nginxResult);
  server.reset();
  double ratio = (static_cast<double>(kilnResult.ok) / kilnResult.seconds) /
                 std::max(1.0, static_cast<double>(nginxResult.ok) / nginxResult.seconds);
  std::printf("kiln / nginx at equal threads: %.0f%% (target: at least 60%%)\n", ratio * 100);
  // The data directory's certificate (made by this first HTTPS start)
  // serves nginx as well.
  return httpsRuns(kiln, paths, run, dir.path, *nginx, root, route, token, connections, seconds) ? 0 : 1;
}
