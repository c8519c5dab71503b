// Disk hot-plug outcomes a real QEMU does not produce on demand: a command
// QEMU never answers, a connection lost after a command was sent, a backend
// that cannot be closed again. A scripted QMP peer serves the VM's qmp.sock
// (what a real QEMU does is in driver_integration_test.cpp).
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "qemu/launch.h"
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

constexpr const char* kVM = "vm1";
constexpr const char* kDisk = "5f0c2a7e-8d1b-4c3e-9a6f-2b7d9e1c4a80";
constexpr const char* kOK = R"({"return": {}})";

std::string refusal(const std::string& desc) {
  return json{{"error", {{"class", "GenericError"}, {"desc", desc}}}}.dump();
}

// What the peer does with one command once it has arrived.
enum class Answer { Send, Close, Silence };
struct Reply {
  Answer answer = Answer::Send;
  std::string line;  // for Send
};

// Handshakes, then answers the commands in order. A closed connection ends
// the script; silence keeps the connection open, answering nothing, until
// the client gives up and closes it.
FakeQMP::Script answering(std::vector<Reply> replies) {
  return [replies = std::move(replies)](Peer& p) {
    if (!p.handshake()) return;
    for (const auto& r : replies) {
      if (!p.readCommand()) return;
      if (r.answer == Answer::Close) return p.close();
      if (r.answer == Answer::Silence) return p.waitClosed();
      p.send(r.line + "\n");
    }
    p.waitClosed();
  };
}

class DiskOutcomeTest : public ::testing::Test {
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

  test::TempDir dir_;
  Driver driver_{dir_.join("run")};
};

TEST_F(DiskOutcomeTest, UnconfirmedStepsLeaveTheBackendOpen) {
  const std::string node = qemu::diskNodeName(kDisk);
  const std::string path = dir_.join("data.qcow2");
  const json blockdevAdd = {{"execute", "blockdev-add"},
                            {"arguments",
                             {{"driver", "qcow2"},
                              {"node-name", node},
                              {"file", {{"driver", "file"}, {"filename", path}}}}}};
  const json deviceAdd = {{"execute", "device_add"},
                          {"arguments",
                           {{"driver", "scsi-hd"},
                            {"bus", "scsi.0"},
                            {"id", std::string("device-") + kDisk},
                            {"drive", node},
                            {"serial", kDisk},
                            {"device_id", node.substr(0, 20)}}}};
  const json blockdevDel = {{"execute", "blockdev-del"}, {"arguments", {{"node-name", node}}}};
  const std::string noBus = refusal("Bus 'scsi.0' not found");

  const struct {
    const char* name;
    std::vector<Reply> replies;
    std::vector<json> commands;  // after qmp_capabilities
    std::string message;
  } cases[] = {
      {"blockdev-add never answered",
       {{Answer::Silence}},
       {blockdevAdd},
       "disk backend remains open: blockdev-add outcome unknown: qmp read: i/o timeout"},
      {"connection lost after device_add",
       {{Answer::Send, kOK}, {Answer::Close}},
       {blockdevAdd, deviceAdd},
       "disk backend remains open: device_add outcome unknown: qmp read: connection closed"},
      {"refused device whose backend cannot be closed",
       {{Answer::Send, kOK}, {Answer::Send, noBus}, {Answer::Send, refusal("Node " + node + " is in use")}},
       {blockdevAdd, deviceAdd, blockdevDel},
       "disk backend remains open: attach disk: qmp GenericError: Bus 'scsi.0' not found; close backend: "
       "qmp GenericError: Node " + node + " is in use"},
      {"refused device, connection lost while closing its backend",
       {{Answer::Send, kOK}, {Answer::Send, noBus}, {Answer::Close}},
       {blockdevAdd, deviceAdd, blockdevDel},
       "disk backend remains open: attach disk: qmp GenericError: Bus 'scsi.0' not found; close backend: "
       "qmp read: connection closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeQMP fake(driver_.qmpPath(kVM), answering(c.replies));
    const auto t0 = std::chrono::steady_clock::now();
    auto st = driver_.AttachDisk(Context::background(), kVM, kDisk, path);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 8s) << "the operation's deadline was not kept";
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.message);
    EXPECT_TRUE(st.error().is(&kDiskBackendOpen));
    EXPECT_EQ(st.error().kind(), ErrorKind::OutcomeUnknown);
    auto sent = fake.finish();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.front().value("execute", ""), "qmp_capabilities");
    sent.erase(sent.begin());
    EXPECT_EQ(sent, c.commands);
  }
}

}  // namespace
}  // namespace kiln::vm
