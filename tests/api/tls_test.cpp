// The listener over TLS: HTTP/1.1 with its keep-alive, limits and live
// answers, the choice of protocol (ALPN) and of certificate (SNI), the
// oldest protocol versions refused, and the handshake's time limit.
#include <gtest/gtest.h>

#include "tls_fixture.h"

namespace kiln::api::test {
namespace {

using TlsTest = TlsFixture;

TEST_F(TlsTest, Http1OverTlsKeepsAliveAndLimitsBodies) {
  // Must be set before start(), which hands the options to the listener.
  options_.bodyLimit = 4096;
  start();
  TlsConnection c(port_, h1Offer());
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c.tls.protocol(), "http/1.1");
  // Several requests on one connection.
  for (int i = 0; i < 3; ++i) {
    auto r = c.http.request("POST", "/echo", "body " + std::to_string(i));
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "body " + std::to_string(i));
  }
  // The route's limit and the transport's, declared or sent chunked.
  auto small = c.http.request("POST", "/small", std::string(17, 'a'));
  ASSERT_TRUE(small);
  // 17 bytes against the 16 that admit allows for "/small", although the transport's 4096 would
  // let them pass.
  EXPECT_EQ(small->status, 413);
  EXPECT_NE(small->body.find("request body too large"), std::string::npos);
  EXPECT_TRUE(c.http.closedByPeer());
  EXPECT_TRUE(c.tls.closeNotifyReceived()) << "the connection ends with close_notify";

  TlsConnection chunked(port_, h1Offer());
  ASSERT_TRUE(chunked.ok());
  // With no Content-Length the size is not known in advance; the limit can only be noticed while
  // the chunks arrive.
  ASSERT_TRUE(chunked.http.sendRaw("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"));
  // bb8 is hexadecimal for 3000. The first chunk fits in 4096 and the second makes 6000, so the
  // limit is passed before the last one. The sends go unchecked because the server may refuse
  // while they are still under way.
  for (int i = 0; i < 3; ++i) chunked.http.sendRaw("bb8\r\n" + std::string(3000, 'a') + "\r\n");
  chunked.http.sendRaw("0\r\n\r\n");
  auto big = chunked.http.read();
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
}

