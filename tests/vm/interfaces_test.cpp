// Network interface hot-plug of the Driver against a scripted QMP peer on the
// VM's qmp.sock: the exact commands QEMU is sent, how each failure ends
// (definite: journal removed; uncertain: journal kept), and the journal.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/path.h"
#include "platform/descriptors.h"
#include "qemu/launch.h"
#include "qemu/qmp_fake.h"
#include "storage/storage.h"
#include "support/testsupport.h"
#include "vm/driver.h"

namespace kiln::vm {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using qemu::InterfaceSpec;
using qemu::test::FakeQMP;
using qemu::test::Peer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kVM = "vm1";
// A change refused because of an earlier journal returns exactly this text. A change that itself
// ends uncertain appends ": " and the cause.
constexpr const char* kUncertain = "network change needs recovery; stop/start the VM to reconcile";
constexpr const char* kOK = R"({"return": {}})";

// Carries both the device ID and its object path, as for a device that has an ID. The event for a
// NIC's sub-object, written out by hand in a test below, has a path but no "device".
std::string event(const std::string& name, const std::string& device) {
  return json{{"event", name},
              {"data", {{"device", device}, {"path", "/machine/peripheral/" + device}}},
              {"timestamp", {{"seconds", 1}, {"microseconds", 0}}}}
      .dump();
}
std::string deleted(const std::string& device) { return event("DEVICE_DELETED", device); }
std::string errorReply(const std::string& cls, const std::string& desc) {
  return json{{"error", {{"class", cls}, {"desc", desc}}}}.dump();
}
// Tests vary the major number alone, since that is what decides the form of a bridge backend.
std::string versionReply(int major) {
  return json{{"return", {{"qemu", {{"major", major}, {"minor", 2}, {"micro", 0}}}, {"package", ""}}}}.dump();
}

// One step of a scripted QEMU: the command it expects next and the lines it
// sends back once that command arrived (events and the reply, in order).
struct Step {
  std::string expect;
  // Sent in the order given, so {deleted("net1"), kOK} delivers the event before the reply and
  // {kOK, deleted("net1")} after it.
  std::vector<std::string> send;
};

// Answers the steps in order; an unexpected command ends the script (the
// test then sees it in the recorded commands). Afterwards it keeps the
// connection open, answering nothing, until the client closes it.
FakeQMP::Script scripted(std::vector<Step> steps) {
  return [steps = std::move(steps)](Peer& p) {
    if (!p.handshake()) return;
    for (const auto& s : steps) {
      auto cmd = p.readCommand();
      // Returning here closes the script early, so the client sees a lost connection instead of a
      // reply and the test does not hang on a wrong command.
      if (!cmd || cmd->value("execute", "") != s.expect) return;
      for (const auto& line : s.send) p.send(line + "\n");
    }
    // Holding the connection open is what makes an unanswered wait run into the Driver's timeout.
    // Hanging up would test a lost connection instead.
    p.waitClosed();
  };
}

// Built as JSON and compared as values, so the order of keys does not matter but a missing or
// extra argument does.
json cmd(const std::string& name, json arguments) { return json{{"execute", name}, {"arguments", std::move(arguments)}}; }
json netdevUser(const std::string& id) { return cmd("netdev_add", {{"id", id}, {"type", "user"}}); }
json netdevDel(const std::string& id) { return cmd("netdev_del", {{"id", id}}); }
json deviceDel(const std::string& id) { return cmd("device_del", {{"id", id}}); }
// The NIC's device ID and its backend ID are the same string, and its bus is derived from it:
// "net1" sits at address 0 of bus "kiln-net1".
json deviceAdd(const std::string& id, const std::string& mac, bool bridge = false) {
  json a = {{"driver", "virtio-net-pci"}, {"id", id},   {"netdev", id},           {"mac", mac},
            {"bus", "kiln-" + id},        {"addr", "0"}, {"disable-legacy", "on"}};
  if (bridge) {
    // A bridge NIC must be added with all six offload properties turned off explicitly. Leaving
    // one out makes the comparison fail.
    for (const char* k : {"csum", "guest_csum", "gso", "guest_tso4", "guest_tso6", "guest_ecn"}) a[k] = false;
  }
  return cmd("device_add", a);
}

// The commands after the handshake.
std::vector<json> commands(FakeQMP& fake) {
  auto all = fake.finish();
  EXPECT_FALSE(all.empty());
  // The function returns a value, so GoogleTest's ASSERT macros cannot be used in it. This check
  // keeps front() and erase() from running on an empty list after the EXPECT above has failed.
  if (!all.empty()) {
    EXPECT_EQ(all.front().value("execute", ""), "qmp_capabilities");
    all.erase(all.begin());
  }
  return all;
}

// An empty MAC leaves the choice to the Driver, which fills in the value that the fixture's mac()
// computes.
InterfaceSpec userNIC(const std::string& id, const std::string& mac = "") {
  InterfaceSpec s;
  s.Reference = "user";
  s.ID = id;
  s.MAC = mac;
  s.Network = "user";
  return s;
}

// The backend of switchNIC("net1", ...): its multicast socket on loopback.
const json kSwitchBackend = {
    {"id", "net1"}, {"type", "socket"}, {"mcast", "230.0.0.1:5000"}, {"localaddr", "127.0.0.1"}};

InterfaceSpec switchNIC(const std::string& id, const std::string& ref, const std::string& mac) {
  InterfaceSpec s;
  s.Reference = ref;
  s.ID = id;
  s.MAC = mac;
  s.Network = "switch";
  // Must match the "mcast" value in kSwitchBackend, which tests compare with the command sent for
  // this NIC.
  s.Group = "230.0.0.1:5000";
  return s;
}

// Port workers that record what they are asked and hand out one end of a
// socket pair as the worker connection, keeping the other end.
struct PairWorkers : PortWorkers {
  // Guards the recording done inside the calls. Tests read the lists without it, after
  // ChangeInterface has returned.
  std::mutex mu;
  std::vector<std::string> calls;
  std::vector<UniqueFd> workerEnds;
  bool refuseStart = false;

