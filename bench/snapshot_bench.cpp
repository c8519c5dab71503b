// Snapshots with memory through the Driver, next to the same done by hand
// on the same VM in the same run: a firmware VM (software emulation) with
// a blank qcow2 boot disk, 512 MiB of memory.
//  - Driver::CreateSnapshot with RAM, next to "savevm" sent through QMP's
//    human-monitor-command (one connection);
//  - Driver::RestoreSnapshot of it, next to "loadvm" sent the same way;
// each with the ratio Driver / by hand (target within 1.1x). Each round
// takes and restores one snapshot both ways (which goes first alternates
// from round to round), then deletes both (untimed).
// Usage: snapshot_bench [--short] [rounds] (default 6 rounds; --short: 128
// MiB and one round).
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "core/context.h"
#include "platform/process.h"
#include "qemu/assets.h"
#include "qemu/qmp.h"
#include "vm/driver.h"

using namespace kiln;
using bench::median;
using bench::TempDir;
using namespace std::chrono_literals;
using Millis = std::chrono::duration<double, std::milli>;

namespace {

constexpr const char* kID = "bench";

// A monitor command as a user types it, over one QMP connection; the
// monitor's answer text (empty on success) or the failure.
Result<std::string> byHand(vm::Driver& driver, const std::string& line) {
  auto client = KILN_TRY(qemu::QMPClient::dial(driver.qmpPath(kID), 5s));
  client.setTimeout(10min);
  auto out = client.execute("human-monitor-command", nlohmann::json{{"command-line", line}});
  client.close();
  if (!out) return fail(std::move(out).error());
  return out->is_string() ? out->get<std::string>() : std::string();
}

// Runs `step` and gives its time, counting a failure.
template <typename F>
double timed(F step, const char* what, int& failures) {
  const auto t0 = std::chrono::steady_clock::now();
  const std::string failure = step();
  const double ms = Millis(std::chrono::steady_clock::now() - t0).count();
  if (!failure.empty()) {
    std::fprintf(stderr, "%s: %s\n", what, failure.c_str());
    ++failures;
  }
  return ms;
}

std::string failureOf(const Status& st) { return st ? std::string() : st.error().message(); }
std::string failureOf(const Result<std::string>& answer) {
  if (!answer) return answer.error().message();
  return *answer;  // the monitor reports errors as text
}

}  // namespace

int main(int argc, char** argv) {
  const auto [args, quick] = bench::arguments(argc, argv);
  const int rounds = args.size() > 0 ? std::max(1, std::atoi(args[0].c_str())) : quick ? 1 : 6;
  const int memory = quick ? 128 : 512;
  TempDir dir;
  auto firmware = qemu::EnsureContext(Context::background(), dir.path + "/firmware");
  auto qemuImg = qemu::Locate("qemu-img");
  if (!firmware || !qemuImg) {
    std::fprintf(stderr, "snapshot_bench: %s\n", (!firmware ? firmware.error() : qemuImg.error()).message().c_str());
    return 1;
  }
  const std::string disk = dir.path + "/disk.qcow2";
  if (auto made = platform::spawn({.program = *qemuImg, .args = {"create", "-q", "-f", "qcow2", disk, "1G"}})) {
    ::waitpid(*made, nullptr, 0);
  }
  qemu::Spec spec;
  spec.ID = kID;
  spec.Name = kID;
  spec.CPUs = 1;
  spec.MemoryMiB = memory;
  spec.Firmware = *firmware;
  spec.Accelerator = qemu::Accel::TCG;
  spec.DiskPath = disk;

  vm::Driver driver(dir.path + "/run");
  const auto ctx = Context::background();
  auto started = driver.StartPreparedContext(ctx, kID, [&] { return spec; });
  if (!started) {
    std::fprintf(stderr, "start failed: %s\n", started.error().message().c_str());
    return 1;
  }
  // The firmware up and running, its memory in use.
  std::this_thread::sleep_for(quick ? 2s : 8s);

  int failures = 0;
  std::vector<double> save, saveByHand, load, loadByHand;
  for (int r = 0; r < rounds && failures == 0; ++r) {
    const std::string tag = "kiln-" + std::to_string(r), hand = "hand-" + std::to_string(r);
    auto kilnSave = [&] {
      save.push_back(timed(
          [&] {
            auto taken = driver.CreateSnapshot(ctx, kID, tag, true, {disk});
            return taken ? std::string() : taken.error().message();
          },
          "CreateSnapshot", failures));
    };
    auto handSave = [&] {
      saveByHand.push_back(timed([&] { return failureOf(byHand(driver, "savevm " + hand)); }, "savevm", failures));
    };
    auto kilnLoad = [&] {
      load.push_back(timed([&] { return failureOf(driver.RestoreSnapshot(ctx, kID, tag, {disk})); },
                           "RestoreSnapshot", failures));
    };
    auto handLoad = [&] {
      loadByHand.push_back(timed([&] { return failureOf(byHand(driver, "loadvm " + hand)); }, "loadvm", failures));
    };
    // Which goes first alternates: the one that comes second finds the
    // image's caches warmed by the first.
    if (r % 2 == 0) {
      kilnSave();
      handSave();
      kilnLoad();
      handLoad();
    } else {
      handSave();
      kilnSave();
      handLoad();
      kilnLoad();
    }
    if (auto st = driver.DeleteSnapshot(ctx, kID, tag, {disk}); !st) ++failures;
    if (!failureOf(byHand(driver, "delvm " + hand)).empty()) ++failures;
  }
  (void)driver.ForceStop(ctx, kID);

  const double s = median(save), sh = median(saveByHand), l = median(load), lh = median(loadByHand);
  std::printf("snapshot with RAM, %d MiB firmware VM, %zu rounds (medians):\n", memory, save.size());
  std::printf("  Driver::CreateSnapshot  %8.1f ms   savevm by hand %8.1f ms   ratio %.2fx (target <= 1.1x)\n", s, sh,
              sh > 0 ? s / sh : 0);
  std::printf("  Driver::RestoreSnapshot %8.1f ms   loadvm by hand %8.1f ms   ratio %.2fx (target <= 1.1x)\n", l, lh,
              lh > 0 ? l / lh : 0);
  return failures == 0 ? 0 : 1;
}
