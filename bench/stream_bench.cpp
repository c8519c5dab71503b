// Live streams by the thousand: the daemon's threads and memory with N
// WebSocket upgrades that never sign in, then with N signed-in job streams,
// the latency of GET /api/me meanwhile, and how long one job change takes
// to reach every stream.
//
// Usage: stream_bench [--short] [path to kiln] [streams] (defaults: the
// kiln built beside this program, 1000 streams; 50 with --short).
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>

#include "bench_daemon.h"
#include "bench_support.h"
#include "config/paths.h"
#include "support/raw_ws.h"

using namespace kiln;
using kiln::test::RawWebSocket;

namespace {

void state(const char* what, pid_t pid) {
  std::printf("%-44s threads %4zu  resident %7.1f MiB\n", what, bench::threadCount(pid), bench::residentMiB(pid));
}

// GET /api/me latency while the streams are open.
void meLatency(uint16_t port, const std::string& token) {
  bench::Client c(port);
  std::vector<double> ms;
  const std::string req = bench::getRequest("/api/me", token);
  for (int i = 0; i < 500; ++i) {
    auto t0 = bench::BenchClock::now();
    if (c.exchange(req) != 200) {
      std::printf("  GET /api/me failed\n");
      return;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(bench::BenchClock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("  GET /api/me meanwhile: p50 %.2f ms  p99 %.2f ms\n", bench::percentile(ms, 0.5),
              bench::percentile(ms, 0.99));
}

}  // namespace

int main(int argc, char** argv) {
  const auto [args, quick] = bench::arguments(argc, argv);
  const std::string kiln = args.size() > 0 ? args[0] : bench::builtKiln(argv[0]);
  const int n = args.size() > 1 ? std::max(1, std::atoi(args[1].c_str())) : quick ? 50 : 1000;
  ::signal(SIGPIPE, SIG_IGN);
  bench::raiseDescriptorLimit();

  bench::TempDir dir;
  config::Paths paths;
  paths.Root = dir.path + "/data";
  bench::Daemon daemon(kiln, paths.Root, dir.path + "/run", dir.path + "/serve.log", "bench-password-1");
  if (!daemon.error().empty()) {
    std::fprintf(stderr, "stream_bench: %s\n", daemon.error().c_str());
    return 1;
  }
  const pid_t pid = daemon.pid();
  std::printf("%d streams of each kind\n", n);
  state("daemon, signed in", pid);

  {
    std::vector<RawWebSocket> silent(static_cast<size_t>(n));
    int opened = 0;
    for (auto& ws : silent) opened += ws.open(daemon.port(), "/api/jobs/stream");
    char what[64];
    std::snprintf(what, sizeof what, "%d silent upgrades", opened);
    state(what, pid);
    meLatency(daemon.port(), daemon.token());
  }
  // The silent ones are closed by now; the daemon lets go of them.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  state("silent upgrades closed", pid);

  std::vector<RawWebSocket> streams(static_cast<size_t>(n));
  int signedIn = 0;
  for (auto& ws : streams) {
    if (ws.open(daemon.port(), "/api/jobs/stream")) ws.sendText("{\"token\":\"" + daemon.token() + "\"}");
  }
  for (auto& ws : streams) {
    auto f = ws.read();
    signedIn += f && f->payload.find("\"snapshot\"") != std::string::npos;
  }
  char what[64];
  std::snprintf(what, sizeof what, "%d signed-in job streams", signedIn);
  state(what, pid);
  meLatency(daemon.port(), daemon.token());

  // One job change to every stream.
  bench::Client c(daemon.port());
  auto t0 = bench::BenchClock::now();
  std::string post = "POST /api/vms/ghost/start HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                     daemon.token() + "\r\nContent-Length: 0\r\n\r\n";
  if (c.exchange(post) != 202) {
    std::fprintf(stderr, "stream_bench: could not queue a job\n");
    return 1;
  }
  int reached = 0;
  for (auto& ws : streams) {
    auto f = ws.read();
    reached += f && f->payload.find("\"update\"") != std::string::npos;
  }
  std::printf("  one job change reached %d streams in %.0f ms\n", reached,
              std::chrono::duration<double, std::milli>(bench::BenchClock::now() - t0).count());
  streams.clear();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  state("streams closed", pid);
  return signedIn == n && reached == n ? 0 : 1;
}