  Status start(const std::string& dir, const std::string& bridge) override {
    std::lock_guard l(mu);
    // Recorded before the refusal, so a start that fails still shows up in the calls.
    calls.push_back("start " + dir + " " + bridge);
    if (refuseStart) return fail("worker refused");
    return {};
  }
  Status stop(const std::string& dir) override {
    std::lock_guard l(mu);
    calls.push_back("stop " + dir);
    return {};
  }
  Status reattach(const std::string&) override { return {}; }
  Result<UniqueFd> connect(const std::string& socket) override {
    std::lock_guard l(mu);
    calls.push_back("connect " + socket);
    auto pair = KILN_TRY(platform::makeSocketPair());
    // Keeping this end open keeps the connection alive. If it were closed here, a write to the
    // other end would fail, and the test that sends a frame through it could not work.
    workerEnds.push_back(std::move(pair.second));
    return std::move(pair.first);
  }
};

class InterfaceChangeTest : public ::testing::Test {
 protected:
  // The times are short so that failing cases finish quickly: an unconfirmed removal gives up
  // after 1.5 s, and a busy guest is retried for 600 ms at 100 ms intervals. The Driver shares
  // workers_ with the test, which can therefore read the calls it made.
  InterfaceChangeTest() {
    InterfaceTimeouts t;
    t.command = 3s;
    t.detach = 1500ms;
    t.busyRetry = 600ms;
    t.busyInterval = 100ms;
    driver_ = std::make_unique<Driver>(dir_.join("run"), DriverOptions{.portWorkers = workers_, .interfaces = t});
  }
  // Nothing launches the VM, so its directory has to be made here. The fake's qmp.sock and the
  // change journal both live at paths the Driver gives for this VM.
  void SetUp() override { ASSERT_TRUE(storage::EnsurePrivateDir(driver_->vmDir(kVM))); }

  // The fake has to be listening before the change runs. All fakes of a test use the same socket
  // path, so each is destroyed before the next is made.
  std::unique_ptr<FakeQMP> fake(std::vector<Step> steps) {
    return std::make_unique<FakeQMP>(driver_->qmpPath(kVM), scripted(std::move(steps)));
  }
  std::unique_ptr<FakeQMP> fake(FakeQMP::Script script) {
    return std::make_unique<FakeQMP>(driver_->qmpPath(kVM), std::move(script));
  }

  // Runs a change whose commit step records that it ran and what was
  // pending while it ran.
  kiln::Status change(const std::optional<InterfaceSpec>& before, const std::optional<InterfaceSpec>& after,
                      kiln::Status commitResult = {}) {
    return driver_->ChangeInterface(Context::background(), kVM, before, after, [&, commitResult]() -> kiln::Status {
      ++commits_;
      // Read during the commit because a successful change removes the journal before it returns.
      // A missing file yields an empty string.
      journalAtCommit_ = storage::ReadFile(driver_->networkChangePath(kVM)).value_or("");
      return commitResult;
    });
  }

