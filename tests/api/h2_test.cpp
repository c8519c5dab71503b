// HTTP/2 over TLS: the same handler and limits as HTTP/1.1 on every
// stream, live answers on a stream, shutdown, and the bounds that keep a
// misbehaving client from costing the server more than its own connection.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <csignal>

#include "h2_client.h"
#include "tls_fixture.h"

namespace kiln::api::test {
namespace {

// Starts the fixture's TLS server and drives it with three kinds of client: libcurl, to set the
// same request over both protocols side by side; H2Client, for orderly streams; and raw frames,
// for floods and stalls. A test changes options_ before start() and connects after it. H2Client
// has no thread of its own: submit() only queues, and frames move inside run(), wait() or
// request(), so replies are read after one of these returns. Requests to /hold stay unanswered
// until releaseHeld(), and heldCount() tells how many have arrived.
class H2Test : public TlsFixture {
 protected:
  // Writing to a connection that the server has closed would otherwise raise SIGPIPE and end the
  // whole test program; ignored, it becomes a failed write.
  void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }

  // A client session on a new connection that chose h2 (kept until the
  // test ends).
  H2Client& connect() {
    // Held by pointer, so the connection keeps its address when the vector grows: the H2Client
    // made below stores a reference to it.
    auto& c = *connections_.emplace_back(std::make_unique<TlsConnection>(port_, h2Offer()));
    EXPECT_TRUE(c.ok());
    EXPECT_EQ(c.tls.protocol(), "h2");
    return *clients_.emplace_back(std::make_unique<H2Client>(c));
  }
  std::vector<std::unique_ptr<TlsConnection>> connections_;
  // Declared after connections_ and so destroyed before it: no client outlives the connection it
  // refers to.
  std::vector<std::unique_ptr<H2Client>> clients_;

  // A connection that chose h2, its preface sent and the server's
  // SETTINGS acknowledged: ready for raw frames.
  std::unique_ptr<TlsConnection> rawConnection(const std::string& settings = "", bool acknowledge = true) {
    auto c = std::make_unique<TlsConnection>(port_, h2Offer());
    EXPECT_TRUE(c->ok());
    EXPECT_EQ(c->tls.protocol(), "h2");
    // HTTP/2 wants a SETTINGS frame straight after the magic, even an empty one. `settings` is its
    // payload, in entries of 6 bytes: a 2-byte identifier and a 4-byte value.
    c->http.sendRaw(std::string(NGHTTP2_CLIENT_MAGIC, NGHTTP2_CLIENT_MAGIC_LEN) +
                    h2Frame(NGHTTP2_SETTINGS, 0, 0, settings));
    // Flags of 0 tell the server's own SETTINGS from its acknowledgement of ours, which has the
    // same type.
    auto frames = readFrames(*c, [](const RawFrame& f) { return f.type == NGHTTP2_SETTINGS && f.flags == 0; });
    EXPECT_FALSE(frames.empty());
    if (acknowledge) c->http.sendRaw(h2Frame(NGHTTP2_SETTINGS, NGHTTP2_FLAG_ACK, 0, ""));
    return c;
  }
};

// When the transfer fails, status and version stay 0, so a comparison with a real status fails as
// well.
struct CurlReply {
  long status = 0;
  // One of libcurl's CURL_HTTP_VERSION constants: the version used, not the one asked for.
  long version = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
};

// Uses a new handle for each call, so no connection or negotiated protocol carries over from one
// request to the next.
CurlReply curlRequest(uint16_t port, const std::string& method, const std::string& path, const std::string& body,
                      bool http2) {
  CurlReply out;
  CURL* c = curl_easy_init();
  std::string url = fmt::format("https://localhost:{}{}", port, path);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_RESOLVE, nullptr);
  curl_slist* resolve = curl_slist_append(nullptr, fmt::format("localhost:{}:127.0.0.1", port).c_str());
  curl_easy_setopt(c, CURLOPT_RESOLVE, resolve);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  // CURL_HTTP_VERSION_2TLS offers h2 in the handshake but accepts HTTP/1.1, so callers that care
  // must check the version in the reply.
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  // CURLOPT_CUSTOMREQUEST changes only the method's name. Without NOBODY, curl would wait for the
  // body that a HEAD answer's length announces.
  if (method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  if (!body.empty()) {
    // libcurl keeps this pointer without copying the data; `body` is the caller's and outlives the
    // transfer. The explicit size lets a body contain NUL bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  // The plus sign turns the lambda into a plain function pointer, which a variadic call such as
  // curl_easy_setopt needs. Returning anything but s * n would make curl abort the transfer.
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* u) {
    static_cast<CurlReply*>(u)->body.append(p, s * n);
    return s * n;
  });
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, +[](char* p, size_t s, size_t n, void* u) {
    std::string line(p, s * n);
    // curl passes one header line at a time. The status line and the blank last line have no colon
    // and are skipped; splitting at the first colon keeps those inside a value, such as the time
    // in a date.
    if (auto colon = line.find(':'); colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      // HTTP/2 names are lower case on the wire while HTTP/1.1 names keep their spelling; folding
      // them lets a test use one key for both.
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
      while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
      static_cast<CurlReply*>(u)->headers[name] = value;
    }
    return s * n;
  });
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &out);
  // A server that never answers becomes a failed transfer after 20 seconds instead of a hanging
  // test.
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 20L);
  if (curl_easy_perform(c) == CURLE_OK) {
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
    curl_easy_getinfo(c, CURLINFO_HTTP_VERSION, &out.version);
  }
  curl_slist_free_all(resolve);
  curl_easy_cleanup(c);
  return out;
}

