// The Driver with a real qemu-system-aarch64 (software emulation) booting
// the carried UEFI firmware. VMs on a switch network run in a network
// namespace of the test's own.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/if_packet.h>
#include <net/ethernet.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/fd.h"
#include "core/text.h"
#include "platform/process.h"
#include "qemu/assets.h"
#include "qemu/launch.h"
#include "qemu/qmp.h"
#include "storage/storage.h"
#include "support/netns.h"
#include "support/testsupport.h"
#include "vm/driver.h"
#include "vm/driver_support.h"

namespace kiln::vm {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::exists;

constexpr const char* kID = "vm1";

std::string readOr(const std::string& path) {
  auto r = storage::ReadFile(path);
  return r ? *r : std::string();
}

// Waits up to `timeout` for `pred`.
template <typename Pred>
bool eventually(std::chrono::milliseconds timeout, Pred pred) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// Creates the qcow2 image `path` of `size` ("64M", "2G") with qemu-img.
Status makeQcow2(const std::string& path, const std::string& size) {
  auto img = KILN_TRY(qemu::Locate("qemu-img"));
  auto made = KILN_TRY(platform::spawn({.program = img, .args = {"create", "-q", "-f", "qcow2", path, size}}));
  int status = 0;
  ::waitpid(made, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return failf("qemu-img create {} failed", path);
  return {};
}

class DriverIntegrationTest : public ::testing::Test {
 protected:
  DriverIntegrationTest() : guard_(dir_.path()), driver_(dir_.join("run")) {
    guard_.watchPIDFile(driver_.pidPath(kID));
  }

  void SetUp() override {
    if (!qemu::Locate("qemu-system-aarch64")) GTEST_SKIP() << "qemu-system-aarch64 is needed";
    auto fw = qemu::EnsureContext(Context::background(), dir_.join("firmware"));
    ASSERT_TRUE(fw) << fw.error().message();
    firmware_ = *fw;
  }

  qemu::Spec spec() const {
    qemu::Spec s;
    s.ID = kID;
    s.Name = kID;
    s.CPUs = 1;
    s.MemoryMiB = 256;
    s.Firmware = firmware_;
    s.Accelerator = qemu::Accel::TCG;
    return s;
  }

  size_t qemuCount() const {
    size_t n = 0;
    for (pid_t pid : testing::processesWith(dir_.path()))
      if (testing::cmdline(pid).find("qemu-system") != std::string::npos) ++n;
    return n;
  }

  test::TempDir dir_;
  testing::ProcessGuard guard_;
  Driver driver_;
  std::string firmware_;
};

// Runs Console with input fed through a socket, step by step, collecting
// the output; then quits with Ctrl+A q.
struct ConsoleRun {
  Status result;
  std::string output;
  bool sawWanted = false;
};

// Each step writes its input, then waits for its wanted text (anything
// when empty) in the output that follows.
struct ConsoleStep {
  std::string input;
  std::string want;
};

ConsoleRun runConsole(Driver& driver, const std::vector<ConsoleStep>& steps) {
  int in[2], out[2], err[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in), 0);
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, out), 0);
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, err), 0);
  UniqueFd inW(in[0]), inR(in[1]), outR(out[0]), outW(out[1]), errR(err[0]), errW(err[1]);
  ConsoleRun run;
  std::thread console([&] { run.result = driver.Console(kID, inR.get(), outW.get(), errW.get()); });
  run.sawWanted = true;
  for (const auto& step : steps) {
    (void)writeAll(inW.get(), step.input);
    size_t from = run.output.size();
    bool seen = false;
    auto until = std::chrono::steady_clock::now() + 60s;
    while (!seen && std::chrono::steady_clock::now() < until) {
      pollfd p{outR.get(), POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(outR.get(), buf, sizeof buf);
      if (n <= 0) break;
      run.output.append(buf, static_cast<size_t>(n));
      seen = step.want.empty() ? run.output.size() > from : run.output.find(step.want, from) != std::string::npos;
    }
    if (!seen) {
      run.sawWanted = false;
      break;
    }
  }
  (void)writeAll(inW.get(), "\x01q");
  // Keep draining so the console's writer never blocks on a full socket.
  std::atomic<bool> done{false};
  std::thread drain([&] {
    char buf[4096];
    while (!done) {
      pollfd p{outR.get(), POLLIN, 0};
      if (::poll(&p, 1, 100) > 0 && ::read(outR.get(), buf, sizeof buf) <= 0) break;
    }
  });
  console.join();
  done = true;
  drain.join();
  char buf[256];
  ssize_t n = ::read(errR.get(), buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "connected to console (Ctrl+A Q to quit)\n");
  return run;
}

