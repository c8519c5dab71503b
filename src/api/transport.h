// The transport's own machinery, shared by its sources (listener.cpp: the
// acceptor, TLS and HTTP/1.1; h2_connection.cpp: HTTP/2 connections) and
// by nothing else: the listener's state, the connection as shutdown and
// the connection caps see it, and the strand-bound timer and descriptor
// live answers use.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>

#include "api/listener.h"
#include "api/live.h"
#include "core/fd.h"

namespace kiln::api {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// One client connection, as the listener sees it.
class Connection {
 public:
  virtual ~Connection() = default;
  // Called by shutdown with the listener's lock held; the stop itself runs
  // on the connection's strand: an idle connection (between requests or
  // reading one) closes now, a busy one after its answer, and a live answer
  // is asked to end. `hard` closes it in any case.
  virtual void requestStop(bool hard) = 0;
  // Waiting for a later request on a kept-alive connection, and since when
  // (readable from any thread).
  virtual bool idle() const = 0;
  virtual Clock::time_point idleSince() const = 0;
  // The client (clientOf its address): whom the shares are counted by.
  virtual const std::string& address() const = 0;
};

inline Error closedError() { return Error("use of closed network connection"); }

inline Error ioError(const beast::error_code& ec) {
  if (ec == net::error::operation_aborted) return closedError();
  return Error(ec.message());
}

// A timer on a connection's strand.
class StrandTimer final : public Timer {
 public:
  template <class Executor>
  explicit StrandTimer(Executor ex) : timer_(ex) {}
  void after(Clock::duration d, std::function<void()> fn) override {
    timer_.expires_after(d);  // cancels an earlier wait
    timer_.async_wait([fn = std::move(fn)](beast::error_code ec) {
      if (!ec) fn();
    });
  }
  void cancel() override { timer_.cancel(); }

 private:
  net::steady_timer timer_;
};

// A descriptor of the process served on a connection's strand.
class StrandFd final : public AsyncFd {
 public:
  template <class Executor>
  StrandFd(Executor ex, int fd) : fd_(ex, fd) {}
  void read(std::span<char> into, ReadDone done) override {
    fd_.async_read_some(net::buffer(into.data(), into.size()),
                        [done = std::move(done)](beast::error_code ec, size_t n) {
                          if (ec == net::error::eof) return done(size_t{0});
                          if (ec) return done(std::unexpected(ioError(ec)));
                          done(n);
                        });
  }
  void write(std::string_view data, WriteDone done) override {
    net::async_write(fd_, net::buffer(data.data(), data.size()),
                     [done = std::move(done)](beast::error_code ec, size_t) {
                       if (ec) return done(std::unexpected(ioError(ec)));
                       done({});
                     });
  }
  void close() override {
    beast::error_code ec;
    fd_.close(ec);
  }

 private:
  net::posix::stream_descriptor fd_;
};

// The peer of a connection: its "address:port" and its client (clientOf
// its address), or empty strings when the socket has none.
struct Peer {
  std::string remote;
  std::string address;
};
Peer peerOf(const tcp::socket& socket);

// Serves a descriptor of this process on `ex`, the strand of a connection.
Result<std::unique_ptr<AsyncFd>> adoptOn(const net::any_io_executor& ex, UniqueFd fd);

// An answer the transport makes itself: the error body and the security
// headers every answer carries.
Response transportRefusal(int status, std::string_view message);

struct Listener::Impl {
  // Members used by connections come first: connections are destroyed
  // before `contexts` are, but may be while they are torn down.
  AsyncHandler handler;
  ListenerOptions options;
  Context ctx = Context::background();
  std::function<void()> cancel;
  // With TLS: the context every handshake starts from.
  std::optional<net::ssl::context> tls;

  // Live connections, under `mu`, so that shutdown can reach them and wait
  // for them. Each connection's own work runs on its strand.
  std::mutex mu;
  std::condition_variable drained;
  std::set<Connection*> sessions;
  std::map<std::string, size_t, std::less<>> perAddress;  // connections of each client address
  // Bytes of request bodies being read, against options.bodyBudget.
  std::atomic<uint64_t> bodyBytes{0};
  bool stopping = false;  // on the acceptor's strand
  bool stopped = false;   // shutdown finished