TEST_F(H2Test, AnswersAsOverHttp1) {
  start();
  struct Case {
    std::string method, path, body;
    int status;
    std::string expected;  // the body over both
  };
  // The bodies are written without the newline that ends an error answer; the loop strips it from
  // both replies. The 17 bytes for /small are one more than that route accepts.
  const Case cases[] = {
      {"GET", "/hello", "", 200, "hello"},
      {"POST", "/echo", "some body", 200, "some body"},
      {"HEAD", "/hello", "", 200, ""},
      {"GET", "/nowhere", "", 404, R"({"error":"not found"})"},
      {"POST", "/small", std::string(17, 'a'), 413, R"({"error":"request body too large"})"},
      {"GET", "/private", "", 401, R"({"error":"unauthorized"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto h1 = curlRequest(port_, c.method, c.path, c.body, false);
    auto h2 = curlRequest(port_, c.method, c.path, c.body, true);
    EXPECT_EQ(h1.version, CURL_HTTP_VERSION_1_1);
    // Without this check, a fallback to HTTP/1.1 would compare that protocol with itself and pass.
    EXPECT_EQ(h2.version, CURL_HTTP_VERSION_2_0);
    EXPECT_EQ(h1.status, c.status);
    EXPECT_EQ(h2.status, c.status);
    while (!h1.body.empty() && h1.body.back() == '\n') h1.body.pop_back();
    while (!h2.body.empty() && h2.body.back() == '\n') h2.body.pop_back();
    EXPECT_EQ(h1.body, c.expected);
    EXPECT_EQ(h2.body, c.expected);
    EXPECT_FALSE(h2.headers["date"].empty());
    EXPECT_EQ(h2.headers["content-type"], h1.headers["content-type"]);
  }
  // Headers of the connection are HTTP/1.1's alone.
  auto h2 = curlRequest(port_, "GET", "/hello", "", true);
  // HTTP/2 forbids fields that describe the connection. The last check of this test shows that the
  // same route does answer with keep-alive over HTTP/1.1.
  EXPECT_EQ(h2.headers.count("keep-alive"), 0u);
  EXPECT_EQ(h2.headers["x-mixed-case"], "yes");
  EXPECT_EQ(curlRequest(port_, "GET", "/hello", "", false).headers["keep-alive"], "timeout=5");
}

TEST_F(H2Test, StreamsBecomeRequestsAndShareTheConnection) {
  start();
  H2Client& client = connect();
  auto info = client.request("GET", "/info?x=1&y=2");
  EXPECT_EQ(info.status, 200);
  // H2Client sends localhost:8443 as its authority whatever port_ is, so this text can only have
  // come from the request.
  EXPECT_EQ(info.body, "GET /info?x=1&y=2 /info x=1&y=2 localhost:8443 20");
  // Many at once, answered now and from other threads, in any order.
  std::vector<int32_t> ids;
  // Nothing is sent yet. Stream 1 carried the request above, so these are streams 3 to 41, the
  // even indexes asking /hello and the odd ones /later.
  for (int i = 0; i < 20; ++i) ids.push_back(client.submit("GET", i % 2 ? "/later" : "/hello"));
  ASSERT_TRUE(client.run([&] {
    return std::all_of(ids.begin(), ids.end(), [&](int32_t id) { return client.replies[id].done(); });
  }));
  for (size_t i = 0; i < ids.size(); ++i) {
    // Looked up by stream, not by arrival, so an answer sent on the wrong stream would show.
    const auto& r = client.replies[ids[i]];
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, i % 2 ? "later" : "hello");
  }
}