// One firmware guest serves most checks, in the order a VM lives them.
TEST_F(DriverIntegrationTest, FirmwareGuestLifecycle) {
  // Two concurrent starts launch one QEMU.
  std::atomic<int> prepared{0};
  auto prepare = [&]() -> Result<qemu::Spec> {
    ++prepared;
    return spec();
  };
  Result<VMStatus> a = fail("not run"), b = fail("not run");
  std::thread t1([&] { a = driver_.StartPreparedContext(Context::background(), kID, prepare); });
  std::thread t2([&] { b = driver_.StartPreparedContext(Context::background(), kID, prepare); });
  t1.join();
  t2.join();
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(prepared.load(), 1);
  ASSERT_TRUE(a->running());
  EXPECT_EQ(*a, *b);
  const pid_t pid = a->pid;
  EXPECT_EQ(qemuCount(), 1u);
  EXPECT_THAT(testing::cmdline(pid), HasSubstr("qemu-system-aarch64"));

  // Status: running with that PID; the PID files describe it.
  EXPECT_EQ(driver_.Status(kID), (VMStatus{Phase::Running, pid}));
  EXPECT_EQ(readOr(driver_.pidPath(kID)), std::to_string(pid));
  EXPECT_EQ(readOr(driver_.identityPath(kID)), platform::processIdentity(pid).value());

  // Starting a running VM launches nothing.
  auto again = driver_.StartPreparedContext(Context::background(), kID, prepare);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (VMStatus{Phase::Running, pid}));
  EXPECT_EQ(prepared.load(), 1);
  EXPECT_EQ(qemuCount(), 1u);

  // The firmware writes to the serial console, which is copied to serial.log.
  EXPECT_TRUE(eventually(30s, [&] { return !readOr(driver_.SerialLogPath(kID)).empty(); }))
      << "no serial output; qemu.log: " << readOr(driver_.logPath(kID));

  // Screenshot: an atomic PNG.
  Status shot = fail("not taken");
  eventually(20s, [&] { return (shot = driver_.Screenshot(Context::background(), kID)).has_value(); });
  ASSERT_TRUE(shot) << shot.error().message();
  std::string png = readOr(driver_.vmDir(kID) + "/preview.png");
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_FALSE(exists(driver_.vmDir(kID) + "/preview.next.png"));

  // The console relays what the guest writes and what we type, until
  // Ctrl+A q: the firmware's shell echoes a command and runs it.
  ConsoleRun run = runConsole(driver_, {{"\r", "Shell>"}, {"echo kiln-console\r", "kiln-console"}});
  ASSERT_TRUE(run.result) << run.result.error().message();
  EXPECT_TRUE(run.sawWanted) << "console exchange failed; output:\n" << run.output;
  EXPECT_EQ(driver_.Status(kID).pid, pid) << "quitting the console must leave the VM running";

  // Power button and reset reach QEMU; the firmware ignores the former.
  EXPECT_TRUE(driver_.Shutdown(Context::background(), kID));
  EXPECT_TRUE(driver_.Reboot(Context::background(), kID));
  EXPECT_EQ(driver_.Status(kID).pid, pid);

  // Lost qemu.pid: adopted through qmp.sock, both files recreated.
  ASSERT_EQ(::unlink(driver_.pidPath(kID).c_str()), 0);
  ASSERT_EQ(::unlink(driver_.identityPath(kID).c_str()), 0);
  EXPECT_EQ(driver_.Status(kID), (VMStatus{Phase::Running, pid}));
  EXPECT_EQ(readOr(driver_.pidPath(kID)), std::to_string(pid));
  EXPECT_EQ(readOr(driver_.identityPath(kID)), platform::processIdentity(pid).value());

  // Without the identity file it still runs, but is not signalled.
  ASSERT_EQ(::unlink(driver_.identityPath(kID).c_str()), 0);
  EXPECT_EQ(driver_.Status(kID), (VMStatus{Phase::Running, pid}));
  auto refused = driver_.Stop(Context::background(), kID, 1s);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), StartsWith("cannot safely signal VM without process identity: "));
  EXPECT_TRUE(testing::runningNotZombie(pid));
  ASSERT_EQ(::unlink(driver_.pidPath(kID).c_str()), 0);
  EXPECT_EQ(driver_.Status(kID).pid, pid);  // adopted again
  ASSERT_TRUE(exists(driver_.identityPath(kID)));

  // Stop with a short grace: the firmware ignores the power button, so
  // SIGTERM ends it.
  auto t0 = std::chrono::steady_clock::now();
  auto stopped = driver_.Stop(Context::background(), kID, 1s);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_GE(took, 1s) << "the graceful period was not waited for";
  EXPECT_LT(took, 5s) << "SIGTERM did not end QEMU; SIGKILL was needed";
  EXPECT_EQ(driver_.Status(kID), (VMStatus{Phase::Stopped, 0}));
  EXPECT_FALSE(exists(driver_.pidPath(kID)));
  EXPECT_FALSE(exists(driver_.identityPath(kID)));
  EXPECT_TRUE(eventually(2s, [&] { return !platform::processAlive(pid); })) << "QEMU left as a zombie";
  EXPECT_THAT(readOr(driver_.logPath(kID)), HasSubstr("terminating on signal 15"));
  EXPECT_TRUE(exists(driver_.vmDir(kID) + "/preview.png"));  // kept after stop
}

