// An HTTP/2 connection over TLS: the socket side of the protocol core
// (h2.h). It feeds the core what the client sends, writes what the core
// produces (one write at a time, a bounded amount each), runs the core's
// deadlines on one timer, and serves every stream with the listener's
// handler; a live answer runs on its stream through a Channel of its own.
// Everything runs on the connection's strand; answers that come from other
// threads are posted to it.
#include <deque>
#include <map>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "api/h2.h"
#include "api/transport.h"

namespace kiln::api {

namespace {

// Output taken from the core per write.
constexpr size_t kWriteChunk = 64 * 1024;

class H2Connection;

// One live answer's stream.
class StreamChannel final : public Channel {
 public:
  StreamChannel(std::shared_ptr<H2Connection> conn, int32_t id) : conn_(std::move(conn)), id_(id) {}
  void read(std::span<char> into, ReadDone done) override;
  void write(std::string data, Clock::duration timeout, WriteDone done) override;
  size_t queuedBytes() const override;
  void post(std::function<void()> fn) override;
  std::unique_ptr<Timer> timer() override;
  Result<std::unique_ptr<AsyncFd>> adopt(UniqueFd fd) override;
  void end() override;
  void close() override;
  const Context& context() const override;
  const std::string& remote() const override;

  // The stream is over: a pending read completes with 0.
  void closed() {
    closed_ = true;
    if (auto done = std::exchange(pendingRead_, nullptr)) done(size_t{0});
  }

 private:
  std::shared_ptr<H2Connection> conn_;
  const int32_t id_;
  bool closed_ = false;
  ReadDone pendingRead_;
};

class H2Connection final : public Connection, public h2::Host, public std::enable_shared_from_this<H2Connection> {
 public:
  H2Connection(Listener::Impl& server, TlsStream stream)
      : server_(server), stream_(std::move(stream)), deadline_(stream_.get_executor()), writeTimer_(stream_.get_executor()) {
    auto peer = peerOf(beast::get_lowest_layer(stream_).socket());
    remote_ = std::move(peer.remote);
    address_ = std::move(peer.address);
    server_.add(this);
  }
  ~H2Connection() override {
    core_.reset();  // gives back what its streams held of the body budget
    server_.remove(this);
  }

  void run(const std::string& refusal) {
    // The peer waits on small frames (window updates, acknowledgements)
    // that must not sit out a delayed acknowledgement.
    beast::error_code ec;  // left as it was, it only costs time
    beast::get_lowest_layer(stream_).socket().set_option(tcp::no_delay(true), ec);
    const auto& o = server_.options;
    h2::Config config{.limits = o.http2,
                      .bodyLimit = o.bodyLimit,
                      .headerTimeout = o.headerTimeout,
                      .idleTimeout = o.idleTimeout,
                      .bodyTimeout = o.bodyTimeout,
                      .writeTimeout = o.writeTimeout,
                      .liveQueueLimit = o.liveQueueLimit,
                      .remote = remote_,
                      .ctx = server_.ctx};
    core_.emplace(*this, std::move(config));
    if (!refusal.empty()) {
      server_.options.logger.debug("connection refused", {{"remote", remote_}, {"reason", refusal}});
      core_->goAway();
    }
    readMore();
    flush();
  }

  // ---- Connection ----

  void requestStop(bool hard) override {
    auto self = weak_from_this().lock();
    if (!self) return;
    net::post(stream_.get_executor(), [self = std::move(self), hard] { self->stop(hard); });
  }
  bool idle() const override { return open_.load() == 0; }
  Clock::time_point idleSince() const override { return Clock::time_point(Clock::duration(idleSince_.load())); }
  const std::string& address() const override { return address_; }

  // ---- h2::Host ----

  Admission admit(Request& head) override { return server_.options.admit ? server_.options.admit(head) : Admission{}; }
  bool reserveBody(uint64_t bytes) override { return server_.reserveBody(bytes); }
  void releaseBody(uint64_t bytes) override { server_.releaseBody(bytes); }
  Response refusal(int status, std::string_view message) override { return transportRefusal(status, message); }

