// The WebSocket server and streamed answers over real loopback TCP, checked
// with Boost.Beast's client and with raw bytes where a client library would
// refuse to misbehave.
#include <array>
#include <cstdio>
#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/http_client.h"
#include "api/listener.h"
#include "api/live.h"
#include "api/websocket.h"
#include "support/ws_client.h"

namespace kiln::api {
namespace {

using namespace std::chrono_literals;
using test::HttpConnection;
using kiln::test::WsClient;

// What the server side saw, for the tests to inspect.
struct Seen {
  // echo holds this while it writes peerCode and readError from a server thread. streamEnded is
  // atomic and needs no lock.
  std::mutex mu;
  // Empty until a read in echo fails, so a test can tell "not closed yet" from a recorded code.
  std::optional<uint16_t> peerCode;
  std::string readError;
  std::atomic<bool> streamEnded{false};
};

// Echoes every message until the connection ends, then records how.
void echo(const std::shared_ptr<ws::Socket>& s, Seen& seen) {
  // The callback holds the socket by value, which keeps it alive while the read is pending, but
  // holds seen by reference, so seen has to outlive every connection.
  s->read([s, &seen](Result<ws::Message> m) {
    if (!m) {
      std::lock_guard lock(seen.mu);
      seen.peerCode = s->peerCloseCode();
      seen.readError = m.error().message();
      return;
    }
    // The next read starts only after this send has succeeded. One message is handled at a time
    // and the echoes keep their order. A failed send ends the loop and records nothing.
    s->send(m->binary, std::move(m->data), 5s, [s, &seen](Status st) {
      if (st) echo(s, seen);
    });
  });
}

// An event stream of three chunks.
class Chunks final : public Live {
 public:
  void start(std::shared_ptr<Channel> ch) override {
    // Each write starts in the callback of the one before, which fixes the order, and the captured
    // ch keeps the channel alive in between. The status is ignored, so end() is reached even when
    // a write fails.
    ch->write("event: one\n\n", 5s, [ch](Status) {
      ch->write("event: two\n\n", 5s, [ch](Status) {
        ch->write("event: three\n\n", 5s, [ch](Status) { ch->end(); });
      });
    });
  }
  // Nothing to do: the chain of writes ends the channel by itself.
  void stop() override {}
};

// Holds the connection, reading, until the server shuts down.
class Hold final : public Live, public std::enable_shared_from_this<Hold> {
 public:
  explicit Hold(Seen& seen) : seen_(seen) {}
  void start(std::shared_ptr<Channel> ch) override {
    // Has to be set before read(), which uses it, and stop() needs it later to end the channel.
    ch_ = std::move(ch);
    read();
  }
  void stop() override {
    // Set before the channel is ended, so whoever sees the connection close can count on the flag
    // being true.
    seen_.streamEnded = true;
    // ch_ is null until start() has run.
    if (ch_) ch_->end();
  }

 private:
  void read() {
    // The captured self keeps this object, and with it buf_, alive while the read is pending. That
    // needs an object owned by a shared_ptr, as route() makes it. The bytes are dropped; an error
    // or a read of zero bytes ends the loop.
    ch_->read(std::span(buf_), [self = shared_from_this()](Result<size_t> got) {
      if (got && *got > 0) self->read();
    });
  }
  Seen& seen_;
  std::shared_ptr<Channel> ch_;
  std::array<char, 16> buf_{};
};

// Writes far more than a reader that does not read may leave queued, all
// at once, and counts the writes that failed.
class Flood final : public Live {
 public:
  explicit Flood(std::atomic<int>& failed) : failed_(failed) {}
  void start(std::shared_ptr<Channel> ch) override {
    for (int i = 0; i < 100; ++i) {
      ch->write(std::string(64 * 1024, 'f'), 5s, [this](Status st) {
        if (!st) ++failed_;
      });
    }
  }
  void stop() override {}

 private:
  std::atomic<int>& failed_;
};

class WebSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free port, so tests can run side by side; the real number is
    // read back below for the clients.
    auto l = Listener::start([this](Request& req) { return route(req); }, "127.0.0.1", 0);
    ASSERT_TRUE(l) << l.error().message();
    listener_ = std::move(*l);
    port_ = listener_->port();
  }