  bool journalExists() const { return ::access(driver_->networkChangePath(kVM).c_str(), F_OK) == 0; }
  // The address expected for a spec without a MAC, derived from the VM and interface IDs, so it is
  // the same each time it is computed.
  std::string mac(const std::string& nic) const { return qemu::InterfaceMAC("", kVM, nic); }

  // Declared first because the constructor builds the Driver inside this directory. It is also
  // destroyed last, after the Driver.
  test::TempDir dir_;
  std::shared_ptr<PairWorkers> workers_ = std::make_shared<PairWorkers>();
  std::unique_ptr<Driver> driver_;
  int commits_ = 0;
  std::string journalAtCommit_;
};

TEST_F(InterfaceChangeTest, AddsAndRemovesAUserNIC) {
  // Add: the MAC left empty is the interface's stable MAC.
  auto add = fake({{"netdev_add", {kOK}}, {"device_add", {kOK}}});
  ASSERT_TRUE(change(std::nullopt, userNIC("net1")));
  // The backend is created before the device, which refers to it by ID. Removal runs the other
  // way, with the device first and then the backend.
  EXPECT_THAT(commands(*add), ElementsAre(netdevUser("net1"), deviceAdd("net1", mac("net1"))));
  add.reset();
  EXPECT_EQ(commits_, 1);
  // The journal exists while the commit runs, as journalAtCommit_ shows, and is gone once the
  // change has succeeded.
  EXPECT_FALSE(journalExists());
  auto journal = json::parse(journalAtCommit_);
  // With no interface before the change, the journal has no "before" key at all. A removal is the
  // mirror image and has no "after".
  EXPECT_EQ(journal, (json{{"after", {{"Reference", "user"}, {"ID", "net1"}, {"MAC", mac("net1")}, {"Network", "user"}}}}));

  // Remove: events for other devices and the NIC's own sub-objects are
  // skipped until the NIC itself is reported deleted.
  auto remove = fake({{"device_del",
                       {kOK, R"({"event": "DEVICE_DELETED", "data": {"path": "/machine/peripheral/net1/virtio-backend"}})",
                        deleted("net5"), event("DEVICE_UNPLUG_GUEST_ERROR", "net6"), deleted("net1")}},
                      {"netdev_del", {kOK}}});
  ASSERT_TRUE(change(userNIC("net1", "02:00:00:aa:bb:cc"), std::nullopt));
  EXPECT_THAT(commands(*remove), ElementsAre(deviceDel("net1"), netdevDel("net1")));
  EXPECT_EQ(commits_, 2);
  EXPECT_FALSE(journalExists());
  EXPECT_EQ(json::parse(journalAtCommit_),
            (json{{"before", {{"Reference", "user"}, {"ID", "net1"}, {"MAC", "02:00:00:aa:bb:cc"}, {"Network", "user"}}}}));
  EXPECT_TRUE(driver_->PendingNetworkReferences(kVM).value().empty());
}

TEST_F(InterfaceChangeTest, UnconfirmedRemovalKeepsTheJournalAndRefusesFurtherChanges) {
  // The reply to device_del only accepts the request. The removal counts as done when
  // DEVICE_DELETED arrives, which never happens here, so the wait ends after the 1.5 s detach
  // time.
  auto qemu = fake({{"device_del", {kOK}}});  // the guest never reports the removal
  auto st = change(switchNIC("net2", "lan", "02:00:00:00:00:02"), userNIC("net2"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(&kNetworkStateUncertain));
  EXPECT_THAT(st.error().message(), StartsWith(std::string(kUncertain) + ": NIC removal not confirmed: "));
  // Neither netdev_del nor the new NIC's commands follow, because the old NIC may still be using
  // its backend.
  EXPECT_THAT(commands(*qemu), ElementsAre(deviceDel("net2")));
  qemu.reset();
  EXPECT_EQ(commits_, 0);
  ASSERT_TRUE(journalExists());
  // The journal names both sides, the empty MAC filled in, empty fields left out.
  EXPECT_EQ(json::parse(storage::ReadFile(driver_->networkChangePath(kVM)).value()),
            (json{{"before",
                   {{"Reference", "lan"}, {"ID", "net2"}, {"MAC", "02:00:00:00:00:02"}, {"Network", "switch"},
                    {"Group", "230.0.0.1:5000"}}},
                  {"after", {{"Reference", "user"}, {"ID", "net2"}, {"MAC", mac("net2")}, {"Network", "user"}}}}));
  // References come from both sides of the journal, the one before the change first.
  EXPECT_THAT(driver_->PendingNetworkReferences(kVM).value(), ElementsAre("lan", "user"));

  // A listener on qmp.sock sees no connection attempt from the refused change.
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = driver_->qmpPath(kVM);
  // Needs a path shorter than sun_path. The address was zeroed above, which supplies the
  // terminating null byte.
  std::memcpy(addr.sun_path, path.data(), path.size());
  // Binding fails while a socket file is still at this path, which is why the fake is destroyed
  // before this point.
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  auto again = change(std::nullopt, userNIC("net3"));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(&kNetworkStateUncertain));
  EXPECT_EQ(again.error().message(), kUncertain);
  // Nobody accepts on this listener, so a connection attempt would stay queued and make it
  // readable. A result of 0 means 100 ms passed without one.
  pollfd p{listener.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 100), 0) << "the refused change connected to QEMU";
  EXPECT_TRUE(journalExists());
  EXPECT_EQ(commits_, 0);
  ::unlink(path.c_str());
}

