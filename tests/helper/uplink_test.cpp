// kiln-net-helper with a real uplink: one end of a veth pair inside a
// network namespace the test creates, the other end played by a raw
// packet socket in the same namespace.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "helper_process.h"
#include "support/testsupport.h"

namespace kiln::test {
namespace {

const std::string kHostMac = mac(0x02, 0x6b, 0, 0, 0, 0x01);  // behind the uplink
const std::string kVmMac = mac(0x02, 0x6b, 0, 0, 0, 0x02);    // behind port 0
const char kType[] = "\x88\xb5";                              // ethFrame's EtherType

bool ours(const std::string& f) { return f.size() >= 14 && f.compare(12, 2, kType, 2) == 0; }

int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

class UplinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    ns_ = "kiln-helper-" + std::to_string(::getpid());
    ASSERT_EQ(sh("ip netns add " + ns_), 0);
    created_ = true;
    ASSERT_EQ(sh("ip -n " + ns_ + " link add up0 type veth peer name host0"), 0);
    // No IPv6 chatter on the pair; frames of other types are skipped anyway.
    sh("ip netns exec " + ns_ + " sysctl -w net.ipv6.conf.all.disable_ipv6=1");
    ASSERT_EQ(sh("ip -n " + ns_ + " link set up0 up"), 0);
    ASSERT_EQ(sh("ip -n " + ns_ + " link set host0 up"), 0);

    // This thread enters the namespace; the helper started from it and the
    // raw socket opened in it live there.
    home_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(home_, 0);
    int nsfd = ::open(("/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(nsfd, 0);
    ASSERT_EQ(::setns(nsfd, CLONE_NEWNET), 0);
    ::close(nsfd);

    raw_ = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    ASSERT_GE(raw_, 0);
    sockaddr_ll addr{};
    addr.sll_family = AF_PACKET;
    addr.sll_protocol = htons(ETH_P_ALL);
    addr.sll_ifindex = static_cast<int>(::if_nametoindex("host0"));
    ASSERT_GT(addr.sll_ifindex, 0);
    ASSERT_EQ(::bind(raw_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    helper_ = std::make_unique<HelperProcess>(std::vector<std::string>{
        "up0", sock(), std::to_string(::getuid()), std::to_string(::getgid()), dir_.join("ready")});
    ASSERT_EQ(helper_->nextLine(), "BPF ready: interface=up0 buffer=1048576 batch=enabled") << helper_->err();
    ASSERT_EQ(helper_->nextLine(), "READY " + sock());
  }

  void TearDown() override {
    helper_.reset();
    if (raw_ >= 0) ::close(raw_);
    if (home_ >= 0) {
      EXPECT_EQ(::setns(home_, CLONE_NEWNET), 0);
      ::close(home_);
    }
    if (created_) {
      EXPECT_EQ(sh("ip netns del " + ns_), 0);
    }
  }

  std::string sock() const { return dir_.join("sw.sock"); }

  std::unique_ptr<Port> connect(int slot) {
    auto p = std::make_unique<Port>(sock());
    EXPECT_EQ(helper_->nextLine(), "port " + std::to_string(slot) + " connected");
    return p;
  }

  // Sends a frame from the far end of the pair.
  void inject(const std::string& f) { ASSERT_EQ(::send(raw_, f.data(), f.size(), 0), static_cast<ssize_t>(f.size())); }

  // The next frame of ours arriving at the far end from the helper.
  std::optional<std::string> captured(std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[65536];
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd pfd{raw_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      sockaddr_ll from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(raw_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) return std::nullopt;
      std::string f(buf, static_cast<size_t>(n));
      if (from.sll_pkttype != PACKET_OUTGOING && ours(f)) return f;
    }
  }

  // The next frame of ours on a port.
  static std::optional<std::string> next(Port& p, std::chrono::milliseconds timeout = 10s) {
    while (auto f = p.recv(timeout)) {
      if (ours(*f)) return f;
    }
    return std::nullopt;
  }

  TempDir dir_;
  std::string ns_;
  bool created_ = false;
  int home_ = -1;
  int raw_ = -1;
  std::unique_ptr<HelperProcess> helper_;
};

TEST_F(UplinkTest, SwitchesBetweenTheInterfaceAndThePorts) {
  auto p0 = connect(0);
  auto p1 = connect(1);

  // From the wire to every port.
  std::string fromHost = ethFrame(kBroadcast, kHostMac, "from the host side");
  inject(fromHost);
  EXPECT_EQ(next(*p0), fromHost);
  EXPECT_EQ(next(*p1), fromHost);

  // From a port to the wire and the other port, once: the helper does not
  // capture what it injects itself (it would come back to both ports).
  std::string fromVm = ethFrame(kBroadcast, kVmMac, std::string(1500 - 14, 'v'));
  p0->send(fromVm);
  EXPECT_EQ(captured(), fromVm);
  EXPECT_EQ(next(*p1), fromVm);

  // Both addresses are learned: unicast goes to one side only.
  std::string toHost = ethFrame(kHostMac, kVmMac, "to the host");
  p0->send(toHost);
  EXPECT_EQ(captured(), toHost);
  std::string toVm = ethFrame(kVmMac, kHostMac, "to the VM");
  inject(toVm);
  EXPECT_EQ(next(*p0), toVm);

  // Frames the host itself sends out of the uplink interface are not the
  // switch's to capture (the BPF device's "see sent" off).
  int local = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
  ASSERT_GE(local, 0);
  sockaddr_ll addr{};
  addr.sll_family = AF_PACKET;
  addr.sll_protocol = htons(ETH_P_ALL);
  addr.sll_ifindex = static_cast<int>(::if_nametoindex("up0"));
  ASSERT_EQ(::bind(local, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string sentByHost = ethFrame(kBroadcast, mac(0x02, 0x6b, 0, 0, 0, 0x03), "sent on up0 by the host");
  EXPECT_EQ(::send(local, sentByHost.data(), sentByHost.size(), 0), static_cast<ssize_t>(sentByHost.size()));
  ::close(local);
  EXPECT_EQ(captured(), sentByHost);

  // A marker from the wire is the next frame each port sees: nothing of
  // the above came back, port 1 got none of the unicasts, and neither port
  // got the host's own frame.
  std::string marker = ethFrame(kBroadcast, kHostMac, "marker");
  inject(marker);
  EXPECT_EQ(next(*p0), marker);
  EXPECT_EQ(next(*p1), marker);
  // And the wire saw each frame once.
  p1->send(marker);
  EXPECT_EQ(captured(), marker);
}

TEST_F(UplinkTest, FramesLongerThanTheLimitFromTheWireAreSkipped) {
  auto p0 = connect(0);
  for (const char* dev : {"up0", "host0"}) {
    ASSERT_EQ(sh(std::string("ip link set dev ") + dev + " mtu 20000"), 0) << dev;
  }
  std::string tooLong = ethFrame(kBroadcast, kHostMac, std::string(16385 - 14, 'L'));
  std::string longest = ethFrame(kBroadcast, kHostMac, std::string(16384 - 14, 'l'));
  inject(tooLong);
  inject(longest);
  EXPECT_EQ(next(*p0), longest);
  // And the other way: the longest frame a port may send reaches the wire.
  p0->send(longest);
  EXPECT_EQ(captured(), longest);
  EXPECT_EQ(helper_->wait(100ms), -1) << "still running: " << helper_->err();
}

}  // namespace
}  // namespace kiln::test
