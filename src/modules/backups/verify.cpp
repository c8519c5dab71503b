// The backup boot check: a throw-away VM of its own (a new ID, so a run
// directory, lock and sockets of its own) boots from copy-on-write overlays
// that live in that run directory, over the backup's files opened read-only
// as their backing images. Removing the run directory removes everything
// the check made.
#include "modules/backups/verify.h"

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>

#include "core/path.h"
#include "core/text.h"
#include "core/uuid.h"
#include "engine/engine.h"
#include "model/validate.h"
#include "platform/command.h"
#include "qemu/assets.h"
#include "qemu/launch.h"
#include "storage/storage.h"
#include "vm/runtime.h"

namespace kiln::modules::backups {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kBootDisk = "disk.qcow2";
constexpr std::string_view kDiskSuffix = ".qcow2";
// Between two looks at the guest; each look at its agent waits this long.
constexpr auto kLookEvery = 1s;
constexpr auto kAgentWait = 3s;
// Once the serial console waits at a prompt, the agent (which a guest often
// starts at the same time) gets this long to answer before the console
// counts as the proof.
constexpr auto kAgentGrace = 20s;
// The longest reason a result carries.
constexpr std::size_t kReasonMost = 300;

std::string capped(std::string text) {
  if (text.size() > kReasonMost) text = text.substr(0, kReasonMost - 3) + "...";
  return text;
}

// An error text cut to what a result shows: its last non-empty line.
std::string shortReason(std::string_view text) {
  std::string out;
  for (const auto& line : split(text, '\n')) {
    if (auto t = trimSpace(line); !t.empty()) out = std::string(t);
  }
  return capped(std::move(out));
}

// What qemu-img said about making `overlay`: its lines joined, without the
// "qemu-img: <overlay>: " in front of them and their final full stops.
std::string qemuImgReason(std::string_view output, const std::string& overlay) {
  const std::string prefix = "qemu-img: " + overlay + ": ";
  std::string out;
  for (const auto& line : split(output, '\n')) {
    std::string_view t = trimSpace(line);
    if (t.starts_with(prefix)) t.remove_prefix(prefix.size());
    if (t.ends_with('.')) t.remove_suffix(1);
    if (t.empty()) continue;
    if (!out.empty()) out += "; ";
    out += t;
  }
  return capped(std::move(out));
}

// The overlays over the backup's disks, in the order the throw-away VM gets
// them: the boot disk, then the data disks in the manifest's order, then any
// others in the order given.
struct Overlay {
  std::string name;     // the backup's file name
  std::string diskID;   // empty for the boot disk
  std::string backing;  // the backup's file (absolute)
  std::string path;     // the overlay in the run directory
};

Result<std::vector<Overlay>> overlaysFor(const BootCheckRequest& request, const std::string& runDir) {
  std::error_code ec;
  const std::string backupDir = std::filesystem::absolute(request.backupDir, ec).lexically_normal().string();
  if (ec) return failf("backup directory {}: {}", request.backupDir, ec.message());
  std::set<std::string> given;
  for (const auto& name : request.disks) {
    if (name.find('/') != std::string::npos || !name.ends_with(kDiskSuffix) ||
        (name != kBootDisk && !model::isUUID(name.substr(0, name.size() - kDiskSuffix.size())))) {
      return fail(fmt::format("unexpected disk file {} in a backup", quote(name)), &kinds::kInvalidArgument);
    }
    if (!given.insert(name).second)
      return fail(fmt::format("disk file {} given twice", quote(name)), &kinds::kInvalidArgument);
  }
  std::vector<std::string> order;
  if (given.contains(std::string(kBootDisk))) order.emplace_back(kBootDisk);
  for (const auto& d : request.manifest.Disks) {
    const std::string name = d.ID + std::string(kDiskSuffix);
    if (given.contains(name) && std::find(order.begin(), order.end(), name) == order.end()) order.push_back(name);
  }
  for (const auto& name : request.disks) {
    if (std::find(order.begin(), order.end(), name) == order.end()) order.push_back(name);
  }
  std::vector<Overlay> out;
  for (const auto& name : order) {
    Overlay o{.name = name, .backing = joinPath(backupDir, name), .path = joinPath(runDir, "overlay-" + name)};
    if (name != kBootDisk) o.diskID = name.substr(0, name.size() - kDiskSuffix.size());
    out.push_back(std::move(o));
  }
  return out;
}

// The launch description: the overlays, the manifest's CPUs, memory and
// boot order, the firmware every VM starts with, and nothing else (no
// network, no seed, no media).
qemu::Spec specFor(const std::string& id, const model::VMManifest& m, const std::vector<Overlay>& overlays,
                   const std::string& firmware) {
  qemu::Spec spec;
  spec.ID = id;
  spec.Name = id;
  spec.CPUs = m.CPUs;
  spec.MemoryMiB = m.MemoryMiB;
  spec.Firmware = firmware;
  std::set<std::string> entries;
  for (const auto& o : overlays) {
    if (o.diskID.empty()) {
      spec.DiskPath = o.path;
      entries.insert("disk");
    } else {
      spec.Disks.push_back(qemu::DiskSpec{.ID = o.diskID, .Path = o.path});
      entries.insert("disk:" + o.diskID);
    }
  }
  // The manifest's preference among the disks there are, then the others.
  for (const auto& entry : m.EffectiveBootOrder()) {
    if (entries.erase(entry) > 0) spec.BootOrder.push_back(entry);
  }
  if (entries.erase("disk") > 0) spec.BootOrder.emplace_back("disk");
  for (const auto& d : spec.Disks) {
    if (entries.erase("disk:" + d.ID) > 0) spec.BootOrder.push_back("disk:" + d.ID);
  }
  return spec;
}

class BootCheck {
 public:
  BootCheck(const Context& caller, engine::Engine& e, const BootCheckRequest& request)
      : caller_(caller), e_(e), rt_(e.Runtime()), request_(request), id_(newUUID()), runDir_(rt_.vmDir(id_)) {}