// Removal failures QEMU or the guest reported: definite, journal removed,
// and neither the new NIC attached nor the old one re-attached.
TEST_F(InterfaceChangeTest, RemovalFailuresAreDefinite) {
  // The text matters, not just the class: another GenericError, such as "Device 'net1' not found",
  // ends the removal at once, while this one is tried again.
  const std::string busy = errorReply("GenericError", "guest is busy (power indicator blinking)");
  struct Case {
    std::string name;
    std::vector<Step> steps;
    bool succeeds;
    std::string message;
    std::vector<json> sent;
  };
  const std::vector<Case> cases = {
      {"rejected by the guest",
       {{"device_del", {kOK, event("DEVICE_UNPLUG_GUEST_ERROR", "net1")}}},
       false,
       "guest rejected NIC removal",
       {deviceDel("net1")}},
      {"no such device",
       {{"device_del", {errorReply("DeviceNotFound", "Device 'net1' not found")}}},
       false,
       "remove NIC (older VMs need a stop/start to reserve PCIe slots): qmp DeviceNotFound: Device 'net1' not found",
       {deviceDel("net1")}},
      {"busy twice, then removed",
       {{"device_del", {busy}},
        {"device_del", {busy}},
        {"device_del", {deleted("net1"), kOK}},  // the event may come before the reply
        {"netdev_del", {kOK}},
        {"netdev_add", {kOK}},
        {"device_add", {kOK}}},
       true,
       "",
       {deviceDel("net1"), deviceDel("net1"), deviceDel("net1"), netdevDel("net1"), netdevUser("net1"),
        deviceAdd("net1", mac("net1"))}},
  };
  // Each case replaces a switch NIC with a user NIC under the same ID, so any attachment after a
  // failed removal would show up among the commands. The busy case waits twice for 100 ms, well
  // within the 600 ms of retries, and then runs the whole replacement.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so the counter starts again for each.
    commits_ = 0;
    auto qemu = fake(c.steps);
    auto st = change(switchNIC("net1", "lan", "02:00:00:00:00:01"), userNIC("net1"));
    EXPECT_EQ(commands(*qemu), c.sent);
    qemu.reset();
    EXPECT_FALSE(journalExists());
    if (c.succeeds) {
      EXPECT_TRUE(st) << st.error().message();
      EXPECT_EQ(commits_, 1);
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_FALSE(st.error().is(&kNetworkStateUncertain));
    EXPECT_EQ(st.error().message(), c.message);
    EXPECT_EQ(commits_, 0);
  }
}

