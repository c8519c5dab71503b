// Live backups with a real QEMU (software emulation):
//  - the throughput of Driver::BackupDisks copying a running VM's 2 GiB
//    qcow2 data disk full of data, next to `cp` of the same file in the
//    same run (target: at least 0.8x of cp);
//  - how long the guest's file systems stay frozen, from the freeze to the
//    thaw, with the guest fixture's agent (target < 1 s). The guest image
//    is $KILN_GUEST_IMAGE, else what scripts/guest-fixture.sh gives; without
//    one that figure is skipped, with the reason.
// The throughput VM runs the firmware only: the copy does not need a guest.
// Usage: backup_bench [--short] [rounds] (default 3 rounds; --short: one
// round over a 64 MiB disk, and no guest).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "core/context.h"
#include "core/log.h"
#include "core/text.h"
#include "platform/command.h"
#include "qemu/assets.h"
#include "qemu/launch.h"
#include "vm/driver.h"

using namespace kiln;
using bench::median;
using bench::TempDir;
using namespace std::chrono_literals;
using Seconds = std::chrono::duration<double>;

namespace {

constexpr const char* kVM = "bench";
constexpr const char* kDataDisk = "7a1c9e3b-5d2f-4b8a-8e6c-0f1a2b3c4d5e";
constexpr auto kGuestBoot = 300s;
constexpr auto kAgentWait = 100ms;

// Runs a program to its end; its output on failure.
Status run(const std::string& program, const std::vector<std::string>& args) {
  platform::ExecRunner runner;
  auto r = runner.run(Context::background(), {.program = program, .args = args});
  if (!r.status) return fail(r.status.error().wrap(fmt::format("{}: {}", program, r.output)));
  return {};
}

Status runTool(const std::string& name, const std::vector<std::string>& args) {
  return run(KILN_TRY(qemu::Locate(name)), args);
}

// The "frozen" field of each "guest file systems thawed" record.
class FrozenTimes : public LogSink {
 public:
  void write(const Record& r) override {
    if (r.message != "guest file systems thawed") return;
    for (const auto& f : r.fields) {
      if (f.key != "frozen") continue;
      if (auto d = parseDuration(f.value)) {
        std::lock_guard lock(mu_);
        times_.push_back(std::chrono::duration<double, std::milli>(*d).count());
      }
    }
  }
  std::vector<double> times() {
    std::lock_guard lock(mu_);
    return times_;
  }

