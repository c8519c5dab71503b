// Streamed request bodies over HTTP/1.1 (plain and TLS) and HTTP/2: the
// handler runs once the head is admitted and reads the body as it arrives
// (on a pool, as the server runs such routes); the transport holds no more
// of it than its bound whatever the body's size, applies the route's limit
// while reading rather than to the declared length, ends only the exchange
// when the handler answers before the body ended, and fails the handler's
// read when the client stalls or goes away or the server closes.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <condition_variable>
#include <csignal>
#include <future>
#include <limits>
#include <mutex>

#include "api/body_pipe.h"
#include "api/errors.h"
#include "api/listener.h"
#include "core/work_pool.h"
#include "h2_client.h"
#include "tls_client.h"

namespace kiln::api::test {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t kMiB = 1024 * 1024;

std::string hex(const unsigned char* p, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += fmt::format("{:02x}", p[i]);
  return out;
}

class Sha256 {
 public:
  Sha256() { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void add(const char* p, size_t n) { EVP_DigestUpdate(ctx_, p, n); }
  std::string hexDigest() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, out, &n);
    return hex(out, n);
  }

 private:
  EVP_MD_CTX* ctx_ = EVP_MD_CTX_new();
};

// A body made as it is sent, never held: xorshift bytes from `seed`, or
// `pattern` over and over; digested as it goes out.
class Generated {
 public:
  explicit Generated(uint64_t size, uint64_t seed = 0x9e3779b97f4a7c15, std::string pattern = {})
      : size_(size), left_(size), state_(seed), pattern_(std::move(pattern)) {}
  uint64_t size() const { return size_; }
  uint64_t left() const { return left_; }
  // Up to `n` bytes of the rest into `into`; 0 at the end.
  size_t next(char* into, size_t n) {
    n = static_cast<size_t>(std::min<uint64_t>(n, left_));
    for (size_t i = 0; i < n; ++i) {
      if (!pattern_.empty()) {
        into[i] = pattern_[at_++ % pattern_.size()];
        continue;
      }
      if (at_++ % 8 == 0) {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
      }
      into[i] = static_cast<char>(state_ >> (8 * (at_ % 8)));
    }
    left_ -= n;
    sha_.add(into, n);
    return n;
  }
  // The digest of the whole body, once it is all made.
  std::string digest() { return sha_.hexDigest(); }
  // The answer of the hashing route to the whole body.
  std::string hashed() { return fmt::format("{} {}", size_, digest()); }

 private:
  uint64_t size_;
  uint64_t left_;
  uint64_t state_;
  std::string pattern_;
  uint64_t at_ = 0;
  Sha256 sha_;
};

// The process's peak resident memory so far.
uint64_t peakMemory() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
#ifdef __APPLE__
  return static_cast<uint64_t>(u.ru_maxrss);
#else
  return static_cast<uint64_t>(u.ru_maxrss) * 1024;
#endif
}

struct Reply {
  int status = 0;
  std::string body;
  std::string connection;  // HTTP/1.1's Connection header
  uint32_t reset = 0xffffffff;  // HTTP/2: the stream's RST_STREAM code, when reset before the answer
};

struct Framing {
  bool chunked = false;                 // HTTP/1.1 only
  std::optional<uint64_t> declared;     // a Content-Length other than the body's size
  bool declare = true;                  // send a Content-Length (without chunked)
};

// One request with a streamed body as a test drives it: the body goes out
// as far as the test says, then the answer is read.
class Upload {
 public:
  virtual ~Upload() = default;
  virtual bool ok() const = 0;
  // Sends the body up to `total` bytes of it in all; false when the server
  // stopped taking it (it answered).
  virtual bool sendUpTo(uint64_t total) = 0;
  bool sendAll() { return sendUpTo(std::numeric_limits<uint64_t>::max()); }
  virtual std::optional<Reply> reply() = 0;
  // The client goes away in the middle: HTTP/1.1 closes its connection,
  // HTTP/2 resets the stream.
  virtual void abandon() = 0;
  // HTTP/1.1: the connection, to see whether the server closed it.
  virtual HttpConnection* http() { return nullptr; }
  // HTTP/2: the client session, for more requests on the connection.
  virtual H2Client* h2() { return nullptr; }
};