TEST_F(DriverIntegrationTest, DiskGuestForceStop) {
  const std::string disk = dir_.join("disk.qcow2");
  if (!qemu::Locate("qemu-img")) GTEST_SKIP() << "qemu-img is needed";
  auto made = makeQcow2(disk, "64M");
  ASSERT_TRUE(made) << made.error().message();

  auto s = spec();
  s.DiskPath = disk;
  auto st = driver_.StartPreparedContext(Context::background(), kID, [&] { return s; });
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_TRUE(st->running());
  EXPECT_EQ(driver_.Status(kID), *st);
  EXPECT_THAT(testing::cmdline(st->pid), HasSubstr("file=" + disk));
  // QMP serves: a screenshot works once the socket listens.
  Status shot = fail("not taken");
  eventually(20s, [&] { return (shot = driver_.Screenshot(Context::background(), kID)).has_value(); });
  EXPECT_TRUE(shot) << shot.error().message();

  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(driver_.ForceStop(Context::background(), kID));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << "ForceStop must send SIGTERM at once";
  EXPECT_FALSE(driver_.Status(kID).running());
  EXPECT_TRUE(eventually(2s, [&] { return !platform::processAlive(st->pid); }));
  EXPECT_EQ(qemuCount(), 0u);
}

TEST_F(DriverIntegrationTest, CommandLineFailureShowsTheLog) {
  auto s = spec();
  s.DiskPath = dir_.join("missing.qcow2");
  auto st = driver_.StartPreparedContext(Context::background(), kID, [&] { return s; });
  ASSERT_FALSE(st);
  const std::string head = "qemu exited immediately; see " + driver_.logPath(kID) + "\n";
  EXPECT_THAT(st.error().message(), StartsWith(head));
  std::string tail = st.error().message().substr(head.size());
  EXPECT_THAT(tail, HasSubstr("missing.qcow2"));
  EXPECT_LE(split(tail, '\n').size(), 20u);
  EXPECT_FALSE(exists(driver_.pidPath(kID)));
  EXPECT_FALSE(exists(driver_.identityPath(kID)));
  EXPECT_FALSE(driver_.Status(kID).running());
  EXPECT_EQ(qemuCount(), 0u);
}

// The NICs QEMU has plugged in (the peripherals named net0 to net31).
std::vector<std::string> plugged(Driver& driver) {
  std::vector<std::string> out;
  auto client = qemu::QMPClient::dial(driver.qmpPath(kID), 5s);
  if (!client) return {"qmp: " + client.error().message()};
  client->setTimeout(5s);
  auto list = client->execute("qom-list", nlohmann::json{{"path", "/machine/peripheral"}});
  if (!list) return {"qom-list: " + list.error().message()};
  for (const auto& entry : *list) {
    std::string name = entry.value("name", "");
    if (validInterfaceID(name)) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(DriverIntegrationTest, HotPlugsAUserNIC) {
  auto s = spec();
  qemu::InterfaceSpec boot;
  boot.Reference = "user";
  boot.ID = "net0";
  boot.Network = "user";
  s.Interfaces.push_back(boot);
  auto st = driver_.StartPreparedContext(Context::background(), kID, [&] { return s; });
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_TRUE(eventually(20s, [&] { return plugged(driver_) == std::vector<std::string>{"net0"}; }))
      << ::testing::PrintToString(plugged(driver_));

  // Added into its reserved root port, which exists from the start.
  qemu::InterfaceSpec nic;
  nic.Reference = "user";
  nic.ID = "net5";
  nic.Network = "user";
  int commits = 0;
  auto added = driver_.ChangeInterface(Context::background(), kID, std::nullopt, nic, [&] {
    ++commits;
    return Status{};
  });
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_EQ(commits, 1);
  EXPECT_FALSE(exists(driver_.networkChangePath(kID)));
  EXPECT_EQ(plugged(driver_), (std::vector<std::string>{"net0", "net5"}));
  EXPECT_TRUE(driver_.PendingNetworkReferences(kID).value().empty());

  // Removal. The firmware never takes charge of the root port's hot-plug
  // controls, so QEMU removes the NIC at once and reports DEVICE_DELETED
  // itself (a guest OS would be asked first); the backend goes with it.
  auto removed = driver_.ChangeInterface(Context::background(), kID, nic, std::nullopt, [&] {
    ++commits;
    return Status{};
  });
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(commits, 2);
  EXPECT_FALSE(exists(driver_.networkChangePath(kID)));
  EXPECT_EQ(plugged(driver_), (std::vector<std::string>{"net0"}));

  // The ID and the port are free again: the same NIC goes back in.
  ASSERT_TRUE(driver_.ChangeInterface(Context::background(), kID, std::nullopt, nic, [] { return Status{}; }));
  EXPECT_EQ(plugged(driver_), (std::vector<std::string>{"net0", "net5"}));

  // A NIC whose ID is taken is refused by QEMU: nothing changes and the
  // journal is removed.
  auto clash = driver_.ChangeInterface(Context::background(), kID, std::nullopt, nic, [] { return Status{}; });
  ASSERT_FALSE(clash);
  EXPECT_FALSE(clash.error().is(&kNetworkStateUncertain)) << clash.error().message();
  EXPECT_THAT(clash.error().message(), StartsWith("create network backend: qmp GenericError: "));
  EXPECT_FALSE(exists(driver_.networkChangePath(kID)));

  // The NIC the firmware found at boot is different: its slot is powered
  // and QEMU asks the guest to release it, which the firmware never does.
  // The replacement ends uncertain, the journal stays and blocks further
  // changes until the VM is stopped.
  InterfaceTimeouts quick;
  quick.detach = 3s;
  Driver impatient(dir_.join("run"), DriverOptions{.interfaces = quick});
  qemu::InterfaceSpec replacement = boot;
  replacement.Reference = "other";
  auto replaced = impatient.ChangeInterface(Context::background(), kID, boot, replacement, [&] {
    ++commits;
    return Status{};
  });
  ASSERT_FALSE(replaced);
  EXPECT_TRUE(replaced.error().is(&kNetworkStateUncertain)) << replaced.error().message();
  EXPECT_THAT(replaced.error().message(), HasSubstr(": NIC removal not confirmed: "));
  EXPECT_EQ(commits, 2);
  EXPECT_THAT(driver_.PendingNetworkReferences(kID).value(), ::testing::ElementsAre("user", "other"));
  auto blocked = driver_.ChangeInterface(Context::background(), kID, nic, std::nullopt, [] { return Status{}; });
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), kNetworkStateUncertain.name);
  EXPECT_EQ(plugged(driver_), (std::vector<std::string>{"net0", "net5"}));

  ASSERT_TRUE(driver_.ForceStop(Context::background(), kID));
  EXPECT_FALSE(exists(driver_.networkChangePath(kID)));
  EXPECT_TRUE(driver_.PendingNetworkReferences(kID).value().empty());
}