TEST_F(InterfaceChangeTest, BusyGuestIsRetriedEveryIntervalUntilTheRetryTimeEnds) {
  // Atomic because the fake's script counts in it while the test's own thread runs the change.
  std::atomic<int> asked{0};
  auto qemu = fake([&](Peer& p) {
    if (!p.handshake()) return;
    while (auto c = p.readCommand()) {
      if (c->value("execute", "") != "device_del") return;
      ++asked;
      p.send(errorReply("GenericError", "guest is busy (power indicator blinking)") + "\n");
    }
  });
  const auto started = std::chrono::steady_clock::now();
  auto st = change(userNIC("net4"), std::nullopt);
  const auto took = std::chrono::steady_clock::now() - started;
  // When the retry time ends, the guest's last refusal is the error. It is definite, since QEMU
  // turned down every request and the NIC is still in place.
  ASSERT_FALSE(st);
  EXPECT_FALSE(st.error().is(&kNetworkStateUncertain));
  EXPECT_EQ(st.error().message(),
            "remove NIC (older VMs need a stop/start to reserve PCIe slots): qmp GenericError: guest is busy (power "
            "indicator blinking)");
  for (const auto& c : commands(*qemu)) EXPECT_EQ(c, deviceDel("net4"));
  // 600 ms of retries every 100 ms: the first try and about six more.
  EXPECT_GE(asked.load(), 5);
  // 600 ms / 100 ms gives six retries and the first try makes seven. The range of 5 to 8 leaves
  // room for uneven scheduling.
  EXPECT_LE(asked.load(), 8);
  EXPECT_GE(took, 600ms);
  EXPECT_FALSE(journalExists());
  EXPECT_EQ(commits_, 0);
}

TEST_F(InterfaceChangeTest, RefusedNICDeletesItsBackend) {
  const std::string noBus = errorReply("GenericError", "Bus 'kiln-net3' not found");
  struct Case {
    std::string name;
    std::string netdevDelReply;
    bool uncertain;
    std::string message;
  };
  // Once the device is refused, the backend created just before must go too. If it can be deleted,
  // QEMU is back where it started and the outcome is definite. If not, a stray backend remains, so
  // the journal is kept and the message carries both errors.
  const std::vector<Case> cases = {
      {"backend deleted", kOK, false,
       "attach NIC (older VMs need a stop/start to reserve PCIe slots): qmp GenericError: Bus 'kiln-net3' not found"},
      {"backend stays", errorReply("GenericError", "in use"), true,
       std::string(kUncertain) +
           ": attach NIC: qmp GenericError: Bus 'kiln-net3' not found; delete backend: qmp GenericError: in use"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(driver_->networkChangePath(kVM).c_str());
    // The journal that the uncertain case keeps would make the next change fail before it reached
    // QEMU, hence the unlink above for each case.
    auto qemu = fake({{"netdev_add", {kOK}}, {"device_add", {noBus}}, {"netdev_del", {c.netdevDelReply}}});
    auto st = change(std::nullopt, userNIC("net3"));
    EXPECT_THAT(commands(*qemu), ElementsAre(netdevUser("net3"), deviceAdd("net3", mac("net3")), netdevDel("net3")));
    qemu.reset();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().is(&kNetworkStateUncertain), c.uncertain);
    EXPECT_EQ(st.error().message(), c.message);
    EXPECT_EQ(journalExists(), c.uncertain);
    EXPECT_EQ(commits_, 0);
  }
}

TEST_F(InterfaceChangeTest, FailedCommitDetachesTheNewNICAndRestoresTheOldOne) {
  const InterfaceSpec old = userNIC("net1", "02:00:00:00:00:01");
  const InterfaceSpec replacement = switchNIC("net1", "lan", "02:00:00:00:00:11");
  // The eight steps are four pairs: take out the old NIC, attach the new one, then, after the
  // commit has failed, take out the new one and attach the old one again with its own MAC.
  auto qemu = fake({{"device_del", {deleted("net1"), kOK}},
                    {"netdev_del", {kOK}},
                    {"netdev_add", {kOK}},
                    {"device_add", {kOK}},
                    {"device_del", {kOK, deleted("net1")}},
                    {"netdev_del", {kOK}},
                    {"netdev_add", {kOK}},
                    {"device_add", {kOK}}});
  auto st = change(old, replacement, fail("save manifest: disk full"));
  EXPECT_THAT(commands(*qemu),
              ElementsAre(deviceDel("net1"), netdevDel("net1"),
                          cmd("netdev_add", kSwitchBackend),
                          deviceAdd("net1", "02:00:00:00:00:11"), deviceDel("net1"), netdevDel("net1"),
                          netdevUser("net1"), deviceAdd("net1", "02:00:00:00:00:01")));
  qemu.reset();
  ASSERT_FALSE(st);
  EXPECT_FALSE(st.error().is(&kNetworkStateUncertain));
  // A complete rollback returns the commit's own error with nothing added, and the journal goes
  // because QEMU again matches the saved state.
  EXPECT_EQ(st.error().message(), "save manifest: disk full");
  EXPECT_EQ(commits_, 1);
  EXPECT_FALSE(journalExists());

  // When the new NIC cannot be taken out again, the outcome is uncertain.
  auto stuck = fake({{"netdev_add", {kOK}},
                     {"device_add", {kOK}},
                     {"device_del", {errorReply("GenericError", "Device 'net1' not found")}}});
  // There is no old NIC to restore here, so undoing means a single device_del. Its failure leaves
  // a NIC in QEMU that was not committed, so the error names both the commit's failure and the
  // undo's.
  st = change(std::nullopt, replacement, fail("disk full"));
  EXPECT_EQ(commands(*stuck).size(), 3u);
  stuck.reset();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(&kNetworkStateUncertain));
  EXPECT_EQ(st.error().message(),
            std::string(kUncertain) +
                ": save manifest: disk full; undo attachment: remove NIC (older VMs need a stop/start to reserve PCIe "
                "slots): qmp GenericError: Device 'net1' not found");
  EXPECT_TRUE(journalExists());
}