class H1Upload final : public Upload {
 public:
  H1Upload(uint16_t port, bool tls, const std::string& path, Generated& body, Framing f)
      : body_(body), chunked_(f.chunked) {
    if (tls) {
      tls_ = std::make_unique<TlsConnection>(port, TlsClientOptions{.serverName = "a.test", .alpn = {"http/1.1"}});
      http_ = &tls_->http;
      ok_ = tls_->ok();
    } else {
      plain_ = std::make_unique<HttpConnection>(port);
      http_ = plain_.get();
      ok_ = plain_->connected();
    }
    std::string head = "POST " + path + " HTTP/1.1\r\nHost: x\r\n";
    if (f.chunked) head += "Transfer-Encoding: chunked\r\n";
    else if (f.declare) head += fmt::format("Content-Length: {}\r\n", f.declared.value_or(body.size()));
    ok_ = ok_ && http_->sendRaw(head + "\r\n");
  }
  bool ok() const override { return ok_; }

  bool sendUpTo(uint64_t total) override {
    // Chunks of many sizes: smaller than a read, and larger than the piece
    // the server reads at once.
    static constexpr size_t kSizes[] = {65536, 1, 300000, 17, 4096, 1000000, 65536};
    std::string buf;
    while (sent_ < total && body_.left() > 0) {
      size_t want = chunked_ ? kSizes[pieces_++ % std::size(kSizes)] : 65536;
      buf.resize(static_cast<size_t>(std::min<uint64_t>(want, total - sent_)));
      buf.resize(body_.next(buf.data(), buf.size()));
      sent_ += buf.size();
      if (!http_->sendRaw(chunked_ ? fmt::format("{:x}\r\n", buf.size()) + buf + "\r\n" : buf)) return false;
    }
    if (chunked_ && body_.left() == 0 && !ended_) {
      ended_ = true;
      return http_->sendRaw("0\r\n\r\n");
    }
    return true;
  }

  std::optional<Reply> reply() override {
    auto r = http_->read(20000);
    if (!r) return std::nullopt;
    return Reply{r->status, r->body, r->header("connection")};
  }

  void abandon() override { ::shutdown(http_->fd(), SHUT_RDWR); }
  HttpConnection* http() override { return http_; }

 private:
  Generated& body_;
  bool chunked_;
  std::unique_ptr<HttpConnection> plain_;
  std::unique_ptr<TlsConnection> tls_;
  HttpConnection* http_ = nullptr;
  bool ok_ = false;
  uint64_t sent_ = 0;
  size_t pieces_ = 0;
  bool ended_ = false;
};