  Result<BootCheckResult> run() {
    KILN_TRY(caller_.check());
    const auto overlays = KILN_TRY(overlaysFor(request_, runDir_));
    if (overlays.empty()) return fail("the backup has no disk to boot", &kinds::kInvalidArgument);
    auto result = [&]() -> Result<BootCheckResult> {
      KILN_TRY_WRAP(storage::EnsurePrivateDir(runDir_), "make boot check run directory");
      return check(overlays);
    }();
    // Every way out, cancellation included: the clean-up must not end with
    // the caller's context.
    const auto cleanup = Context::background().withLogger(caller_.logger());
    auto stopped = rt_.ForceStop(cleanup, id_);
    if (stopped) stopped = storage::RemoveAll(runDir_);
    if (!stopped) {
      auto err = stopped.error().wrap("clean up boot check vm " + id_);
      return fail(result ? err : Error::join({result.error(), err}));
    }
    return result;
  }

 private:
  Result<BootCheckResult> check(const std::vector<Overlay>& overlays) {
    // The limit covers the whole check; the duration starts at the launch.
    auto began = Clock::now();
    const auto limit = began + request_.limit;
    auto result = [&](bool ok, std::string method, std::string reason) {
      BootCheckResult r{.ok = ok, .method = std::move(method), .reason = std::move(reason)};
      r.duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
      return r;
    };
    const std::string firmware = KILN_TRY(qemu::EnsureContext(caller_, e_.Paths().FirmwareDir()));
    const std::string qemuImg = KILN_TRY(qemu::Locate("qemu-img"));

    // A damaged file shows already here: qemu-img reads each backing
    // image's header for its size.
    for (const auto& o : overlays) {
      auto made = platform::defaultRunner().run(
          caller_, {.program = qemuImg, .args = {"create", "-q", "-f", "qcow2", "-b", o.backing, "-F", "qcow2", o.path}});
      KILN_TRY(caller_.check());
      if (!made.status) {
        std::string why = qemuImgReason(made.output, o.path);
        if (why.empty()) why = made.status.error().message();
        return result(false, "", fmt::format("{}: {}", o.name, why));
      }
    }

    const qemu::Spec spec = specFor(id_, request_.manifest, overlays, firmware);
    caller_.logger().info("booting backup", {{"vm", request_.manifest.ID}, {"check", id_}});
    began = Clock::now();
    auto started = rt_.StartPreparedContext(caller_, id_, [&]() -> Result<qemu::Spec> { return spec; });
    KILN_TRY(caller_.check());
    if (!started) return result(false, "", shortReason(started.error().message()));

    std::optional<Clock::time_point> prompted;
    for (;;) {
      {
        auto [look, release] = caller_.withTimeout(kAgentWait);
        auto info = rt_.GuestAgentInfo(look, id_);
        release();
        if (info) return result(true, "guest-agent", "");
      }
      KILN_TRY(caller_.check());
      std::string detail;
      const std::string log = storage::ReadFile(rt_.SerialLogPath(id_)).value_or("");
      switch (consoleBoot(log, &detail)) {
        case ConsoleBoot::Panicked:
          return result(false, "", capped(detail));
        case ConsoleBoot::Booted:
          if (!prompted) prompted = Clock::now();
          if (Clock::now() - *prompted >= kAgentGrace) return result(true, "serial-console", "");
          break;
        case ConsoleBoot::Nothing:
          break;
      }
      if (!rt_.Status(id_).running()) {
        std::string last = shortReason(log);
        return result(false, "", last.empty() ? "the vm stopped before the guest answered"
                                              : "the vm stopped before the guest answered; its console ended with: " + last);
      }
      if (Clock::now() >= limit) {
        // A prompt seen within the limit is a boot, even without its grace.
        if (prompted) return result(true, "serial-console", "");
        return result(false, "",
                      fmt::format("no answer from the guest agent and no prompt on the serial console within {}",
                                  formatDuration(request_.limit)));
      }
      if (caller_.sleepFor(std::min<Clock::duration>(kLookEvery, limit - Clock::now()))) return fail(caller_.err());
    }
  }

