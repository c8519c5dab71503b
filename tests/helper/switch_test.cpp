// kiln-net-helper as a pure software switch ("-" as uplink), driven
// through its socket like QEMU drives it.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "helper_process.h"
#include "support/testsupport.h"

namespace kiln::test {
namespace {

const std::string kMacA = mac(0x02, 0, 0, 0, 0, 0xa);
const std::string kMacB = mac(0x02, 0, 0, 0, 0, 0xb);
const std::string kMacC = mac(0x02, 0, 0, 0, 0, 0xc);
const std::string kMacD = mac(0x02, 0, 0, 0, 0, 0xd);

// A helper running in a temporary directory, with its socket ready.
class SwitchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    helper_ = std::make_unique<HelperProcess>(std::vector<std::string>{
        "-", sock(), std::to_string(::getuid()), std::to_string(::getgid()), dir_.join("ready")});
    ASSERT_EQ(helper_->nextLine(), "READY " + sock());
  }

  std::string sock() const { return dir_.join("sw.sock"); }

  // Connects a port and waits until the helper announces it in `slot`.
  std::unique_ptr<Port> connect(int slot) {
    auto p = std::make_unique<Port>(sock());
    EXPECT_EQ(helper_->nextLine(), "port " + std::to_string(slot) + " connected");
    return p;
  }

  // Sends a broadcast marker from `from` and checks that it is the next
  // frame each of `to` receives: whatever they were sent before it from
  // the same port has been switched by then, and anything that reached
  // them earlier shows up here instead of the marker.
  void expectNextIsMarker(Port& from, const std::string& fromMac, std::vector<Port*> to, const std::string& tag) {
    std::string marker = ethFrame(kBroadcast, fromMac, "marker " + tag);
    from.send(marker);
    for (size_t i = 0; i < to.size(); i++) {
      EXPECT_EQ(to[i]->recv(), marker) << "receiver " << i << " at " << tag;
    }
  }

  TempDir dir_;
  std::unique_ptr<HelperProcess> helper_;
};

TEST_F(SwitchTest, AnnouncesReadinessPortsAndDisconnections) {
  // The marker follows the READY line once privileges are dropped.
  struct stat st {};
  for (int i = 0; i < 1000 && ::stat(dir_.join("ready").c_str(), &st) != 0; i++) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(::stat(dir_.join("ready").c_str(), &st), 0) << "readiness marker";
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(sock().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_uid, ::getuid());
  EXPECT_EQ(st.st_mode & 077, 0u) << "socket created under umask 077";

  auto p0 = connect(0);
  auto p1 = connect(1);
  auto p2 = connect(2);
  p1->send(ethFrame(kBroadcast, kMacB, "one"));
  p1->send(ethFrame(kBroadcast, kMacB, "two"));
  ASSERT_TRUE(p0->recv());
  ASSERT_TRUE(p0->recv());
  p1->close();
  EXPECT_EQ(helper_->nextLine(), "port 1 disconnected: received=2 dropped=0");
  // The lowest free slot is taken again.
  auto again = connect(1);
  auto p3 = connect(3);
}

