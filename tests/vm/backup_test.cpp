// Live backups with a real qemu-system-aarch64 (software emulation) running
// the carried UEFI firmware over qcow2 disks: what the copies hold, what a
// refused or failed backup leaves behind (nothing), and that a long copy
// neither holds QEMU's monitor nor outlives its caller or its QEMU. The
// firmware runs no guest agent; where one is needed, a scripted agent takes
// the place of QEMU's guest-agent.sock and notes what it is asked.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/fd.h"
#include "platform/command.h"
#include "qemu/assets.h"
#include "qemu/launch.h"
#include "qemu/qmp.h"
#include "storage/storage.h"
#include "support/capture_sink.h"
#include "support/testsupport.h"
#include "vm/driver.h"
#include "vm/driver_support.h"

namespace kiln::vm {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kID = "vm1";
constexpr const char* kDataDisk = "0b5e7c1a-3f2d-4e8b-9c6a-1d2e3f4a5b6c";
constexpr int64_t kMiB = 1 << 20;

// Runs a QEMU tool (qemu-img, qemu-io) to its end; its output on failure.
Result<std::string> tool(const std::string& name, const std::vector<std::string>& args) {
  auto program = KILN_TRY(qemu::Locate(name));
  platform::ExecRunner runner;
  auto r = runner.run(Context::background(), {.program = program, .args = args});
  if (!r.status) return fail(r.status.error().wrap(fmt::format("{}: {}", name, r.output)));
  return r.output;
}

// The reply to one QMP command, over a connection of its own.
Result<json> qmp(Driver& driver, const std::string& command, const json& args = nullptr) {
  auto client = KILN_TRY(qemu::QMPClient::dial(driver.qmpPath(kID), 5s));
  client.setTimeout(5s);
  return client.execute(command, args);
}

// The IDs of the block jobs QEMU lists ("error: ..." when it cannot be
// asked).
std::vector<std::string> blockJobs(Driver& driver) {
  auto jobs = qmp(driver, "query-block-jobs");
  if (!jobs) return {"error: " + jobs.error().message()};
  std::vector<std::string> ids;
  for (const auto& j : *jobs) ids.push_back(j.value("device", ""));
  return ids;
}

// The files of the block nodes QEMU has open under `dir`.
std::vector<std::string> openFilesUnder(Driver& driver, const std::string& dir) {
  auto nodes = qmp(driver, "query-named-block-nodes", {{"flat", true}});
  if (!nodes) return {"error: " + nodes.error().message()};
  std::vector<std::string> files;
  for (const auto& n : *nodes) {
    const std::string file = n.value("file", "");
    if (file.starts_with(dir + "/")) files.push_back(file);
  }
  return files;
}

// The block node and virtual size of the attached image `file`.
std::pair<std::string, int64_t> attached(Driver& driver, const std::string& file) {
  auto devices = qmp(driver, "query-block");
  if (!devices) return {"error: " + devices.error().message(), 0};
  for (const auto& dev : *devices) {
    auto inserted = dev.find("inserted");
    if (inserted == dev.end() || !inserted->contains("image")) continue;
    const json& image = inserted->at("image");
    if (image.value("filename", "") == file)
      return {inserted->value("node-name", ""), image.value("virtual-size", int64_t{0})};
  }
  return {"none", 0};
}

// Waits until QEMU lists a backup job and caps its speed at `bytesPerSecond`
// (0: no cap), so the copy lasts while the test does something else. The
// job's ID; empty when none appeared within 20 s.
std::string throttleBackup(Driver& driver, int64_t bytesPerSecond) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) {
    for (const auto& id : blockJobs(driver)) {
      if (!id.starts_with("backup-")) continue;
      auto set = qmp(driver, "block-job-set-speed", {{"device", id}, {"speed", bytesPerSecond}});
      if (set) return id;
    }
    std::this_thread::sleep_for(5ms);
  }
  return "";
}

