// The only translation unit that includes Boost.Beast: everything above it
// works with api::Request and api::Response.
#include "api/listener.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "api/server.h"

namespace kiln::api {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

// One client connection, as the listener sees it.
class Connection {
 public:
  virtual ~Connection() = default;
  // Called by shutdown with the listener's lock held; the stop itself runs
  // on the connection's strand: an idle connection (between requests or
  // reading one) closes now, a busy one after its answer. `hard` closes it
  // in any case.
  virtual void requestStop(bool hard) = 0;
};

std::string httpNow() {
  std::time_t tt = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// A handed-over connection: a non-blocking socket with its read-ahead
// bytes, waited on with poll in short slices so that a shutdown or the end
// of the context is seen promptly.
class FdStream final : public Stream {
 public:
  FdStream(int fd, std::string readAhead, Context ctx)
      : fd_(fd), pending_(std::move(readAhead)), ctx_(std::move(ctx)) {}
  ~FdStream() override { ::close(fd_); }

  Result<size_t> read(char* buf, size_t n, Clock::time_point deadline) override {
    if (!pending_.empty()) {
      size_t k = std::min(n, pending_.size());
      std::memcpy(buf, pending_.data(), k);
      pending_.erase(0, k);
      return k;
    }
    for (;;) {
      KILN_TRY(wait(POLLIN, deadline));
      ssize_t got = ::recv(fd_, buf, n, 0);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR && errno != EAGAIN) return failf("read: {}", std::strerror(errno));
    }
  }

  Status write(std::string_view data, Clock::time_point deadline) override {
    while (!data.empty()) {
      ssize_t put = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (put > 0) {
        data.remove_prefix(static_cast<size_t>(put));
        continue;
      }
      if (put < 0 && errno != EINTR && errno != EAGAIN) return failf("write: {}", std::strerror(errno));
      KILN_TRY(wait(POLLOUT, deadline));
    }
    return {};
  }

  void shutdown() override {
    shut_ = true;
    ::shutdown(fd_, SHUT_RDWR);
  }

  const Context& context() const override { return ctx_; }

  // Stops sending, then reads and drops what the peer still sends for a
  // moment, so that the last bytes written are not destroyed by a reset.
  void linger() {
    ::shutdown(fd_, SHUT_WR);
    auto until = Clock::now() + std::chrono::seconds(1);
    char buf[4096];
    while (!shut_) {
      pollfd p{fd_, POLLIN, 0};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return;
      if (::recv(fd_, buf, sizeof buf, 0) <= 0) return;
    }
  }

 private:
  Status wait(short events, Clock::time_point deadline) {
    for (;;) {
      if (shut_) return fail("use of closed network connection");
      if (ctx_.done()) return fail(ctx_.err());
      auto now = Clock::now();
      if (now >= deadline) return fail("i/o timeout", &kStreamTimeout);
      auto slice = std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(200));
      pollfd p{fd_, events, 0};
      int r = ::poll(&p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count()));
      if (r > 0) return {};
      if (r < 0 && errno != EINTR) return failf("poll: {}", std::strerror(errno));
    }
  }

  int fd_;
  std::string pending_;
  Context ctx_;
  std::atomic<bool> shut_{false};
};

// The body of a streamed answer: every write is one chunk.
class ChunkedStream final : public Stream {
 public:
  explicit ChunkedStream(Stream& inner) : inner_(inner) {}
  Result<size_t> read(char* buf, size_t n, Clock::time_point deadline) override {
    return inner_.read(buf, n, deadline);
  }
  Status write(std::string_view data, Clock::time_point deadline) override {
    if (data.empty()) return {};
    std::string chunk = fmt::format("{:x}\r\n", data.size());
    chunk.append(data);
    chunk += "\r\n";
    return inner_.write(chunk, deadline);
  }
  void shutdown() override { inner_.shutdown(); }
  const Context& context() const override { return inner_.context(); }
  // The last chunk.
  Status end(Clock::time_point deadline) { return inner_.write("0\r\n\r\n", deadline); }