TEST_F(H2Test, BodyLimitsAndAdmissionPerStream) {
  // Two limits are at work: 4096 bytes for the transport, and the smaller 16 of /small, which
  // applies first there.
  options_.bodyLimit = 4096;
  start();
  H2Client& client = connect();
  struct Case {
    std::string name, path;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  // H2Client adds no content-length of its own. Where a row gives one, the server can refuse from
  // the headers; otherwise it learns the size only by counting the data, and both ways must end in
  // the same 413.
  const Case cases[] = {
      {"declared over the route's limit", "/small", std::string(17, 'a'), {{"content-length", "17"}}, 413},
      {"sent over the route's limit", "/small", std::string(17, 'a'), {}, 413},
      {"at the route's limit", "/small", std::string(16, 'a'), {}, 200},
      {"over the transport's limit", "/echo", std::string(5000, 'a'), {}, 413},
      {"declared over the transport's limit", "/echo", std::string(5000, 'a'), {{"content-length", "5000"}}, 413},
      {"refused by admission", "/private", "data", {}, 401},
      {"admitted", "/private", "data", {{"authorization", "Bearer ok"}}, 200},
  };
  // All rows share one connection, so whatever a refused body leaves behind would disturb the rows
  // after it.
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    auto r = client.request("POST", cs.path, cs.body, cs.headers);
    EXPECT_EQ(r.status, cs.status);
    if (cs.status == 413) {
      EXPECT_EQ(r.body, "{\"error\":\"request body too large\"}\n");
    }
    if (cs.status == 200) {
      EXPECT_EQ(r.body, cs.body);
    }
  }
  // The connection goes on.
  EXPECT_EQ(client.request("GET", "/hello").status, 200);
  EXPECT_FALSE(client.goaway);
}

TEST_F(H2Test, EventStreamRunsOnItsStream) {
  start();
  H2Client& client = connect();
  auto r = client.request("GET", "/events");
  EXPECT_EQ(r.status, 200);
  // Set by END_STREAM only, so the event stream ended properly and was not reset.
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.body, "a;b;c;");
  EXPECT_EQ(r.headers["content-type"], "text/event-stream");
  // A WebSocket route cannot upgrade a stream: the upgrade's own refusal,
  // without the headers of an HTTP/1.1 connection.
  auto ws = client.request("GET", "/ws");
  EXPECT_EQ(ws.status, 426);
  EXPECT_EQ(ws.headers.count("connection"), 0u);
  EXPECT_EQ(ws.headers.count("upgrade"), 0u);
  EXPECT_EQ(client.request("GET", "/hello").status, 200);
}