// A guest agent served on `path` in place of QEMU's socket. It answers the
// synchronisation handshake, freezes and thaws (refusing either when told
// to) and notes each freeze and thaw it is asked for, followed by what
// `probe` says at that moment.
class FakeAgent {
 public:
  FakeAgent(std::string path, std::function<std::string()> probe) : path_(std::move(path)), probe_(std::move(probe)) {
    ::unlink(path_.c_str());
    listener_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_.get(), 4) != 0) {
      ADD_FAILURE() << "fake agent: listen on " << path_ << ": " << std::strerror(errno);
      return;
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeAgent() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::unlink(path_.c_str());
  }
  FakeAgent(const FakeAgent&) = delete;
  FakeAgent& operator=(const FakeAgent&) = delete;

  std::atomic<bool> refuseFreeze{false}, refuseThaw{false};
  // Runs when a freeze is asked for, before it is answered.
  std::function<void()> onFreeze;

  std::vector<std::string> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    seen_.clear();
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{listener_.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (conn.valid()) converse(conn.get());
    }
  }

  // One connection: a command per line (behind the client's 0xFF parser
  // resets), until the client leaves.
  void converse(int fd) {
    std::string buf;
    while (!stop_) {
      auto nl = buf.find('\n');
      if (nl == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char chunk[1024];
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) return;
        buf.append(chunk, static_cast<size_t>(n));
        continue;
      }
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      line.erase(0, line.find_first_not_of('\xff'));
      auto cmd = json::parse(line, nullptr, false);
      if (cmd.is_discarded()) return;
      const std::string name = cmd.value("execute", "");
      std::string reply = json{{"return", 1}}.dump();
      if (name == "guest-sync-delimited") {
        reply = "\xff" + json{{"return", cmd["arguments"]["id"]}}.dump();
      } else if (name == "guest-fsfreeze-freeze" || name == "guest-fsfreeze-thaw") {
        const bool freeze = name == "guest-fsfreeze-freeze";
        note(std::string(freeze ? "freeze" : "thaw") + " " + probe_());
        if (freeze && onFreeze) onFreeze();
        if (freeze ? refuseFreeze.load() : refuseThaw.load())
          reply = json{{"error", {{"class", "GenericError"}, {"desc", "no file system to freeze"}}}}.dump();
      } else {
        reply = json{{"error", {{"class", "CommandNotFound"}, {"desc", name}}}}.dump();
      }
      reply += "\n";
      if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) return;
    }
  }

  void note(std::string what) {
    std::lock_guard lock(mu_);
    seen_.push_back(std::move(what));
  }

  std::string path_;
  std::function<std::string()> probe_;
  UniqueFd listener_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> seen_;
  std::thread thread_;
};

class BackupTest : public ::testing::Test {
 protected:
  BackupTest() : guard_(dir_.path()), driver_(dir_.join("run"), options()) {
    guard_.watchPIDFile(driver_.pidPath(kID));
  }

  // Short guest agent waits: QEMU's own socket never answers here.
  static DriverOptions options() {
    DriverOptions o;
    o.guestAgent.dial = 1s;
    o.guestAgent.thawDial = 1s;
    o.guestAgent.thawRetry = 200ms;
    o.guestAgent.thawGiveUp = 2s;
    return o;
  }

  void SetUp() override {
    for (const char* name : {"qemu-system-aarch64", "qemu-img", "qemu-io"}) {
      if (!qemu::Locate(name)) GTEST_SKIP() << name << " is needed";
    }
    auto fw = qemu::EnsureContext(Context::background(), dir_.join("firmware"));
    ASSERT_TRUE(fw) << fw.error().message();
    firmware_ = *fw;
  }