 private:
  Stream& inner_;
};

}  // namespace

struct Listener::Impl {
  // Members used by connections come first: connections can be destroyed
  // while `io` is torn down.
  Handler handler;
  ListenerOptions options;
  Context ctx = Context::background();
  std::function<void()> cancel;

  // Live connections, under `mu`, so that shutdown can reach them and wait
  // for them. Each connection's own work runs on its strand.
  std::mutex mu;
  std::condition_variable drained;
  std::set<Connection*> sessions;
  bool stopping = false;  // on the acceptor's strand
  bool stopped = false;   // shutdown finished

  // Handed-over connections, each served by a thread of its own; under
  // `mu`. Their context ends when the listener shuts down.
  std::set<FdStream*> streams;
  size_t streamThreads = 0;
  Context streamCtx = Context::background();
  std::function<void()> cancelStreams;

  const unsigned threadCount;
  net::io_context io;
  // Keeps the threads running while no socket operation is pending (all
  // connections busy in handlers, or draining during shutdown).
  net::executor_work_guard<net::io_context::executor_type> keepRunning{io.get_executor()};
  tcp::acceptor acceptor{net::make_strand(io)};
  std::vector<std::thread> threads;

  explicit Impl(Handler h, ListenerOptions o)
      : handler(std::move(h)),
        options(std::move(o)),
        threadCount(std::max(1u, options.workers)),
        io(static_cast<int>(threadCount)) {
    auto [c, cancelFn] = Context::background().withCancel();
    ctx = c.withLogger(options.logger);
    cancel = cancelFn;
    auto [sc, cancelS] = ctx.withCancel();
    streamCtx = sc;
    cancelStreams = cancelS;
  }

  // Serves a handed-over connection: writes the head, runs the handler's
  // function, ends a chunked body and closes the socket.
  void startStream(int fd, std::string head, std::string readAhead, bool chunked,
                   std::function<void(Stream&)> takeover);
  void closeStreams();

  void accept();
  void add(Connection* s) {
    std::lock_guard lock(mu);
    sessions.insert(s);
  }
  void remove(Connection* s) {
    std::lock_guard lock(mu);
    sessions.erase(s);
    if (sessions.empty()) drained.notify_all();
  }
  void closeIdle(bool hard);
};

namespace {

// A connection over `Stream`: beast::tcp_stream for plain HTTP. A TLS
// stream (beast::ssl_stream<beast::tcp_stream>) fits the same template: its
// handshake goes before run() and its close_notify into close().
template <class Stream>
class Session : public Connection, public std::enable_shared_from_this<Session<Stream>> {
 public:
  Session(Listener::Impl& server, Stream stream) : server_(server), stream_(std::move(stream)) {
    beast::error_code ec;
    auto ep = lowest().socket().remote_endpoint(ec);
    if (!ec) {
      auto addr = ep.address();
      remote_ = (addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string()) + ":" + std::to_string(ep.port());
    }
    server_.add(this);
  }
  ~Session() { server_.remove(this); }

  void run() { readHeader(); }
  auto executor() { return stream_.get_executor(); }

  // The flags are seen at once, also by a handler's answer on its way out;
  // the socket is closed on the strand.
  void requestStop(bool hard) override {
    closing_ = true;
    if (hard) aborted_ = true;
    auto self = this->weak_from_this().lock();
    if (!self) return;  // being destroyed
    net::post(stream_.get_executor(), [self = std::move(self), hard] { self->stop(hard); });
  }

 private:
  enum class State { Reading, Handling, Writing };

  void stop(bool hard) {
    if (hard || state_ == State::Reading) {
      closed_ = true;
      beast::error_code ec;
      lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
      lowest().socket().close(ec);
    }
  }

  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }
  using std::enable_shared_from_this<Session<Stream>>::shared_from_this;