class H2Upload final : public Upload {
 public:
  H2Upload(uint16_t port, const std::string& path, Generated& body, Framing f)
      : conn_(std::make_unique<TlsConnection>(port, TlsClientOptions{.serverName = "a.test", .alpn = {"h2"}})),
        client_(std::make_unique<H2Client>(*conn_)) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (f.declare) headers.emplace_back("content-length", std::to_string(f.declared.value_or(body.size())));
    id_ = submit(path, body, std::move(headers));
  }
  bool ok() const override { return conn_->ok() && conn_->tls.protocol() == "h2"; }

  bool sendUpTo(uint64_t total) override {
    Stream& s = *streams_.at(id_);
    s.cap = total;
    if (s.deferred) {
      s.deferred = false;
      client_->resume(id_);
    }
    client_->run([&] { return s.body.left() == 0 || s.sent >= total || client_->replies[id_].done(); });
    return !client_->replies[id_].done();
  }

  std::optional<Reply> reply() override { return replyOf(id_); }

  void abandon() override {
    client_->reset(id_);
    client_->run([] { return true; });
  }
  H2Client* h2() override { return client_.get(); }
  int32_t stream() const { return id_; }

  // Another streamed request on the same connection, sent whole.
  std::optional<Reply> another(const std::string& path, Generated& body) {
    int32_t id = submit(path, body, {{"content-length", std::to_string(body.size())}});
    return replyOf(id);
  }

 private:
  struct Stream {
    Generated& body;
    uint64_t cap = std::numeric_limits<uint64_t>::max();
    uint64_t sent = 0;
    bool deferred = false;
  };

  int32_t submit(const std::string& path, Generated& body, std::vector<std::pair<std::string, std::string>> headers) {
    auto stream = std::make_shared<Stream>(Stream{body});
    int32_t id = client_->submit(
        "POST", path,
        [stream](char* into, size_t size) -> long {
          if (stream->body.left() == 0) return 0;
          if (stream->sent >= stream->cap) {
            stream->deferred = true;
            return -1;
          }
          size_t n = stream->body.next(into, static_cast<size_t>(std::min<uint64_t>(size, stream->cap - stream->sent)));
          stream->sent += n;
          return static_cast<long>(n);
        },
        std::move(headers));
    streams_.emplace(id, std::move(stream));
    return id;
  }

  std::optional<Reply> replyOf(int32_t id) {
    if (!client_->wait(id, 20000)) return std::nullopt;
    const auto& r = client_->replies[id];
    return Reply{r.status, r.body, "", r.reset};
  }

  std::unique_ptr<TlsConnection> conn_;
  std::unique_ptr<H2Client> client_;
  int32_t id_ = 0;
  std::map<int32_t, std::shared_ptr<Stream>> streams_;
};

enum class Transport { Plain, Tls, H2 };

std::string transportName(const ::testing::TestParamInfo<Transport>& info) {
  switch (info.param) {
    case Transport::Plain: return "Http1";
    case Transport::Tls: return "Http1OverTls";
    case Transport::H2: return "Http2";
  }
  return "";
}

// What a handler saw of its body.
struct Received {
  std::string path;
  uint64_t bytes = 0;
  std::string digest;
  std::optional<Error> error;   // of the read that failed
  size_t peak = 0;              // the most the transport held of it at once
  Clock::time_point failedAt;   // when the read failed
};