  Response route(Request& req) {
    if (req.path == "/echo" || req.path == "/limit") {
      bool limit = req.path == "/limit";
      return ws::accept(req, [this, limit](std::shared_ptr<ws::Socket> s) {
        s->setReadLimit(limit ? 100 : 1 << 20);
        echo(s, seen_);
      });
    }
    if (req.path == "/refuse") {
      return ws::accept(req, [](std::shared_ptr<ws::Socket> s) { s->close(ws::kPolicyViolation, "go away now"); });
    }
    if (req.path == "/chunks") {
      Response r;
      r.setHeader("Content-Type", "text/event-stream");
      r.live = std::make_shared<Chunks>();
      return r;
    }
    if (req.path == "/flood") {
      Response r;
      r.live = std::make_shared<Flood>(floodFailed_);
      return r;
    }
    if (req.path == "/hold") {
      Response r;
      r.live = std::make_shared<Hold>(seen_);
      return r;
    }
    return textResponse(404, "no\n");
  }

  // The server's threads write seen_: the listener (which waits for them
  // when it goes) is destroyed first.
  Seen seen_;
  std::atomic<int> floodFailed_{0};
  std::unique_ptr<Listener> listener_;
  uint16_t port_ = 0;
};

// A client frame: masked unless told otherwise; `first` is the first byte
// (FIN, reserved bits and opcode) as sent.
std::string clientFrame(uint8_t first, std::string_view payload, bool masked = true, uint64_t announced = ~0ull) {
  // The default of all ones means "use the payload's real size". Another value goes into the
  // header as it is, so a frame can promise more bytes than it carries.
  uint64_t len = announced == ~0ull ? payload.size() : announced;
  std::string f(1, static_cast<char>(first));
  // The mask flag is the top bit of the second byte, which leaves seven bits for the length.
  uint8_t maskBit = masked ? 0x80 : 0;
  // Lengths up to 125 fit in those seven bits; 126 says that two length bytes follow and 127 that
  // eight do, high byte first. A masked frame of 300 bytes (0x012C) therefore continues with FE 01
  // 2C.
  if (len < 126) {
    f += static_cast<char>(maskBit | len);
  } else if (len <= 0xFFFF) {
    f += static_cast<char>(maskBit | 126);
    f += static_cast<char>(len >> 8);
    f += static_cast<char>(len & 0xFF);
  } else {
    f += static_cast<char>(maskBit | 127);
    // Sends the highest byte first: 70000 is 0x11170, so the eight bytes are five zeros and then
    // 01 11 70.
    for (int shift = 56; shift >= 0; shift -= 8) f += static_cast<char>((len >> shift) & 0xFF);
  }
  // A fixed key makes the frames the same on every run; a real client picks a new one for each
  // frame.
  const char mask[4] = {'\x37', '\xfa', '\x21', '\x3d'};
  if (masked) f.append(mask, 4);
  // Byte i is combined with mask byte i % 4, and the same operation undoes it: 'h' (0x68) becomes
  // 0x5F with 0x37, and 0x5F with 0x37 gives 'h' again.
  for (size_t i = 0; i < payload.size(); ++i) f += masked ? static_cast<char>(payload[i] ^ mask[i % 4]) : payload[i];
  return f;
}

using Kind = ws::Decoder::Event::Kind;

// Every event the decoder gives for `bytes`, fed `step` bytes at a time.
std::vector<ws::Decoder::Event> decodeAll(const std::string& bytes, size_t step, size_t limit = 1 << 20) {
  ws::Decoder d;
  d.setLimit(limit);
  std::vector<ws::Decoder::Event> out;
  // step must not be zero, or the loop would never advance. The last piece may be shorter, since
  // substr stops at the end of the string.
  for (size_t i = 0; i < bytes.size(); i += step) {
    d.feed(std::string_view(bytes).substr(i, step));
    // One piece can complete several frames, so events are taken until the decoder asks for more
    // bytes.
    for (auto e = d.next(); e.kind != Kind::NeedMore; e = d.next()) {
      out.push_back(e);
      // Nothing is read after an error, so an Error is the last event in the list; the tests look
      // for it with back().
      if (e.kind == Kind::Error) return out;
    }
  }
  return out;
}