  void readHeader() {
    state_ = State::Reading;
    if (closing_) return close();
    parser_.emplace();
    parser_->header_limit(64 * 1024);
    parser_->body_limit(server_.options.bodyLimit);
    lowest().expires_after(first_ ? server_.options.headerTimeout : server_.options.idleTimeout);
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             [self = shared_from_this()](beast::error_code ec, size_t) { self->onHeader(ec); });
  }

  void onHeader(beast::error_code ec) {
    first_ = false;
    if (ec == bhttp::error::body_limit) return tooLarge();
    if (ec) return fail(ec);
    auto& req = parser_->get();
    // A declared length above the limit is refused before any of the body
    // is read.
    if (auto len = parser_->content_length(); len && *len > server_.options.bodyLimit) return tooLarge();
    if (beast::iequals(req[bhttp::field::expect], "100-continue") && !parser_->is_done()) {
      auto cont = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, req.version());
      lowest().expires_after(server_.options.writeTimeout);
      bhttp::async_write(stream_, *cont, [self = shared_from_this(), cont](beast::error_code ec, size_t) {
        if (ec) return self->fail(ec);
        self->readBody();
      });
      return;
    }
    readBody();
  }

  void readBody() {
    lowest().expires_after(server_.options.bodyTimeout);
    bhttp::async_read(stream_, buffer_, *parser_,
                      [self = shared_from_this()](beast::error_code ec, size_t) { self->onRequest(ec); });
  }

  void onRequest(beast::error_code ec) {
    if (ec == bhttp::error::body_limit) return tooLarge();
    if (ec) return fail(ec);
    lowest().expires_never();
    state_ = State::Handling;
    auto req = std::make_unique<Request>();
    auto& in = parser_->get();
    keepAlive_ = in.keep_alive();
    head_ = in.method() == bhttp::verb::head;
    req->method = std::string(in.method_string());
    req->target = std::string(in.target());
    size_t q = req->target.find('?');
    req->path = req->target.substr(0, q);
    if (q != std::string::npos) req->query = req->target.substr(q + 1);
    for (const auto& f : in) req->headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    req->body = std::move(in.body());
    req->remote = remote_;
    req->ctx = server_.ctx;
    parser_.reset();
    // The handler runs here, on this connection's strand; while it blocks,
    // the other threads serve the other connections.
    std::optional<Response> res;
    try {
      res = server_.handler(*req);
    } catch (const AbortResponse&) {
    } catch (const std::exception& e) {
      server_.options.logger.error("handler failed", {{"error", e.what()}, {"path", req->path}});
      res = errorResponse(500, "internal server error");
    } catch (...) {
      server_.options.logger.error("handler failed", {{"error", "unknown exception"}, {"path", req->path}});
      res = errorResponse(500, "internal server error");
    }
    // A hard stop while the handler ran: the connection closes unanswered.
    if (!res || aborted_) return close();
    write(std::move(*res));
  }

  void write(Response res) {
    if (res.takeover) return handOver(std::move(res));
    state_ = State::Writing;
    auto out = std::make_shared<bhttp::response<bhttp::string_body>>();
    out->version(11);
    out->result(static_cast<unsigned>(res.status));
    for (auto& [name, value] : res.headers) out->insert(name, value);
    if (res.header("Date").empty()) out->set(bhttp::field::date, httpNow());
    bool keep = keepAlive_ && !closing_;
    out->keep_alive(keep);
    bool noBody = res.status == 204 || res.status == 304 || (res.status >= 100 && res.status < 200);
    if (noBody) {
      out->erase(bhttp::field::content_length);
    } else if (head_) {
      out->content_length(res.body.size());
    } else {
      out->body() = std::move(res.body);
      out->prepare_payload();
    }
    lowest().expires_after(server_.options.writeTimeout);
    bhttp::async_write(stream_, *out, [self = shared_from_this(), out, keep](beast::error_code ec, size_t) {
      if (ec) return self->fail(ec);
      if (!keep) return self->close();
      self->readHeader();
    });
  }

  // A streaming answer: the socket leaves the I/O thread for a thread of
  // its own, with the bytes already read past the request.
  void handOver(Response res) {
    bool upgrade = res.status == 101;
    auto status = bhttp::int_to_status(static_cast<unsigned>(res.status));
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", res.status, std::string_view(bhttp::obsolete_reason(status)));
    for (const auto& [name, value] : res.headers) {
      if (equalFold(name, "Content-Length") || equalFold(name, "Transfer-Encoding")) continue;
      head += fmt::format("{}: {}\r\n", name, value);
    }
    if (res.header("Date").empty()) head += "Date: " + httpNow() + "\r\n";
    if (!upgrade) head += "Transfer-Encoding: chunked\r\n";
    head += "\r\n";
    std::string readAhead = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    closed_ = true;
    lowest().expires_never();
    beast::error_code ec;
    int fd = lowest().socket().release(ec);
    if (ec) return lowest().close();
    server_.startStream(fd, std::move(head), std::move(readAhead), !upgrade, std::move(res.takeover));
  }

  // A body over the limit: answer 413 and close (the rest of the body is
  // not read).
  void tooLarge() {
    keepAlive_ = false;
    Response res = errorResponse(413, "request body too large");
    for (const auto& [name, value] : securityHeaders()) res.setDefaultHeader(name, std::string(value));
    write(std::move(res));
  }

  void fail(beast::error_code ec) {
    // Timeouts, resets and closed connections end the session quietly; a
    // malformed request gets a 400 first.
    static const auto& httpErrors = bhttp::make_error_code(bhttp::error::bad_target).category();
    if (ec.category() == httpErrors && ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
      keepAlive_ = false;
      write(textResponse(400, "400 Bad Request"));
      return;
    }
    close();
  }

  // Lingering close: stop sending, then read and drop what the client still
  // sends (briefly), so that an answer sent before the request was read in
  // full is not destroyed by a reset.
  void close() {
    if (closed_) return;
    closed_ = true;
    beast::error_code ec;
    lowest().socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return lowest().close();
    lowest().expires_after(std::chrono::seconds(1));
    drain();
  }

  void drain() {
    auto buf = std::make_shared<std::array<char, 4096>>();
    stream_.async_read_some(net::buffer(*buf), [self = shared_from_this(), buf](beast::error_code ec, size_t n) {
      self->drained_ += n;
      if (ec || self->drained_ > 1048576) return self->lowest().close();
      self->drain();
    });
  }

  Listener::Impl& server_;
  Stream stream_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::string remote_;
  State state_ = State::Reading;
  bool first_ = true;
  bool keepAlive_ = false;
  bool head_ = false;
  std::atomic<bool> closing_{false};
  std::atomic<bool> aborted_{false};
  bool closed_ = false;
  size_t drained_ = 0;
};

}  // namespace