  const Context& caller_;
  engine::Engine& e_;
  vm::Runtime& rt_;
  const BootCheckRequest& request_;
  const std::string id_;
  const std::string runDir_;
};

}  // namespace

// The serial rule. Firmware and boot loaders print menus and banners, so
// neither counts: the log must show the Linux kernel starting ("Booting
// Linux" or "Linux version") and, after it, end at a prompt that waits for
// input ("login: ", a shell's "# " or "$ "; terminal control sequences after
// it are ignored). A kernel panic anywhere is a failure.
ConsoleBoot consoleBoot(std::string_view log, std::string* detail) {
  if (auto panic = log.find("Kernel panic"); panic != std::string_view::npos) {
    auto end = log.find_first_of("\r\n", panic);
    if (detail != nullptr)
      *detail = std::string(trimSpace(log.substr(panic, end == std::string_view::npos ? end : end - panic)));
    return ConsoleBoot::Panicked;
  }
  const std::size_t kernel = std::min(log.find("Booting Linux"), log.find("Linux version"));
  if (kernel == std::string_view::npos) return ConsoleBoot::Nothing;
  // Only the end of the log matters: the console must be waiting at a
  // prompt. Control sequences a shell sends after its prompt (a cursor
  // position query, say) are not output anyone sees.
  std::string_view rest = log.substr(kernel);
  static const std::regex trailingControls(R"((\x1b\[[0-9;?]*[A-Za-z])+$)");
  const std::string tail =
      std::regex_replace(std::string(rest.substr(rest.size() > 256 ? rest.size() - 256 : 0)), trailingControls, "");
  const auto lineStart = tail.find_last_of("\r\n");
  const std::string_view last = std::string_view(tail).substr(lineStart == std::string::npos ? 0 : lineStart + 1);
  if (last.ends_with("login: ") || last.ends_with("# ") || last.ends_with("$ ")) return ConsoleBoot::Booted;
  return ConsoleBoot::Nothing;
}

Result<BootCheckResult> CheckBackupBoots(const Context& ctx, engine::Engine& e, const BootCheckRequest& request) {
  return BootCheck(ctx, e, request).run();
}

}  // namespace kiln::modules::backups
