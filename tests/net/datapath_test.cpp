// Port workers against real interfaces: the kiln executable runs as the
// worker and kiln-net-helper as its switch, inside a network namespace of
// the test's own with a bridge "bridge0"; nothing touches the host's own
// interfaces.
#include "net/datapath.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "platform/host.h"
#include "platform/process.h"
#include "support/netns.h"
#include "support/testsupport.h"

namespace kiln::datapath {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;

constexpr uid_t kNobody = 65534;
constexpr uint16_t kTestEtherType = 0x88b5;  // IEEE local experimental

// Polls `cond` every 50 ms until it holds or `timeout` passes.
bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 20s) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (cond()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

// PIDs of the live processes (not this one) whose command line holds
// `needle` and, when given, `also`.
std::vector<pid_t> processesWith(const std::string& needle, const std::string& also = "") {
  std::vector<pid_t> out;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc) return out;
  while (dirent* e = ::readdir(proc.get())) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (*end != '\0' || pid <= 0 || pid == ::getpid()) continue;
    std::ifstream in(fmt::format("/proc/{}/cmdline", pid), std::ios::binary);
    std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    if (cmd.find(needle) != std::string::npos && (also.empty() || cmd.find(also) != std::string::npos)) {
      out.push_back(static_cast<pid_t>(pid));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

long sysctlValue(const std::string& name) {
  std::ifstream in("/proc/sys/net/core/" + name);
  long v = 0;
  in >> v;
  return v;
}

int socketOption(int fd, int opt) {
  int v = 0;
  socklen_t len = sizeof v;
  EXPECT_EQ(::getsockopt(fd, SOL_SOCKET, opt, &v, &len), 0);
  return v;
}

std::string readOr(const std::string& path, const std::string& otherwise = "") {
  if (!fs::exists(path)) return otherwise;
  return test::readText(path);
}

// An Ethernet frame: broadcast destination, `src` as the last byte of a
// locally administered source, the test's type and `payload`.
std::string frame(uint8_t src, const std::string& payload) {
  std::string f = "\xff\xff\xff\xff\xff\xff";
  f += std::string("\x02\x00\x00\x00\x00", 5) + static_cast<char>(src);
  f += static_cast<char>(kTestEtherType >> 8);
  f += static_cast<char>(kTestEtherType & 0xff);
  f += payload;
  return f;
}

bool writeAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads exactly `n` bytes before `deadline`.
std::optional<std::string> readExactly(int fd, size_t n, Clock::time_point deadline) {
  std::string out;
  while (out.size() < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[4096];
    ssize_t got = ::read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

// Sends one frame on a helper connection: its length in 4 big-endian
// bytes, then the frame.
bool sendFramed(int fd, const std::string& f) {
  const uint32_t len = htonl(static_cast<uint32_t>(f.size()));
  return writeAll(fd, std::string(reinterpret_cast<const char*>(&len), 4) + f);
}

// Reads framed records from a helper connection until `want` arrives
// (other traffic of the bridge is skipped); false at the deadline.
bool receiveFramed(int fd, const std::string& want, std::chrono::milliseconds timeout = 20s) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto head = readExactly(fd, 4, deadline);
    if (!head) return false;
    uint32_t len = 0;
    std::memcpy(&len, head->data(), 4);
    len = ntohl(len);
    if (len < 14 || len > 16384) return false;
    auto body = readExactly(fd, len, deadline);
    if (!body) return false;
    if (*body == want) return true;
  }
}

// A raw packet socket on a device of the namespace, standing for the
// host's side of the bridge.
class RawSocket {
 public:
  explicit RawSocket(const std::string& device) {
    fd_ = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    ifindex_ = static_cast<int>(::if_nametoindex(device.c_str()));
    sockaddr_ll addr{};
    addr.sll_family = AF_PACKET;
    addr.sll_protocol = htons(ETH_P_ALL);
    addr.sll_ifindex = ifindex_;
    if (fd_ >= 0 && ifindex_ > 0 &&
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0 && ifindex_ > 0; }

  bool send(const std::string& f) {
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_ifindex = ifindex_;
    to.sll_halen = 6;
    std::memcpy(to.sll_addr, f.data(), 6);
    return ::sendto(fd_, f.data(), f.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(f.size());
  }

  bool receive(const std::string& want, std::chrono::milliseconds timeout = 20s) {
    const auto deadline = Clock::now() + timeout;
    char buf[16384];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
      if (got > 0 && std::string(buf, static_cast<size_t>(got)) == want) return true;
    }
  }

 private:
  int fd_ = -1;
  int ifindex_ = 0;
};

// Runs a program to its end with output to `outPath`; its exit status, or
// -1 when it could not run or was killed.
int runProgram(const std::string& program, const std::vector<std::string>& args, const std::string& outPath) {
  UniqueFd out(::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  auto pid = platform::spawn({.program = program, .args = args, .outputFd = out.get(), .newSession = false});
  if (!pid) return -1;
  int st = 0;
  while (::waitpid(*pid, &st, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Every test has a namespace of its own with a bridge "bridge0" that is
// up, a runtime root under a temporary directory, and the port directory
// of bridge0 in it (0700). Workers run the built kiln executable.
class PortWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "port workers need root";
    auto ns = test::NetNamespace::enter("kiln-port");
    if (!ns) GTEST_SKIP() << "no network namespace: " << ns.error().message();
    ns_ = std::move(*ns);
    ASSERT_TRUE(ns_->ip({"link", "add", "bridge0", "type", "bridge"})) << "create bridge0";
    ASSERT_TRUE(ns_->ip({"link", "set", "dev", "bridge0", "up"}));
    host_ = host::newSystemInterfaces();
    root_ = tmp_.join("run");
    dir_ = privateDir(root_ + "/bridges/bridge0");
    opts_.executable = KILN_BINARY;
  }

  void TearDown() override {
    // Whatever a failed test left running is ended here, so that nothing
    // outlives the namespace.
    for (pid_t pid : processesWith(tmp_.path())) ::kill(pid, SIGKILL);
    EXPECT_TRUE(waitFor([&] { return processesWith(tmp_.path()).empty(); }));
  }

  static std::string privateDir(const std::string& path, mode_t mode = 0700) {
    fs::create_directories(path);
    ::chmod(path.c_str(), mode);
    return path;
  }

  std::string at(const std::string& name) const { return dir_ + "/" + name; }
  std::string logPath() const { return at("network.log"); }

  // The link as `ip -j link show` reports it; null when it does not exist.
  nlohmann::json link(const std::string& name) const {
    auto out = ns_->ip({"-j", "link", "show", "dev", name});
    if (!out) return nullptr;
    auto doc = parseJSON(*out);
    if (!doc || !doc->is_array() || doc->empty()) return nullptr;
    return (*doc)[0];
  }
  bool exists(const std::string& name) const { return !link(name).is_null(); }
  bool isUp(const std::string& name) const {
    auto l = link(name);
    if (l.is_null() || !l.contains("flags")) return false;
    for (const auto& f : l["flags"]) {
      if (f == "UP") return true;
    }
    return false;
  }
  std::string masterOf(const std::string& name) const {
    auto l = link(name);
    return l.is_object() && l.contains("master") ? l["master"].get<std::string>() : "";
  }

  std::vector<pid_t> workers() const { return processesWith(dir_, "network-port"); }
  std::vector<pid_t> helpers() const { return processesWith(dir_, "kiln-net-helper"); }

  // After a worker ended: its pair, its runtime files and its processes
  // are gone; the lock and the log stay.
  void expectCleanedUp(const Port& port) {
    EXPECT_TRUE(waitFor([&] { return processesWith(dir_).empty(); })) << "worker or helper left running";
    EXPECT_FALSE(exists(port.peer));
    EXPECT_FALSE(exists(port.endpoint));
    for (const char* gone : {"network.sock", "network.ready", "network.stop", "network.json", "network.failed"}) {
      EXPECT_FALSE(fs::exists(at(gone))) << gone;
    }
    EXPECT_TRUE(fs::exists(at("network.lock")));
    EXPECT_TRUE(fs::exists(logPath()));
  }

  Status start(const std::string& bridge = "bridge0") {
    return Start(Context::background(), dir_, bridge, reaper_, opts_);
  }

  test::TempDir tmp_;
  std::unique_ptr<test::NetNamespace> ns_;
  std::unique_ptr<host::Interfaces> host_;
  platform::Reaper reaper_;
  Options opts_;
  std::string root_;
  std::string dir_;
};

TEST_F(PortWorker, StartServesUntilStopped) {
  // Two callers at once: the lock makes one of them start the worker and
  // the other find it running.
  Status first, second;
  std::thread other([&] { second = start(); });
  first = start();
  other.join();
  ASSERT_TRUE(first) << first.error().message() << "\n" << readOr(logPath());
  ASSERT_TRUE(second) << second.error().message();

  const auto worker = workers();
  ASSERT_EQ(worker.size(), 1u) << "one worker per port directory";
  EXPECT_EQ(helpers().size(), 1u);
  EXPECT_TRUE(running(dir_));

  // The record: compact, keys in order, the pair up and the peer on the
  // bridge.
  auto port = ReadPort(dir_);
  ASSERT_TRUE(port);
  EXPECT_EQ(port->bridge, "bridge0");
  EXPECT_EQ(test::readText(at("network.json")),
            fmt::format(R"({{"bridge":"bridge0","endpoint":"{}","peer":"{}"}})", port->endpoint, port->peer));
  EXPECT_TRUE(port->endpoint.starts_with("feth") && port->peer.starts_with("feth")) << port->endpoint << port->peer;
  EXPECT_NE(port->endpoint, port->peer);
  EXPECT_EQ(masterOf(port->peer), "bridge0");
  EXPECT_TRUE(isUp(port->peer));
  EXPECT_TRUE(isUp(port->endpoint));
  EXPECT_EQ(masterOf(port->endpoint), "");
  for (const char* f : {"network.json", "network.ready", "network.lock", "network.log"}) {
    EXPECT_EQ(test::fileMode(at(f)), 0600) << f;
  }
  EXPECT_FALSE(fs::exists(at("network.failed")));
  EXPECT_THAT(readOr(logPath()), HasSubstr("READY " + at("network.sock")));

  // A connection for QEMU with 1 MiB buffers each way (the kernel reports
  // twice what was set, within its maximum).
  auto conn = Connect(at("network.sock"));
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ(socketOption(conn->get(), SO_RCVBUF), 2 * std::min<long>(1 << 20, sysctlValue("rmem_max")));
  EXPECT_EQ(socketOption(conn->get(), SO_SNDBUF), 2 * std::min<long>(1 << 20, sysctlValue("wmem_max")));
  EXPECT_FALSE(Connect(at("no.sock")));

  // Again: nothing new starts and the log is not truncated.
  const auto before = Clock::now();
  ASSERT_TRUE(start());
  EXPECT_LT(Clock::now() - before, 5s);
  EXPECT_EQ(workers(), worker);
  EXPECT_THAT(readOr(logPath()), HasSubstr("READY "));

  conn->reset();
  auto stopped = Stop(dir_, opts_);
  ASSERT_TRUE(stopped) << stopped.error().message() << "\n" << readOr(logPath());
  expectCleanedUp(*port);
  EXPECT_FALSE(running(dir_));
  EXPECT_TRUE(waitFor([&] { return reaper_.tracked() == 0; })) << "the ended worker is collected";

  // The directory serves a fresh worker afterwards.
  ASSERT_TRUE(start()) << readOr(logPath());
  EXPECT_EQ(workers().size(), 1u);
  EXPECT_NE(workers(), worker);
  auto again = ReadPort(dir_);
  ASSERT_TRUE(again);
  ASSERT_TRUE(Stop(dir_, opts_));
  expectCleanedUp(*again);
}

TEST_F(PortWorker, MissingHelperIsReportedBeforeTheDirectoryIsTouched) {
  auto helper = Helper(opts_);
  ASSERT_TRUE(helper) << helper.error().message();
  EXPECT_EQ(*helper, (fs::path(KILN_BINARY).parent_path() / "kiln-net-helper").string());

  // A copy of kiln alone in a directory.
  const std::string bin = privateDir(tmp_.join("bin"), 0755);
  const std::string kiln = bin + "/kiln";
  fs::copy_file(KILN_BINARY, kiln);
  Options lonely = opts_;
  lonely.executable = kiln;
  const std::string missing =
      fmt::format("kiln-net-helper missing beside {}; run task build or install both binaries", kiln);

  const std::string fresh = privateDir(root_ + "/bridges/other");
  auto st = Start(Context::background(), fresh, "bridge0", reaper_, lonely);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), missing);
  EXPECT_TRUE(fs::is_empty(fresh)) << "no lock or log before the helper is found";
  EXPECT_TRUE(processesWith(fresh).empty());

  // Neither a directory nor a file without execute permission is a helper.
  fs::create_directory(bin + "/kiln-net-helper");
  EXPECT_EQ(Helper(lonely).error().message(), missing);
  fs::remove(bin + "/kiln-net-helper");
  test::writeText(bin + "/kiln-net-helper", "#!/bin/sh\n");
  ::chmod((bin + "/kiln-net-helper").c_str(), 0644);
  EXPECT_EQ(Helper(lonely).error().message(), missing);
  fs::remove(bin + "/kiln-net-helper");

  // The worker itself looks beside its own executable too: run as a
  // worker, the lonely copy ends with the text in network.failed and
  // leaves no interface behind.
  const auto before = ns_->ip({"-o", "link", "show"});
  ASSERT_TRUE(before);
  EXPECT_EQ(runProgram(kiln,
                       {"network-port", "--run-dir", fresh, "--bridge", "bridge0", "--uid", "0", "--gid", "0"},
                       tmp_.join("lonely.out")),
            1);
  EXPECT_EQ(readOr(fresh + "/network.failed"), missing);
  EXPECT_EQ(test::fileMode(fresh + "/network.failed"), 0600);
  EXPECT_THAT(readOr(tmp_.join("lonely.out")), HasSubstr("kiln: " + missing));
  EXPECT_FALSE(fs::exists(fresh + "/network.json"));
  EXPECT_EQ(ns_->ip({"-o", "link", "show"}).value_or("?"), *before);
}

TEST_F(PortWorker, BridgeThatIsNotNativeFailsTheStart) {
  // A veth pair named like bridges is no native bridge; neither is a name
  // that does not exist.
  ASSERT_TRUE(ns_->ip({"link", "add", "bridge7", "type", "veth", "peer", "name", "bridge8"}));
  const auto before = ns_->ip({"-o", "link", "show"});
  for (const std::string bridge : {"bridge7", "bridge9"}) {
    SCOPED_TRACE(bridge);
    auto st = start(bridge);
    ASSERT_FALSE(st);
    const std::string text = bridge + " is not a native bridge";
    EXPECT_EQ(st.error().message(), fmt::format("network worker: {}; see {}", text, logPath()));
    EXPECT_EQ(readOr(at("network.failed")), text);
    EXPECT_EQ(test::fileMode(at("network.failed")), 0600);
    EXPECT_FALSE(fs::exists(at("network.json")));
    EXPECT_TRUE(waitFor([&] { return workers().empty(); }));
    EXPECT_EQ(ns_->ip({"-o", "link", "show"}).value_or("?"), *before) << "no pair left behind";
  }

  // The next start clears the failure and succeeds.
  ASSERT_TRUE(start()) << readOr(logPath());
  EXPECT_FALSE(fs::exists(at("network.failed")));
  auto port = ReadPort(dir_);
  ASSERT_TRUE(port);
  ASSERT_TRUE(Stop(dir_, opts_));
  expectCleanedUp(*port);
}

TEST_F(PortWorker, DirectoryMustBePrivateAndOwnedByTheCaller) {
  // Checks the worker makes before it may write network.failed: the start
  // sees its exit and the log holds the reason.
  struct Case {
    mode_t mode;
    uid_t owner;
    std::string reason;
  };
  for (const Case& c : {Case{0750, 0, "network runtime directory must be a private directory"},
                        Case{0700, kNobody, "network runtime directory has the wrong owner"}}) {
    SCOPED_TRACE(c.reason);
    ASSERT_EQ(::chown(dir_.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chmod(dir_.c_str(), c.mode), 0);
    auto st = start();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              fmt::format("network worker exited before readiness: exit status 1; see {}", logPath()));
    EXPECT_EQ(readOr(logPath()), "kiln: " + c.reason + "\n");
    EXPECT_FALSE(fs::exists(at("network.failed")));
    EXPECT_FALSE(fs::exists(at("network.json")));
    EXPECT_EQ(test::fileMode(dir_), static_cast<int>(c.mode)) << "the directory is left as it was";
  }
}

TEST_F(PortWorker, WorkerOfAnUnprivilegedCallerRequiresRoot) {
  // The caller runs as nobody in a child process of its own (before this
  // process starts any thread); its standard error is a file, which is
  // where the worker's refusal goes.
  ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((root_ + "/bridges").c_str(), 0755), 0);
  ASSERT_EQ(::chown(dir_.c_str(), kNobody, kNobody), 0);
  const std::string errPath = tmp_.join("caller.err");
  UniqueFd errFile(::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  ASSERT_TRUE(errFile.valid());
  ASSERT_EQ(::fchown(errFile.get(), kNobody, kNobody), 0);
  int report[2];
  ASSERT_EQ(::pipe(report), 0);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    std::string msg = "dropping privileges failed";
    if (::dup2(errFile.get(), STDERR_FILENO) >= 0 && ::setgroups(0, nullptr) == 0 &&
        ::setresgid(kNobody, kNobody, kNobody) == 0 && ::setresuid(kNobody, kNobody, kNobody) == 0) {
      platform::Reaper reaper;
      auto st = Start(Context::background(), dir_, "bridge0", reaper, opts_);
      msg = st ? "started" : st.error().message();
    }
    (void)!::write(report[1], msg.data(), msg.size());
    ::_exit(0);
  }
  ::close(report[1]);
  std::string msg;
  char buf[512];
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    msg.append(buf, static_cast<size_t>(n));
  }
  ::close(report[0]);
  int st = 0;
  ASSERT_EQ(::waitpid(child, &st, 0), child);

  EXPECT_EQ(msg, fmt::format("network worker exited before readiness: exit status 1; see {}", logPath()));
  EXPECT_EQ(readOr(errPath), "kiln: network worker requires root\n");
  EXPECT_FALSE(fs::exists(at("network.failed")));
  EXPECT_TRUE(fs::exists(at("network.log")));
}

TEST_F(PortWorker, FilesAndHelperBelongToTheOwnerOfTheDirectory) {
  // A worker run by root for a VM owner (nobody) whose directory it is.
  for (const std::string& d : {tmp_.path(), root_, root_ + "/bridges"}) ASSERT_EQ(::chmod(d.c_str(), 0755), 0);
  ASSERT_EQ(::chown(dir_.c_str(), kNobody, kNobody), 0);
  auto runWorker = [&](const std::string& bridge) -> Result<pid_t> {
    UniqueFd log(::open(logPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    auto pid = platform::spawn({.program = KILN_BINARY,
                                .args = {"network-port", "--run-dir", dir_, "--bridge", bridge, "--uid",
                                         std::to_string(kNobody), "--gid", std::to_string(kNobody)},
                                .outputFd = log.get()});
    if (pid) reaper_.track(*pid);
    return pid;
  };
  auto owner = [](const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_uid) * 100000 + st.st_gid : -1L;
  };
  const long nobody = static_cast<long>(kNobody) * 100000 + kNobody;
  test::writeText(at("network.lock"), "");  // as Start leaves it

  ASSERT_TRUE(runWorker("bridge0"));
  ASSERT_TRUE(waitFor([&] { return fs::exists(at("network.ready")); })) << readOr(logPath());
  EXPECT_EQ(owner(at("network.json")), nobody);
  EXPECT_EQ(owner(at("network.sock")), nobody);
  EXPECT_EQ(owner(at("network.ready")), nobody) << "made after the helper dropped its privileges";
  const auto helper = helpers();
  ASSERT_EQ(helper.size(), 1u);
  std::ifstream status(fmt::format("/proc/{}/status", helper[0]));
  std::string line, uids;
  while (std::getline(status, line)) {
    if (line.starts_with("Uid:")) uids = line;
  }
  EXPECT_EQ(uids, fmt::format("Uid:\t{0}\t{0}\t{0}\t{0}", kNobody));
  auto port = ReadPort(dir_);
  ASSERT_TRUE(port);
  ASSERT_TRUE(Stop(dir_, opts_)) << readOr(logPath());
  expectCleanedUp(*port);

  ASSERT_TRUE(runWorker("bridge9"));
  ASSERT_TRUE(waitFor([&] { return fs::exists(at("network.failed")); })) << readOr(logPath());
  EXPECT_EQ(readOr(at("network.failed")), "bridge9 is not a native bridge");
  EXPECT_EQ(owner(at("network.failed")), nobody);
  EXPECT_EQ(test::fileMode(at("network.failed")), 0600);
  EXPECT_TRUE(waitFor([&] { return workers().empty(); }));
  EXPECT_EQ(readOr(logPath()), "kiln: bridge9 is not a native bridge\n");
  for (const auto& e : fs::directory_iterator(dir_)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << "temporary file left: " << e.path();
  }
}

TEST_F(PortWorker, StopWithoutAWorker) {
  // No record: nothing to stop, and no stop request is left behind.
  const auto before = Clock::now();
  ASSERT_TRUE(Stop(dir_, opts_));
  EXPECT_LT(Clock::now() - before, 1s);
  EXPECT_FALSE(fs::exists(at("network.stop")));

  // A record nobody removes: Stop waits, then says where to look, and so
  // does every Start until someone cleans up.
  opts_.timings.stopWait = 300ms;
  test::writeText(at("network.json"), R"({"bridge":"bridge0","endpoint":"feth0","peer":"feth1"})");
  const std::string stale = fmt::format("network worker did not clean up; inspect {}", logPath());
  auto st = Stop(dir_, opts_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), stale);
  EXPECT_TRUE(fs::exists(at("network.stop")));
  EXPECT_EQ(test::fileMode(at("network.stop")), 0600);
  st = start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), stale);
  EXPECT_TRUE(workers().empty());
  EXPECT_FALSE(fs::exists(logPath())) << "no worker was started";
}