// Runs QMP commands on a VM in order over one connection (QEMU serves one
// at a time, so it is closed before anything else dials); the first failure.
Status qmpRun(Driver& driver, const std::string& id,
              const std::vector<std::pair<std::string, nlohmann::json>>& commands) {
  auto client = qemu::QMPClient::dial(driver.qmpPath(id), 5s);
  if (!client) return fail(std::move(client).error());
  for (const auto& [command, args] : commands) {
    client->setTimeout(5s);
    if (auto r = client->execute(command, args); !r) return fail(std::move(r).error().wrap(command));
  }
  return {};
}

// The reply to one QMP command on VM kID.
Result<nlohmann::json> qmpQuery(Driver& driver, const std::string& command, const nlohmann::json& args = nullptr) {
  auto client = KILN_TRY(qemu::QMPClient::dial(driver.qmpPath(kID), 5s));
  client.setTimeout(5s);
  return client.execute(command, args);
}

// Every block node QEMU has, by name, with its file.
std::map<std::string, std::string> blockNodes(Driver& driver) {
  auto nodes = qmpQuery(driver, "query-named-block-nodes", {{"flat", true}});
  if (!nodes) return {{"error", nodes.error().message()}};
  std::map<std::string, std::string> out;
  for (const auto& n : *nodes) out[n.value("node-name", "")] = n.value("file", "");
  return out;
}

// The devices named on the command line or by device_add, with their types.
std::map<std::string, std::string> peripherals(Driver& driver) {
  auto list = qmpQuery(driver, "qom-list", {{"path", "/machine/peripheral"}});
  if (!list) return {{"error", list.error().message()}};
  std::map<std::string, std::string> out;
  for (const auto& entry : *list) out[entry.value("name", "")] = entry.value("type", "");
  return out;
}

std::string deviceProperty(Driver& driver, const std::string& device, const std::string& property) {
  auto value = qmpQuery(driver, "qom-get", {{"path", "/machine/peripheral/" + device}, {"property", property}});
  if (!value) return "error: " + value.error().message();
  return value->is_string() ? value->get<std::string>() : value->dump();
}

// The virtual size of the attached image `path`; 0 when none is attached.
Result<uint64_t> attachedSize(Driver& driver, const std::string& path) {
  auto client = KILN_TRY(qemu::QMPClient::dial(driver.qmpPath(kID), 5s));
  client.setTimeout(5s);
  for (const auto& d : KILN_TRY(client.queryBlock()))
    if (d.inserted && d.filename == path) return d.virtualSize;
  return 0;
}