  // A qcow2 image of `sizeMiB` whose first `filledMiB` hold `pattern`.
  std::string image(const std::string& name, int64_t sizeMiB, int64_t filledMiB, int pattern) {
    const std::string path = dir_.join(name);
    auto made = tool("qemu-img", {"create", "-q", "-f", "qcow2", path, std::to_string(sizeMiB) + "M"});
    EXPECT_TRUE(made) << made.error().message();
    if (filledMiB > 0) {
      auto written = tool("qemu-io", {"-f", "qcow2", "-c",
                                      fmt::format("write -q -P {} 0 {}M", pattern, filledMiB), path});
      EXPECT_TRUE(written) << written.error().message();
    }
    return path;
  }

  // Starts the firmware VM with `boot` as its primary disk (none when
  // empty) and `data` as its data disk (none when empty).
  void start(const std::string& boot, const std::string& data) {
    qemu::Spec s;
    s.ID = kID;
    s.Name = kID;
    s.CPUs = 1;
    s.MemoryMiB = 256;
    s.Firmware = firmware_;
    s.Accelerator = qemu::Accel::TCG;
    s.DiskPath = boot;
    if (!data.empty()) s.Disks = {{kDataDisk, data}};
    auto started = driver_.StartPreparedContext(Context::background(), kID, [&] { return s; });
    ASSERT_TRUE(started) << started.error().message();
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!qmp(driver_, "query-status")) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "QMP did not answer";
      std::this_thread::sleep_for(100ms);
    }
  }

  // Whether `target` holds what `source` holds, read beside the running
  // QEMU; an empty text when it does, the difference otherwise.
  static std::string difference(const std::string& source, const std::string& target) {
    auto same = tool("qemu-img", {"compare", "-U", "-f", "qcow2", "-F", "qcow2", source, target});
    return same ? "" : same.error().message();
  }

  static std::string format(const std::string& path) {
    auto info = tool("qemu-img", {"info", "-U", "--output=json", path});
    if (!info) return info.error().message();
    return json::parse(*info).value("format", "");
  }

  std::string target(const std::string& name) const { return dir_.join("staging/" + name); }

  test::TempDir dir_;
  testing::ProcessGuard guard_;
  Driver driver_;
  std::string firmware_;
};

TEST_F(BackupTest, CopiesEveryDiskAtOnceWithoutAnAgent) {
  const std::string boot = image("disk.qcow2", 64, 16, 0x11), data = image("data.qcow2", 128, 40, 0x22);
  // Data beyond a hole: the copy keeps both the hole and what follows it.
  ASSERT_TRUE(tool("qemu-io", {"-f", "qcow2", "-c", "write -q -P 0x33 100M 3M", data}));
  start(boot, data);
  ASSERT_TRUE(storage::EnsurePrivateDir(dir_.join("staging")));

  auto sink = std::make_shared<test::CaptureSink>();
  const auto ctx = Context::background().withLogger(Logger(sink, Level::Debug));
  auto consistent = driver_.BackupDisks(ctx, kID, {{boot, target("disk.qcow2")}, {data, target("data.qcow2")}});
  ASSERT_TRUE(consistent) << consistent.error().message();
  EXPECT_FALSE(*consistent) << "no agent answered, so nothing was frozen";
  for (const auto& [source, copy] : {std::pair{boot, target("disk.qcow2")}, std::pair{data, target("data.qcow2")}}) {
    SCOPED_TRACE(copy);
    EXPECT_EQ(format(copy), "qcow2");
    EXPECT_EQ(std::filesystem::status(copy).permissions(), std::filesystem::perms::owner_read |
                                                              std::filesystem::perms::owner_write);
    EXPECT_EQ(difference(source, copy), "");
  }
  EXPECT_THAT(blockJobs(driver_), ::testing::IsEmpty()) << "every job is dismissed";
  EXPECT_THAT(openFilesUnder(driver_, dir_.join("staging")), ::testing::IsEmpty()) << "every target is closed";
  EXPECT_FALSE(sink->find("guest file systems thawed", "vm", kID)) << "no freeze, no thaw";
  EXPECT_TRUE(sink->find("disks backed up", "consistent", "false"));

  // The VM keeps running and takes another backup into new targets.
  EXPECT_TRUE(driver_.Status(kID).running());
  auto again = driver_.BackupDisks(Context::background(), kID, {{data, target("again.qcow2")}});
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(difference(data, target("again.qcow2")), "");
}

