// Snapshots kept inside a VM's qcow2 disks: through QMP jobs while the VM
// runs, with `qemu-img snapshot` while it is stopped.
//
// QEMU serves one QMP client at a time, and a snapshot of a large guest
// takes a while: every operation opens a connection of its own, starts its
// job and polls it once there, and awaits the rest polling over a fresh
// connection each time, so the monitor is never held for a whole save.
// QEMU carries a snapshot out inside its main loop, which then answers
// nobody: a poll that cannot get through is simply tried again while the
// VM runs. What a running VM's snapshots hold is asked of QEMU itself
// (query-named-block-nodes), which has the image open; listing reads the
// primary disk's file with shared access (qemu-img info), running or not.
#include <fmt/chrono.h>

#include <chrono>
#include <ctime>
#include <functional>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/json.h"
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

// Starts the job `command` over `client` and polls it there once (QEMU 7.2
// answers a snapshot command only once its main loop has carried the
// snapshot out, so it has mostly concluded by then); the rest is awaited
// over fresh connections, `client` closed. The caller closes `client`.
Status runJob(const Context& ctx, qemu::QMPClient& client, std::string_view command, const json& arguments,
              const std::string& socket, const std::function<bool()>& running, const std::string& jobID) {
  KILN_TRY(client.execute(command, arguments));
  auto done = client.pollJob("query-jobs", jobID, kNoun, qemu::jobStatuses);
  if (done && *done) return {};
  if (!done && !done.error().is(&qemu::kQMPUnknown)) return fail(std::move(done).error());
  client.close();
  return awaitJob(ctx, socket, running, jobID);
}

// Resumes a paused guest over `client` while it is usable, else over a new
// connection ("cont" twice does no harm); closes `client`.
kiln::Status resumeGuest(qemu::QMPClient& client, const std::string& socket) {
  auto resumed = client.execute("cont");
  client.close();
  if (!resumed && resumed.error().is(&qemu::kQMPUnknown)) {
    auto fresh = KILN_TRY(dialQMP(socket, Clock::now() + kSnapshotDial));
    resumed = fresh.execute("cont");
    fresh.close();
  }
  if (!resumed) return fail(std::move(resumed).error());
  return {};
}

// Whether the snapshot `tag` of block node `node` holds memory, as QEMU
// itself sees the image (its open image may hold what the file does not
// show yet); "snapshot %q not found" when the node has no such snapshot.
Result<bool> snapshotHasRAM(qemu::QMPClient& client, const std::string& node, const std::string& tag) {
  const json nodes = KILN_TRY(client.execute("query-named-block-nodes", json{{"flat", true}}));
  if (!nodes.is_array()) return fail("qmp decode query-named-block-nodes: reply is not a list", &qemu::kQMPUnknown);
  for (const auto& n : nodes) {
    if (!n.is_object() || n.value("node-name", json()) != node) continue;
    const auto image = n.find("image");
    if (image == n.end() || !image->is_object()) break;
    const auto list = image->find("snapshots");
    if (list == image->end() || !list->is_array()) break;
    for (const auto& snap : *list) {
      if (!snap.is_object() || snap.value("name", json()) != tag) continue;
      int64_t size = 0;
      const auto state = snap.find("vm-state-size");
      return state != snap.end() && integerFits(*state, size) && size > 0;
    }
    break;
  }
  return failf("snapshot {} not found", quote(tag));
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
    auto taken = client.execute("transaction", json{{"actions", std::move(actions)}});
    client.close();
    if (!taken) return fail(std::move(taken).error());
    return Snapshot{.tag = tag, .has_ram = false};
  }
  const std::string job = "snapshot-save-" + newUUID();
  auto saved = runJob(ctx, client, "snapshot-save",
                      json{{"job-id", job}, {"tag", tag}, {"vmstate", nodes->front()}, {"devices", *nodes}}, socket,
                      [&] { return Status(id).running(); }, job);
  client.close();
  if (!saved) return fail(std::move(saved).error());
  return Snapshot{.tag = tag, .has_ram = true};
}

kiln::Status Driver::RestoreSnapshot(const Context& ctx, const std::string& id, const std::string& tag,
                                     const std::vector<std::string>& disks) {
  KILN_TRY(storage::ValidateID(id));
  KILN_TRY(ctx.check());
  if (!Status(id).running()) return offlineSnapshot(ctx, "-a", tag, disks);
  const std::string socket = qmpPath(id);
  auto client = KILN_TRY(dialQMP(socket, Clock::now() + kSnapshotDeadline));
  // Checked before the guest is paused: a running guest can only return to
  // a state with memory.
  auto checked = [&]() -> Result<json> {
    json nodes = KILN_TRY(snapshotNodes(client, disks));
    if (!KILN_TRY(snapshotHasRAM(client, nodes.front().get<std::string>(), tag))) {
      return failf("snapshot {} has no saved RAM; stop the VM before restoring it", quote(tag));
    }
    return nodes;
  }();
  if (!checked) {
    client.close();
    return fail(std::move(checked).error());
  }
  // From here on the guest may be paused: every way out resumes it.
  if (auto paused = client.execute("stop"); !paused) {
    if (paused.error().is(&qemu::kQMPUnknown)) (void)resumeGuest(client, socket);
    client.close();
    return fail(std::move(paused).error());
  }
  const std::string job = "snapshot-load-" + newUUID();
  auto loaded = runJob(ctx, client, "snapshot-load",
                       json{{"job-id", job}, {"tag", tag}, {"vmstate", checked->front()}, {"devices", *checked}},
                       socket, [&] { return Status(id).running(); }, job);
  auto resumed = resumeGuest(client, socket);
  if (!loaded) {
    if (!resumed) {
      ctx.logger().warn("resume guest after failed snapshot restore",
                        {{"vm", id}, {"error", resumed.error().message()}});
    }
    return loaded;
  }
  return resumed;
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
  auto deleted = runJob(ctx, client, "snapshot-delete", json{{"job-id", job}, {"tag", tag}, {"devices", *nodes}},
                        socket, [&] { return Status(id).running(); }, job);
  client.close();
  return deleted;
}

Result<std::vector<Snapshot>> Driver::ListSnapshots(const Context& ctx, const std::string& primaryDisk) {
  std::vector<Snapshot> out;
  for (const auto& s : KILN_TRY(readImageInfo(ctx, primaryDisk))) {
    out.push_back({.tag = s.name,
                   .has_ram = s.vmStateSize > 0,
                   .size_bytes = s.vmStateSize,
                   .created_at = s.dateSec > 0 ? rfc3339FromUnix(s.dateSec) : std::string()});
  }
  return out;
}

}  // namespace kiln::vm
