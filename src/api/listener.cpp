// The only translation unit that includes Boost.Beast: everything above it
// works with api::Request and api::Response.
#include "api/listener.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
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
  // Called on the I/O thread by shutdown: an idle connection (between
  // requests or reading one) closes now; a busy one closes after its answer.
  // `hard` closes it in any case.
  virtual void stop(bool hard) = 0;
};

std::string httpNow() {
  std::time_t tt = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

}  // namespace

struct Listener::Impl {
  // Members used by connections come first: connections can be destroyed
  // while `io` is torn down.
  Handler handler;
  ListenerOptions options;
  Context ctx = Context::background();
  std::function<void()> cancel;

  // Live connections. Touched on the I/O thread, counted under `mu` so that
  // shutdown can wait for them from another thread.
  std::mutex mu;
  std::condition_variable drained;
  std::set<Connection*> sessions;
  bool stopping = false;  // I/O thread only
  bool stopped = false;   // shutdown finished

  net::io_context io{1};
  // Keeps the I/O thread running while no socket operation is pending (all
  // connections busy in handlers, or draining during shutdown).
  net::executor_work_guard<net::io_context::executor_type> keepRunning{io.get_executor()};
  tcp::acceptor acceptor{io};
  net::thread_pool workers;
  std::thread ioThread;

  explicit Impl(Handler h, ListenerOptions o)
      : handler(std::move(h)), options(std::move(o)), workers(std::max(1u, options.workers)) {
    auto [c, cancelFn] = Context::background().withCancel();
    ctx = c.withLogger(options.logger);
    cancel = cancelFn;
  }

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
  void closeIdle(bool hard);  // I/O thread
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

  void stop(bool hard) override {
    closing_ = true;
    if (hard || state_ == State::Reading) {
      closed_ = true;
      beast::error_code ec;
      lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
      lowest().socket().close(ec);
    }
  }

 private:
  enum class State { Reading, Handling, Writing };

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
    auto req = std::make_shared<Request>();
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
    // The handler runs on a worker; its answer is written back on the I/O
    // thread.
    net::post(server_.workers, [self = shared_from_this(), req]() mutable {
      std::optional<Response> res;
      try {
        res = self->server_.handler(*req);
      } catch (const AbortResponse&) {
      } catch (const std::exception& e) {
        self->server_.options.logger.error("handler failed", {{"error", e.what()}, {"path", req->path}});
        res = errorResponse(500, "internal server error");
      } catch (...) {
        self->server_.options.logger.error("handler failed", {{"error", "unknown exception"}, {"path", req->path}});
        res = errorResponse(500, "internal server error");
      }
      // The worker keeps no reference: connections are only destroyed on
      // the I/O thread.
      auto executor = self->stream_.get_executor();
      net::dispatch(executor, [self = std::move(self), res = std::move(res)]() mutable {
        if (!res) return self->close();
        self->write(std::move(*res));
      });
    });
  }

  void write(Response res) {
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
  bool closing_ = false;
  bool closed_ = false;
  size_t drained_ = 0;
};

}  // namespace

void Listener::Impl::accept() {
  acceptor.async_accept(io, [this](beast::error_code ec, tcp::socket socket) {
    if (stopping) return;
    if (!ec) {
      std::make_shared<Session<beast::tcp_stream>>(*this, beast::tcp_stream(std::move(socket)))->run();
    } else if (ec == net::error::operation_aborted) {
      return;
    }
    accept();
  });
}

void Listener::Impl::closeIdle(bool hard) {
  std::vector<Connection*> all;
  {
    std::lock_guard lock(mu);
    all.assign(sessions.begin(), sessions.end());
  }
  for (auto* s : all) s->stop(hard);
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
  impl->ioThread = std::thread([raw] { raw->io.run(); });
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
  // Stop accepting and close idle connections on the I/O thread.
  net::post(s.io, [&s] {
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
    net::post(s.io, [&s] { s.closeIdle(true); });
  }
  // Handlers still running finish on the workers; their answers find the
  // connection closed.
  s.workers.join();
  {
    std::unique_lock lock(s.mu);
    s.drained.wait_for(lock, std::chrono::seconds(5), [&] { return s.sessions.empty(); });
  }
  s.io.stop();
  if (s.ioThread.joinable()) s.ioThread.join();
  s.stopped = true;
  s.cancel();
  if (!clean) return fail("shutdown: deadline exceeded");
  return {};
}

}  // namespace kiln::api