// Data disk IDs are UUIDs, as manifests have them.
constexpr const char* kLaunchedDisk = "0b5e7c1a-3f2d-4e8b-9c6a-1d2e3f4a5b6c";
constexpr const char* kFirstDisk = "7a1c9e3b-5d2f-4b8a-8e6c-0f1a2b3c4d5e";
constexpr const char* kSquattedDisk = "c3d4e5f6-a7b8-4c9d-8e0f-1a2b3c4d5e6f";
constexpr const char* kSpareDisk = "e9f8a7b6-c5d4-4e3f-9a2b-1c0d9e8f7a6b";

// One firmware VM with a data disk from launch takes disks hot-plugged and
// grown while it runs.
TEST_F(DriverIntegrationTest, HotPlugsAndGrowsDataDisks) {
  if (!qemu::Locate("qemu-img")) GTEST_SKIP() << "qemu-img is needed";
  constexpr uint64_t GiB = uint64_t{1} << 30;
  const std::string launched = dir_.join("launched.qcow2"), first = dir_.join("first.qcow2"),
                    second = dir_.join("second.qcow2"), squatter = dir_.join("squatter.qcow2");
  for (const auto& image : {launched, first, second, squatter}) {
    auto made = makeQcow2(image, "2G");
    ASSERT_TRUE(made) << made.error().message();
  }
  auto s = spec();
  s.Disks = {{kLaunchedDisk, launched}};
  auto started = driver_.StartPreparedContext(Context::background(), kID, [&] { return s; });
  ASSERT_TRUE(started) << started.error().message();
  ASSERT_TRUE(eventually(20s, [&] { return qmpQuery(driver_, "query-status").has_value(); }))
      << readOr(driver_.logPath(kID));
  const auto ctx = Context::background();
  auto node = [](const std::string& disk) { return qemu::diskNodeName(disk); };

  // The hot-plugged disk's node holds its file, and its device is the one a
  // disk given at launch has.
  auto attached = driver_.AttachDisk(ctx, kID, kFirstDisk, first);
  ASSERT_TRUE(attached) << attached.error().message();
  auto nodes = blockNodes(driver_);
  EXPECT_EQ(nodes[node(kFirstDisk)], first);
  auto devices = peripherals(driver_);
  for (const std::string disk : {kLaunchedDisk, kFirstDisk}) {
    SCOPED_TRACE(disk);
    const std::string device = "device-" + disk;
    EXPECT_EQ(devices[device], "child<scsi-hd>");
    EXPECT_EQ(deviceProperty(driver_, device, "drive"), node(disk));
    EXPECT_EQ(deviceProperty(driver_, device, "serial"), disk);
    EXPECT_EQ(deviceProperty(driver_, device, "device_id"), node(disk).substr(0, 20));
  }

  // Attachments QEMU refuses at the block node change nothing; the first
  // disk stays attached as it was.
  const struct {
    const char* name;
    std::string disk, path, message;
  } refused[] = {
      {"the same disk ID again", kFirstDisk, second, "Duplicate nodes with node-name='" + node(kFirstDisk) + "'"},
      {"the ID of a disk given at launch", kLaunchedDisk, second, "is conflicting with a device id"},
      {"a file that does not exist", kSpareDisk, dir_.join("missing.qcow2"),
       "Could not open '" + dir_.join("missing.qcow2") + "'"},
      {"a file attached already", kSpareDisk, first, "Failed to get \"write\" lock"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    auto st = driver_.AttachDisk(ctx, kID, r.disk, r.path);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(), StartsWith("attach disk: qmp GenericError: "));
    EXPECT_THAT(st.error().message(), HasSubstr(r.message));
    EXPECT_FALSE(st.error().is(&kDiskBackendOpen));
    EXPECT_EQ(blockNodes(driver_), nodes);
    EXPECT_EQ(peripherals(driver_), devices);
  }
  // A disk ID that cannot name a device is refused before QEMU sees it.
  auto malformed = driver_.AttachDisk(ctx, kID, "no spaces", second);
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().message(), "invalid disk ID \"no spaces\"");
  EXPECT_EQ(malformed.error().kind(), ErrorKind::InvalidArgument);

  // A device QEMU refuses (here: its ID is taken) takes the node added for
  // it away again, and with it the hold on the file, which then attaches
  // under another ID.
  const nlohmann::json squatterNode = {
      {"driver", "qcow2"}, {"node-name", "squatter"}, {"file", {{"driver", "file"}, {"filename", squatter}}}};
  const nlohmann::json squatterDevice = {
      {"driver", "scsi-hd"}, {"bus", "scsi.0"}, {"id", std::string("device-") + kSquattedDisk}, {"drive", "squatter"}};
  ASSERT_TRUE(qmpRun(driver_, kID, {{"blockdev-add", squatterNode}, {"device_add", squatterDevice}}));
  nodes = blockNodes(driver_);
  devices = peripherals(driver_);
  auto clash = driver_.AttachDisk(ctx, kID, kSquattedDisk, second);
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().message(),
            std::string("attach disk (restart older VMs to enable the SCSI controller): qmp GenericError: Duplicate "
                        "device ID 'device-") + kSquattedDisk + "'");
  EXPECT_FALSE(clash.error().is(&kDiskBackendOpen));
  EXPECT_EQ(blockNodes(driver_), nodes);
  EXPECT_EQ(peripherals(driver_), devices);
  auto spare = driver_.AttachDisk(ctx, kID, kSpareDisk, second);
  ASSERT_TRUE(spare) << spare.error().message();
  EXPECT_EQ(blockNodes(driver_)[node(kSpareDisk)], second);

  // Growing, in order: each size QEMU reports afterwards.
  constexpr const char* shrinking = "disk shrinking is not supported";
  const int64_t tooLarge = std::numeric_limits<int64_t>::max() / int64_t(GiB) + 1;
  const struct {
    const char* name;
    std::string path;
    int64_t sizeGiB;
    std::string error;  // empty: success
    uint64_t after;
  } grows[] = {
      {"to the current size", first, 2, "", 2 * GiB},
      {"one GiB less", first, 1, shrinking, 2 * GiB},
      {"to nothing", first, 0, shrinking, 2 * GiB},
      {"to a negative size", first, -2, shrinking, 2 * GiB},
      {"larger", first, 3, "", 3 * GiB},
      {"back to the size before", first, 2, shrinking, 3 * GiB},
      {"a disk given at launch", launched, 5, "", 5 * GiB},
      {"beyond any size", first, tooLarge, fmt::format("disk size of {} GiB is too large", tooLarge), 3 * GiB},
      {"a file that is not attached", dir_.join("elsewhere.qcow2"), 4, "attached disk not found", 0},
  };
  for (const auto& g : grows) {
    SCOPED_TRACE(g.name);
    auto st = driver_.GrowDisk(ctx, kID, g.path, g.sizeGiB);
    if (g.error.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), g.error);
    }
    auto size = attachedSize(driver_, g.path);
    ASSERT_TRUE(size) << size.error().message();
    EXPECT_EQ(*size, g.after);
  }
  auto untouched = attachedSize(driver_, second);
  ASSERT_TRUE(untouched) << untouched.error().message();
  EXPECT_EQ(*untouched, 2 * GiB);

  // A stopped VM has nothing to attach to or grow.
  ASSERT_TRUE(driver_.ForceStop(ctx, kID));
  for (const auto& st : {driver_.AttachDisk(ctx, kID, kSpareDisk, second), driver_.GrowDisk(ctx, kID, first, 4)}) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "vm vm1 is not running");
  }
}