TEST_F(SwitchTest, LearnsWhereEachAddressIsAndForgetsItOnDisconnect) {
  auto p0 = connect(0);
  auto p1 = connect(1);
  auto p2 = connect(2);

  // A is learned on port 1 from a frame it sends; the frame itself is
  // flooded to the other ports only.
  std::string hello = ethFrame(kBroadcast, kMacA, "hello from A");
  p1->send(hello);
  EXPECT_EQ(p0->recv(), hello);
  EXPECT_EQ(p2->recv(), hello);

  // A unicast to A goes to port 1 only.
  std::string toA = ethFrame(kMacA, kMacC, "to A");
  p0->send(toA);
  EXPECT_EQ(p1->recv(), toA);
  expectNextIsMarker(*p0, kMacC, {p1.get(), p2.get()}, "after unicast");

  // A frame to A arriving from port 1 itself goes nowhere.
  p1->send(ethFrame(kMacA, kMacD, "to A from its own segment"));
  expectNextIsMarker(*p1, kMacD, {p0.get(), p2.get()}, "after frame to own port");
  // Port 1 saw neither (its own frames never come back to it).
  expectNextIsMarker(*p2, kMacB, {p0.get(), p1.get()}, "port 1 quiet");

  // A moves: after A sends from port 2, frames to A go there.
  std::string moved = ethFrame(kBroadcast, kMacA, "A moved");
  p2->send(moved);
  EXPECT_EQ(p0->recv(), moved);
  EXPECT_EQ(p1->recv(), moved);
  p0->send(toA);
  EXPECT_EQ(p2->recv(), toA);
  expectNextIsMarker(*p0, kMacC, {p1.get(), p2.get()}, "after move");

  // Port 2 leaves: A is forgotten and frames to A are flooded again.
  p2->close();
  EXPECT_EQ(helper_->nextLine(), "port 2 disconnected: received=2 dropped=0");
  auto p3 = connect(2);
  p0->send(toA);
  EXPECT_EQ(p1->recv(), toA);
  EXPECT_EQ(p3->recv(), toA);
  // C (learned on port 0) is still known: a unicast to C reaches port 0 only.
  std::string toC = ethFrame(kMacC, kMacB, "to C");
  p1->send(toC);
  EXPECT_EQ(p0->recv(), toC);
  expectNextIsMarker(*p1, kMacB, {p0.get(), p3.get()}, "after forgetting");
}

TEST_F(SwitchTest, FloodsBroadcastMulticastAndUnknownToEveryOtherPort) {
  std::vector<std::unique_ptr<Port>> ports;
  for (int i = 0; i < 4; i++) ports.push_back(connect(i));
  struct Case {
    const char* name;
    std::string dst;
  } cases[] = {
      {"broadcast", kBroadcast},
      {"multicast", mac(0x01, 0x00, 0x5e, 0x00, 0x00, 0x01)},
      {"unknown unicast", mac(0x02, 0x11, 0x22, 0x33, 0x44, 0x55)},
  };
  for (const auto& c : cases) {
    std::string f = ethFrame(c.dst, kMacB, c.name);
    ports[2]->send(f);
    for (int i : {0, 1, 3}) EXPECT_EQ(ports[i]->recv(), f) << c.name << " on port " << i;
  }
  // Port 2 got none of its own frames.
  expectNextIsMarker(*ports[0], kMacC, {ports[1].get(), ports[2].get(), ports[3].get()}, "end");
}

TEST_F(SwitchTest, SixtyFifthConnectionIsClosedAndTheOthersKeepWorking) {
  std::vector<std::unique_ptr<Port>> ports;
  for (int i = 0; i < 64; i++) ports.push_back(connect(i));
  Port extra(sock());
  EXPECT_TRUE(extra.closedByPeer()) << "the 65th connection is closed at once";

  std::string f = ethFrame(kBroadcast, kMacA, "still switching");
  ports[0]->send(f);
  for (int i = 1; i < 64; i++) ASSERT_EQ(ports[i]->recv(), f) << "port " << i;

  // The refused connection printed nothing: the next line is this one.
  ports[5]->close();
  EXPECT_EQ(helper_->nextLine(), "port 5 disconnected: received=0 dropped=0");
  auto p5 = connect(5);
}