  void dispatch(int32_t stream, std::shared_ptr<Request> request) override {
    auto self = shared_from_this();
    server_.runHandler(
        request, [self](std::function<void()> fn) { net::post(self->stream_.get_executor(), std::move(fn)); },
        [self, stream](Response res) {
          if (self->closed_ || !self->core_) return;
          self->core_->respond(stream, std::move(res));
          self->flush();
        });
  }

  void startLive(int32_t stream, std::shared_ptr<Live> live) override {
    auto channel = std::make_shared<StreamChannel>(shared_from_this(), stream);
    lives_[stream] = {live, channel};
    later([self = shared_from_this(), live, channel] {
      if (self->closing_) live->stop();  // shutdown began meanwhile
      live->start(channel);
    });
  }

  void liveClosed(int32_t stream) override {
    auto it = lives_.find(stream);
    if (it == lives_.end()) return;
    auto [live, channel] = std::move(it->second);
    lives_.erase(it);
    later([live, channel] { channel->closed(); });
  }

  void later(std::function<void()> fn) override { later_.push_back(std::move(fn)); }

  std::function<void(std::function<void()>)> poster() override {
    return [weak = weak_from_this()](std::function<void()> fn) {
      auto self = weak.lock();
      if (!self) return;
      net::post(self->stream_.get_executor(), [self, fn = std::move(fn)] {
        if (self->closed_ || !self->core_) return;
        fn();
        self->flush();
      });
    };
  }

  // ---- for the stream channels ----

  auto executor() { return stream_.get_executor(); }
  h2::Session* core() { return closed_ ? nullptr : &*core_; }
  const Context& context() const { return server_.ctx; }
  const std::string& remote() const { return remote_; }
  // A live answer let go of its stream (end or close).
  void release(int32_t stream) {
    auto it = lives_.find(stream);
    if (it == lives_.end()) return;
    // Let go of on the strand later, not inside the Live's own call.
    net::post(stream_.get_executor(), [held = std::move(it->second)] {});
    lives_.erase(it);
  }

  void flush() {
    runLater();
    if (closed_ || writing_ || !core_) return;
    out_.clear();
    core_->produce(out_, kWriteChunk);
    runLater();
    const size_t open = core_->openStreams();
    if (open_.exchange(open) != 0 && open == 0) idleSince_.store(Clock::now().time_since_epoch().count());
    if (out_.empty()) {
      if (core_->finished()) return finish();
      return armDeadline();
    }
    writing_ = true;
    writeTimer_.expires_after(server_.options.writeTimeout);
    writeTimer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->abort();
    });
    net::async_write(stream_, net::buffer(out_), [self = shared_from_this()](beast::error_code ec, size_t) {
      self->writing_ = false;
      self->writeTimer_.cancel();
      if (ec) return self->abort();
      self->flush();
    });
    armDeadline();
  }

 private:
  struct Held {
    std::shared_ptr<Live> live;
    std::shared_ptr<StreamChannel> channel;
  };

  void runLater() {
    while (!later_.empty()) {
      auto batch = std::exchange(later_, {});
      for (auto& fn : batch) fn();
    }
  }

  void readMore() {
    if (closed_ || ended_) return;
    reading_ = true;
    stream_.async_read_some(net::buffer(in_), [self = shared_from_this()](beast::error_code ec, size_t n) {
      self->reading_ = false;
      if (self->closed_) {
        if (self->shuttingDown_) self->shutdownTls();
        return;
      }
      if (ec) return self->abort();
      if (!self->core_->receive(std::string_view(self->in_.data(), n))) {
        // The core said goodbye (GOAWAY is in its output): nothing the
        // client sends counts any more.
        self->ended_ = true;
      }
      self->flush();
      self->readMore();
    });
  }

  void armDeadline() {
    auto at = core_->nextDeadline();
    if (at == Clock::time_point::max()) return (void)deadline_.cancel();
    deadline_.expires_at(at);
    deadline_.async_wait([weak = weak_from_this()](beast::error_code ec) {
      if (ec) return;
      auto self = weak.lock();
      if (!self || self->closed_) return;
      if (!self->core_->tick(Clock::now())) self->ended_ = true;
      self->flush();
    });
  }