TEST_F(H2Test, StreamsPastTheLimitAreRefused) {
  options_.http2.maxConcurrentStreams = 4;
  start();
  // Before the client has acknowledged the server's SETTINGS.
  auto c = rawConnection("", false);
  std::string burst;
  // Client streams have odd, rising numbers: this opens 1, 3, 5, 7, 9 and 11. /hold leaves the
  // first four unanswered, so they fill the limit of 4, and 9 and 11 are one too many each.
  for (uint32_t id = 1; id <= 11; id += 2) burst += h2Get(id, "/hold");
  c->http.sendRaw(burst);
  std::map<uint32_t, uint32_t> resets;
  readFrames(*c, [&](const RawFrame& f) {
    if (f.type == NGHTTP2_RST_STREAM) resets[f.stream] = f.errorCode();
    return resets.size() == 2;
  });
  // REFUSED_STREAM tells the client that the request was not processed and may be sent again; the
  // connection itself goes on.
  EXPECT_EQ(resets, (std::map<uint32_t, uint32_t>{{9, NGHTTP2_REFUSED_STREAM}, {11, NGHTTP2_REFUSED_STREAM}}));
  // The held requests may reach their handler after the resets are read, so this polls for up to a
  // second before the exact count is checked.
  for (int i = 0; i < 100 && heldCount() < 4; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(heldCount(), 4u);
}

TEST_F(H2Test, OversizedHeaderListIsRefused) {
  start();
  H2Client& client = connect();
  std::vector<std::pair<std::string, std::string>> headers;
  // Ten values of 7000 bytes make 70,000 in all, though no single field is large. H2Client raises
  // nghttp2's own limit on sent header blocks, so the refusal comes from the server.
  for (int i = 0; i < 10; ++i) headers.emplace_back("x-pad-" + std::to_string(i), std::string(7000, 'a' + i));
  auto r = client.request("GET", "/hello", std::nullopt, headers);
  EXPECT_EQ(r.status, 431);
  // Header compression keeps state for the whole connection, so the refused block must still have
  // been decoded for this request to be understood.
  EXPECT_EQ(client.request("GET", "/hello").status, 200);
}

TEST_F(H2Test, AbusiveClientsAreCutOffWhileOthersAreServed) {
  // Both bounds lie far below the floods, which hold 300 resets or 2000 frames, so a server that
  // counts must act partway through.
  options_.http2.maxClientResets = 50;
  options_.http2.maxControlFrames = 100;
  start();
  struct Case {
    std::string name;
    std::function<std::string()> flood;
    // The code expected in GOAWAY; 0xffffffff accepts any.
    uint32_t code;
  };
  const Case cases[] = {
      {"streams opened and reset",
       [] {
         std::string out;
         // Streams 1 to 599, 300 in all. Each reset carries CANCEL (8) as a 4-byte error code; the
         // explicit length keeps its leading NUL bytes.
         for (uint32_t id = 1; id < 2 * 300; id += 2)
           out += h2Get(id, "/hold") + h2Frame(NGHTTP2_RST_STREAM, 0, id, std::string("\0\0\0\x08", 4));
         return out;
       },
       NGHTTP2_ENHANCE_YOUR_CALM},
      {"pings",
       [] {
         std::string out;
         // A PING payload must be exactly 8 bytes; another size would be a frame error and end the
         // connection for a different reason.
         for (int i = 0; i < 2000; ++i) out += h2Frame(NGHTTP2_PING, 0, 0, std::string(8, 'p'));
         return out;
       },
       NGHTTP2_ENHANCE_YOUR_CALM},
      {"settings",
       [] {
         std::string out;
         for (int i = 0; i < 2000; ++i) out += h2Frame(NGHTTP2_SETTINGS, 0, 0, "");
         return out;
       },
       NGHTTP2_ENHANCE_YOUR_CALM},
      {"empty data frames",
       [] {
         // END_STREAM is left out, so stream 1 stays open and the DATA frames that follow are
         // legal.
         std::string out = h2Frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, 1,
                                   h2Headers({{":method", "POST"}, {":scheme", "https"}, {":authority", "x"},
                                              {":path", "/echo"}}));
         // Empty frames use no flow-control window, so the window cannot hold this flood back;
         // only counting can.
         for (int i = 0; i < 2000; ++i) out += h2Frame(NGHTTP2_DATA, 0, 1, "");
         return out;
       },
       NGHTTP2_ENHANCE_YOUR_CALM},
      {"continuation frames",
       [] {
         // Without END_HEADERS the block is unfinished and CONTINUATION must follow. None of those
         // sets the flag either, so the request never becomes complete.
         std::string out = h2Frame(NGHTTP2_HEADERS, 0, 1,
                                   h2Headers({{":method", "GET"}, {":scheme", "https"}, {":authority", "x"},
                                              {":path", "/hello"}}));
         for (int i = 0; i < 2000; ++i) out += h2Frame(NGHTTP2_CONTINUATION, 0, 1, "");
         return out;
       },
       0xffffffff},  // any code: nghttp2's own bound may be the one
  };
  // Opened once and used through all the floods, to show that the cost stays with the connection
  // that misbehaves.
  H2Client& client = connect();
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    auto c = rawConnection();
    std::optional<uint32_t> goaway;
    // Floods from a thread of its own, so the requests below can run meanwhile. `goaway` needs no
    // lock, as it is read only after join().
    std::thread flooder([&] {
      // The result is ignored: the server may close while the flood is still being sent.
      c->http.sendRaw(cs.flood());
      readFrames(*c, [&](const RawFrame& f) {
        if (f.type == NGHTTP2_GOAWAY) goaway = f.errorCode();
        return f.type == NGHTTP2_GOAWAY;
      });
    });
    for (int i = 0; i < 5; ++i) EXPECT_EQ(client.request("GET", "/hello").status, 200);
    flooder.join();
    ASSERT_TRUE(goaway);
    if (cs.code != 0xffffffff) {
      EXPECT_EQ(*goaway, cs.code);
    }
    EXPECT_TRUE(c->http.closedByPeer());
  }
  EXPECT_FALSE(client.goaway);
}