TEST_F(PortWorker, TerminateSignalCleansUp) {
  ASSERT_TRUE(start()) << readOr(logPath());
  auto port = ReadPort(dir_);
  ASSERT_TRUE(port);
  const auto worker = workers();
  ASSERT_EQ(worker.size(), 1u);
  ASSERT_EQ(::kill(worker[0], SIGTERM), 0);
  expectCleanedUp(*port);
  auto members = host_->Members(Context::background(), "bridge0");
  ASSERT_TRUE(members) << members.error().message();
  EXPECT_TRUE(members->empty()) << "the bridge stays, without the peer";
}

TEST_F(PortWorker, PeerThatLeftTheBridgeIsJoinedAgain) {
  ASSERT_TRUE(start()) << readOr(logPath());
  auto port = ReadPort(dir_);
  ASSERT_TRUE(port);
  const auto worker = workers();
  ASSERT_EQ(worker.size(), 1u);

  // The worker repairs its own peer.
  ASSERT_TRUE(ns_->ip({"link", "set", "dev", port->peer, "nomaster"}));
  ASSERT_EQ(masterOf(port->peer), "");
  const std::string line = fmt::format("reattached {} to bridge0\n", port->peer);
  EXPECT_TRUE(waitFor([&] { return readOr(logPath()).find(line) != std::string::npos; }, 15s)) << readOr(logPath());
  EXPECT_EQ(masterOf(port->peer), "bridge0");
  EXPECT_TRUE(isUp(port->peer));

  // The daemon's repair, while the worker is held still so that it cannot
  // repair first. A per-interface directory with a copy of the record but
  // no worker is found and skipped.
  const std::string idle = privateDir(root_ + "/vm1/interfaces/net0");
  test::writeText(idle + "/network.json", test::readText(at("network.json")));
  ASSERT_EQ(PortDirs(root_), (std::vector<std::string>{dir_, idle}));
  const Context ctx = Context::background();
  EXPECT_TRUE(ReattachPorts(ctx, *host_, root_).empty()) << "nothing to repair";

  ASSERT_EQ(::kill(worker[0], SIGSTOP), 0);
  ASSERT_TRUE(ns_->ip({"link", "set", "dev", port->peer, "nomaster"}));
  ASSERT_TRUE(ns_->ip({"link", "set", "dev", port->peer, "down"}));
  auto repaired = ReattachPorts(ctx, *host_, root_);
  ASSERT_EQ(repaired.size(), 1u);
  EXPECT_EQ(repaired[0].Bridge, "bridge0");
  EXPECT_EQ(repaired[0].Peer, port->peer);
  EXPECT_TRUE(repaired[0].Err) << repaired[0].Err.error().message();
  EXPECT_EQ(masterOf(port->peer), "bridge0");
  EXPECT_TRUE(isUp(port->peer));
  EXPECT_TRUE(ReattachPorts(ctx, *host_, root_).empty());

  // A peer that is gone, or a bridge that is not one, is no repair.
  ASSERT_TRUE(ns_->ip({"link", "set", "dev", port->peer, "nomaster"}));
  test::writeText(at("network.json"),
                  fmt::format(R"({{"bridge":"bridge0","endpoint":"{}","peer":"feth99"}})", port->endpoint));
  EXPECT_TRUE(ReattachPorts(ctx, *host_, root_).empty());
  test::writeText(at("network.json"),
                  fmt::format(R"({{"bridge":"{}","endpoint":"{}","peer":"{}"}})", port->endpoint, port->endpoint,
                              port->peer));
  EXPECT_TRUE(ReattachPorts(ctx, *host_, root_).empty());
  EXPECT_EQ(masterOf(port->peer), "");
  test::writeText(at("network.json"), test::readText(idle + "/network.json"));
  ASSERT_EQ(::kill(worker[0], SIGCONT), 0);

  ASSERT_TRUE(Stop(dir_, opts_)) << readOr(logPath());
  expectCleanedUp(*port);
}

