// Snapshot outcomes a real QEMU does not produce on demand: a poll whose
// connection is lost while the job runs, QEMU gone in the middle of a job,
// a load QEMU refuses after the guest was paused. Scripted QMP peers serve
// the VM's qmp.sock one connection after another (what a real QEMU does is
// in snapshots_test.cpp).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "qemu/qmp.h"
#include "qemu/qmp_fake.h"
#include "storage/storage.h"
#include "support/testsupport.h"
#include "vm/driver.h"

namespace kiln::vm {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using qemu::test::FakeQMP;
using qemu::test::Peer;
using ::testing::ElementsAre;

constexpr const char* kVM = "vm1";
constexpr const char* kOK = R"({"return": {}})";

std::string jobs(const std::string& id, const std::string& status) {
  return json{{"return", json::array({{{"id", id}, {"status", status}, {"type", "snapshot-save"}}})}}.dump();
}

class SnapshotOutcomeTest : public ::testing::Test {
 protected:
  // The test process stands in for the VM's QEMU: the Driver finds it
  // running through the PID files and talks to the scripted qmp.sock.
  void SetUp() override {
    ASSERT_TRUE(storage::EnsurePrivateDir(driver_.vmDir(kVM)));
    const pid_t self = ::getpid();
    ASSERT_TRUE(storage::WriteFile(driver_.identityPath(kVM), platform::processIdentity(self).value(), 0600));
    ASSERT_TRUE(storage::WriteFile(driver_.pidPath(kVM), std::to_string(self), 0600));
    ASSERT_TRUE(driver_.Status(kVM).running());
  }

  // Answers query-block with the one disk.
  void blockDevices(Peer& p) {
    if (!p.readCommand()) return;
    p.send(json{{"return", json::array({{{"device", ""},
                                         {"inserted", {{"node-name", "node0"}, {"image", {{"filename", disk_}}}}}}})}}
               .dump() +
           "\n");
  }

  test::TempDir dir_;
  Driver driver_{dir_.join("run")};
  const std::string disk_ = dir_.join("disk.qcow2");
};

TEST_F(SnapshotOutcomeTest, APollThatDoesNotGetThroughIsTriedAgainWhileTheVMRuns) {
  std::string jobID;
  std::optional<FakeQMP> fake;
  // The job starts; the poll on its connection finds it running, and the
  // connection ends.
  fake.emplace(driver_.qmpPath(kVM), [&](Peer& p) {
    if (!p.handshake()) return;
    blockDevices(p);
    auto save = p.readCommand();
    if (!save) return;
    jobID = (*save)["arguments"]["job-id"];
    p.send(std::string(kOK) + "\n");
    if (!p.readCommand()) return;
    p.close();
  });
  auto taken = std::async(std::launch::async, [&] { return driver_.CreateSnapshot(Context::background(), kVM, "s1", true, {disk_}); });
  EXPECT_THAT(fake->finishNames(), ElementsAre("qmp_capabilities", "query-block", "snapshot-save", "query-jobs"));
  // Nobody listens for a while; then a poll finds it running, the next one
  // concluded.
  fake.reset();
  std::this_thread::sleep_for(700ms);
  for (const char* status : {"running", "concluded"}) {
    fake.emplace(driver_.qmpPath(kVM), [&, status](Peer& p) {
      if (!p.handshake() || !p.readCommand()) return;
      p.send(jobs(jobID, status) + "\n");
      if (std::string(status) == "concluded" && p.readCommand()) p.send(std::string(kOK) + "\n");
      p.waitClosed();
    });
    const auto names = fake->finishNames();
    if (std::string(status) == "concluded") {
      EXPECT_THAT(names, ElementsAre("qmp_capabilities", "query-jobs", "job-dismiss"));
    }
    fake.reset();
  }
  ASSERT_EQ(taken.wait_for(10s), std::future_status::ready);
  auto result = taken.get();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(result->has_ram);
}

TEST_F(SnapshotOutcomeTest, AJobWhoseQEMUEndsFailsInsteadOfWaiting) {
  // A child process stands in for QEMU here, so that it can end.
  auto child = platform::spawn({.program = "sleep", .args = {"60"}});
  ASSERT_TRUE(child) << child.error().message();
  ASSERT_TRUE(storage::WriteFile(driver_.identityPath(kVM), platform::processIdentity(*child).value(), 0600));
  ASSERT_TRUE(storage::WriteFile(driver_.pidPath(kVM), std::to_string(*child), 0600));
  FakeQMP fake(driver_.qmpPath(kVM), [&](Peer& p) {
    if (!p.handshake()) return;
    blockDevices(p);
    if (!p.readCommand()) return;
    p.send(std::string(kOK) + "\n");
    if (!p.readCommand()) return;
    // QEMU goes away with the job, and its socket with it.
    ::kill(*child, SIGKILL);
    ::waitpid(*child, nullptr, 0);
    ::unlink(driver_.qmpPath(kVM).c_str());
    p.close();
  });
  const auto t0 = std::chrono::steady_clock::now();
  auto st = driver_.DeleteSnapshot(Context::background(), kVM, "s1", {disk_});
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(&qemu::kQMPUnknown)) << st.error().message();
  EXPECT_THAT(fake.finishNames(), ElementsAre("qmp_capabilities", "query-block", "snapshot-delete", "query-jobs"));
}

TEST_F(SnapshotOutcomeTest, ALoadRefusedAfterThePauseResumesTheGuest) {
  std::optional<FakeQMP> fake;  // the refusal comes over the first connection
  fake.emplace(driver_.qmpPath(kVM), [&](Peer& p) {
    if (!p.handshake()) return;
    blockDevices(p);
    if (!p.readCommand()) return;  // query-named-block-nodes
    p.send(json{{"return", json::array({{{"node-name", "node0"},
                                         {"image", {{"snapshots", json::array({{{"name", "s1"},
                                                                                {"vm-state-size", 4096}}})}}}}})}}
               .dump() +
           "\n");
    if (!p.readCommand()) return;  // stop
    p.send(std::string(kOK) + "\n");
    if (!p.readCommand()) return;  // snapshot-load
    p.send(R"({"error": {"class": "GenericError", "desc": "Device 'node0' is busy"}})" "\n");
    if (!p.readCommand()) return;  // cont, over the connection the refusal left usable
    p.send(std::string(kOK) + "\n");
    p.waitClosed();
  });
  auto st = driver_.RestoreSnapshot(Context::background(), kVM, "s1", {disk_});
  EXPECT_THAT(fake->finishNames(), ElementsAre("qmp_capabilities", "query-block", "query-named-block-nodes", "stop",
                                               "snapshot-load", "cont"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "qmp GenericError: Device 'node0' is busy");
}

}  // namespace
}  // namespace kiln::vm
