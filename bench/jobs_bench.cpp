// The job service in a started Service over a real database file:
//  - submit-to-running latency: from the call of Submit until the runner
//    has saved the job as running, one job at a time with the runner idle
//    in between (p50 target < 10 ms);
//  - queue throughput: jobs of an action that does nothing
//    queued beforehand, then run by a started Service (target >= 1000
//    jobs/s); the submission rate is printed too.
// Usage: jobs_bench [--short] [latency runs] [throughput jobs] (defaults
// 300, 2000; 20, 200 with --short).
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "config/paths.h"
#include "core/context.h"
#include "core/log.h"
#include "db/db.h"
#include "jobs/service.h"

using namespace kiln;
using bench::TempDir;
using Millis = std::chrono::duration<double, std::milli>;
using SteadyClock = std::chrono::steady_clock;

namespace {

// The runner's own log lines, timed as they are written: "job started"
// marks the job saved as running, "job completed"/"job failed" its end.
class TimingSink : public LogSink {
 public:
  void write(const Record& r) override {
    const auto now = SteadyClock::now();
    const bool start = r.message == "job started";
    const bool end = r.message == "job completed" || r.message == "job failed";
    if (!start && !end) return;
    std::string job;
    for (const auto& f : r.fields) {
      if (f.key == "job") job = f.value;
    }
    std::lock_guard lk(mu_);
    if (start) started_[job] = now;
    if (end) ++finished_;
    cv_.notify_all();
  }

  // Waits until `n` jobs in all have finished; false after `limit`.
  bool waitFinished(std::size_t n, std::chrono::seconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return finished_ >= n; });
  }
  SteadyClock::time_point startedAt(const std::string& job) {
    std::lock_guard lk(mu_);
    return started_.at(job);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, SteadyClock::time_point> started_;
  std::size_t finished_ = 0;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto idx = static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(idx, v.size() - 1)];
}

// CPU time (user and system) of the whole process so far, in seconds: on a
// shared machine the rate per CPU second says more than the wall time.
double cpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

int die(const char* what, const Error& e) {
  std::fprintf(stderr, "jobs_bench: %s: %s\n", what, e.message().c_str());
  return 1;
}

// One part of the benchmark: a data directory of its own (so neither part
// sees the other's rows), its database, an action table with one action
// that does nothing, and a context whose log lines are timed.
struct Part {
  TempDir dir;
  config::Paths paths;
  std::optional<db::DB> database;
  std::shared_ptr<jobs::ActionTable> actions = std::make_shared<jobs::ActionTable>();
  std::shared_ptr<TimingSink> sink = std::make_shared<TimingSink>();
  Context ctx = Context::background().withLogger(Logger(sink, Level::Info));

  Status open() {
    paths.Root = dir.path + "/data";
    KILN_TRY(paths.EnsureDirs());
    database = KILN_TRY(db::Shared(ctx, paths.DBPath()));
    KILN_TRY(actions->add(jobs::Action<jobs::NoPayload>{
        .name = "bench.noop", .run = [](jobs::RunEnv& env, const jobs::NoPayload&) {
          return jobs::Outcome{env.target, {}};
        }}));
    return {};
  }
  Result<std::unique_ptr<jobs::Service>> service(jobs::Options o = {}) { return jobs::Service::New(*database, actions, o); }
};

jobs::Request payload(std::string action, std::string target) {
  return jobs::request(std::move(action), std::move(target), jobs::NoPayload{});
}

}  // namespace

int main(int argc, char** argv) {
  const auto [args, quick] = bench::arguments(argc, argv);
  const int runs = args.size() > 0 ? std::max(1, std::atoi(args[0].c_str())) : quick ? 20 : 300;
  const int jobsCount = args.size() > 1 ? std::max(1, std::atoi(args[1].c_str())) : quick ? 200 : 2000;

  // ---- submit-to-running latency ----
  std::vector<double> latency;
  {
    Part part;
    if (auto st = part.open(); !st) return die("data dir", st.error());
    auto svc = part.service();  // the daemon's settings
    if (!svc) return die("new service", svc.error());
    if (auto st = (*svc)->Start(part.ctx); !st) return die("start", st.error());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // first maintenance pass
    for (int i = 0; i < runs; ++i) {
      // An action that finishes at once: what is timed is the way to it.
      const auto t0 = SteadyClock::now();
      auto job = (*svc)->Submit(part.ctx, payload("bench.noop", "host"));
      if (!job) return die("submit", job.error());
      if (!part.sink->waitFinished(static_cast<std::size_t>(i) + 1, std::chrono::seconds(10))) {
        std::fprintf(stderr, "jobs_bench: job %s did not finish\n", job->ID.c_str());
        return 1;
      }
      latency.push_back(Millis(part.sink->startedAt(job->ID) - t0).count());
      // Let the runner go idle again, as between requests.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    (*svc)->Close();
  }

  // ---- queue throughput ----
  double submitRate = 0, runRate = 0, runCPU = 0;
  {
    Part part;
    if (auto st = part.open(); !st) return die("data dir", st.error());
    jobs::Options o;
    o.maintain = false;  // only the runner works on the database
    auto svc = part.service(o);
    if (!svc) return die("new service", svc.error());
    const auto s0 = SteadyClock::now();
    for (int i = 0; i < jobsCount; ++i) {
      if (auto job = (*svc)->Submit(part.ctx, payload("bench.noop", "t" + std::to_string(i))); !job) {
        return die("submit", job.error());
      }
    }
    const double submitSecs = std::chrono::duration<double>(SteadyClock::now() - s0).count();
    const auto r0 = SteadyClock::now();
    const double c0 = cpuSeconds();
    if (auto st = (*svc)->Start(part.ctx); !st) return die("start", st.error());
    if (!part.sink->waitFinished(static_cast<std::size_t>(jobsCount), std::chrono::seconds(120))) {
      std::fprintf(stderr, "jobs_bench: the queued jobs did not finish within 120 s\n");
      return 1;
    }
    const double runSecs = std::chrono::duration<double>(SteadyClock::now() - r0).count();
    runCPU = cpuSeconds() - c0;
    (*svc)->Close();
    submitRate = jobsCount / submitSecs;
    runRate = jobsCount / runSecs;
  }

  std::printf("submit-to-running latency over %d jobs: p50 %.2f ms, p90 %.2f ms, p99 %.2f ms, max %.2f ms "
              "(target p50 < 10 ms)\n",
              runs, percentile(latency, 50), percentile(latency, 90), percentile(latency, 99),
              *std::max_element(latency.begin(), latency.end()));
  std::printf("queue throughput of %d no-op jobs: %.0f jobs/s run (target >= 1000), %.0f jobs per CPU second, "
              "%.0f jobs/s submitted\n",
              jobsCount, runRate, jobsCount / runCPU, submitRate);
  return 0;
}
