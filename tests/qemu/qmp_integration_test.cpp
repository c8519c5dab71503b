// The QMP client against a real qemu-system-aarch64 (software emulation,
// paused before the guest starts: no firmware needed).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "qemu/qmp.h"
#include "support/testsupport.h"

extern char** environ;

namespace kiln::qemu {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using ::testing::HasSubstr;

constexpr auto kDial = 5s;

// Starts a program with its output going to `logPath`; 0 when it cannot.
pid_t start(const std::vector<std::string>& argv, const std::string& logPath) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : 0;
}

// Runs a program to completion; its exit status, or -1.
int run(const std::vector<std::string>& argv, const std::string& logPath) {
  pid_t pid = start(argv, logPath);
  if (pid <= 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  for (const auto& dir : kiln::split(path, ':')) {
    if (::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Owns a started QEMU: kills and reaps it unless it has already exited, so
// a failing assertion never leaves one running.
class QemuProcess {
 public:
  QemuProcess() = default;
  explicit QemuProcess(pid_t pid) : pid_(pid) {}
  QemuProcess(const QemuProcess&) = delete;
  QemuProcess& operator=(const QemuProcess&) = delete;
  ~QemuProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }

  pid_t pid() const { return pid_; }
  // True (and the process reaped) when it exits within `timeout`.
  bool waitExit(std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (pid_ > 0) {
      int status;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_ || (r < 0 && errno != EINTR)) {
        pid_ = 0;
        return true;
      }
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

 private:
  pid_t pid_ = 0;
};

class QMPIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!onPath("qemu-system-aarch64") || !onPath("qemu-img"))
      GTEST_SKIP() << "qemu-system-aarch64 and qemu-img are needed on PATH";
    sock_ = dir_.join("qmp.sock");
    log_ = dir_.join("qemu.log");
    pid_t pid = start({"qemu-system-aarch64", "-machine", "virt", "-accel", "tcg", "-cpu", "max", "-m", "128",
                       "-nographic", "-nodefaults", "-display", "none", "-qmp",
                       "unix:" + sock_ + ",server=on,wait=off", "-S", "-device", "virtio-scsi-pci,id=scsi"},
                      log_);
    ASSERT_GT(pid, 0) << "cannot start qemu-system-aarch64";
    qemu_ = std::make_unique<QemuProcess>(pid);
    auto until = std::chrono::steady_clock::now() + 30s;
    while (!std::filesystem::exists(sock_)) {
      ASSERT_FALSE(qemu_->waitExit(0ms)) << "QEMU exited: " << kiln::test::readText(log_);
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "no QMP socket: " << kiln::test::readText(log_);
      std::this_thread::sleep_for(20ms);
    }
    // The socket exists before QEMU's main loop runs; on a busy machine the
    // greeting can take a while. Wait for it once, generously, so the tests
    // below can use the short timeouts callers use.
    auto ready = QMPClient::dial(sock_, 60s);
    ASSERT_TRUE(ready) << ready.error().message() << "\n" << kiln::test::readText(log_);
  }

  QMPClient dial() {
    auto c = QMPClient::dial(sock_, kDial);
    if (!c) ADD_FAILURE() << "dial: " << c.error().message();
    return std::move(c).value();
  }

  // Declared first, so it goes last: QEMU is killed before its directory
  // (and socket) is removed.
  kiln::test::TempDir dir_;
  std::string sock_;
  std::string log_;
  std::unique_ptr<QemuProcess> qemu_;
};

TEST_F(QMPIntegrationTest, StatusAndRefusedCommands) {
  QMPClient c = dial();
  c.setTimeout(5s);
  auto st = c.execute("query-status");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ((*st)["status"], "prelaunch");
  EXPECT_EQ((*st)["running"], false);

  auto bad = c.execute("no-such-command");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "qmp CommandNotFound: The command no-such-command has not been found");
  EXPECT_TRUE(bad.error().is(&kQMPRefused));
  EXPECT_FALSE(bad.error().is(&kQMPUnknown));

  auto badArgs = c.execute("device_del", json{{"id", "nothing-here"}});
  ASSERT_FALSE(badArgs);
  EXPECT_TRUE(badArgs.error().is(&kQMPRefused));
  EXPECT_THAT(badArgs.error().message(), HasSubstr("qmp DeviceNotFound: "));

  // Still usable after refusals.
  ASSERT_TRUE(c.execute("query-status"));

}