// ---------------------------------------------------------------------------
// Switch networks on loopback (the test needs network namespaces and packet
// sockets, both Linux's)

#ifdef __linux__

constexpr const char* kGroupAddress = "239.77.0.1";
constexpr uint16_t kGroupPort = 24680;

uint32_t be32(std::string_view b, size_t at) {
  return (uint32_t{static_cast<uint8_t>(b[at])} << 24) | (uint32_t{static_cast<uint8_t>(b[at + 1])} << 16) |
         (uint32_t{static_cast<uint8_t>(b[at + 2])} << 8) | uint32_t{static_cast<uint8_t>(b[at + 3])};
}

// The six bytes of a MAC address written "xx:xx:xx:xx:xx:xx".
std::string macBytes(std::string_view text) {
  std::string out;
  for (const auto& octet : split(text, ':')) out.push_back(static_cast<char>(std::stoi(octet, nullptr, 16)));
  return out;
}

// The group's address as it stands in an IPv4 header.
std::string groupBytes() {
  in_addr a{};
  ::inet_pton(AF_INET, kGroupAddress, &a);
  return std::string(reinterpret_cast<const char*>(&a), 4);
}

// What an Ethernet frame (or a loopback capture's stand-in for one) carries
// of the group: a datagram to it, or a membership report naming it.
struct GroupTraffic {
  bool any = false;             // any IPv4 packet to the group or IGMP naming it
  bool membership = false;      // an IGMP message naming the group
  std::string_view datagram;    // the payload of a UDP datagram to the group's port
};

GroupTraffic groupTraffic(std::string_view frame) {
  GroupTraffic t;
  if (frame.size() < 14 + 20 || frame[12] != '\x08' || frame[13] != '\x00') return t;
  std::string_view ip = frame.substr(14);
  const size_t header = (static_cast<uint8_t>(ip[0]) & 0x0f) * 4u;
  if ((static_cast<uint8_t>(ip[0]) >> 4) != 4 || header < 20 || ip.size() < header) return t;
  const std::string group = groupBytes();
  const bool toGroup = ip.substr(16, 4) == group;
  const uint8_t protocol = static_cast<uint8_t>(ip[9]);
  // IGMPv2 reports go to the group, v3 reports to 224.0.0.22 with the group
  // in a record.
  t.membership = protocol == 2 && ip.substr(header).find(group) != std::string_view::npos;
  t.any = toGroup || t.membership;
  // UDP: source port, destination port, length, checksum.
  if (toGroup && protocol == 17 && ip.size() >= header + 8 && (be32(ip, header) & 0xffff) == kGroupPort)
    t.datagram = ip.substr(header + 8);
  return t;
}