TEST_F(SwitchTest, FrameLengthsOutsideTheLimitsDisconnectThePort) {
  auto p0 = connect(0);
  auto p1 = connect(1);
  int slot = 1;
  for (size_t len : {size_t{13}, size_t{16385}, size_t{0}, size_t{0xffffffff}}) {
    SCOPED_TRACE(len);
    // A good frame first, then the bad record in the same write: the good
    // one is still switched.
    std::string good = ethFrame(kBroadcast, kMacA, "before");
    std::string bad = record(std::string(std::min<size_t>(len, 20000), 'x'));
    bad[0] = static_cast<char>(len >> 24);
    bad[1] = static_cast<char>(len >> 16);
    bad[2] = static_cast<char>(len >> 8);
    bad[3] = static_cast<char>(len);
    p1->sendRaw(record(good) + bad);
    EXPECT_EQ(p0->recv(), good);
    std::string msg = "port " + std::to_string(slot) + ": invalid QEMU frame length " + std::to_string(len) + "\n";
    EXPECT_TRUE(helper_->waitStderr(msg)) << helper_->err();
    EXPECT_EQ(helper_->nextLine(), "port " + std::to_string(slot) + " disconnected: received=1 dropped=0");
    EXPECT_TRUE(p1->closedByPeer());
    p1 = connect(slot);
  }
  // The limits themselves pass, and so does a record cut into pieces.
  for (size_t len : {size_t{14}, size_t{16384}}) {
    std::string f = ethFrame(kBroadcast, kMacA, std::string(len - 14, 'p'));
    p1->send(f);
    EXPECT_EQ(p0->recv(), f) << len;
    std::string r = record(f);
    for (size_t i = 0; i < r.size(); i += 3) {
      p1->sendRaw(r.substr(i, 3));
      if (i < 30) std::this_thread::sleep_for(2ms);  // separate reads for the length
    }
    EXPECT_EQ(p0->recv(), f) << len << " in pieces";
  }
  p1->close();
  EXPECT_EQ(helper_->nextLine(), "port 1 disconnected: received=4 dropped=0");
}

TEST_F(SwitchTest, APortThatStopsReadingHasFramesDroppedAndCounted) {
  auto p0 = connect(0);
  auto stalled = connect(1);
  auto p2 = connect(2);
  constexpr int kFrames = 6000;  // 9 MB: well past 1 MiB and the socket buffers
  auto frame = [](int i) {
    std::string payload(1500 - 14, 's');
    std::memcpy(payload.data(), &i, sizeof i);
    return ethFrame(kBroadcast, kMacA, payload);
  };
  // The sender keeps at most 100 frames ahead of port 2's reader, so only
  // the port that does not read at all can fall behind.
  std::atomic<int> read{0};
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    for (int i = 0; i < kFrames && !stop; i++) {
      while (i - read >= 100 && !stop) std::this_thread::sleep_for(100us);
      p0->send(frame(i));
    }
  });
  // Port 2 reads everything, in order: the stalled port costs it nothing.
  for (int i = 0; i < kFrames; i++, read++) {
    auto f = p2->recv();
    if (!f || *f != frame(i)) {
      stop = true;
      sender.join();
      FAIL() << "frame " << i << (f ? " differs" : " missing") << "; helper: " << helper_->err();
    }
  }
  sender.join();

  // The stalled port leaves; what it was still sent arrives intact and in
  // order (but for a last record the close may cut), and with the drops
  // accounts for no more than was sent.
  ::shutdown(stalled->fd(), SHUT_WR);
  auto line = helper_->nextLine();
  ASSERT_TRUE(line);
  unsigned long received = 99, dropped = 0;
  ASSERT_EQ(std::sscanf(line->c_str(), "port 1 disconnected: received=%lu dropped=%lu", &received, &dropped), 2)
      << *line;
  EXPECT_EQ(received, 0u);
  EXPECT_GT(dropped, 0u);
  int delivered = 0, last = -1;
  while (auto f = stalled->recv(2s)) {
    ASSERT_EQ(f->size(), 1500u);
    int i;
    std::memcpy(&i, f->data() + 14, sizeof i);
    ASSERT_GT(i, last);
    ASSERT_EQ(*f, frame(i));
    last = i;
    delivered++;
  }
  EXPECT_GT(delivered, 0);
  EXPECT_LE(delivered + dropped, static_cast<unsigned long>(kFrames));
  p0->close();
  EXPECT_EQ(helper_->nextLine(), "port 0 disconnected: received=" + std::to_string(kFrames) + " dropped=0");
}