// Backups refused before anything is frozen or started: the agent is asked
// nothing, QEMU lists no job and no target appears; a target that exists
// keeps its bytes.
TEST_F(BackupTest, RefusesBeforeAnythingStarts) {
  const std::string boot = image("disk.qcow2", 64, 8, 0x11), data = image("data.qcow2", 64, 8, 0x22);
  start(boot, data);
  ASSERT_TRUE(storage::EnsurePrivateDir(dir_.join("staging")));
  FakeAgent agent(driver_.qgaPath(kID), [] { return std::string(); });
  const std::string occupied = target("occupied.qcow2");
  ASSERT_TRUE(storage::WriteFile(occupied, "someone else's file", 0600));
  const std::string elsewhere = dir_.join("elsewhere.qcow2");

  const struct {
    const char* name;
    std::vector<BackupJob> jobs;
    std::string message;
    ErrorKind kind;
  } cases[] = {
      {"a source that is not attached",
       {{boot, target("disk.qcow2")}, {elsewhere, target("elsewhere.qcow2")}},
       "no attached disk for " + elsewhere,
       ErrorKind::NotFound},
      {"a target that exists",
       {{boot, target("disk.qcow2")}, {data, occupied}},
       "backup target " + occupied + " exists",
       ErrorKind::Conflict},
      {"one target for two disks",
       {{boot, target("same.qcow2")}, {data, target("same.qcow2")}},
       "backup target " + target("same.qcow2") + " given twice",
       ErrorKind::InvalidArgument},
      {"a target whose directory is missing",
       {{boot, target("disk.qcow2")}, {data, dir_.join("missing/data.qcow2")}},
       "create backup target: create " + dir_.join("missing/data.qcow2") + ": no such file or directory",
       ErrorKind::Internal},
      {"nothing to copy", {}, "no disks to back up", ErrorKind::InvalidArgument},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = driver_.BackupDisks(Context::background(), kID, c.jobs);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_THAT(agent.seen(), ::testing::IsEmpty());
    EXPECT_THAT(blockJobs(driver_), ::testing::IsEmpty());
    EXPECT_THAT(openFilesUnder(driver_, dir_.join("staging")), ::testing::IsEmpty());
    std::vector<std::string> staged;
    for (const auto& e : std::filesystem::directory_iterator(dir_.join("staging")))
      staged.push_back(e.path().string());
    EXPECT_THAT(staged, ElementsAre(occupied));
    EXPECT_EQ(storage::ReadFile(occupied).value_or(""), "someone else's file");
  }

  ASSERT_TRUE(driver_.ForceStop(Context::background(), kID));
  auto stopped = driver_.BackupDisks(Context::background(), kID, {{boot, target("disk.qcow2")}});
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "vm vm1 is not running");
}