void Listener::Impl::accept() {
  acceptor.async_accept(net::make_strand(io), [this](beast::error_code ec, tcp::socket socket) {
    if (stopping) return;
    if (!ec) {
      auto session = std::make_shared<Session<beast::tcp_stream>>(*this, beast::tcp_stream(std::move(socket)));
      auto executor = session->executor();
      net::post(executor, [session = std::move(session)] { session->run(); });
    } else if (ec == net::error::operation_aborted) {
      return;
    }
    accept();
  });
}

void Listener::Impl::closeIdle(bool hard) {
  std::lock_guard lock(mu);
  for (auto* s : sessions) s->requestStop(hard);
}

void Listener::Impl::startStream(int fd, std::string head, std::string readAhead, bool chunked,
                                 std::function<void(Stream&)> takeover) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  auto stream = std::make_unique<FdStream>(fd, std::move(readAhead), streamCtx);
  {
    std::lock_guard lock(mu);
    streams.insert(stream.get());
    ++streamThreads;
  }
  std::thread([this, stream = std::move(stream), head = std::move(head), chunked,
               takeover = std::move(takeover)]() mutable {
    try {
      if (stream->write(head, Clock::now() + options.writeTimeout)) {
        if (chunked) {
          ChunkedStream body(*stream);
          takeover(body);
          (void)body.end(Clock::now() + options.writeTimeout);
        } else {
          takeover(*stream);
        }
      }
    } catch (const std::exception& e) {
      options.logger.error("stream handler failed", {{"error", e.what()}});
    } catch (...) {
      options.logger.error("stream handler failed", {{"error", "unknown exception"}});
    }
    stream->linger();
    std::lock_guard lock(mu);
    streams.erase(stream.get());
    stream.reset();
    if (--streamThreads == 0) drained.notify_all();
  }).detach();
}