TEST_F(TlsTest, AlpnChoosesTheProtocol) {
  struct Case {
    const char* name;
    bool http2;
    std::vector<std::string> offer;
    std::string chosen;
  };
  // The second case shows that the server's preference decides, not the client's order. In the
  // last, no common protocol still gives a completed handshake with nothing chosen, and the
  // connection is served as HTTP/1.1.
  const Case cases[] = {
      {"h2 offered", true, {"h2", "http/1.1"}, "h2"},
      {"h2 offered second", true, {"http/1.1", "h2"}, "h2"},
      {"only http/1.1", true, {"http/1.1"}, "http/1.1"},
      {"HTTP/2 off", false, {"h2", "http/1.1"}, "http/1.1"},
      {"no ALPN", true, {}, ""},
      {"only unknown protocols", true, {"spdy/3", "acme-tls/1"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http2_ = c.http2;
    // Each case needs its own listener, because http2_ is read only here.
    start();
    TlsConnection conn(port_, {.serverName = "a.test", .alpn = c.offer});
    ASSERT_TRUE(conn.ok());
    EXPECT_EQ(conn.tls.protocol(), c.chosen);
    // After choosing h2 the server expects HTTP/2 frames, not a plain HTTP/1.1 request, so that
    // case ends with the handshake.
    if (c.chosen != "h2") {
      // Served HTTP/1.1, chosen or not.
      auto r = conn.http.request("GET", "/hello");
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, "hello");
    }
    (void)listener_->shutdown(2s);
    // Leaves listener_ null for the next start(), and for TearDown() after the last case.
    listener_.reset();
  }
}

TEST_F(TlsTest, VersionsBeforeTls12AreRefused) {
  start();
  // The client offers nothing above TLS 1.1, so there is no version both sides accept.
  TlsConnection old(port_, {.serverName = "a.test", .minVersion = TLS1_VERSION, .maxVersion = TLS1_1_VERSION});
  EXPECT_FALSE(old.ok());
  TlsConnection v12(port_, {.serverName = "a.test", .minVersion = TLS1_2_VERSION, .maxVersion = TLS1_2_VERSION});
  ASSERT_TRUE(v12.ok());
  EXPECT_EQ(v12.tls.version(), TLS1_2_VERSION);
  // Without a maximum the client offers up to its library's highest, and the two settle on TLS
  // 1.3.
  TlsConnection v13(port_, {.serverName = "a.test"});
  ASSERT_TRUE(v13.ok());
  EXPECT_EQ(v13.tls.version(), TLS1_3_VERSION);
}

TEST_F(TlsTest, CertificateIsChosenPerServerName) {
  start();
  struct Case {
    std::string serverName;
    int maxVersion;
    bool ok;
    std::string presented;
  };
  // A maxVersion of 0 leaves the client's maximum open. "b.test" and "bad.test" are also tried at
  // TLS 1.2, as the two versions have different handshakes.
  const Case cases[] = {
      {"a.test", 0, true, "a.test"},
      {"b.test", 0, true, "b.test"},
      {"b.test", TLS1_2_VERSION, true, "b.test"},
      {"", 0, true, "a.test"},  // no SNI: the chooser's default
      {"bad.test", 0, false, ""},
      {"bad.test", TLS1_2_VERSION, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serverName + " " + std::to_string(c.maxVersion));
    TlsConnection conn(port_, {.serverName = c.serverName, .alpn = {"http/1.1"}, .maxVersion = c.maxVersion});
    ASSERT_EQ(conn.ok(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(conn.tls.peerName(), c.presented);
    auto r = conn.http.request("GET", "/hello");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  std::lock_guard lock(mu_);
  // One entry per connection, in the order of the cases: the chooser is asked once in each
  // handshake, also when no name was sent ("") and when it then fails.
  EXPECT_EQ(names_, (std::vector<std::string>{"a.test", "b.test", "b.test", "", "bad.test", "bad.test"}));
}

TEST_F(TlsTest, HandshakeMustFinishWithinTheHeaderTime) {
  options_.headerTimeout = 300ms;
  start();
  // Connected, and silent: no ClientHello.
  HttpConnection silent(port_);
  ASSERT_TRUE(silent.connected());
  // The 300 ms set above should end the connection; the far longer wait here only keeps a slow
  // machine from failing the test.
  EXPECT_TRUE(silent.closedByPeer(10000));
  // Others are served meanwhile and afterwards.
  TlsConnection c(port_, h1Offer());
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c.http.request("GET", "/hello")->status, 200);
}

TEST_F(TlsTest, ConnectionsPastTheCapAreAnsweredAfterTheHandshake) {
  // Every client here connects over loopback and so shares one address: the second connection is
  // already past the cap.
  options_.perAddress = 1;
  start();
  TlsConnection first(port_, h1Offer());
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first.http.request("GET", "/hello")->status, 200);
  // Over HTTP/1.1: a 503 that says why.
  TlsConnection second(port_, h1Offer());
  ASSERT_TRUE(second.ok());
  // Reads without having sent a request: the 503 comes unasked, once the handshake has made it
  // readable for the client.
  auto r = second.http.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_NE(r->body.find("too many connections"), std::string::npos);
  EXPECT_TRUE(second.http.closedByPeer());
  // The first is still served.
  EXPECT_EQ(first.http.request("GET", "/hello")->status, 200);
}

TEST_F(TlsTest, LiveAnswersOverTls) {
  start();
  // An event stream: chunks, then the last chunk.
  TlsConnection events(port_, h1Offer());
  ASSERT_TRUE(events.ok());
  ASSERT_TRUE(events.http.send("GET", "/events"));
  // Reads the head only; the body is left for readChunk() below.
  auto head = events.http.read(10000, true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  std::string body;
  while (auto chunk = events.http.readChunk()) body += *chunk;
  EXPECT_EQ(body, "a;b;c;");

  // A WebSocket: the upgrade, then a message each way.
  TlsConnection ws(port_, h1Offer());
  ASSERT_TRUE(ws.ok());
  ASSERT_TRUE(ws.http.send("GET", "/ws", {},
                           "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"));
  auto up = ws.http.read(10000, true);
  ASSERT_TRUE(up);
  ASSERT_EQ(up->status, 101);
  // The accept value depends only on the key sent, so a fixed key has one right answer.
  EXPECT_EQ(up->header("sec-websocket-accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // A masked text frame "hi".
  const char mask[4] = {1, 2, 3, 4};
  // 0x81 is FIN with the text opcode, 0x82 the mask bit with length 2, and then comes the mask.
  // Each payload byte is XORed with its mask byte: 'h' (0x68) with 1 gives 0x69, 'i' (0x69) with 2
  // gives 0x6B.
  std::string frame = {static_cast<char>(0x81), static_cast<char>(0x82), 1, 2, 3, 4};
  frame += static_cast<char>('h' ^ mask[0]);
  frame += static_cast<char>('i' ^ mask[1]);
  ASSERT_TRUE(ws.http.sendRaw(frame));
  std::string in;
  // Nine bytes are two of header and seven of "echo:hi"; they may come in several reads. An empty
  // read ends the loop, so a missing answer fails the check below instead of looping forever.
  while (in.size() < 9) {
    std::string more = ws.http.readAvailable();
    if (more.empty()) break;
    in += more;
  }
  ASSERT_GE(in.size(), 9u);
  EXPECT_EQ(static_cast<uint8_t>(in[0]), 0x81);
  // Server frames carry no mask, so the payload starts right after the two header bytes.
  EXPECT_EQ(in.substr(2, 7), "echo:hi");
}

}  // namespace
}  // namespace kiln::api::test