// With an agent the guest is frozen before the copies start (QEMU lists no
// job yet) and thawed as soon as they have (both jobs are listed, not yet
// dismissed); the backup is then consistent.
TEST_F(BackupTest, FreezesForTheTransactionAndThawsRightAfter) {
  const std::string boot = image("disk.qcow2", 64, 16, 0x11), data = image("data.qcow2", 64, 24, 0x22);
  start(boot, data);
  ASSERT_TRUE(storage::EnsurePrivateDir(dir_.join("staging")));
  const std::vector<BackupJob> jobs = {{boot, target("disk.qcow2")}, {data, target("data.qcow2")}};
  FakeAgent agent(driver_.qgaPath(kID), [&] { return fmt::format("jobs={}", blockJobs(driver_).size()); });

  auto sink = std::make_shared<test::CaptureSink>();
  auto consistent = driver_.BackupDisks(Context::background().withLogger(Logger(sink, Level::Debug)), kID, jobs);
  ASSERT_TRUE(consistent) << consistent.error().message();
  EXPECT_TRUE(*consistent);
  EXPECT_THAT(agent.seen(), ElementsAre("freeze jobs=0", "thaw jobs=2"));
  for (const auto& j : jobs) EXPECT_EQ(difference(j.source, j.target), "") << j.target;
  EXPECT_THAT(blockJobs(driver_), ::testing::IsEmpty());
  EXPECT_THAT(openFilesUnder(driver_, dir_.join("staging")), ::testing::IsEmpty());
  auto thawed = sink->find("guest file systems thawed", "vm", kID);
  ASSERT_TRUE(thawed);
  EXPECT_EQ(thawed->fields.back().key, "frozen");
  EXPECT_TRUE(sink->find("disks backed up", "consistent", "true"));
}

// A freeze, a transaction or a thaw that fails: the guest is thawed (or
// asked to be, again), no job stays in QEMU and no target is left behind.
TEST_F(BackupTest, AFailedBackupThawsAndLeavesNothing) {
  const std::string boot = image("disk.qcow2", 64, 16, 0x11), data = image("data.qcow2", 64, 16, 0x22);
  start(boot, data);
  ASSERT_TRUE(storage::EnsurePrivateDir(dir_.join("staging")));
  FakeAgent agent(driver_.qgaPath(kID), [] { return std::string("asked"); });
  // While the guest is frozen, the data disk grows by 1 MiB: its target no
  // longer fits and QEMU refuses the whole transaction.
  auto grow = [&] {
    const auto [node, size] = attached(driver_, data);
    auto grown = qmp(driver_, "block_resize", {{"node-name", node}, {"size", size + kMiB}});
    EXPECT_TRUE(grown) << grown.error().message();
  };

  const struct {
    const char* name;
    bool refuseFreeze, refuseThaw, growDisk;
    std::string message;  // its start
    bool manyThaws;       // the thaw was retried
  } cases[] = {
      {"QEMU refuses the transaction", false, false, true,
       "start backup: qmp GenericError: Source and target image have different sizes", false},
      {"the agent refuses the freeze", true, false, false, "freeze guest: qmp GenericError: no file system to freeze",
       false},
      {"the agent refuses every thaw: the jobs that ran are cancelled or dismissed", false, true, false,
       "thaw guest: qmp GenericError: no file system to freeze", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agent.clear();
    agent.refuseFreeze = c.refuseFreeze;
    agent.refuseThaw = c.refuseThaw;
    agent.onFreeze = c.growDisk ? std::function<void()>(grow) : nullptr;
    auto r = driver_.BackupDisks(Context::background(), kID,
                                 {{boot, target("disk.qcow2")}, {data, target("data.qcow2")}});
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), StartsWith(c.message));
    EXPECT_FALSE(r.error().is(&kBackupCleanup)) << r.error().message();
    const auto seen = agent.seen();
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen.front(), "freeze asked");
    EXPECT_EQ(seen.back(), "thaw asked");
    if (!c.manyThaws) {
      EXPECT_EQ(seen.size(), 2u);
    }
    EXPECT_THAT(blockJobs(driver_), ::testing::IsEmpty());
    EXPECT_THAT(openFilesUnder(driver_, dir_.join("staging")), ::testing::IsEmpty());
    EXPECT_TRUE(std::filesystem::is_empty(dir_.join("staging")));
  }
}