TEST_F(QMPIntegrationTest, OneConnectionAtATime) {
  // QEMU serves one QMP client at a time: while a connection is open, a
  // second one is accepted but never greeted, and its dial gives up at the
  // timeout with an unknown outcome.
  QMPClient first = dial();
  auto start = std::chrono::steady_clock::now();
  auto second = QMPClient::dial(sock_, 1s);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "qmp greeting: qmp read: i/o timeout");
  EXPECT_TRUE(second.error().is(&kQMPUnknown));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  // Once the first is closed, the next operation's connection works.
  first.close();
  QMPClient third = dial();
  third.setTimeout(5s);
  ASSERT_TRUE(third.execute("query-status"));
}

TEST_F(QMPIntegrationTest, SendFileHandsADescriptorToQEMU) {
  QMPClient c = dial();
  c.setTimeout(5s);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd readEnd(fds[0]), writeEnd(fds[1]);

  auto st = c.sendFile("kiln-test-fd", writeEnd.get());
  ASSERT_TRUE(st) << st.error().message();
  writeEnd.reset();
  // QEMU holds the write end now: the pipe does not report hang-up.
  pollfd p{readEnd.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 200), 0);

  ASSERT_TRUE(c.execute("closefd", json{{"fdname", "kiln-test-fd"}}));
  // Once QEMU closes it, the last write end is gone.
  p = {readEnd.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  EXPECT_TRUE(p.revents & POLLHUP);

  auto again = c.execute("closefd", json{{"fdname", "kiln-test-fd"}});
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(&kQMPRefused));
}

TEST_F(QMPIntegrationTest, BlockdevAddAndNodeLookup) {
  const std::string image = dir_.join("data.qcow2");
  const std::string link = dir_.join("link.qcow2");
  ASSERT_EQ(run({"qemu-img", "create", "-q", "-f", "qcow2", image, "16M"}, log_), 0) << kiln::test::readText(log_);
  ASSERT_EQ(::symlink(image.c_str(), link.c_str()), 0);

  QMPClient c = dial();
  c.setTimeout(5s);
  json add = {{"driver", "qcow2"}, {"node-name", "disk-data1"}, {"file", {{"driver", "file"}, {"filename", image}}}};
  auto r = c.execute("blockdev-add", add);
  ASSERT_TRUE(r) << r.error().message();
  // The same node name twice is refused, and the connection goes on.
  auto dup = c.execute("blockdev-add", add);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().is(&kQMPRefused)) << dup.error().message();

  r = c.execute("device_add", json{{"driver", "scsi-hd"}, {"bus", "scsi.0"}, {"id", "device-data1"},
                                   {"drive", "disk-data1"}, {"serial", "data1"}});
  ASSERT_TRUE(r) << r.error().message();

  auto node = c.blockNodeForFile(image);
  ASSERT_TRUE(node) << node.error().message();
  EXPECT_EQ(*node, "disk-data1");

  auto viaLink = c.blockNodeForFile(link);
  ASSERT_FALSE(viaLink);
  EXPECT_EQ(viaLink.error().message(), "no attached disk for " + link);

  auto devices = c.queryBlock();
  ASSERT_TRUE(devices) << devices.error().message();
  bool seen = false;
  for (const auto& d : *devices) {
    if (d.nodeName != "disk-data1") continue;
    seen = true;
    EXPECT_EQ(d.virtualSize, 16u << 20);
  }
  EXPECT_TRUE(seen);
}

TEST_F(QMPIntegrationTest, QuitEndsQEMUAndRemovesTheSocket) {
  QMPClient c = dial();
  c.setTimeout(5s);
  auto r = c.execute("quit");
  ASSERT_TRUE(r) << r.error().message();
  c.close();
  ASSERT_TRUE(qemu_->waitExit(10000ms)) << "QEMU still running after quit";
  EXPECT_FALSE(std::filesystem::exists(sock_));
  // Nothing listens any more.
  auto late = QMPClient::dial(sock_, 1s);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().is(&kQMPUnknown));
}

}  // namespace
}  // namespace kiln::qemu