TEST(WebSocketDecoder, SameEventsWhateverTheBytesArriveIn) {
  // The close code is a string of its own because a hex escape takes every hex digit that follows:
  // written as one literal, the "b" of "bye" would become part of "\xa1".
  std::string stream = clientFrame(0x81, "hello") +                          // text
                       clientFrame(0x02, std::string(300, 'a')) +             // binary, first fragment
                       clientFrame(0x89, "are you there") +                   // ping between fragments
                       clientFrame(0x00, std::string(70000, 'b')) +           // continuation (64-bit length)
                       clientFrame(0x80, "end") +                             // last fragment
                       clientFrame(0x8A, "") +                                // pong
                       clientFrame(0x88, std::string("\x0f\xa1", 2) + "bye");  // close 4001 "bye"
  // A step of one byte splits every header and length field; stream.size() delivers everything in
  // one go.
  for (size_t step : {size_t{1}, size_t{7}, size_t{4096}, stream.size()}) {
    auto events = decodeAll(stream, step);
    // Seven frames give five events, because the binary message comes in three fragments.
    ASSERT_EQ(events.size(), 5u) << "step " << step;
    EXPECT_EQ(events[0].kind, Kind::Message);
    EXPECT_FALSE(events[0].message.binary);
    EXPECT_EQ(events[0].message.data, "hello");
    // The ping is reported ahead of the message it interrupts, and that message still comes out
    // whole.
    EXPECT_EQ(events[1].kind, Kind::Ping);
    EXPECT_EQ(events[1].payload, "are you there");
    EXPECT_EQ(events[2].kind, Kind::Message);
    // The type comes from the first fragment; the continuation frames carry opcode 0 and do not
    // name one.
    EXPECT_TRUE(events[2].message.binary);
    EXPECT_EQ(events[2].message.data, std::string(300, 'a') + std::string(70000, 'b') + "end") << "step " << step;
    EXPECT_EQ(events[3].kind, Kind::Pong);
    EXPECT_EQ(events[4].kind, Kind::Close);
    EXPECT_EQ(events[4].code, 4001);
    EXPECT_EQ(events[4].payload, "bye");
  }
}

TEST(WebSocketDecoder, TooLargeIsRefusedOnTheAnnouncedLength) {
  // Only the header of a 1 GiB frame: refused before any payload arrives.
  ws::Decoder d;
  d.setLimit(4097);
  d.feed(clientFrame(0x82, "", true, 1ull << 30));
  auto e = d.next();
  EXPECT_EQ(e.kind, Kind::Error);
  EXPECT_EQ(e.code, ws::kMessageTooBig);
  EXPECT_EQ(e.error, "read limited at 4097 bytes");
  // The limit counts the whole message, across its fragments.
  auto split = decodeAll(clientFrame(0x01, std::string(3000, 'x')) + clientFrame(0x80, std::string(1098, 'y')), 1,
                         4097);
  // 3000 + 1098 = 4098 bytes, one over the limit, although each fragment alone is below it.
  ASSERT_FALSE(split.empty());
  EXPECT_EQ(split.back().kind, Kind::Error);
  EXPECT_EQ(split.back().code, ws::kMessageTooBig);
  auto atLimit = decodeAll(clientFrame(0x01, std::string(3000, 'x')) + clientFrame(0x80, std::string(1097, 'y')), 1,
                           4097);
  // 3000 + 1097 = 4097 bytes is exactly the limit, and that is still accepted.
  ASSERT_EQ(atLimit.size(), 1u);
  EXPECT_EQ(atLimit[0].message.data.size(), 4097u);
}

TEST(WebSocketDecoder, ProtocolViolations) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  };
  // The first byte makes most of these cases. 0xC1 sets a reserved bit on a text frame, 0x83 uses
  // opcode 3, 0x09 is a ping without the final bit, and 0x80 continues a message that never began.
  // The long ping has 126 bytes where a control frame may have 125, and a close code needs two
  // bytes, not one.
  const Case cases[] = {
      {"unmasked", clientFrame(0x81, "hi", false), "client frame is not masked"},
      {"reserved bit", clientFrame(0xC1, "hi"), "reserved bits set"},
      {"unknown opcode", clientFrame(0x83, "hi"), "unknown opcode 3"},
      {"fragmented ping", clientFrame(0x09, "hi"), "invalid control frame"},
      {"long ping", clientFrame(0x89, std::string(126, 'p')), "invalid control frame"},
      {"stray continuation", clientFrame(0x80, "hi"), "continuation without a message"},
      {"message inside a message", clientFrame(0x01, "a") + clientFrame(0x81, "b"),
       "new message before the last one ended"},
      {"one-byte close", clientFrame(0x88, "x"), "invalid close frame"},
  };
  for (const auto& c : cases) {
    auto events = decodeAll(c.bytes, 1);
    // Stops here when there are no events, since back() on an empty vector is undefined.
    ASSERT_FALSE(events.empty()) << c.name;
    EXPECT_EQ(events.back().kind, Kind::Error) << c.name;
    EXPECT_EQ(events.back().code, ws::kProtocolError) << c.name;
    EXPECT_EQ(events.back().error, c.error) << c.name;
  }
}