// The source MACs of the frames that travel in the group's datagrams.
std::set<std::string> carriedSources(const std::vector<std::string>& frames) {
  std::set<std::string> out;
  for (const auto& f : frames) {
    auto d = groupTraffic(f).datagram;
    if (d.size() >= 14) out.insert(std::string(d.substr(6, 6)));
  }
  return out;
}

// Every frame that passes one interface, either way, as an AF_PACKET socket
// bound to it sees it.
class Capture {
 public:
  explicit Capture(const std::string& ifname) {
    fd_.reset(::socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_ALL)));
    if (!fd_.valid()) {
      error_ = std::string("packet socket: ") + std::strerror(errno);
      return;
    }
    sockaddr_ll a{};
    a.sll_family = AF_PACKET;
    a.sll_protocol = htons(ETH_P_ALL);
    a.sll_ifindex = static_cast<int>(::if_nametoindex(ifname.c_str()));
    if (a.sll_ifindex == 0 || ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      error_ = "bind packet socket to " + ifname + ": " + std::strerror(errno);
      fd_.reset();
      return;
    }
    // Loopback's packets can be as large as its 64 KiB MTU (membership
    // reports are), so the default buffer holds only a few of them.
    int size = 32 << 20;
    (void)::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  }
  const std::string& error() const { return error_; }

  // The frames captured so far, kept across calls.
  const std::vector<std::string>& frames() {
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
      if (n < 0) break;
      frames_.emplace_back(buf, static_cast<size_t>(n));
    }
    tpacket_stats stats{};
    socklen_t len = sizeof stats;
    if (::getsockopt(fd_.get(), SOL_PACKET, PACKET_STATISTICS, &stats, &len) == 0) dropped_ += stats.tp_drops;
    return frames_;
  }
  // Frames the kernel could not queue for the capture: a capture that lost
  // any proves nothing.
  unsigned dropped() const { return dropped_; }

 private:
  UniqueFd fd_;
  std::string error_;
  std::vector<std::string> frames_;
  unsigned dropped_ = 0;
};

// The frames a filter-redirector wrote to a file: each a 32-bit big-endian
// length and the frame.
std::vector<std::string> redirectedFrames(const std::string& path) {
  const std::string data = readOr(path);
  std::vector<std::string> out;
  for (size_t at = 0; at + 4 <= data.size();) {
    const size_t len = be32(data, at);
    if (at + 4 + len > data.size()) break;
    out.push_back(data.substr(at + 4, len));
    at += 4 + len;
  }
  return out;
}