class StreamedBodyTest : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }

  void TearDown() override {
    if (listener_) (void)listener_->shutdown(2s);
    pool_.close();
  }

  void start() {
    if (listener_) (void)listener_->shutdown(2s);
    listener_.reset();
    if (GetParam() != Transport::Plain) {
      auto tls = std::make_shared<TlsOptions>();
      tls->http2 = true;
      tls->choose = [this](std::string_view) -> Result<std::shared_ptr<const Identity>> { return identity_.parsed; };
      options_.tls = tls;
    }
    // Every route streams its body but "/plain", whose body is read whole.
    options_.streams = [](const Request& head) { return head.path != "/plain"; };
    options_.admit = [](Request& head) {
      Admission a;
      if (head.path == "/plain") return a;
      a.stream = true;
      a.bodyLimit = head.path == "/limited" ? kLimit : 4096 * kMiB;
      return a;
    };
    auto listener = Listener::start(
        [this](std::shared_ptr<Request> r, Responder respond) {
          if (r->path == "/plain") return respond(textResponse(200, std::to_string(r->body.size())));
          if (!pool_.submit([this, r, respond] { respond(handle(*r)); })) respond(errorResponse(503, "busy"));
        },
        "127.0.0.1", 0, options_);
    ASSERT_TRUE(listener) << listener.error().message();
    listener_ = std::move(*listener);
  }

  // "/early" answers without reading; every other route reads its body
  // whole and answers its size and digest (or the failure of its read).
  // "?pause" stops reading every 4 MiB until the transport holds half its
  // bound or more (or all the body came), so that the bound is reached.
  Response handle(Request& r) {
    Received got{.path = r.path};
    auto* pipe = dynamic_cast<BodyPipe*>(r.bodyStream.get());
    if (!pipe) return errorResponse(500, "no body stream");
    if (r.path == "/early") {
      record(std::move(got));
      return errorResponse(400, "refused unread");
    }
    Sha256 sha;
    std::vector<char> buf(64 * 1024);
    while (true) {
      auto n = r.bodyStream->read(buf);
      if (!n) {
        got.error = n.error();
        got.failedAt = Clock::now();
        break;
      }
      if (*n == 0) break;
      sha.add(buf.data(), *n);
      const uint64_t before = got.bytes;
      got.bytes += *n;
      if (r.query == "pause" && before / (4 * kMiB) != got.bytes / (4 * kMiB)) {
        for (auto until = Clock::now() + 5s;
             pipe->buffered() < bound() / 2 && !pipe->ended() && Clock::now() < until;) {
          std::this_thread::sleep_for(1ms);
        }
      }
    }
    got.digest = sha.hexDigest();
    got.peak = pipe->peak();
    Response res = got.error ? errorResponse(got.error->is(&kRequestBodyTooLarge) ? 413 : httpStatus(*got.error),
                                             got.error->message())
                             : textResponse(200, fmt::format("{} {}", got.bytes, got.digest));
    record(std::move(got));
    return res;
  }

  void record(Received got) {
    std::lock_guard lock(mu_);
    received_.push_back(std::move(got));
    cv_.notify_all();
  }
  // The next body a handler was done with, waiting for it.
  std::optional<Received> received(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return received_.size() > seen_; })) return std::nullopt;
    return received_[seen_++];
  }

  std::unique_ptr<Upload> upload(const std::string& path, Generated& body, Framing f = {}) {
    std::unique_ptr<Upload> up;
    if (GetParam() == Transport::H2) up = std::make_unique<H2Upload>(listener_->port(), path, body, f);
    else up = std::make_unique<H1Upload>(listener_->port(), GetParam() == Transport::Tls, path, body, f);
    EXPECT_TRUE(up->ok());
    return up;
  }

  // What the transport may hold of one body.
  size_t bound() const {
    return GetParam() == Transport::H2 ? options_.http2.streamWindow : kBodyPipeCapacity;
  }

  // After an answer given before the body ended: HTTP/1.1 closes the
  // connection (the rest is never read as a request); HTTP/2 ends the
  // stream alone, and the connection serves another body whole.
  void expectOnlyTheExchangeEnded(Upload& up) {
    if (auto* http = up.http()) {
      EXPECT_TRUE(http->closedByPeer(5000));
      EXPECT_EQ(http->readAvailable(0), "") << "nothing came after the answer";
      return;
    }
    Generated next(4 * kMiB, 7);
    auto r = static_cast<H2Upload&>(up).another("/hash", next);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, next.hashed());
    auto got = received();
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->error);
    EXPECT_EQ(up.h2()->request("GET", "/plain").status, 200);
    EXPECT_FALSE(up.h2()->goaway);
  }

  static constexpr uint64_t kLimit = 1 * kMiB;
  TestIdentity identity_ = makeIdentity({"a.test", "localhost"});
  ListenerOptions options_;
  WorkPool pool_{WorkPool::Options{.threads = 4, .queue = 16}};
  std::unique_ptr<Listener> listener_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Received> received_;
  size_t seen_ = 0;  // of received_, by received()
};

INSTANTIATE_TEST_SUITE_P(Transports, StreamedBodyTest,
                         ::testing::Values(Transport::Plain, Transport::Tls, Transport::H2), transportName);

TEST_P(StreamedBodyTest, LargeBodyArrivesWholeWithinTheBound) {
  start();
  const bool h2 = GetParam() == Transport::H2;
  for (bool chunked : {false, true}) {
    if (chunked && h2) continue;  // HTTP/2 has its own framing
    SCOPED_TRACE(chunked ? "chunked" : "with its length");
    Generated body(chunked ? 48 * kMiB : 128 * kMiB, chunked ? 3 : 1);
    const uint64_t memoryBefore = peakMemory();
    auto up = upload("/hash?pause", body, {.chunked = chunked});
    ASSERT_TRUE(up->sendAll());
    auto r = up->reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, body.hashed());
    auto got = received();
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->error);
    // The pausing reader let the transport fill its bound, never more.
    EXPECT_LE(got->peak, bound());
    EXPECT_GE(got->peak, bound() / 2);