  const unsigned threadCount;
  // One I/O context per thread, each connection on one of them (dealt out
  // in turn): the threads share no queue of handlers, so serving a request
  // takes no lock another thread waits on.
  std::vector<std::unique_ptr<net::io_context>> contexts = makeContexts(threadCount);
  // Accepting has a context and a thread of its own, so that a
  // connection's handler never holds up the next accept. Declared after
  // the connections' contexts: it goes first, and with it a pending
  // accept, whose socket belongs to one of them.
  std::vector<std::unique_ptr<net::io_context>> acceptContext = makeContexts(1);
  // Keep the threads running while no socket operation is pending (all
  // connections busy in handlers, or draining during shutdown).
  std::vector<net::executor_work_guard<net::io_context::executor_type>> keepRunning = guards(contexts);
  std::vector<net::executor_work_guard<net::io_context::executor_type>> keepAccepting = guards(acceptContext);
  // The connections' contexts that a thread runs (all of them, unless some
  // threads did not start), and the next to be given a connection.
  std::atomic<unsigned> running{threadCount};
  std::atomic<unsigned> next{0};
  net::strand<net::io_context::executor_type> acceptStrand{acceptContext.front()->get_executor()};
  tcp::acceptor acceptor{acceptStrand};
  // Accept back-off while the process is out of descriptors; on the
  // acceptor's strand.
  net::steady_timer acceptTimer{acceptStrand};
  std::chrono::milliseconds backoff{0};
  std::vector<std::thread> threads;

  explicit Impl(AsyncHandler h, ListenerOptions o)
      : handler(std::move(h)),
        options(std::move(o)),
        threadCount(std::max(1u, options.workers)) {
    auto [c, cancelFn] = Context::background().withCancel();
    ctx = c.withLogger(options.logger);
    cancel = cancelFn;
  }

  static std::vector<std::unique_ptr<net::io_context>> makeContexts(unsigned n) {
    std::vector<std::unique_ptr<net::io_context>> out;
    for (unsigned i = 0; i < n; ++i) {
      out.push_back(std::make_unique<net::io_context>(1));
      // Its reactor (the descriptors it waits with) is made now, not by the
      // first connection it is given: that one may come when the process
      // has no descriptor left to make it with.
      net::steady_timer warm(*out.back());
    }
    return out;
  }
  static std::vector<net::executor_work_guard<net::io_context::executor_type>> guards(
      const std::vector<std::unique_ptr<net::io_context>>& cs) {
    std::vector<net::executor_work_guard<net::io_context::executor_type>> out;
    for (const auto& c : cs) out.push_back(net::make_work_guard(*c));
    return out;
  }
  void stopContexts() {
    acceptContext.front()->stop();
    for (auto& c : contexts) c->stop();
  }
  // The context of the next connection.
  net::io_context& nextContext() { return *contexts[next.fetch_add(1) % running.load()]; }

  void accept();
  void acceptFailed(const beast::error_code& ec);
  void add(Connection* s) {
    std::lock_guard lock(mu);
    sessions.insert(s);
    ++perAddress[s->address()];
  }
  void remove(Connection* s) {
    std::lock_guard lock(mu);
    sessions.erase(s);
    if (auto it = perAddress.find(s->address()); it != perAddress.end() && --it->second == 0) perAddress.erase(it);
    if (sessions.empty()) drained.notify_all();
  }
  // Whether connection `c` (added already) may be served: within its
  // address's share, and within the total once the connection idle longest
  // has been asked to give way. The refusal's text, or empty.
  std::string_view admitConnection(const Connection& c);
  // Reserves `bytes` of the body budget; false when they do not fit.
  bool reserveBody(uint64_t bytes) {
    uint64_t used = bodyBytes.load();
    do {
      if (used + bytes > options.bodyBudget) return false;
    } while (!bodyBytes.compare_exchange_weak(used, used + bytes));
    return true;
  }
  void releaseBody(uint64_t bytes) { bodyBytes.fetch_sub(bytes); }
  void stopAll(bool hard);
  // Serves a TLS connection that chose "h2" (h2_connection.cpp).
  // When `refusal` is not empty the connection is refused with GOAWAY.
  void serveHttp2(TlsStream stream, std::string refusal);
  // Runs the handler on `req`. An answer it gives before it returns is
  // passed to `answer` on this thread once it has returned; one it gives
  // later (from another thread) is passed through `post`, which runs its
  // argument on the connection's strand.
  void runHandler(const std::shared_ptr<Request>& req, std::function<void(std::function<void()>)> post,
                  std::function<void(Response)> answer);
};

}  // namespace kiln::api
