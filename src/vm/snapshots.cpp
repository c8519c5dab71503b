// Snapshots kept inside a VM's qcow2 disks: through QMP jobs while the VM
// runs, with `qemu-img snapshot` while it is stopped.
//
// QEMU serves one QMP client at a time, and a snapshot of a large guest
// takes a while: every step opens a connection of its own and closes it
// again, and a job is awaited by polling over a fresh connection each time,
// so the monitor is never held for the whole save. QEMU carries a snapshot
// out inside its main loop, which then answers nobody: a poll that cannot
// get through is simply tried again while the VM runs.
#include <fmt/chrono.h>

#include <chrono>
#include <ctime>
#include <functional>

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "core/uuid.h"
#include "platform/command.h"
#include "qemu/assets.h"
#include "qemu/image_info.h"
#include "qemu/qmp.h"
#include "storage/storage.h"
#include "vm/driver.h"

namespace kiln::vm {

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kSnapshotDial = 5s;
// The connection deadline of a whole operation (QEMU answers the command
// that starts a save only once its main loop has carried it out), and the
// limit of each job.
constexpr auto kSnapshotDeadline = 2h;
constexpr auto kSnapshotJobLimit = 2h;
constexpr auto kSnapshotPoll = 500ms;
constexpr std::string_view kNoun = "snapshot";

Result<qemu::QMPClient> dialQMP(const std::string& socket, Clock::time_point deadline) {
  auto client = KILN_TRY(qemu::QMPClient::dial(socket, kSnapshotDial));
  client.setDeadline(deadline);
  return client;
}

// The block node of every disk, in order.
Result<json> snapshotNodes(qemu::QMPClient& client, const std::vector<std::string>& disks) {
  if (disks.empty()) return fail("no snapshot-capable disks attached");
  json nodes = json::array();
  for (const auto& disk : disks) nodes.push_back(KILN_TRY(client.blockNodeForFile(disk)));
  return nodes;
}

// Polls job `jobID` over a new connection each time until it concludes
// (then it is dismissed), the limit passes or `ctx` ends. A poll that does
// not get through (QEMU busy, the connection lost) is tried again while
// `running` says the VM still runs; QEMU's refusals and the job's own
// failure end the wait.
Status awaitJob(const Context& ctx, const std::string& socket, const std::function<bool()>& running,
                const std::string& jobID) {
  const auto limit = Clock::now() + kSnapshotJobLimit;
  for (;;) {
    KILN_TRY(ctx.check());
    Result<bool> done = [&]() -> Result<bool> {
      auto client = KILN_TRY(qemu::QMPClient::dial(socket, kSnapshotDial));
      auto polled = client.pollJob("query-jobs", jobID, kNoun, qemu::jobStatuses);
      client.close();
      return polled;
    }();
    if (done && *done) return {};
    if (!done && !(done.error().is(&qemu::kQMPUnknown) && running())) return fail(std::move(done).error());
    if (Clock::now() > limit) {
      return failf("{} did not finish within {}", kNoun,
                   formatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(kSnapshotJobLimit)));
    }
    if (ctx.sleepFor(kSnapshotPoll)) return fail(ctx.err());
  }
}

// Starts the job `command` over `client`, which it closes.
Status startJob(qemu::QMPClient& client, std::string_view command, const json& arguments) {
  auto started = client.execute(command, arguments);
  client.close();
  if (!started) return fail(std::move(started).error());
  return {};
}

// `qemu-img snapshot <flag> <tag> <disk>` over every disk in order; the
// first failure stops it, leaving the disks before it changed.
Status offlineSnapshot(const Context& ctx, std::string_view flag, const std::string& tag,
                       const std::vector<std::string>& disks) {
  if (disks.empty()) return fail("no snapshot-capable disks attached");
  const std::string qemuImg = KILN_TRY(qemu::Locate("qemu-img"));
  for (const auto& disk : disks) {
    auto r = platform::defaultRunner().run(
        ctx, {.program = qemuImg, .args = {"snapshot", std::string(flag), tag, disk}});
    if (!r.status) return failf("snapshot {}: {}: {}", disk, r.status.error().message(), trimSpace(r.output));
  }
  return {};
}

// The snapshots `disk` lists; a document qemu-img printed that does not
// decode is given as it is.
Result<std::vector<qemu::ImageSnapshot>> readImageInfo(const Context& ctx, const std::string& disk) {
  auto text = qemu::imageInfoText(ctx, disk, platform::defaultRunner());
  if (!text) return fail(std::move(text).error().wrap("read snapshots"));
  return KILN_TRY(qemu::parseImageInfo(*text)).snapshots;
}

Result<bool> snapshotHasRAM(const Context& ctx, const std::string& primary, const std::string& tag) {
  for (const auto& s : KILN_TRY(readImageInfo(ctx, primary))) {
    if (s.name == tag) return s.vmStateSize > 0;
  }
  return failf("snapshot {} not found", quote(tag));
}

std::string rfc3339(int64_t unixSeconds) {
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(static_cast<std::time_t>(unixSeconds)));
}

}  // namespace