// A switch network stays inside the host. The test's namespace has an
// uplink that carries the default route, as a host's physical interface
// does: one end of a veth pair whose other end is the segment, in a second
// namespace. Two VMs meet on one switch network, the first with its NIC from
// launch, the second with one hot-plugged. QEMU's own announcements (a RARP
// frame from each NIC, sent through the backend like the guest's frames)
// cross between them over loopback, while the capture on the uplink sees
// nothing of the group: no datagram, and no membership report, which joining
// the group anywhere but on loopback sends. At the end, a socket that joins
// and sends the way QEMU does without a local address shows that the same
// capture sees such traffic.
TEST_F(DriverIntegrationTest, SwitchNetworkFramesStayOnLoopback) {
  auto entered = test::NetNamespace::enter("kiln-switch");
  if (!entered) GTEST_SKIP() << entered.error().message();
  test::NetNamespace& ns = **entered;
  ASSERT_TRUE(ns.ip({"link", "set", "lo", "up"}));
  struct Segment {
    test::NetNamespace& ns;
    std::string name;
    ~Segment() { (void)ns.ip({"netns", "del", name}); }
  } segment{ns, ns.name() + "-segment"};
  ASSERT_TRUE(ns.ip({"netns", "add", segment.name}));
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"link", "add", "uplink0", "type", "veth", "peer", "name", "seg0", "netns", segment.name},
           {"-n", segment.name, "link", "set", "seg0", "up"},
           {"link", "set", "uplink0", "up"},
           {"addr", "add", "192.0.2.1/24", "dev", "uplink0"},
           {"route", "add", "default", "via", "192.0.2.254", "dev", "uplink0"}}) {
    auto r = ns.ip(args);
    ASSERT_TRUE(r) << r.error().message();
  }
  Capture uplink("uplink0"), loopback("lo");
  ASSERT_EQ(uplink.error(), "");
  ASSERT_EQ(loopback.error(), "");

  const std::string group = fmt::format("{}:{}", kGroupAddress, kGroupPort);
  const std::string macA = "02:00:00:5a:00:01", macB = "02:00:00:5b:00:02";
  const std::string idB = "vm2";
  guard_.watchPIDFile(driver_.pidPath(idB));
  qemu::InterfaceSpec nicA{.Reference = "mesh", .ID = "net0", .MAC = macA, .Network = "switch", .Group = group};
  qemu::InterfaceSpec nicB{.Reference = "mesh", .ID = "net2", .MAC = macB, .Network = "switch", .Group = group};
  auto a = spec();
  a.Interfaces = {nicA};
  auto b = spec();
  b.ID = b.Name = idB;

  // What each backend receives goes to a file instead of the NIC. A
  // backend stops reading its socket once its NIC cannot take a frame, which
  // a NIC the firmware does not drive never can; diverted, every frame is
  // seen. The first VM is paused until both diversions are in place, so that
  // no frame of its firmware arrives before them.
  const std::string receivedA = dir_.join("received-a"), receivedB = dir_.join("received-b");
  auto redirect = [](const std::string& netdev, const std::string& file) {
    return std::vector<std::pair<std::string, nlohmann::json>>{
        {"chardev-add", {{"id", "received"}, {"backend", {{"type", "file"}, {"data", {{"out", file}}}}}}},
        {"object-add",
         {{"qom-type", "filter-redirector"}, {"id", "to-file"}, {"netdev", netdev}, {"queue", "tx"}, {"outdev", "received"}}},
    };
  };
  ASSERT_TRUE(driver_.StartPreparedContext(Context::background(), kID, [&] { return a; }));
  auto pausedA = redirect("net0", receivedA);
  pausedA.insert(pausedA.begin(), {"stop", nullptr});
  ASSERT_TRUE(qmpRun(driver_, kID, pausedA));
  ASSERT_TRUE(driver_.StartPreparedContext(Context::background(), idB, [&] { return b; }));
  auto added = driver_.ChangeInterface(Context::background(), idB, std::nullopt, nicB, [] { return Status{}; });
  ASSERT_TRUE(added) << added.error().message();
  ASSERT_TRUE(qmpRun(driver_, idB, redirect("net2", receivedB)));

  // Each NIC announces itself: QEMU sends a RARP frame from its MAC.
  const nlohmann::json announce = {{"initial", 50}, {"max", 100}, {"rounds", 3}, {"step", 50}};
  ASSERT_TRUE(qmpRun(driver_, kID, {{"cont", nullptr}, {"announce-self", announce}}));
  ASSERT_TRUE(qmpRun(driver_, idB, {{"announce-self", announce}}));

  // Each VM receives the other's frames, and they travel in the group's
  // datagrams on loopback.
  auto receivedFrom = [](const std::string& file, const std::string& mac) {
    for (const auto& f : redirectedFrames(file))
      if (f.size() >= 14 && f.substr(6, 6) == macBytes(mac)) return true;
    return false;
  };
  EXPECT_TRUE(eventually(10s, [&] { return receivedFrom(receivedB, macA); }))
      << redirectedFrames(receivedB).size() << " frames reached the second VM";
  EXPECT_TRUE(eventually(10s, [&] { return receivedFrom(receivedA, macB); }))
      << redirectedFrames(receivedA).size() << " frames reached the first VM";
  std::set<std::string> onLoopback;
  EXPECT_TRUE(eventually(5s, [&] {
    onLoopback = carriedSources(loopback.frames());
    return onLoopback.count(macBytes(macA)) && onLoopback.count(macBytes(macB));
  })) << onLoopback.size() << " senders in the group's datagrams on lo";
  EXPECT_EQ(loopback.dropped(), 0u);

  ASSERT_TRUE(driver_.ForceStop(Context::background(), kID));
  ASSERT_TRUE(driver_.ForceStop(Context::background(), idB));
  std::this_thread::sleep_for(200ms);  // anything still on its way
  size_t leaked = 0;
  for (const auto& f : uplink.frames()) leaked += groupTraffic(f).any;
  EXPECT_EQ(leaked, 0u) << "frames of the group on the uplink";
  EXPECT_EQ(uplink.dropped(), 0u);

  // The same group joined and used without a local address goes out on the
  // uplink, report and datagram, and the capture sees both.
  const size_t before = uplink.frames().size();
  {
    UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ip_mreq join{};
    ::inet_pton(AF_INET, kGroupAddress, &join.imr_multiaddr);
    join.imr_interface.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::setsockopt(sock.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join), 0) << std::strerror(errno);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr = join.imr_multiaddr;
    to.sin_port = htons(kGroupPort);
    std::string frame(60, '\0');
    ASSERT_EQ(::sendto(sock.get(), frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(frame.size()))
        << std::strerror(errno);
  }
  bool report = false, datagram = false;
  EXPECT_TRUE(eventually(5s, [&] {
    const auto& frames = uplink.frames();
    for (size_t i = before; i < frames.size(); ++i) {
      auto t = groupTraffic(frames[i]);
      report = report || t.membership;
      datagram = datagram || !t.datagram.empty();
    }
    return report && datagram;
  })) << "report " << report << ", datagram " << datagram;
}

#endif  // __linux__

}  // namespace
}  // namespace kiln::vm