// Start-up failures: nothing listens, the exit status and message say why.
TEST(HelperStartTest, RefusesBadArgumentsAndUnusablePaths) {
  TempDir dir;
  std::string uid = std::to_string(::getuid()), gid = std::to_string(::getgid());
  writeText(dir.join("ready-exists"), "");
  writeText(dir.join("taken.sock"), "");
  // A socket path of exactly 104 characters, and a directory for one of 103.
  std::string longDir = dir.join(std::string(104 - dir.path().size() - 9, 'd'));
  ASSERT_EQ(::mkdir(longDir.c_str(), 0700), 0);
  std::string path104 = longDir + "/ab.sock";
  ASSERT_EQ(path104.size(), 104u);

  const std::string usage = std::string("usage: ") + KILN_NET_HELPER + " interface|- socket uid gid ready\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {"no arguments", {}, 2, usage},
      {"four arguments", {"-", dir.join("s"), uid, gid}, 2, usage},
      {"six arguments", {"-", dir.join("s"), uid, gid, dir.join("r"), "x"}, 2, usage},
      {"uid not a number", {"-", dir.join("s"), "root", gid, dir.join("r")}, 2, usage},
      {"socket path of 104 characters", {"-", path104, uid, gid, dir.join("r")}, 2,
       "socket path too long: " + path104 + "\n"},
      {"existing readiness marker", {"-", dir.join("s1"), uid, gid, dir.join("ready-exists")}, 1,
       "create readiness marker: File exists\n"},
      {"socket path taken", {"-", dir.join("taken.sock"), uid, gid, dir.join("r")}, 1,
       "bind: Address already in use\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HelperProcess h(c.args);
    EXPECT_EQ(h.wait(), c.status);
    EXPECT_EQ(h.err(), c.err);
  }
  {  // the system's text for the failure varies: the name leads it
    HelperProcess h({"kiln-no-such0", dir.join("s3"), uid, gid, dir.join("r")});
    EXPECT_EQ(h.wait(), 1);
    EXPECT_TRUE(h.err().starts_with("BIOCSETIF: ") || h.err().starts_with("open BPF: ")) << h.err();
    EXPECT_EQ(h.nextLine(), std::nullopt) << "nothing listens";
  }
  EXPECT_NE(::access(dir.join("r").c_str(), F_OK), 0) << "no readiness marker after a failed start";

  // One character less is fine.
  std::string path103 = longDir + "/a.sock";
  HelperProcess ok({"-", path103, uid, gid, dir.join("r")});
  EXPECT_EQ(ok.nextLine(), "READY " + path103);
}

// As root the helper gives up root for the given IDs once it listens.
TEST(HelperStartTest, DropsRootForTheGivenUserAndGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change user";
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);  // the marker is created as the new user
  HelperProcess h({"-", dir.join("s"), "65534", "65533", dir.join("ready")});
  ASSERT_EQ(h.nextLine(), "READY " + dir.join("s"));
  Port p(dir.join("s"));
  ASSERT_EQ(h.nextLine(), "port 0 connected");
  struct stat st {};
  ASSERT_EQ(::stat(dir.join("s").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65533u);
  ASSERT_EQ(::stat(dir.join("ready").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u) << "marker created after the drop";
  std::string status = readText("/proc/" + std::to_string(h.pid()) + "/status");
  EXPECT_NE(status.find("\nUid:\t65534\t65534\t65534\t65534\n"), std::string::npos) << status;
  EXPECT_NE(status.find("\nGid:\t65533\t65533\t65533\t65533\n"), std::string::npos) << status;
  EXPECT_NE(status.find("\nGroups:\t \n"), std::string::npos) << status;
}

}  // namespace
}  // namespace kiln::test