Result<Snapshot> Driver::CreateSnapshot(const Context& ctx, const std::string& id, const std::string& tag,
                                        bool includeRAM, const std::vector<std::string>& disks) {
  KILN_TRY(storage::ValidateID(id));
  KILN_TRY(ctx.check());
  if (!Status(id).running()) {
    KILN_TRY(offlineSnapshot(ctx, "-c", tag, disks));
    return Snapshot{.tag = tag, .has_ram = false};
  }
  const std::string socket = qmpPath(id);
  auto client = KILN_TRY(dialQMP(socket, Clock::now() + kSnapshotDeadline));
  auto nodes = snapshotNodes(client, disks);
  if (!nodes) {
    client.close();
    return fail(std::move(nodes).error());
  }
  if (!includeRAM) {
    // One transaction: every disk gets the snapshot, or none does.
    json actions = json::array();
    for (const auto& node : *nodes) {
      actions.push_back({{"type", "blockdev-snapshot-internal-sync"}, {"data", {{"device", node}, {"name", tag}}}});
    }
    KILN_TRY(startJob(client, "transaction", json{{"actions", std::move(actions)}}));
    return Snapshot{.tag = tag, .has_ram = false};
  }
  const std::string job = "snapshot-save-" + newUUID();
  KILN_TRY(startJob(client, "snapshot-save",
                    json{{"job-id", job}, {"tag", tag}, {"vmstate", nodes->front()}, {"devices", *nodes}}));
  KILN_TRY(awaitJob(ctx, socket, [&] { return Status(id).running(); }, job));
  return Snapshot{.tag = tag, .has_ram = true};
}

kiln::Status Driver::RestoreSnapshot(const Context& ctx, const std::string& id, const std::string& tag,
                                     const std::vector<std::string>& disks) {
  KILN_TRY(storage::ValidateID(id));
  KILN_TRY(ctx.check());
  if (!Status(id).running()) return offlineSnapshot(ctx, "-a", tag, disks);
  if (disks.empty()) return fail("no snapshot-capable disks attached");
  // Checked before the guest is paused: a running guest can only return to
  // a state with memory.
  if (!KILN_TRY(snapshotHasRAM(ctx, disks.front(), tag))) {
    return failf("snapshot {} has no saved RAM; stop the VM before restoring it", quote(tag));
  }

  const std::string socket = qmpPath(id);
  const auto deadline = Clock::now() + kSnapshotDeadline;
  auto client = KILN_TRY(dialQMP(socket, deadline));
  auto nodes = snapshotNodes(client, disks);
  if (!nodes) {
    client.close();
    return fail(std::move(nodes).error());
  }
  if (auto paused = client.execute("stop"); !paused) {
    client.close();
    return fail(std::move(paused).error());
  }
  // From here on the guest is paused: every way out resumes it.
  auto resume = [&]() -> kiln::Status {
    auto c = KILN_TRY(dialQMP(socket, Clock::now() + kSnapshotDial));
    auto resumed = c.execute("cont");
    c.close();
    if (!resumed) return fail(std::move(resumed).error());
    return {};
  };
  auto failAfterPause = [&](Error e) -> kiln::Status {
    if (auto resumed = resume(); !resumed) {
      ctx.logger().warn("resume guest after failed snapshot restore",
                        {{"vm", id}, {"error", resumed.error().message()}});
    }
    return fail(std::move(e));
  };
  const std::string job = "snapshot-load-" + newUUID();
  if (auto started = startJob(client, "snapshot-load",
                              json{{"job-id", job}, {"tag", tag}, {"vmstate", nodes->front()}, {"devices", *nodes}});
      !started) {
    return failAfterPause(std::move(started).error());
  }
  if (auto loaded = awaitJob(ctx, socket, [&] { return Status(id).running(); }, job); !loaded) {
    return failAfterPause(std::move(loaded).error());
  }
  return resume();
}

kiln::Status Driver::DeleteSnapshot(const Context& ctx, const std::string& id, const std::string& tag,
                                    const std::vector<std::string>& disks) {
  KILN_TRY(storage::ValidateID(id));
  KILN_TRY(ctx.check());
  if (!Status(id).running()) return offlineSnapshot(ctx, "-d", tag, disks);
  const std::string socket = qmpPath(id);
  auto client = KILN_TRY(dialQMP(socket, Clock::now() + kSnapshotDeadline));
  auto nodes = snapshotNodes(client, disks);
  if (!nodes) {
    client.close();
    return fail(std::move(nodes).error());
  }
  const std::string job = "snapshot-delete-" + newUUID();
  KILN_TRY(startJob(client, "snapshot-delete", json{{"job-id", job}, {"tag", tag}, {"devices", *nodes}}));
  return awaitJob(ctx, socket, [&] { return Status(id).running(); }, job);
}

Result<std::vector<Snapshot>> Driver::ListSnapshots(const Context& ctx, const std::string& primaryDisk) {
  std::vector<Snapshot> out;
  for (const auto& s : KILN_TRY(readImageInfo(ctx, primaryDisk))) {
    out.push_back({.tag = s.name,
                   .has_ram = s.vmStateSize > 0,
                   .size_bytes = s.vmStateSize,
                   .created_at = s.dateSec > 0 ? rfc3339(s.dateSec) : std::string()});
  }
  return out;
}

}  // namespace kiln::vm
