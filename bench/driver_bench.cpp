// Driver costs with a real QEMU (software emulation, firmware only):
//  - Status of a running VM (read qemu.pid and its identity, check the
//    process), target < 1 ms;
//  - the start overhead of StartPreparedContext beyond QEMU's own launch
//    and the fixed 400 ms check, target < 20 ms.
// Usage: driver_bench [--short] [cycles] (default 5 start/stop cycles; 1
// with --short).
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/context.h"
#include "platform/process.h"
#include "qemu/assets.h"
#include "vm/driver.h"

using namespace kiln;
using bench::median;
using bench::TempDir;
using namespace std::chrono_literals;
using Micros = std::chrono::duration<double, std::micro>;

// Each cycle times a bare launch of the QEMU command and then a full driver start of the same
// spec, so the bare figure can be subtracted from the full one. The exit status reflects failed
// operations only; a missed target is printed but does not fail the run.
int main(int argc, char** argv) {
  const auto [args, quick] = bench::arguments(argc, argv);
  // An argument that is not a number parses as 0 and is raised to 1, so at least one cycle runs
  // and startTotal and spawnOnly are never empty below.
  const int cycles = args.size() > 0 ? std::max(1, std::atoi(args[0].c_str())) : quick ? 1 : 5;
  TempDir dir;
  auto firmware = qemu::EnsureContext(Context::background(), dir.path + "/firmware");
  auto program = qemu::Locate("qemu-system-aarch64");
  if (!firmware || !program) {
    std::fprintf(stderr, "driver_bench: %s\n",
                 (!firmware ? firmware.error() : program.error()).message().c_str());
    return 1;
  }
  qemu::Spec spec;
  spec.ID = "bench";
  spec.Name = "bench";
  spec.MemoryMiB = 256;
  spec.Firmware = *firmware;
  spec.Accelerator = qemu::Accel::TCG;

  vm::Driver driver(dir.path + "/run");
  int failures = 0;
  std::vector<double> startTotal, spawnOnly, statusTimes;
  for (int c = 0; c < cycles; ++c) {
    // QEMU's own launch as spawn() sees it: fork + exec of the same command.
    {
      // A directory of its own keeps this throwaway process apart from the driver's run directory.
      auto args = spec.buildArgs(dir.path + "/spawn-only").value();
      std::filesystem::create_directories(dir.path + "/spawn-only");
      auto t0 = std::chrono::steady_clock::now();
      auto pid = platform::spawn({.program = *program, .args = args});
      spawnOnly.push_back(Micros(std::chrono::steady_clock::now() - t0).count());
      // Killed and reaped at once, so that it neither lingers as a zombie nor competes for CPU
      // with the timed start that follows.
      if (pid) {
        ::kill(*pid, SIGKILL);
        ::waitpid(*pid, nullptr, 0);
      }
    }
    auto t0 = std::chrono::steady_clock::now();
    auto st = driver.StartPreparedContext(Context::background(), "bench", [&] { return spec; });
    startTotal.push_back(Micros(std::chrono::steady_clock::now() - t0).count());
    // A start can fail in two ways: an error, or a returned status that is not running.
    if (!st || !st->running()) {
      std::fprintf(stderr, "start failed: %s\n", st ? "not running" : st.error().message().c_str());
      ++failures;
      break;
    }
    // One cycle gives enough samples, and they are taken after the start time was recorded, so
    // they do not inflate it.
    if (c == 0) {
      for (int i = 0; i < 2000; ++i) {
        auto s0 = std::chrono::steady_clock::now();
        auto s = driver.Status("bench");
        statusTimes.push_back(Micros(std::chrono::steady_clock::now() - s0).count());
        if (!s.running()) ++failures;
      }
    }
    // The next cycle has to start from a stopped VM.
    if (auto stopped = driver.ForceStop(Context::background(), "bench"); !stopped) {
      std::fprintf(stderr, "stop failed: %s\n", stopped.error().message().c_str());
      ++failures;
    }
  }
  // Reached also through the break above, where the stop inside the loop was skipped.
  driver.ForceStop(Context::background(), "bench");

  const double total = median(startTotal), spawned = median(spawnOnly);
  std::printf("Status (running VM), %zu calls: median %.1f us, max %.1f us (target < 1000 us)\n",
              statusTimes.size(), median(statusTimes),
              statusTimes.empty() ? 0 : *std::max_element(statusTimes.begin(), statusTimes.end()));
  std::printf("StartPreparedContext, %zu starts: median total %.1f ms\n", startTotal.size(), total / 1000);
  std::printf("  spawn of qemu alone (fork+exec): median %.2f ms\n", spawned / 1000);
  // Times are in microseconds: a median total of 431000 with a spawn of 12000 prints 31.00 ms,
  // then 19.00 ms.
  std::printf("  overhead beyond the 400 ms check: %.2f ms; beyond check and spawn: %.2f ms (target < 20 ms)\n",
              (total - 400000) / 1000, (total - 400000 - spawned) / 1000);
  return failures == 0 ? 0 : 1;
}