// Ends every handed-over connection and waits for its thread.
void Listener::Impl::closeStreams() {
  cancelStreams();
  std::unique_lock lock(mu);
  // Handlers see their context end within a poll slice and close politely;
  // after that the sockets are shut down under them.
  if (!drained.wait_for(lock, std::chrono::seconds(2), [&] { return streamThreads == 0; })) {
    for (auto* s : streams) s->shutdown();
    drained.wait(lock, [&] { return streamThreads == 0; });
  }
}

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Listener::~Listener() {
  if (impl_ && !impl_->stopped) (void)shutdown(std::chrono::milliseconds(0));
}

Result<std::unique_ptr<Listener>> Listener::start(Handler handler, const std::string& address, uint16_t port,
                                                  ListenerOptions options) {
  auto impl = std::make_unique<Impl>(std::move(handler), std::move(options));
  beast::error_code ec;
  auto addr = net::ip::make_address(address, ec);
  if (ec) return failf("listen on {}: invalid address", address);
  tcp::endpoint ep(addr, port);
  std::string where = (addr.is_v6() ? "[" + address + "]" : address) + ":" + std::to_string(port);
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return failf("listen on {}: {}", where, ec.message());
  impl->accept();
  Impl* raw = impl.get();
  for (unsigned i = 0; i < impl->threadCount; ++i) impl->threads.emplace_back([raw] { raw->io.run(); });
  return std::unique_ptr<Listener>(new Listener(std::move(impl)));
}

uint16_t Listener::port() const {
  beast::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

Status Listener::shutdown(std::chrono::milliseconds grace) {
  Impl& s = *impl_;
  if (s.stopped) return {};
  auto deadline = std::chrono::steady_clock::now() + grace;
  // Stop accepting and close idle connections, on the acceptor's strand so
  // that no connection is accepted after the others were told.
  net::post(s.acceptor.get_executor(), [&s] {
    s.stopping = true;
    beast::error_code ec;
    s.acceptor.close(ec);
    s.closeIdle(false);
  });
  bool clean;
  {
    std::unique_lock lock(s.mu);
    clean = s.drained.wait_until(lock, deadline, [&] { return s.sessions.empty(); });
  }
  if (!clean) {
    // Out of time: tell the handlers and close every connection.
    s.cancel();
    s.closeIdle(true);
    std::unique_lock lock(s.mu);
    s.drained.wait_for(lock, std::chrono::seconds(5), [&] { return s.sessions.empty(); });
  }
  // Handlers still running finish first (their answers find the connection
  // closed), so that none hands a connection over after this.
  s.io.stop();
  for (auto& t : s.threads) t.join();
  // Streams have no natural end: they are ended now.
  s.closeStreams();
  s.stopped = true;
  s.cancel();
  if (!clean) return fail("shutdown: deadline exceeded");
  return {};
}

}  // namespace kiln::api