TEST(WebSocketKeyTest, AcceptKeyOfTheProtocolExample) {
  // The server proves that it read the handshake by deriving this value from the client's key. The
  // raw handshake test below sends the same key and expects the same answer.
  EXPECT_EQ(ws::acceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST_F(WebSocketTest, EchoesMessagesOfEveryLengthEncoding) {
  WsClient c(port_, "/echo");
  ASSERT_TRUE(c.connected()) << c.error();
  // 125/126 and 65535/65536 are the edges of the three length encodings.
  for (size_t size : {size_t{0}, size_t{1}, size_t{125}, size_t{126}, size_t{65535}, size_t{65536}, size_t{300000}}) {
    for (bool binary : {false, true}) {
      std::string data(size, 'x');
      // Letters that repeat every 26 bytes make lost, doubled or shifted bytes visible, which a
      // run of one character would not.
      for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + i % 26);
      ASSERT_TRUE(binary ? c.sendBinary(data) : c.sendText(data));
      auto m = c.read();
      ASSERT_TRUE(m) << "size " << size;
      EXPECT_EQ(m->binary, binary);
      EXPECT_EQ(m->data, data) << "size " << size;
    }
  }
  c.close(4001);
  // The server's read ends with the client's code.
  for (int i = 0; i < 100 && !seen_.peerCode; ++i) std::this_thread::sleep_for(20ms);
  std::lock_guard lock(seen_.mu);
  // An empty optional is not equal to 4001, so a close that was not recorded within the wait of
  // about two seconds (100 times 20 ms) fails here.
  EXPECT_EQ(seen_.peerCode, 4001);
  EXPECT_EQ(seen_.readError, "websocket closed");
}

TEST_F(WebSocketTest, ReassemblesFragmentsAndAnswersPings) {
  WsClient c(port_, "/echo");
  ASSERT_TRUE(c.connected()) << c.error();
  // Has to come before the ping, so that the pong is counted when it arrives.
  c.countPongs();
  auto& ws = c.stream();
  ws.binary(false);
  boost::beast::error_code ec;
  // false leaves the message open and true, further down, ends it. The temporary string lives
  // until this blocking write returns, which is as long as the buffer needs it.
  ws.write_some(false, boost::asio::buffer(std::string("hel")), ec);
  ASSERT_FALSE(ec);
  // A ping between two fragments of one message is allowed.
  ws.ping({}, ec);
  ASSERT_FALSE(ec);
  ws.write_some(false, boost::asio::buffer(std::string("lo, ")), ec);
  ws.write_some(true, boost::asio::buffer(std::string("world")), ec);
  ASSERT_FALSE(ec);
  auto m = c.read();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, "hello, world");
  // Beast handles control frames while it reads, so the pong is counted during c.read() and can be
  // checked only after it.
  EXPECT_EQ(c.pongs, 1);
}

TEST_F(WebSocketTest, MessageOverTheLimitClosesWith1009) {
  WsClient c(port_, "/limit");
  ASSERT_TRUE(c.connected()) << c.error();
  // 100 bytes is exactly the limit and is echoed; 101 on the same connection is one too many.
  ASSERT_TRUE(c.sendText(std::string(100, 'a')));
  ASSERT_TRUE(c.read());
  ASSERT_TRUE(c.sendText(std::string(101, 'a')));
  EXPECT_FALSE(c.read());
  EXPECT_EQ(c.closeCode, 1009);
  EXPECT_EQ(c.closeReason, "read limited at 100 bytes");
}