TEST_F(PortWorker, FramesFlowBetweenConnectionsAndTheBridge) {
  ASSERT_TRUE(start()) << readOr(logPath());
  auto port = ReadPort(dir_);
  ASSERT_TRUE(port);
  RawSocket host("bridge0");
  ASSERT_TRUE(host.ok()) << "packet socket on bridge0";
  auto a = Connect(at("network.sock"));
  auto b = Connect(at("network.sock"));
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(waitFor([&] { return readOr(logPath()).find("port 1 connected") != std::string::npos; }))
      << readOr(logPath());

  // A broadcast from one VM reaches the other one and the host's bridge.
  const std::string fromA = frame(0x0a, "from a");
  ASSERT_TRUE(sendFramed(a->get(), fromA));
  EXPECT_TRUE(receiveFramed(b->get(), fromA));
  EXPECT_TRUE(host.receive(fromA));

  // A broadcast sent on the bridge reaches both VMs.
  const std::string fromHost = frame(0x0b, "from the bridge");
  ASSERT_TRUE(host.send(fromHost));
  EXPECT_TRUE(receiveFramed(a->get(), fromHost));
  EXPECT_TRUE(receiveFramed(b->get(), fromHost));

  a->reset();
  b->reset();
  ASSERT_TRUE(Stop(dir_, opts_));
  expectCleanedUp(*port);
}