TEST_F(H2Test, StuckStreamsAreResetAfterTheirTimeouts) {
  options_.writeTimeout = 300ms;
  options_.bodyTimeout = 300ms;
  start();
  // A client whose window never opens: the answer cannot go out.
  std::string noWindow("\0\x04\0\0\0\0", 6);
  // The 6 bytes set the initial window (identifier 4) to 0. Each stream then starts with no room
  // for the server's DATA, while HEADERS, which flow control does not cover, still pass.
  auto c = rawConnection(noWindow);
  c->http.sendRaw(h2Get(1, "/big"));
  // A body that never comes.
  c->http.sendRaw(h2Frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, 3,
                          h2Headers({{":method", "POST"}, {":scheme", "https"}, {":authority", "x"},
                                     {":path", "/echo"}})));
  std::map<uint32_t, uint32_t> resets;
  bool answered = false;
  readFrames(*c, [&](const RawFrame& f) {
    if (f.type == NGHTTP2_HEADERS && f.stream == 1) answered = true;
    if (f.type == NGHTTP2_RST_STREAM) resets[f.stream] = f.errorCode();
    return resets.size() == 2;
  });
  EXPECT_TRUE(answered);
  // Each stuck stream is reset by itself: 1 by the write timeout, as its body cannot leave, and 3
  // by the body timeout, as its data never comes.
  EXPECT_EQ(resets, (std::map<uint32_t, uint32_t>{{1, NGHTTP2_CANCEL}, {3, NGHTTP2_CANCEL}}));
  // The connection itself is fine (an answer's head needs no window).
  c->http.sendRaw(h2Get(5, "/hello"));
  bool hello = false;
  // The assignment is intended: it stores the result and returns it, so reading stops at the first
  // match with `hello` true.
  readFrames(*c, [&](const RawFrame& f) { return hello = f.type == NGHTTP2_HEADERS && f.stream == 5; });
  EXPECT_TRUE(hello);
}

TEST_F(H2Test, ConnectionTimeouts) {
  options_.headerTimeout = 300ms;
  options_.idleTimeout = 300ms;
  start();
  // No preface after the handshake.
  TlsConnection silent(port_, h2Offer());
  ASSERT_TRUE(silent.ok());
  // Only the TLS handshake was done, without H2Client's preface. The wait of 10 seconds leaves a
  // slow machine ample room beyond the 300 ms timeout.
  EXPECT_TRUE(silent.http.closedByPeer(10000));
  // No stream after the last answer.
  H2Client& client = connect();
  EXPECT_EQ(client.request("GET", "/hello").status, 200);
  // With nothing left to send, run() just reads until the idle timeout brings GOAWAY.
  client.run([&] { return client.goaway.has_value(); });
  EXPECT_TRUE(client.goaway);
  EXPECT_TRUE(connections_.back()->http.closedByPeer(10000));
}

TEST_F(H2Test, GracefulShutdownLetsStreamsFinish) {
  start();
  H2Client& client = connect();
  int32_t held = client.submit("GET", "/hold");
  int32_t live = client.submit("GET", "/events?hold");
  // Waits until both are truly in progress, one with its first event delivered and one held in its
  // handler; otherwise the shutdown could find nothing to wait for.
  ASSERT_TRUE(client.run([&] { return client.replies[live].body == "first;" && heldCount() == 1; }));
  Status stopped;
  // shutdown() waits for the streams, and they finish only while this thread keeps the client
  // reading, so it runs on another thread.
  std::thread stopper([&] { stopped = listener_->shutdown(10s); });
  ASSERT_TRUE(client.run([&] { return client.goaway.has_value(); }));
  // NO_ERROR marks an orderly end: no new streams, but those already open may finish.
  EXPECT_EQ(*client.goaway, NGHTTP2_NO_ERROR);
  // The live stream was asked to end; the held answer still comes.
  releaseHeld();
  ASSERT_TRUE(client.run([&] { return client.replies[held].done() && client.replies[live].done(); }));
  // `stopped` is written by the other thread, so it is read only after the join.
  stopper.join();
  EXPECT_TRUE(stopped) << stopped.error().message();
  EXPECT_EQ(client.replies[held].status, 200);
  EXPECT_EQ(client.replies[held].body, "released");
  EXPECT_TRUE(client.replies[live].complete);
  // The "bye;" shows that the handler was told to end and could still write, rather than being cut
  // off.
  EXPECT_EQ(client.replies[live].body, "first;bye;");
  listener_.reset();
}

}  // namespace
}  // namespace kiln::api::test