// A copy capped at a low speed runs for as long as the test needs it. In
// the meantime other QMP users reach QEMU (a screenshot, a query); once
// uncapped it completes.
TEST_F(BackupTest, ALongCopyLeavesTheMonitorToOthers) {
  const std::string data = image("data.qcow2", 512, 384, 0x5a);
  start("", data);
  ASSERT_TRUE(storage::EnsurePrivateDir(dir_.join("staging")));
  Result<bool> result = fail("not run");
  std::jthread backup([&] { result = driver_.BackupDisks(Context::background(), kID, {{data, target("data.qcow2")}}); });
  const std::string job = throttleBackup(driver_, 4 * kMiB);
  ASSERT_FALSE(job.empty()) << "no backup job appeared";

  const auto t0 = std::chrono::steady_clock::now();
  auto shot = driver_.Screenshot(Context::background(), kID);
  EXPECT_TRUE(shot) << shot.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  auto jobs = qmp(driver_, "query-block-jobs");
  ASSERT_TRUE(jobs) << jobs.error().message();
  ASSERT_EQ(jobs->size(), 1u);
  EXPECT_EQ((*jobs)[0].value("status", ""), "running");
  EXPECT_LT((*jobs)[0].value("offset", 0), (*jobs)[0].value("len", 0));

  ASSERT_TRUE(qmp(driver_, "block-job-set-speed", {{"device", job}, {"speed", 0}}));
  backup.join();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(difference(data, target("data.qcow2")), "");
}

// A copy that is still running when its caller gives up or its QEMU dies:
// the backup ends at once with a clear error, its job is gone (another's
// stays) and its target removed.
TEST_F(BackupTest, ACopyEndsWithItsCallerOrItsQEMU) {
  const struct {
    const char* name;
    bool kill;  // else: the caller's context is cancelled
    std::string message;
  } cases[] = {
      {"the caller cancels", false, "context canceled"},
      {"QEMU is killed", true, "qemu exited before the backup finished"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string boot = image("disk.qcow2", 64, 1, 0x11), data = image("data.qcow2", 512, 256, 0x5a);
    start(boot, data);
    ASSERT_TRUE(storage::RemoveAll(dir_.join("staging")));
    ASSERT_TRUE(storage::EnsurePrivateDir(dir_.join("staging")));
    if (!c.kill) {
      // Someone else's copy of the other disk, which must outlive ours.
      auto other = qmp(driver_, "drive-backup",
                       {{"job-id", "someone-else"}, {"device", attached(driver_, boot).first}, {"sync", "full"},
                                                 {"target", dir_.join("other.qcow2")}, {"speed", 1}});
      ASSERT_TRUE(other) << other.error().message();
    }
    auto [ctx, cancel] = Context::background().withCancel();
    Result<bool> result = fail("not run");
    std::atomic<bool> finished{false};
    std::jthread backup([&, ctx = ctx] {
      result = driver_.BackupDisks(ctx, kID, {{data, target("data.qcow2")}});
      finished = true;
    });
    const std::string job = throttleBackup(driver_, kMiB);
    ASSERT_FALSE(job.empty()) << "no backup job appeared";
    const pid_t pid = driver_.Status(kID).pid;
    if (c.kill) {
      ASSERT_EQ(::kill(pid, SIGKILL), 0);
    } else {
      cancel();
    }
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!finished && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    if (!finished) {
      ADD_FAILURE() << "the backup went on";
      (void)qmp(driver_, "block-job-set-speed", {{"device", job}, {"speed", 0}});
      ::kill(pid, SIGKILL);
    }
    backup.join();
    cancel();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_FALSE(result.error().is(&kBackupCleanup));
    EXPECT_TRUE(std::filesystem::is_empty(dir_.join("staging")));
    if (c.kill) {
      EXPECT_FALSE(driver_.Status(kID).running());
    } else {
      EXPECT_THAT(blockJobs(driver_), ElementsAre("someone-else"));
      EXPECT_THAT(openFilesUnder(driver_, dir_.join("staging")), ::testing::IsEmpty());
      ASSERT_TRUE(driver_.ForceStop(Context::background(), kID));
    }
  }
}

}  // namespace
}  // namespace kiln::vm