// Finding port directories and reading their records needs no worker.
TEST(PortDirs, BridgesFirstThenInterfacesOfVMs) {
  test::TempDir tmp;
  const std::string root = tmp.join("run");
  for (const char* d : {"bridges/bridge1", "bridges/bridge0", "vmB/interfaces/net1", "vmA/interfaces/net3",
                        "vmA/interfaces/net0", "vmC/disks"}) {
    fs::create_directories(root + "/" + d);
  }
  EXPECT_EQ(PortDirs(root), (std::vector<std::string>{
                                root + "/bridges/bridge0", root + "/bridges/bridge1", root + "/vmA/interfaces/net0",
                                root + "/vmA/interfaces/net3", root + "/vmB/interfaces/net1"}));
  EXPECT_TRUE(PortDirs(tmp.join("missing")).empty());
}

TEST(ReadPort, NeedsABridgeAndAPeer) {
  test::TempDir tmp;
  EXPECT_FALSE(ReadPort(tmp.path())) << "no record";
  const std::string json = tmp.join("network.json");
  for (const char* bad : {R"({"endpoint":"feth0","peer":"feth1"})", R"({"bridge":"bridge0","endpoint":"feth0"})",
                          R"({"bridge":"","endpoint":"feth0","peer":"feth1"})",
                          R"({"bridge":"bridge0","endpoint":"feth0","peer":""})",
                          R"({"bridge":"bridge0","peer":7})", R"(["bridge0","feth0","feth1"])", "null",
                          R"({"bridge":"bridge0","peer":"feth1")", ""}) {
    test::writeText(json, bad);
    EXPECT_FALSE(ReadPort(tmp.path())) << bad;
  }
  test::writeText(json, R"({"bridge":"bridge0","endpoint":"feth0","peer":"feth1"})");
  EXPECT_EQ(ReadPort(tmp.path()), (Port{"bridge0", "feth0", "feth1"}));
  test::writeText(json, R"({"peer":"feth1","bridge":"bridge0","other":1})");
  EXPECT_EQ(ReadPort(tmp.path()), (Port{"bridge0", "", "feth1"}));
}

}  // namespace
}  // namespace kiln::datapath