TEST_F(InterfaceChangeTest, FailedAttachRestoresTheOriginalNIC) {
  const InterfaceSpec old = userNIC("net1", "02:00:00:00:00:01");
  // The third step fails before a new backend exists, so there is nothing to clean up and the
  // restore follows directly. By then the old NIC is already out, which is why it is attached
  // again here but not after a failed removal.
  auto qemu = fake({{"device_del", {kOK, deleted("net1")}},
                    {"netdev_del", {kOK}},
                    {"netdev_add", {errorReply("GenericError", "could not join group")}},
                    {"netdev_add", {kOK}},
                    {"device_add", {kOK}}});
  auto st = change(old, switchNIC("net1", "lan", "02:00:00:00:00:11"));
  EXPECT_THAT(commands(*qemu),
              ElementsAre(deviceDel("net1"), netdevDel("net1"),
                          cmd("netdev_add", kSwitchBackend),
                          netdevUser("net1"), deviceAdd("net1", "02:00:00:00:00:01")));
  qemu.reset();
  ASSERT_FALSE(st);
  EXPECT_FALSE(st.error().is(&kNetworkStateUncertain));
  // The error is the reason the attachment failed. The restore succeeded and adds nothing to it.
  EXPECT_EQ(st.error().message(), "create network backend: qmp GenericError: could not join group");
  EXPECT_EQ(commits_, 0);
  EXPECT_FALSE(journalExists());
}

// A bridge NIC's port worker connection reaches QEMU with "getfd" under the
// interface ID; QEMU before 8 takes it as a socket backend, later ones as a
// stream backend.
TEST_F(InterfaceChangeTest, BridgeBackendFollowsTheQEMUVersion) {
  struct Case {
    int major;
    json backend;
  };
  // Both forms refer to the descriptor by the name given to getfd, which is the interface ID. QEMU
  // 7 takes it directly as "fd", while QEMU 8 takes it as an address of type "fd" with "server"
  // set to false.
  const std::vector<Case> cases = {
      {7, {{"id", "net4"}, {"type", "socket"}, {"fd", "net4"}}},
      {8, {{"id", "net4"}, {"type", "stream"}, {"server", false}, {"addr", {{"type", "fd"}, {"str", "net4"}}}}},
  };
  // Named after the bridge and not after the VM or interface, so NICs on the same bridge resolve
  // to the same worker directory.
  const std::string bridgeDir = dir_.join("run") + "/bridges/br0";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.major);
    // The recorder lives as long as the fixture, so without clearing it the second case would also
    // see the first one's calls.
    workers_->calls.clear();
    workers_->workerEnds.clear();
    InterfaceSpec nic;
    nic.Reference = "lan";
    nic.ID = "net4";
    nic.Network = "bridge";
    nic.Bridge = "br0";
    nic.Socket = "/elsewhere/network.sock";  // the Driver decides where the worker listens
    // The version is asked first because the backend's form depends on it. The descriptor must
    // reach QEMU with getfd before netdev_add names it.
    auto qemu = fake({{"query-version", {versionReply(c.major)}},
                      {"getfd", {kOK}},
                      {"netdev_add", {kOK}},
                      {"device_add", {kOK}}});
    auto st = change(std::nullopt, nic);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_THAT(commands(*qemu), ElementsAre(json{{"execute", "query-version"}}, cmd("getfd", {{"fdname", "net4"}}),
                                             cmd("netdev_add", c.backend), deviceAdd("net4", mac("net4"), true)));
    // The worker is started before the connection is made, and a successful change does not stop
    // it.
    EXPECT_THAT(workers_->calls,
                ElementsAre("start " + bridgeDir + " br0", "connect " + bridgeDir + "/network.sock"));
    EXPECT_EQ(test::fileMode(bridgeDir), 0700);
    // The journal holds the path the Driver chose, not the one the caller put in the spec.
    EXPECT_EQ(json::parse(journalAtCommit_)["after"]["Socket"], bridgeDir + "/network.sock");

    // The descriptor QEMU received is the connection to the worker.
    ASSERT_EQ(qemu->receivedFds().size(), 1u);
    ASSERT_EQ(workers_->workerEnds.size(), 1u);
    // Bytes written to the descriptor QEMU received must come out at the worker's end of the pair,
    // which proves it is the same connection. The buffer is zeroed, so the five bytes read form a
    // terminated string.
    ASSERT_EQ(::write(qemu->receivedFds()[0].get(), "frame", 5), 5);
    char buf[8] = {};
    ASSERT_EQ(::read(workers_->workerEnds[0].get(), buf, sizeof buf), 5);
    EXPECT_STREQ(buf, "frame");
    EXPECT_FALSE(journalExists());
  }
}