 private:
  std::mutex mu_;
  std::vector<double> times_;
};

qemu::Spec spec(const std::string& firmware) {
  qemu::Spec s;
  s.ID = kVM;
  s.Name = kVM;
  s.CPUs = 1;
  s.MemoryMiB = 256;
  s.Firmware = firmware;
  s.Accelerator = qemu::Accel::TCG;
  return s;
}

// Backup next to cp of the same file, alternately, `rounds` times.
int throughput(vm::Driver& driver, const std::string& dir, const std::string& firmware, int64_t sizeMiB,
               int rounds) {
  const std::string disk = dir + "/data.qcow2";
  if (auto st = runTool("qemu-img", {"create", "-q", "-f", "qcow2", disk, std::to_string(sizeMiB) + "M"}); !st) {
    std::fprintf(stderr, "backup_bench: %s\n", st.error().message().c_str());
    return 1;
  }
  // Every byte written, with a pattern that differs from one half to the
  // other (qemu-io writes below 2 GiB at a time).
  const int64_t half = sizeMiB / 2;
  if (auto st = runTool("qemu-io", {"-f", "qcow2", "-c", fmt::format("write -q -P 0x5a 0 {}M", half), "-c",
                                    fmt::format("write -q -P 0xa5 {}M {}M", half, sizeMiB - half), disk});
      !st) {
    std::fprintf(stderr, "backup_bench: %s\n", st.error().message().c_str());
    return 1;
  }
  const double bytes = static_cast<double>(std::filesystem::file_size(disk));

  auto s = spec(firmware);
  s.Disks = {{kDataDisk, disk}};
  auto started = driver.StartPreparedContext(Context::background(), kVM, [&] { return s; });
  if (!started) {
    std::fprintf(stderr, "backup_bench: start: %s\n", started.error().message().c_str());
    return 1;
  }
  std::this_thread::sleep_for(1s);  // QMP answers

  std::vector<double> backups, copies;
  int failures = 0;
  const std::string target = dir + "/backup.qcow2", copy = dir + "/copy.qcow2";
  for (int i = 0; i < rounds; ++i) {
    // Each copy starts with no dirty pages left by the one before it.
    std::filesystem::remove(target);
    (void)run("sync", {});
    auto t0 = std::chrono::steady_clock::now();
    auto r = driver.BackupDisks(Context::background(), kVM, {{disk, target}});
    const double took = Seconds(std::chrono::steady_clock::now() - t0).count();
    if (!r) {
      std::fprintf(stderr, "backup failed: %s\n", r.error().message().c_str());
      ++failures;
      break;
    }
    backups.push_back(took);

    std::filesystem::remove(copy);
    (void)run("sync", {});
    t0 = std::chrono::steady_clock::now();
    if (auto st = run("cp", {disk, copy}); !st) {
      std::fprintf(stderr, "cp failed: %s\n", st.error().message().c_str());
      ++failures;
      break;
    }
    copies.push_back(Seconds(std::chrono::steady_clock::now() - t0).count());
  }
  (void)driver.ForceStop(Context::background(), kVM);
  std::filesystem::remove(target);
  std::filesystem::remove(copy);

  if (!backups.empty() && !copies.empty()) {
    const double b = median(backups), c = median(copies);
    const double mib = bytes / (1 << 20);
    std::printf("live backup of a %lld MiB qcow2 disk (%.0f MiB on disk), %zu rounds:\n",
                static_cast<long long>(sizeMiB), mib, backups.size());
    std::printf("  Driver::BackupDisks: median %.2f s, %.0f MiB/s (with a %lld ms wait for a guest agent)\n", b,
                mib / b, static_cast<long long>(kAgentWait.count()));
    std::printf("  cp of the same file: median %.2f s, %.0f MiB/s\n", c, mib / c);
    std::printf("  ratio (backup throughput / cp throughput): %.2fx (target >= 0.8x)\n", c / b);
  }
  return failures;
}

// The guest image for the frozen-time figure; the reason when there is none.
Result<std::string> guestImage() {
  if (const char* given = std::getenv("KILN_GUEST_IMAGE"); given != nullptr && *given != '\0') {
    if (!std::filesystem::is_regular_file(given)) return failf("KILN_GUEST_IMAGE={}: no such file", given);
    return std::string(given);
  }
  platform::ExecRunner runner;
  auto [ctx, cancel] = Context::background().withTimeout(15min);
  auto r = runner.run(ctx, {.program = std::string(KILN_SOURCE_DIR) + "/scripts/guest-fixture.sh"});
  cancel();
  if (!r.status) return failf("scripts/guest-fixture.sh: {}", r.status.error().message());
  auto lines = split(trimSpace(r.output), '\n');
  std::string path = lines.empty() ? "" : std::string(trimSpace(lines.back()));
  if (!path.ends_with(".qcow2") || !std::filesystem::is_regular_file(path))
    return fail("scripts/guest-fixture.sh printed no image path");
  return path;
}

// Boots the guest fixture over an overlay and backs it up `rounds` times
// with its agent freezing the file systems.
int frozenTime(vm::Driver& driver, const std::string& dir, const std::string& firmware, int rounds) {
  auto image = guestImage();
  if (!image) {
    std::printf("guest frozen time: skipped (no guest image: %s)\n", image.error().message().c_str());
    return 0;
  }
  const std::string overlay = dir + "/guest.qcow2";
  if (auto st = runTool("qemu-img", {"create", "-q", "-f", "qcow2", "-b", *image, "-F", "qcow2", overlay}); !st) {
    std::fprintf(stderr, "backup_bench: %s\n", st.error().message().c_str());
    return 1;
  }
  auto s = spec(firmware);
  s.CPUs = 2;
  s.MemoryMiB = 512;
  s.DiskPath = overlay;
  auto started = driver.StartPreparedContext(Context::background(), kVM, [&] { return s; });
  if (!started) {
    std::fprintf(stderr, "backup_bench: start guest: %s\n", started.error().message().c_str());
    return 1;
  }
  const auto t0 = std::chrono::steady_clock::now();
  bool answered = false;
  while (!answered && std::chrono::steady_clock::now() - t0 < kGuestBoot) {
    auto [ctx, cancel] = Context::background().withTimeout(5s);
    answered = driver.GuestAgentInfo(ctx, kVM).has_value();
    cancel();
    if (!answered) std::this_thread::sleep_for(1s);
  }
  int failures = 0;
  if (!answered) {
    std::fprintf(stderr, "backup_bench: the guest agent did not answer within %lld s\n",
                 static_cast<long long>(kGuestBoot.count()));
    ++failures;
  }
  std::printf("guest booted to its agent in %.0f s\n", Seconds(std::chrono::steady_clock::now() - t0).count());

  auto sink = std::make_shared<FrozenTimes>();
  const auto ctx = Context::background().withLogger(Logger(sink, Level::Info));
  int consistent = 0;
  for (int i = 0; answered && i < rounds; ++i) {
    const std::string target = dir + "/guest-backup.qcow2";
    std::filesystem::remove(target);
    auto r = driver.BackupDisks(ctx, kVM, {{overlay, target}});
    if (!r) {
      std::fprintf(stderr, "guest backup failed: %s\n", r.error().message().c_str());
      ++failures;
      break;
    }
    if (*r) ++consistent;
    std::filesystem::remove(target);
  }
  (void)driver.ForceStop(Context::background(), kVM);
  const auto times = sink->times();
  if (!times.empty()) {
    std::printf("guest frozen time (freeze to thaw), %zu backups, %d consistent: median %.1f ms, max %.1f ms "
                "(target < 1000 ms)\n",
                times.size(), consistent, median(times), *std::max_element(times.begin(), times.end()));
  } else if (answered) {
    std::printf("guest frozen time: no freeze happened (%d of %d backups consistent)\n", consistent, rounds);
  }
  return failures;
}

}  // namespace

