/*
 * Checks the descriptor helpers against real kernel descriptors: pipes and sockets must come back
 * close-on-exec and connected, Unix sockets must be told apart from other descriptors, and a whole
 * range can be marked close-on-exec. The flags are read back with fcntl, and a byte sent through
 * each pair proves the connection.
 */
#include "platform/descriptors.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/socket.h"
#include "support/testsupport.h"

namespace kiln::platform {
namespace {

// Close-on-exec belongs to the descriptor and is read with F_GETFD, while O_NONBLOCK belongs to
// the open file and needs F_GETFL.
bool closeOnExec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }
bool nonBlocking(int fd) { return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

// Bytes written at one end arrive at the other.
void expectConnected(int from, int to) {
  // One byte fits in the kernel's buffer, so the same thread can write and then read without
  // blocking.
  ASSERT_EQ(::write(from, "k", 1), 1);
  char c = 0;
  ASSERT_EQ(::read(to, &c, 1), 1);
  EXPECT_EQ(c, 'k');
}

TEST(MakePipe, BothEndsCloseOnExecAndConnected) {
  auto p = makePipe();
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_TRUE(closeOnExec(p->read.get()));
  EXPECT_TRUE(closeOnExec(p->write.get()));
  expectConnected(p->write.get(), p->read.get());
}

TEST(MakeSocketPair, BothEndsCloseOnExecUnixAndConnectedBothWays) {
  auto p = makeSocketPair();
  ASSERT_TRUE(p) << p.error().message();
  for (int fd : {p->first.get(), p->second.get()}) {
    EXPECT_TRUE(closeOnExec(fd));
    EXPECT_TRUE(isUnixSocket(fd));
    EXPECT_FALSE(nonBlocking(fd));
  }
  // Tried in both directions because a socket pair, unlike a pipe, carries data both ways.
  expectConnected(p->first.get(), p->second.get());
  expectConnected(p->second.get(), p->first.get());
}

TEST(OpenUnixSocket, CloseOnExecAndBlockingAsAsked) {
  for (bool wantNonBlocking : {false, true}) {
    SCOPED_TRACE(wantNonBlocking ? "non-blocking" : "blocking");
    auto fd = openUnixSocket(wantNonBlocking);
    ASSERT_TRUE(fd) << fd.error().message();
    EXPECT_TRUE(closeOnExec(fd->get()));
    EXPECT_EQ(nonBlocking(fd->get()), wantNonBlocking);
    EXPECT_TRUE(isUnixSocket(fd->get()));
  }
}

TEST(IsUnixSocket, OnlyLocalSockets) {
  test::TempDir tmp;
  auto pair = makeSocketPair();
  ASSERT_TRUE(pair);
  auto pipe = makePipe();
  ASSERT_TRUE(pipe);
  UniqueFd tcp(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  UniqueFd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  UniqueFd datagram(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  UniqueFd file(::open(tmp.join("f").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600));
  ASSERT_TRUE(tcp.valid() && udp.valid() && datagram.valid() && file.valid());
  struct Case {
    const char* what;
    int fd;
    bool want;
  };
  // The datagram case shows that the address family decides, not the socket type; -1 must give
  // false rather than an error.
  const Case cases[] = {
      {"unix stream socket", pair->first.get(), true},
      {"unix datagram socket", datagram.get(), true},
      {"tcp socket", tcp.get(), false},
      {"udp socket", udp.get(), false},
      {"pipe", pipe->read.get(), false},
      {"regular file", file.get(), false},
      {"no descriptor", -1, false},
  };
  for (const auto& c : cases) EXPECT_EQ(isUnixSocket(c.fd), c.want) << c.what;
}

TEST(CloseOnExecFrom, MarksEveryDescriptorFromTheFirstOnAndNoneBelow) {
  // High numbers no other part of the test program uses.
  auto p = makePipe();
  ASSERT_TRUE(p);
  // F_DUPFD returns the lowest free number from 200 up and leaves close-on-exec off on the copy,
  // though the pipe itself has it set.
  UniqueFd below(::fcntl(p->read.get(), F_DUPFD, 200));
  UniqueFd first(::fcntl(p->read.get(), F_DUPFD, 210));
  UniqueFd gap(::fcntl(p->write.get(), F_DUPFD, 240));
  ASSERT_EQ(below.get(), 200);
  ASSERT_EQ(first.get(), 210);
  ASSERT_EQ(gap.get(), 240);
  for (int fd : {below.get(), first.get(), gap.get()}) ASSERT_FALSE(closeOnExec(fd));

  // Most numbers between 210 and 240 are unused, so the marking must carry on past closed
  // descriptors.
  closeOnExecFrom(210, descriptorLimit());
  EXPECT_FALSE(closeOnExec(below.get()));
  EXPECT_TRUE(closeOnExec(first.get()));
  EXPECT_TRUE(closeOnExec(gap.get()));
}

TEST(DescriptorLimit, CoversTheDescriptorsInUse) {
  auto p = makePipe();
  ASSERT_TRUE(p);
  // The limit must be above the highest descriptor, not equal to it.
  EXPECT_GT(descriptorLimit(), p->write.get());
}

}  // namespace
}  // namespace kiln::platform
