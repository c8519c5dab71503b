// Snapshots through the Driver with a real qemu-system-aarch64 (software
// emulation) running the carried UEFI firmware over a blank boot disk and
// a data disk, and the real qemu-img: taken, listed, restored and deleted
// while the VM runs (QMP jobs) and while it is stopped (qemu-img snapshot).
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/fd.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "qemu/assets.h"
#include "qemu/image_info.h"
#include "qemu/launch.h"
#include "qemu/qmp.h"
#include "support/testsupport.h"
#include "vm/driver.h"
#include "vm/driver_support.h"

namespace kiln::vm {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kID = "vm1";
constexpr const char* kDataDisk = "7a1c9e3b-5d2f-4b8a-8e6c-0f1a2b3c4d5e";

Status makeQcow2(const std::string& path) {
  auto img = KILN_TRY(qemu::Locate("qemu-img"));
  auto made = KILN_TRY(platform::spawn({.program = img, .args = {"create", "-q", "-f", "qcow2", path, "1G"}}));
  int status = 0;
  ::waitpid(made, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return failf("qemu-img create {} failed", path);
  return {};
}

// The snapshot names and saved-state sizes qemu-img lists for `disk`.
std::vector<std::pair<std::string, int64_t>> imageSnapshots(const std::string& disk) {
  auto info = qemu::ReadImageInfo(Context::background(), disk);
  if (!info) return {{"error", 0}};
  std::vector<std::pair<std::string, int64_t>> out;
  for (const auto& s : info->snapshots) out.emplace_back(s.name, s.vmStateSize);
  return out;
}

// The outcome of a creation, its record aside.
Status outcome(Result<Snapshot> r) {
  if (!r) return fail(std::move(r).error());
  return {};
}

std::vector<std::string> tags(const std::vector<Snapshot>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.tag);
  return out;
}

// Stands between the Driver and QEMU on the VM's QMP socket: QEMU's socket
// moves aside, and every connection to the VM's path is passed on to it
// (one at a time, as QEMU serves them) while the commands clients send are
// recorded.
class RecordingQMP {
 public:
  explicit RecordingQMP(std::string path) : path_(std::move(path)), real_(path_ + ".real") {
    if (std::rename(path_.c_str(), real_.c_str()) != 0) throw std::runtime_error("move qmp socket");
    listener_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path_.copy(addr.sun_path, sizeof addr.sun_path - 1);
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_.get(), 8) != 0) {
      throw std::runtime_error("listen on qmp socket");
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~RecordingQMP() {
    stop_ = true;
    thread_.join();
    ::unlink(path_.c_str());
    std::rename(real_.c_str(), path_.c_str());
  }
  // QEMU's own socket, for the test's own questions (not recorded).
  const std::string& real() const { return real_; }
  // The commands sent since the last call, capability negotiation left out
  // and a poll repeated while a job runs counted once.
  std::vector<nlohmann::json> take() {
    std::lock_guard lock(mu_);
    std::vector<nlohmann::json> out;
    for (auto& c : commands_) {
      if (c["execute"] == "qmp_capabilities") continue;
      if (!out.empty() && c["execute"] == "query-jobs" && out.back()["execute"] == "query-jobs") continue;
      out.push_back(std::move(c));
    }
    commands_.clear();
    return out;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{listener_.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      auto upstream = platform::connectUnix(real_, 5s);
      if (!client.valid() || !upstream) continue;
      relay(client.get(), upstream->get());
    }
  }
  // Passes bytes both ways until either side closes.
  void relay(int client, int upstream) {
    std::string line;
    for (;;) {
      pollfd p[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
      if (::poll(p, 2, 50) < 0) return;
      if (stop_) return;
      char buf[65536];
      if (p[0].revents & (POLLIN | POLLHUP)) {
        const ssize_t n = ::read(client, buf, sizeof buf);
        if (n <= 0) return;
        line.append(buf, static_cast<size_t>(n));
        for (size_t nl; (nl = line.find('\n')) != std::string::npos; line.erase(0, nl + 1)) {
          auto msg = nlohmann::json::parse(line.substr(0, nl), nullptr, false);
          std::lock_guard lock(mu_);
          if (msg.is_object()) commands_.push_back(std::move(msg));
        }
        if (!writeAll(upstream, std::string_view(buf, static_cast<size_t>(n)))) return;
      }
      if (p[1].revents & (POLLIN | POLLHUP)) {
        const ssize_t n = ::read(upstream, buf, sizeof buf);
        if (n <= 0 || !writeAll(client, std::string_view(buf, static_cast<size_t>(n)))) return;
      }
    }
  }

  std::string path_, real_;
  UniqueFd listener_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<nlohmann::json> commands_;
  std::thread thread_;
};

// The command names of `commands`.
std::vector<std::string> names(const std::vector<nlohmann::json>& commands) {
  std::vector<std::string> out;
  for (const auto& c : commands) out.push_back(c["execute"]);
  return out;
}

// The arguments of the first command `name` of `commands` (null when none).
nlohmann::json argumentsOf(const std::vector<nlohmann::json>& commands, const std::string& name) {
  for (const auto& c : commands) {
    if (c["execute"] == name) return c.value("arguments", nlohmann::json());
  }
  return nullptr;
}

class DriverSnapshotTest : public ::testing::Test {
 protected:
  DriverSnapshotTest() : guard_(dir_.path()), driver_(dir_.join("run")) { guard_.watchPIDFile(driver_.pidPath(kID)); }

  void SetUp() override {
    if (!qemu::Locate("qemu-system-aarch64") || !qemu::Locate("qemu-img")) {
      GTEST_SKIP() << "qemu-system-aarch64 and qemu-img are needed";
    }
    auto fw = qemu::EnsureContext(Context::background(), dir_.join("firmware"));
    ASSERT_TRUE(fw) << fw.error().message();
    firmware_ = *fw;
    for (const auto& disk : {boot_, data_}) {
      auto made = makeQcow2(disk);
      ASSERT_TRUE(made) << made.error().message();
    }
  }

  Status start(int memoryMiB) {
    qemu::Spec s;
    s.ID = kID;
    s.Name = kID;
    s.CPUs = 1;
    s.MemoryMiB = memoryMiB;
    s.Firmware = firmware_;
    s.Accelerator = qemu::Accel::TCG;
    s.DiskPath = boot_;
    s.Disks = {{kDataDisk, data_}};
    KILN_TRY(driver_.StartPreparedContext(Context::background(), kID, [&] { return s; }));
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!query("query-status")) {
      if (std::chrono::steady_clock::now() > until) return fail("qmp did not answer");
      std::this_thread::sleep_for(100ms);
    }
    qmp_.emplace(driver_.qmpPath(kID));
    return {};
  }
  Status stop() {
    qmp_.reset();
    return driver_.ForceStop(Context::background(), kID);
  }

  Result<nlohmann::json> query(const std::string& command) {
    auto client = KILN_TRY(qemu::QMPClient::dial(qmp_ ? qmp_->real() : driver_.qmpPath(kID), 5s));
    client.setTimeout(5s);
    return client.execute(command);
  }
  std::string runState() {
    auto st = query("query-status");
    return st ? st->value("status", "") : st.error().message();
  }

  test::TempDir dir_;
  testing::ProcessGuard guard_;
  Driver driver_;
  std::string firmware_;
  const std::string boot_ = dir_.join("disk.qcow2");
  const std::string data_ = dir_.join("data.qcow2");
  const std::vector<std::string> disks_ = {boot_, data_};
  std::optional<RecordingQMP> qmp_;  // while the VM runs
};

TEST_F(DriverSnapshotTest, RunningAndStoppedVM) {
  const auto ctx = Context::background();
  ASSERT_TRUE(start(256));
  const std::regex jobID(R"(snapshot-(save|load|delete)-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})");

  // With memory: a job whose saved state goes to the boot disk's node, the
  // tag to every disk's.
  auto taken = driver_.CreateSnapshot(ctx, kID, "s1", true, disks_);
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_EQ(*taken, (Snapshot{.tag = "s1", .has_ram = true}));
  auto sent = qmp_->take();
  EXPECT_EQ(names(sent),
            (std::vector<std::string>{"query-block", "query-block", "snapshot-save", "query-jobs", "job-dismiss"}));
  const auto save = argumentsOf(sent, "snapshot-save");
  ASSERT_TRUE(save.is_object());
  const std::string bootNode = save["vmstate"], dataNode = save["devices"][1];
  EXPECT_EQ(save["devices"], nlohmann::json::array({bootNode, dataNode}));
  EXPECT_EQ(save["tag"], "s1");
  EXPECT_TRUE(std::regex_match(save["job-id"].get<std::string>(), jobID)) << save.dump();
  EXPECT_EQ(argumentsOf(sent, "job-dismiss")["id"], save["job-id"]);

  // Disk-only: one transaction over both disks.
  taken = driver_.CreateSnapshot(ctx, kID, "d1", false, disks_);
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_EQ(*taken, (Snapshot{.tag = "d1", .has_ram = false}));
  sent = qmp_->take();
  EXPECT_EQ(names(sent), (std::vector<std::string>{"query-block", "query-block", "transaction"}));
  EXPECT_EQ(argumentsOf(sent, "transaction"),
            nlohmann::json::parse(R"({"actions":[{"type":"blockdev-snapshot-internal-sync","data":{"device":")" +
                                  bootNode + R"(","name":"d1"}},{"type":"blockdev-snapshot-internal-sync","data":{)"
                                  R"("device":")" + dataNode + R"(","name":"d1"}}]})"));
  EXPECT_EQ(runState(), "running");

  auto list = driver_.ListSnapshots(ctx, boot_);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(tags(*list), (std::vector<std::string>{"s1", "d1"}));
  EXPECT_TRUE((*list)[0].has_ram);
  EXPECT_GT((*list)[0].size_bytes, 0);
  EXPECT_FALSE((*list)[1].has_ram);
  EXPECT_EQ((*list)[1].size_bytes, 0);
  const std::regex rfc3339(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z)");
  for (const auto& s : *list) EXPECT_TRUE(std::regex_match(s.created_at, rfc3339)) << s.created_at;
  EXPECT_EQ(imageSnapshots(data_), (std::vector<std::pair<std::string, int64_t>>{{"s1", 0}, {"d1", 0}}));
  EXPECT_TRUE(qmp_->take().empty()) << "the listing reads the file";

  // Refused before the guest is paused: a snapshot without memory, an
  // unknown tag.
  const struct {
    const char* tag;
    std::string message;
  } refused[] = {
      {"d1", "snapshot \"d1\" has no saved RAM; stop the VM before restoring it"},
      {"nope", "snapshot \"nope\" not found"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.tag);
    auto st = driver_.RestoreSnapshot(ctx, kID, r.tag, disks_);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), r.message);
    EXPECT_EQ(names(qmp_->take()), (std::vector<std::string>{"query-block", "query-block", "query-named-block-nodes"}));
    EXPECT_EQ(runState(), "running");
  }

  // A disk QEMU does not have fails the node lookup before anything is
  // asked of it.
  const std::string stray = dir_.join("stray.qcow2");
  auto st = outcome(driver_.CreateSnapshot(ctx, kID, "s2", true, {boot_, stray}));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no attached disk for " + stray);
  EXPECT_EQ(driver_.CreateSnapshot(ctx, kID, "s2", true, {}).error().message(), "no snapshot-capable disks attached");
  EXPECT_EQ(names(qmp_->take()), (std::vector<std::string>{"query-block", "query-block"}));

  // Back to the state with memory: paused, loaded, resumed.
  st = driver_.RestoreSnapshot(ctx, kID, "s1", disks_);
  ASSERT_TRUE(st) << st.error().message();
  sent = qmp_->take();
  EXPECT_EQ(names(sent), (std::vector<std::string>{"query-block", "query-block", "query-named-block-nodes", "stop",
                                                   "snapshot-load", "query-jobs", "job-dismiss", "cont"}));
  const auto load = argumentsOf(sent, "snapshot-load");
  EXPECT_EQ(load["vmstate"], bootNode);
  EXPECT_EQ(load["devices"], nlohmann::json::array({bootNode, dataNode}));
  EXPECT_TRUE(std::regex_match(load["job-id"].get<std::string>(), jobID)) << load.dump();
  EXPECT_EQ(runState(), "running");

  // A tag QEMU refuses to save again fails as the job does.
  st = outcome(driver_.CreateSnapshot(ctx, kID, "s1", true, disks_));
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), StartsWith("snapshot job failed: "));
  EXPECT_EQ(runState(), "running");

  (void)qmp_->take();
  st = driver_.DeleteSnapshot(ctx, kID, "d1", disks_);
  ASSERT_TRUE(st) << st.error().message();
  sent = qmp_->take();
  EXPECT_EQ(names(sent), (std::vector<std::string>{"query-block", "query-block", "snapshot-delete", "query-jobs",
                                                   "job-dismiss"}));
  const auto deleted = argumentsOf(sent, "snapshot-delete");
  EXPECT_EQ(deleted["devices"], nlohmann::json::array({bootNode, dataNode}));
  EXPECT_EQ(deleted["tag"], "d1");
  EXPECT_TRUE(std::regex_match(deleted["job-id"].get<std::string>(), jobID)) << deleted.dump();
  EXPECT_EQ(tags(driver_.ListSnapshots(ctx, boot_).value()), std::vector<std::string>{"s1"});
  EXPECT_EQ(imageSnapshots(data_), (std::vector<std::pair<std::string, int64_t>>{{"s1", 0}}));

  // Restarted with more memory, the saved state no longer fits: the load
  // fails inside QEMU, and the guest, paused for it, runs again.
  ASSERT_TRUE(stop());
  ASSERT_TRUE(start(384));
  st = driver_.RestoreSnapshot(ctx, kID, "s1", disks_);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), StartsWith("snapshot job failed: "));
  EXPECT_EQ(names(qmp_->take()), (std::vector<std::string>{"query-block", "query-block", "query-named-block-nodes",
                                                           "stop", "snapshot-load", "query-jobs", "job-dismiss",
                                                           "cont"}));
  EXPECT_EQ(runState(), "running");
  ASSERT_TRUE(stop());

  // Stopped: qemu-img on the files. Memory cannot be saved without a
  // running guest.
  taken = driver_.CreateSnapshot(ctx, kID, "off", true, disks_);
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_EQ(*taken, (Snapshot{.tag = "off", .has_ram = false}));
  list = driver_.ListSnapshots(ctx, boot_);
  ASSERT_TRUE(list);
  ASSERT_EQ(tags(*list), (std::vector<std::string>{"s1", "off"}));
  EXPECT_FALSE((*list)[1].has_ram);
  EXPECT_EQ((*list)[1].size_bytes, 0);
  EXPECT_EQ(imageSnapshots(data_), (std::vector<std::pair<std::string, int64_t>>{{"s1", 0}, {"off", 0}}));
  ASSERT_TRUE(driver_.RestoreSnapshot(ctx, kID, "s1", disks_));
  ASSERT_TRUE(driver_.RestoreSnapshot(ctx, kID, "off", disks_));
  ASSERT_TRUE(driver_.DeleteSnapshot(ctx, kID, "off", disks_));
  EXPECT_EQ(tags(driver_.ListSnapshots(ctx, boot_).value()), std::vector<std::string>{"s1"});
  EXPECT_EQ(imageSnapshots(data_), (std::vector<std::pair<std::string, int64_t>>{{"s1", 0}}));

  // The first disk that fails stops the loop; those before it keep the
  // change.
  st = driver_.DeleteSnapshot(ctx, kID, "off", disks_);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), StartsWith("snapshot " + boot_ + ": exit status 1: "));
  ASSERT_TRUE(driver_.DeleteSnapshot(ctx, kID, "s1", {data_}));
  st = driver_.DeleteSnapshot(ctx, kID, "s1", disks_);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), StartsWith("snapshot " + data_ + ": exit status 1: "));
  EXPECT_TRUE(driver_.ListSnapshots(ctx, boot_).value().empty());

  auto missing = driver_.ListSnapshots(ctx, dir_.join("missing.qcow2"));
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), StartsWith("read snapshots: exit status 1: "));
  EXPECT_THAT(missing.error().message(), HasSubstr("missing.qcow2"));
}

}  // namespace
}  // namespace kiln::vm