int main(int argc, char** argv) {
  const auto [args, quick] = bench::arguments(argc, argv);
  const int rounds = args.size() > 0 ? std::max(1, std::atoi(args[0].c_str())) : quick ? 1 : 3;
  TempDir dir;
  auto firmware = qemu::EnsureContext(Context::background(), dir.path + "/firmware");
  if (!firmware) {
    std::fprintf(stderr, "backup_bench: %s\n", firmware.error().message().c_str());
    return 1;
  }
  for (const char* tool : {"qemu-system-aarch64", "qemu-img", "qemu-io"}) {
    if (auto found = qemu::Locate(tool); !found) {
      std::fprintf(stderr, "backup_bench: %s\n", found.error().message().c_str());
      return 1;
    }
  }
  // The firmware VM has no agent: a backup first waits for one to answer
  // (3 s by default), which is not the copy's time.
  vm::DriverOptions noAgent;
  noAgent.guestAgent.dial = kAgentWait;
  vm::Driver copying(dir.path + "/run", noAgent);
  int failures = throughput(copying, dir.path, *firmware, quick ? 64 : 2048, rounds);
  (void)copying.ForceStop(Context::background(), kVM);
  if (quick) {
    std::printf("guest frozen time: skipped (short mode runs no guest)\n");
  } else {
    vm::Driver driver(dir.path + "/run");
    failures += frozenTime(driver, dir.path, *firmware, rounds);
    (void)driver.ForceStop(Context::background(), kVM);
  }
  return failures == 0 ? 0 : 1;
}