TEST_F(InterfaceChangeTest, BridgeWorkerThatCannotStartIsDefinite) {
  workers_->refuseStart = true;
  InterfaceSpec nic;
  nic.ID = "net5";
  nic.Network = "bridge";
  nic.Bridge = "br1";
  // One step is enough: the worker is started after the version is known but before anything in
  // QEMU changes. Its failure is therefore definite and no NIC or backend has to be undone.
  auto qemu = fake({{"query-version", {versionReply(7)}}});
  auto st = change(std::nullopt, nic);
  EXPECT_THAT(commands(*qemu), ElementsAre(json{{"execute", "query-version"}}));
  qemu.reset();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "worker refused");
  EXPECT_FALSE(st.error().is(&kNetworkStateUncertain));
  const std::string run = dir_.join("run");
  // The failed start is still followed by a stop. It names the interface's own directory under the
  // VM, while the start names the bridge's directory.
  EXPECT_THAT(workers_->calls, ElementsAre("start " + run + "/bridges/br1 br1", "stop " + run + "/vm1/interfaces/net5"));
  EXPECT_FALSE(journalExists());
}

TEST_F(InterfaceChangeTest, CancelledContextEndsAWaitForTheGuest) {
  InterfaceTimeouts slow;  // the defaults: 15 s for a removal
  // A second Driver over the same run directory, so it uses the same qmp.sock as the fake, but
  // with the default times in place of the fixture's short ones.
  Driver driver(dir_.join("run"), DriverOptions{.portWorkers = workers_, .interfaces = slow});
  auto qemu = fake({{"device_del", {kOK}}});
  auto [ctx, cancel] = Context::background().withCancel();
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(300ms);
    cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  auto st = driver.ChangeInterface(ctx, kVM, userNIC("net1"), std::nullopt, [] { return kiln::Status{}; });
  const auto took = std::chrono::steady_clock::now() - started;
  // Joined before any assertion that can return early, since destroying a thread that is still
  // joinable ends the process.
  canceller.join();
  qemu.reset();
  ASSERT_FALSE(st);
  // Cancelling does not take back the device_del QEMU has accepted. The guest may still release
  // the NIC, so the outcome is uncertain and the journal stays.
  EXPECT_TRUE(st.error().is(&kNetworkStateUncertain));
  EXPECT_THAT(st.error().message(), HasSubstr("NIC removal not confirmed"));
  // Well above the 300 ms until the cancel and well below the default 15 s, so passing shows that
  // the cancel ended the wait.
  EXPECT_LT(took, 5s);
  EXPECT_TRUE(journalExists());
}