TEST_F(WebSocketTest, ServerCloseCarriesCodeAndReason) {
  WsClient c(port_, "/refuse");
  ASSERT_TRUE(c.connected()) << c.error();
  EXPECT_FALSE(c.read());
  // Tells a real close from a read that only ran out of time, since both make read() fail.
  EXPECT_FALSE(c.timedOut);
  EXPECT_EQ(c.closeCode, 1008);
  EXPECT_EQ(c.closeReason, "go away now");
}

// Raw bytes: the handshake answer, then an unmasked frame, which a client
// must never send.
TEST_F(WebSocketTest, UnmaskedClientFrameIsAProtocolError) {
  HttpConnection c(port_);
  ASSERT_TRUE(c.send("GET", "/echo", "",
                     "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"));
  // The last argument is true where no ordinary body follows the head. After a 101 the next bytes
  // are already WebSocket frames.
  auto head = c.read(5000, true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 101);
  EXPECT_EQ(head->header("sec-websocket-accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(head->header("upgrade"), "websocket");
  // The second byte, 0x02, is a length of two with the mask bit clear, so "hi" follows directly
  // without a key.
  ASSERT_TRUE(c.sendRaw(std::string("\x81\x02hi", 4)));
  // The answer is a close frame with code 1002 (0x03EA).
  auto reply = c.readAvailable(5000);
  ASSERT_GE(reply.size(), 4u);
  // 0x88 is a complete close frame. Server frames carry no mask, so the payload starts at byte 2,
  // right after the length.
  EXPECT_EQ(static_cast<uint8_t>(reply[0]), 0x88);
  EXPECT_EQ(static_cast<uint8_t>(reply[2]), 0x03);
  EXPECT_EQ(static_cast<uint8_t>(reply[3]), 0xEA);
}

// A peer that sends pings and never reads is owed one pong, not one per
// ping: what the server holds for it stays small however long it goes on.
TEST_F(WebSocketTest, PingsWithoutReadingAreAnsweredOnceAtATime) {
  HttpConnection c(port_, nullptr, 4096);
  ASSERT_TRUE(c.send("GET", "/echo", "",
                     "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"));
  auto head = c.read(5000, true);
  ASSERT_TRUE(head);
  ASSERT_EQ(head->status, 101);
  constexpr int kPings = 40000;
  std::string batch;
  for (int i = 0; i < kPings; ++i) {
    char payload[100];
    std::snprintf(payload, sizeof payload, "%099d", i);
    batch += clientFrame(0x89, std::string_view(payload, 99));
    if (batch.size() > 65536 || i == kPings - 1) {
      ASSERT_TRUE(c.sendRaw(batch)) << "the server stopped reading pings at " << i;
      batch.clear();
    }
  }
  // Now read everything that comes: some pongs, the last for the last
  // ping, far fewer than the pings.
  std::string got;
  for (int i = 0; i < 50; ++i) {
    std::string more = c.readAvailable(200);
    if (more.empty()) break;
    got += more;
  }
  // The server's frames are unmasked: FIN and opcode, a length (short
  // ones here), the payload.
  int pongs = 0;
  std::string last;
  for (size_t at = 0; at + 2 <= got.size();) {
    const uint8_t op = static_cast<uint8_t>(got[at]) & 0x0F;
    const size_t len = static_cast<uint8_t>(got[at + 1]) & 0x7F;
    ASSERT_LT(len, 126u);
    if (at + 2 + len > got.size()) break;
    if (op == 0xA) {
      ++pongs;
      last = got.substr(at + 2, len);
    }
    at += 2 + len;
  }
  EXPECT_GT(pongs, 0);
  EXPECT_LT(pongs, kPings / 4) << "pings that came while a pong was on its way were answered one by one";
  char want[100];
  std::snprintf(want, sizeof want, "%099d", kPings - 1);
  EXPECT_EQ(last, want) << "the last pong answers the last ping";
}

// A live answer that queues more than a peer that does not read may leave
// unwritten loses its connection instead of growing without bound.
TEST_F(WebSocketTest, APeerThatDoesNotReadIsDropped) {
  HttpConnection c(port_, nullptr, 4096);
  ASSERT_TRUE(c.send("GET", "/flood"));
  // Not reading for a while; then what arrives is far from everything.
  std::this_thread::sleep_for(300ms);
  size_t received = 0;
  while (true) {
    std::string more = c.readAvailable(1000);
    if (more.empty()) break;
    received += more.size();
  }
  EXPECT_LT(received, size_t{100} * 64 * 1024 / 2);
  EXPECT_TRUE(c.closedByPeer(1000));
  EXPECT_GT(floodFailed_.load(), 50) << "the writes past the limit failed";
}

TEST_F(WebSocketTest, UpgradeRefusals) {
  const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  // Upgrade stands second in the Connection list, so the server has to search the list and not
  // compare the whole value.
  const std::string upgrade = "Connection: keep-alive, Upgrade\r\nUpgrade: websocket\r\n";
  struct Case {
    const char* name;
    std::string headers;
    int status;
    std::string error;  // the JSON error of a refusal
  };
  const Case cases[] = {
      {"no upgrade", "Sec-WebSocket-Version: 13\r\n" + key, 426,
       "WebSocket protocol violation: Connection header \"\" does not contain Upgrade"},
      {"old version", upgrade + "Sec-WebSocket-Version: 8\r\n" + key, 400,
       "unsupported WebSocket protocol version (only 13 is supported): \"8\""},
      {"short key", upgrade + "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: abc\r\n", 400,
       "invalid WebSocket key \"abc\""},
      {"other origin", upgrade + "Sec-WebSocket-Version: 13\r\n" + key + "Origin: https://evil.example\r\n", 403,
       "request Origin \"https://evil.example\" is not authorized for Host \"127.0.0.1\""},
      {"same origin", upgrade + "Sec-WebSocket-Version: 13\r\n" + key + "Origin: http://127.0.0.1\r\n", 101, ""},
  };
  for (const auto& tc : cases) {
    HttpConnection c(port_);
    ASSERT_TRUE(c.send("GET", "/echo", "", tc.headers)) << tc.name;
    // Only the accepted upgrade has no body to read; a refusal brings its JSON error.
    auto r = c.read(5000, tc.status == 101);
    ASSERT_TRUE(r) << tc.name;
    EXPECT_EQ(r->status, tc.status) << tc.name;
    if (tc.status == 101) continue;
    // Every refusal is an API error: {"error": text}.
    EXPECT_EQ(r->header("content-type"), "application/json") << tc.name;
    auto body = nlohmann::json::parse(r->body, nullptr, false);
    EXPECT_EQ(body.value("error", ""), tc.error) << tc.name;
  }
  // Through a real client too.
  WsClient evil(port_, "/echo", "https://evil.example");
  EXPECT_FALSE(evil.connected());
  EXPECT_EQ(evil.refusedStatus, 403);
}

TEST_F(WebSocketTest, StreamedAnswerIsChunked) {
  HttpConnection c(port_);
  ASSERT_TRUE(c.send("GET", "/chunks"));
  auto head = c.read(5000, true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("transfer-encoding"), "chunked");
  EXPECT_EQ(head->header("content-type"), "text/event-stream");
  // The length of a stream is not known in advance, so none may be announced next to the chunked
  // encoding.
  EXPECT_EQ(head->header("content-length"), "");
  std::vector<std::string> chunks;
  while (auto chunk = c.readChunk(5000)) chunks.push_back(*chunk);
  // Each write arrives as a chunk of its own, so an event reaches the client when it is written
  // and is not held back for the next.
  EXPECT_EQ(chunks, (std::vector<std::string>{"event: one\n\n", "event: two\n\n", "event: three\n\n"}));
  EXPECT_TRUE(c.closedByPeer());
}

TEST_F(WebSocketTest, ShutdownEndsHandedOverConnections) {
  HttpConnection c(port_);
  ASSERT_TRUE(c.send("GET", "/hold"));
  // Waiting for the head makes sure the server has taken up this request before the shutdown
  // begins.
  auto head = c.read(5000, true);
  ASSERT_TRUE(head);
  WsClient ws(port_, "/echo");
  ASSERT_TRUE(ws.connected()) << ws.error();
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(listener_->shutdown(5s));
  // Well below the 5 s allowed: shutdown has to end these connections itself, not wait until the
  // time is up.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  // Set by Hold::stop(), so the stream was told to stop and did not just lose its connection.
  EXPECT_TRUE(seen_.streamEnded);
  EXPECT_TRUE(c.closedByPeer());
  // A WebSocket is told why.
  EXPECT_FALSE(ws.read());
  EXPECT_EQ(ws.closeCode, 1001);
  EXPECT_EQ(ws.closeReason, "server shutting down");
}

}  // namespace
}  // namespace kiln::api