#ifndef __SANITIZE_ADDRESS__
    // (The sanitizer's runtime keeps freed memory for a while.)
    EXPECT_LT(peakMemory() - memoryBefore, 32 * kMiB) << "the body was held";
#else
    (void)memoryBefore;
#endif
    if (auto* http = up->http()) {
      // The connection goes on, the body's end read.
      auto next = http->request("POST", "/plain", "four");
      ASSERT_TRUE(next);
      EXPECT_EQ(next->body, "4");
    }
  }
}

// The route's limit holds while the body is read, declared or not; the
// declared length itself is the handler's to judge.
TEST_P(StreamedBodyTest, BodyPastTheRouteLimitFailsTheRead) {
  start();
  struct Case {
    const char* name;
    Framing framing;
  };
  const bool h2 = GetParam() == Transport::H2;
  const Case cases[] = {
      {"declared", {}},
      {"chunked", {.chunked = true}},        // HTTP/1.1
      {"undeclared", {.declare = false}},    // HTTP/2
  };
  for (const auto& c : cases) {
    if (h2 ? c.framing.chunked : !c.framing.declare) continue;
    SCOPED_TRACE(c.name);
    Generated body(4 * kMiB);
    auto up = upload("/limited", body, c.framing);
    up->sendAll();
    auto got = received();
    ASSERT_TRUE(got);
    ASSERT_TRUE(got->error);
    EXPECT_EQ(got->error->message(), "request body too large");
    EXPECT_TRUE(got->error->is(&kRequestBodyTooLarge));
    EXPECT_LE(got->bytes, kLimit);
    auto r = up->reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    EXPECT_EQ(r->body, "{\"error\":\"request body too large\"}\n");
    expectOnlyTheExchangeEnded(*up);
  }
}

TEST_P(StreamedBodyTest, EarlyAnswerEndsTheExchange) {
  start();
  // Declared far beyond the route's limit, which the handler judges (here:
  // it refuses without reading). The body is requests, to show that none
  // of it is read as one. An HTTP/1.1 client sends a part and then reads;
  // an HTTP/2 one goes on sending until the stream ends.
  const bool h2 = GetParam() == Transport::H2;
  Generated body(h2 ? 64 * kMiB : 2 * kMiB, 0, "GET /plain HTTP/1.1\r\nHost: x\r\n\r\n");
  auto up = upload("/early", body, {.declared = 10 * 1024 * kMiB});
  up->sendAll();
  auto r = up->reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "{\"error\":\"refused unread\"}\n");
  if (up->http()) {
    EXPECT_EQ(r->connection, "close");
  }
  if (auto* client = up->h2()) {
    // The answer stands (NO_ERROR); the reset after it stops the client.
    auto& reply = client->replies[static_cast<H2Upload&>(*up).stream()];
    ASSERT_TRUE(client->run([&] { return reply.closed != 0xffffffff; }));
    EXPECT_EQ(reply.closed, static_cast<uint32_t>(NGHTTP2_NO_ERROR));
    EXPECT_GT(body.left(), 0u) << "the client sent the body whole";
  }
  expectOnlyTheExchangeEnded(*up);
}

