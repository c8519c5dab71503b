// Runs the real qemu-system-aarch64 with a generated argument list (plus -S,
// so the guest never executes) and checks over QMP that QEMU accepted every
// argument and created the devices and drives under the names that QMP
// hot-plug, snapshots and backups rely on. It runs in a network namespace of
// its own.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "qemu/launch.h"
#include "support/netns.h"
#include "support/testsupport.h"

namespace kiln::qemu {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Walks PATH in order and returns the first executable match, or an empty string, which the test
// turns into a skip. An empty PATH element means the current directory.
std::string findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  for (const auto& dir : split(path ? path : "/usr/bin:/bin", ':')) {
    std::string p = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

std::string findFirmware() {
  for (const char* p : {"/usr/share/AAVMF/AAVMF_CODE.fd", "/usr/share/qemu-efi-aarch64/QEMU_EFI.fd"})
    if (std::filesystem::exists(p)) return p;
  return {};
}

// Runs a program to completion (stdout and stderr to /dev/null); its exit status.
int runQuiet(const std::vector<std::string>& argv) {
  // A failed execvp ends as status 127 and a death by signal as -1, so a caller that expects 0
  // sees both as failures.
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    ::execvp(a[0], a.data());
    ::_exit(127);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// A QEMU child that is killed if the test ends without reaping it.
struct Child {
  pid_t pid = -1;
  // Waiting after SIGKILL leaves no zombie behind. wait() sets pid to -1 once it has reaped the
  // process, which keeps this from signalling a number the system may have reused.
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // Exit status once exited within `limit`, or nullopt while still running.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    auto end = Clock::now() + limit;
    do {
      int st = 0;
      if (::waitpid(pid, &st, WNOHANG) == pid) {
        pid = -1;
        // A death by signal is folded in as 128 plus the signal number, so SIGKILL (9) reads as
        // 137 and cannot pass for exit status 0.
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(20ms);
    } while (Clock::now() < end);
    return std::nullopt;
  }
};

// A minimal line-oriented QMP connection.
class QMP {
 public:
  ~QMP() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connect(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  // The next message that is not an event.
  nlohmann::json read() {
    // One deadline covers the whole call, so a stream of events cannot extend it. Timeout, end of
    // stream and read errors come back as a JSON null, on which contains() is false, so the test's
    // checks fail instead of throwing.
    auto end = Clock::now() + 30s;
    while (Clock::now() < end) {
      // The buffer is searched before the socket is polled, because one read may bring several
      // messages or part of one; the rest stays in buf_ for a later pass or call.
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_discarded() || j.contains("event")) continue;
        return j;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char tmp[4096];
      ssize_t n = ::read(fd_, tmp, sizeof tmp);
      if (n <= 0) return nullptr;
      buf_.append(tmp, static_cast<size_t>(n));
    }
    return nullptr;
  }
  // Takes the next non-event message as the reply. No request id is sent, so commands must go one
  // at a time, and the greeting must be read first or it would pass for the first reply.
  nlohmann::json execute(const std::string& command, nlohmann::json args = nullptr) {
    nlohmann::json req = {{"execute", command}};
    if (!args.is_null()) req["arguments"] = std::move(args);
    std::string line = req.dump() + "\n";
    if (::write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return nullptr;
    return read();
  }

 private:
  int fd_ = -1;
  std::string buf_;
};

TEST(LaunchIntegrationTest, QemuAcceptsGeneratedArguments) {
  const std::string qemu = findProgram("qemu-system-aarch64");
  const std::string qemuImg = findProgram("qemu-img");
  const std::string firmware = findFirmware();
  if (qemu.empty() || qemuImg.empty()) GTEST_SKIP() << "qemu-system-aarch64 or qemu-img not on the search path";
  if (firmware.empty()) GTEST_SKIP() << "no arm64 UEFI code image installed (qemu-efi-aarch64)";
  // The switch NIC joins its multicast group on loopback: QEMU runs in a
  // network namespace of the test's own, whose loopback is brought up, so
  // the group never meets the host's interfaces.
  auto ns = test::NetNamespace::enter("kiln-launch");
  if (!ns) GTEST_SKIP() << ns.error().message();
  ASSERT_TRUE((*ns)->ip({"link", "set", "lo", "up"}));

  test::TempDir tmp;
  const std::string runDir = tmp.join("run");
  std::filesystem::create_directory(runDir);
  ASSERT_EQ(runQuiet({qemuImg, "create", "-q", "-f", "qcow2", tmp.join("disk.qcow2"), "64M"}), 0);
  ASSERT_EQ(runQuiet({qemuImg, "create", "-q", "-f", "qcow2", tmp.join("data.qcow2"), "16M"}), 0);
  for (const char* f : {"cd.iso", "seed.img"}) {
    test::writeText(tmp.join(f), "");
    std::filesystem::resize_file(tmp.join(f), 1 << 20);
  }
  test::writeText(tmp.join("config.ign"), "{\"ignition\":{\"version\":\"3.4.0\"}}\n");

  Spec s;
  s.ID = "3c1e9f0a-8d2b-4b7e-a5f4-61c0d9e2b7a8";
  s.Name = "launch-it";
  s.CPUs = 1;
  s.MemoryMiB = 256;
  s.Firmware = firmware;
  s.DiskPath = tmp.join("disk.qcow2");
  s.SeedPath = tmp.join("seed.img");
  s.IgnitionPath = tmp.join("config.ign");
  s.ISOs = {{"installer", tmp.join("cd.iso")}};
  s.Disks = {{"data", tmp.join("data.qcow2")}};
  InterfaceSpec user{.ID = "net0", .Network = "user"};
  InterfaceSpec bridge{.ID = "net1", .Network = "bridge", .Bridge = "br-test", .Socket = tmp.join("port.sock"), .FD = 3};
  InterfaceSpec sw{.ID = "net5", .Network = "switch", .Group = "230.0.0.1:5555"};
  s.Interfaces = {user, bridge, sw};
  ASSERT_TRUE(validateForHost(s));
  auto args = s.buildArgs(runDir);
  ASSERT_TRUE(args) << args.error().message();

  // The bridge NIC's stream netdev connects over descriptor 3, standing in
  // for the port worker connection.
  int sp[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp), 0);
  const std::string log = tmp.join("qemu.log");
  std::vector<std::string> argv = {qemu};
  argv.insert(argv.end(), args->begin(), args->end());
  argv.push_back("-S");
  std::vector<char*> cargv;
  for (auto& x : argv) cargv.push_back(x.data());
  cargv.push_back(nullptr);
  Child child;
  child.pid = ::fork();
  ASSERT_GE(child.pid, 0);
  if (child.pid == 0) {
    ::dup2(sp[1], 3);  // dup2 clears close-on-exec on the copy
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execv(cargv[0], cargv.data());
    ::_exit(127);
  }
  ::close(sp[1]);

  // QEMU listens on the QMP socket early; the greeting comes once the
  // machine and every device exist.
  const std::string qmpPath = runDir + "/qmp.sock";
  auto end = Clock::now() + 60s;
  while (!std::filesystem::exists(qmpPath) && Clock::now() < end) {
    auto st = child.wait(50ms);
    ASSERT_FALSE(st) << "qemu exited with " << *st << ":\n" << test::readText(log);
  }
  QMP qmp;
  ASSERT_TRUE(qmp.connect(qmpPath)) << test::readText(log);
  auto greeting = qmp.read();
  ASSERT_TRUE(greeting.contains("QMP")) << greeting.dump() << "\n" << test::readText(log);
  ASSERT_TRUE(qmp.execute("qmp_capabilities").contains("return"));

  auto peripherals = qmp.execute("qom-list", {{"path", "/machine/peripheral"}});
  ASSERT_TRUE(peripherals.contains("return")) << peripherals.dump();
  std::set<std::string> ids;
  for (const auto& p : peripherals["return"]) ids.insert(p["name"].get<std::string>());
  std::vector<std::string> want = {"scsi", "device-data", "net0", "net1", "net5", "kiln-usb", "kiln-qga-serial"};
  for (int i = 0; i < 32; ++i) want.push_back(fmt::format("kiln-net{}", i));
  for (const auto& id : want) EXPECT_TRUE(ids.count(id)) << "no device " << id;

  auto blocks = qmp.execute("query-block");
  ASSERT_TRUE(blocks.contains("return")) << blocks.dump();
  std::set<std::string> drives;
  for (const auto& b : blocks["return"]) drives.insert(b["device"].get<std::string>());
  for (const auto& d : {std::string("bootdisk"), std::string("seed"), diskNodeName("installer"), diskNodeName("data")})
    EXPECT_TRUE(drives.count(d)) << "no drive " << d;

  qmp.execute("quit");
  auto st = child.wait(20s);
  ASSERT_TRUE(st) << "qemu did not quit";
  EXPECT_EQ(*st, 0) << test::readText(log);
  ::close(sp[0]);
}

}  // namespace
}  // namespace kiln::qemu