  void stop(bool hard) {
    if (closed_) return;
    closing_ = true;
    if (hard) return abort();
    core_->goAway();
    // A streamed body still arriving is a request still being read: it
    // ends now, as over HTTP/1.1.
    core_->endBodies(Error("server is shutting down", &kinds::kUnavailable));
    for (auto& [id, held] : lives_) later([live = held.live] { live->stop(); });
    flush();
  }

  // The connection is over: close_notify within a second, then the socket.
  void finish() {
    if (closed_) return;
    closeStreams();
    deadline_.cancel();
    shuttingDown_ = true;
    // The shutdown reads the client's close_notify: the read still out
    // ends first (its completion starts the shutdown).
    if (reading_) return beast::get_lowest_layer(stream_).cancel();
    shutdownTls();
  }

  void shutdownTls() {
    shuttingDown_ = false;
    beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(1));
    stream_.async_shutdown([self = shared_from_this()](beast::error_code) { beast::get_lowest_layer(self->stream_).close(); });
  }

  void abort() {
    if (closed_) return;
    closeStreams();
    deadline_.cancel();
    writeTimer_.cancel();
    beast::get_lowest_layer(stream_).close();
  }

  void closeStreams() {
    closed_ = true;
    // No handler may wait for a body that cannot come.
    if (core_) core_->endBodies(Error("connection closed before the request body ended"));
    open_.store(0);
    for (auto& [id, held] : std::exchange(lives_, {})) {
      net::post(stream_.get_executor(), [held = std::move(held)] { held.channel->closed(); });
    }
  }

  Listener::Impl& server_;
  TlsStream stream_;
  net::steady_timer deadline_;
  net::steady_timer writeTimer_;
  std::optional<h2::Session> core_;
  std::string remote_;
  std::string address_;
  std::array<char, 16384> in_{};
  std::string out_;
  std::vector<std::function<void()>> later_;
  std::map<int32_t, Held> lives_;
  std::atomic<size_t> open_{0};
  std::atomic<Clock::rep> idleSince_{Clock::now().time_since_epoch().count()};
  bool writing_ = false;
  bool reading_ = false;
  bool shuttingDown_ = false;  // once the pending read has ended
  bool closing_ = false;  // shutting down: live answers are asked to end
  bool ended_ = false;    // the core ended the connection
  bool closed_ = false;
};

void StreamChannel::read(std::span<char>, ReadDone done) {
  // The request side ended before the handler ran: a read waits for the
  // stream's end (the client resetting it, or the connection closing).
  if (closed_) return conn_->later([done = std::move(done)] { done(size_t{0}); }), conn_->flush();
  pendingRead_ = std::move(done);
}

void StreamChannel::write(std::string data, Clock::duration, WriteDone done) {
  // Bounded by the connection's write timeout on a stream that makes no
  // progress, and by the live queue limit.
  auto* core = conn_->core();
  if (!core || closed_) return post([done = std::move(done)] { done(std::unexpected(closedError())); });
  core->liveWrite(id_, std::move(data), std::move(done));
  conn_->flush();
}

size_t StreamChannel::queuedBytes() const {
  auto* core = conn_->core();
  return core ? core->liveQueued(id_) : 0;
}

void StreamChannel::post(std::function<void()> fn) {
  net::post(conn_->executor(), [conn = conn_, fn = std::move(fn)] { fn(); });
}

std::unique_ptr<Timer> StreamChannel::timer() { return std::make_unique<StrandTimer>(conn_->executor()); }

Result<std::unique_ptr<AsyncFd>> StreamChannel::adopt(UniqueFd fd) { return adoptOn(conn_->executor(), std::move(fd)); }

void StreamChannel::end() {
  if (auto* core = conn_->core(); core && !closed_) core->liveEnd(id_);
  conn_->release(id_);
  conn_->flush();
}

void StreamChannel::close() {
  if (auto* core = conn_->core(); core && !closed_) core->liveReset(id_);
  conn_->release(id_);
  conn_->flush();
}

const Context& StreamChannel::context() const { return conn_->context(); }
const std::string& StreamChannel::remote() const { return conn_->remote(); }

}  // namespace

void Listener::Impl::serveHttp2(TlsStream stream, std::string refusal) {
  auto conn = std::make_shared<H2Connection>(*this, std::move(stream));
  conn->run(refusal);
}

}  // namespace kiln::api