// A body that never ends: the handler's read fails, promptly, with what
// happened, and the exchange ends.
TEST_P(StreamedBodyTest, BodiesThatNeverEndFailTheRead) {
  options_.bodyTimeout = 300ms;
  enum class Then { Stall, GoAway, Shutdown };
  struct Case {
    const char* name;
    Then then;
    std::string error;
  };
  const bool h2 = GetParam() == Transport::H2;
  const Case cases[] = {
      {"the client stalls", Then::Stall, "request body timed out"},
      {"the client goes away", Then::GoAway,
       h2 ? "request stream closed before its body ended" : "connection closed before the request body ended"},
      {"the server closes", Then::Shutdown, "server is shutting down"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    Generated body(4 * kMiB);
    auto up = upload("/hash", body);
    const auto sent = Clock::now();
    ASSERT_TRUE(up->sendUpTo(100000));
    // The handler has taken what came and waits for the rest.
    std::this_thread::sleep_for(50ms);
    const auto since = Clock::now();
    std::future<Status> stopped;
    if (c.then == Then::GoAway) up->abandon();
    if (c.then == Then::Shutdown) {
      stopped = std::async(std::launch::async, [&] { return listener_->shutdown(5s); });
    }
    auto got = received();
    ASSERT_TRUE(got);
    ASSERT_TRUE(got->error);
    EXPECT_EQ(got->error->message(), c.error);
    EXPECT_EQ(got->bytes, 100000u);
    EXPECT_LT(got->failedAt - since, c.then == Then::Stall ? 2s : 1s);
    if (c.then == Then::Stall) {
      EXPECT_GE(got->failedAt - sent, options_.bodyTimeout) << "the client had its time to send";
    }
    switch (c.then) {
      case Then::Stall:
        if (h2) {
          auto r = up->reply();
          ASSERT_TRUE(r);
          EXPECT_EQ(r->reset, static_cast<uint32_t>(NGHTTP2_CANCEL));
          expectOnlyTheExchangeEnded(*up);
        } else {
          EXPECT_TRUE(up->http()->closedByPeer(5000));
        }
        break;
      case Then::GoAway:
        if (h2) expectOnlyTheExchangeEnded(*up);
        break;
      case Then::Shutdown: {
        // The handler's answer still goes out; then the server is gone.
        auto r = up->reply();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 503);
        ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready);
        auto st = stopped.get();
        EXPECT_TRUE(st) << st.error().message();
        listener_.reset();
        break;
      }
    }
  }
}

using StreamedBodyHttp1Test = StreamedBodyTest;
INSTANTIATE_TEST_SUITE_P(Transports, StreamedBodyHttp1Test, ::testing::Values(Transport::Plain, Transport::Tls),
                         transportName);

// The interim 100 goes out when the handler first reads: a handler that
// refuses from the head spares the client sending the body.
TEST_P(StreamedBodyHttp1Test, ContinueWaitsForTheHandlerToRead) {
  start();
  struct Case {
    const char* path;
    int first;   // the status of the first answer
    int final;   // after the body, when the first was 100
  };
  const Case cases[] = {{"/hash", 100, 200}, {"/early", 400, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::unique_ptr<TlsConnection> tls;
    std::unique_ptr<HttpConnection> plain;
    HttpConnection* http;
    if (GetParam() == Transport::Tls) {
      tls = std::make_unique<TlsConnection>(listener_->port(), TlsClientOptions{.serverName = "a.test", .alpn = {"http/1.1"}});
      ASSERT_TRUE(tls->ok());
      http = &tls->http;
    } else {
      plain = std::make_unique<HttpConnection>(listener_->port());
      http = plain.get();
    }
    Generated body(3 * kMiB, 5);
    ASSERT_TRUE(http->sendRaw(fmt::format("POST {} HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                                          "Content-Length: {}\r\n\r\n",
                                          c.path, body.size())));
    auto first = http->read(5000);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, c.first);
    if (c.first != 100) {
      EXPECT_TRUE(http->closedByPeer(5000));
      continue;
    }
    std::string buf(256 * 1024, '\0');
    while (size_t n = body.next(buf.data(), buf.size())) ASSERT_TRUE(http->sendRaw(buf.substr(0, n)));
    auto final = http->read(10000);
    ASSERT_TRUE(final);
    EXPECT_EQ(final->status, c.final);
    EXPECT_EQ(final->body, body.hashed());
  }
}

}  // namespace
}  // namespace kiln::api::test