TEST_F(InterfaceChangeTest, InvalidInterfaceIDsAreRefusedBeforeQEMU) {
  // No QMP socket exists: any attempt to reach QEMU would fail differently.
  for (const char* id : {"net32", "net01", "eth0", "net", "net-1", "net100", ""}) {
    SCOPED_TRACE(id);
    auto st = change(std::nullopt, userNIC(id));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "invalid interface ID");
    // The NIC being replaced is checked as well as the new one, here with a valid ID on the new
    // side.
    st = change(userNIC(id), userNIC("net1"));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "invalid interface ID");
  }
  // Valid IDs are "net" and a number from 0 to 31 without leading zeros: net0 and net31 pass,
  // while net01 and net32 do not.
  for (const char* id : {"net0", "net9", "net10", "net19", "net29", "net31"}) EXPECT_TRUE(validInterfaceID(id)) << id;
  // The check comes before the journal is written, so a refused ID does not block later changes.
  EXPECT_FALSE(journalExists());
}

TEST(NetworkBackend, ArgumentsAndMissingFields) {
  struct Case {
    std::string name;
    InterfaceSpec nic;
    std::string error;  // empty: succeeds
  };
  auto nic = [](std::string network) {
    InterfaceSpec s;
    s.ID = "net7";
    s.Network = std::move(network);
    return s;
  };
  InterfaceSpec bridgeNoSocket = nic("bridge");
  bridgeNoSocket.Bridge = "br0";
  InterfaceSpec vmnet = nic("vmnet-bridged");
  vmnet.Uplink = "en0";
  InterfaceSpec badID = nic("user");
  badID.ID = "net32";
  // The two vmnet-bridged cases show the order of the checks: a missing uplink is reported first,
  // and the platform is refused only once the uplink is given.
  const std::vector<Case> cases = {
      {"bridge without socket", bridgeNoSocket, "bridge requires a bridge and helper socket"},
      {"switch without group", nic("switch"), "switch requires a multicast group"},
      {"vmnet without uplink", nic("vmnet-bridged"), "vmnet-bridged requires an uplink"},
      {"vmnet on Linux", vmnet, "spec net7: vmnet-bridged networking is only available on macOS"},
      {"unknown mode", nic("tap"), "unknown network mode \"tap\""},
      {"bad ID", badID, "invalid network interface ID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = networkBackend(c.nic, 8);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().message(), c.error);
  }
  // The user backend needs nothing but the ID and mode, and it has the same form as the arguments
  // netdevUser() expects.
  EXPECT_EQ(networkBackend(nic("user"), 7).value(), (json{{"id", "net7"}, {"type", "user"}}));
}

TEST_F(InterfaceChangeTest, PendingReferencesReadTheJournalDefensively) {
  struct Case {
    std::string journal;
    std::vector<std::string> refs;
    bool fails;
  };
  // A side that is missing or null is skipped, and so is an empty reference. A value of the wrong
  // type at either level is an error and not an empty list, so a damaged journal is not mistaken
  // for one that names no networks. The deeply nested text must come back as an error too.
  const std::vector<Case> cases = {
      {R"({"before": {"Reference": "lan", "ID": "net1"}, "after": {"Reference": "user", "ID": "net1"}})",
       {"lan", "user"}, false},
      {R"({"after": {"Reference": "wan"}})", {"wan"}, false},
      {R"({"before": {"ID": "net1", "Reference": ""}, "after": null})", {}, false},
      {"not json", {}, true},
      {"[]", {}, true},
      {R"({"before": 5})", {}, true},
      {R"({"after": {"Reference": 3}})", {}, true},
      {std::string(5000, '[') + std::string(5000, ']'), {}, true},
  };
  // Having no journal is a success with no references, unlike a journal that cannot be parsed.
  EXPECT_TRUE(driver_->PendingNetworkReferences(kVM).value().empty());
  for (const auto& c : cases) {
    // Shortened because the nested case is 10000 characters long.
    SCOPED_TRACE(c.journal.substr(0, 80));
    ASSERT_TRUE(storage::WriteFile(driver_->networkChangePath(kVM), c.journal, 0600));
    auto refs = driver_->PendingNetworkReferences(kVM);
    if (c.fails) {
      ASSERT_FALSE(refs);
      // Only the start is compared, as the rest depends on what was wrong with the text.
      EXPECT_THAT(refs.error().message(), StartsWith("parse network change journal"));
      continue;
    }
    ASSERT_TRUE(refs) << refs.error().message();
    EXPECT_EQ(*refs, c.refs);
  }
}

}  // namespace
}  // namespace kiln::vm
