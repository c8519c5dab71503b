// The listener: the acceptor, TLS (the context, ALPN, the identity of
// each handshake) and HTTP/1.1 connections. With h2_connection.cpp the only
// sources that include Boost.Beast: everything above them works with
// api::Request, api::Response and the live Channel.
#include "api/listener.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <map>
#include <set>
#include <thread>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/post.hpp>
#include <boost/beast/http.hpp>

#include "api/body_pipe.h"
#include "api/errors.h"
#include "api/http_message.h"
#include "api/live.h"
#include "api/server.h"
#include "api/tls.h"
#include "api/transport.h"
#include "core/text.h"

namespace kiln::api {

namespace bhttp = boost::beast::http;

Response transportRefusal(int status, std::string_view message) {
  Response res = errorResponse(status, message);
  for (const auto& [name, value] : securityHeaders()) res.setDefaultHeader(name, std::string(value));
  return res;
}

namespace {

// A connection over `Stream` beast::tcp_stream for plain HTTP. A TLS
// stream (beast::ssl_stream<beast::tcp_stream>) fits the same template: its
// handshake goes before run() and its close_notify into linger().
//
// After a live answer's head it is that answer's Channel.
template <class Stream>
class Session : public Connection, public Channel, public std::enable_shared_from_this<Session<Stream>> {
 public:
  Session(Listener::Impl& server, Stream stream)
      : server_(server), stream_(std::move(stream)), writeTimer_(stream_.get_executor()) {
    auto peer = peerOf(lowest().socket());
    remote_ = std::move(peer.remote);
    address_ = std::move(peer.address);
    server_.add(this);
  }
  ~Session() override {
    // A handler may hold the body still: it must not wait for more.
    if (pipe_) pipe_->fail(connectionClosed());
    releaseBody();
    server_.remove(this);
  }

  void run() { readHeader(); }
  // Answers 503 with `reason` instead of reading a request, and closes.
  void refuse(std::string_view reason) {
    keepAlive_ = false;
    Response res = transportRefusal(503, reason);
    res.setHeader("Retry-After", "1");
    writeAnswer(std::move(res));
  }

  bool idle() const override { return idle_.load(); }
  Clock::time_point idleSince() const override { return Clock::time_point(Clock::duration(idleSince_.load())); }
  const std::string& address() const override { return address_; }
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

  // ---- Channel ----

  void read(std::span<char> into, ReadDone done) override {
    if (closed_) return post([done = std::move(done)] { done(std::unexpected(closedError())); });
    // Bytes the client sent right behind its request come first.
    if (buffer_.size() > 0) {
      size_t n = net::buffer_copy(net::buffer(into.data(), into.size()), buffer_.data());
      buffer_.consume(n);
      return post([done = std::move(done), n] { done(n); });
    }
    readPending_ = true;
    stream_.async_read_some(net::buffer(into.data(), into.size()),
                            [self = shared_from_this(), done = std::move(done)](beast::error_code ec, size_t n) {
                              self->readPending_ = false;
                              if (ec == net::error::eof) return done(size_t{0});
                              if (ec) return done(std::unexpected(ioError(ec)));
                              done(n);
                            });
  }

  void write(std::string data, Clock::duration timeout, WriteDone done) override {
    if (closed_ || ending_) return post([done = std::move(done)] { done(std::unexpected(closedError())); });
    // A peer that leaves this much unread is not reading: what it would
    // cost to keep queuing for it goes to no one.
    if (queuedBytes_ > 0 && queuedBytes_ + data.size() > server_.options.liveQueueLimit) {
      server_.options.logger.debug("peer does not read; closing", {{"remote", remote_}, {"queued", queuedBytes_}});
      abort();
      return post([done = std::move(done)] { done(std::unexpected(closedError())); });
    }
    if (chunked_) {
      if (data.empty()) return post([done = std::move(done)] { done({}); });
      data = fmt::format("{:x}\r\n", data.size()) + data + "\r\n";
    }
    queuedBytes_ += data.size();
    queue_.push_back({std::move(data), timeout, std::move(done)});
    if (!writing_) writeNext();
  }

  size_t queuedBytes() const override { return queuedBytes_; }

  void post(std::function<void()> fn) override {
    net::post(stream_.get_executor(), [self = shared_from_this(), fn = std::move(fn)] { fn(); });
  }

  std::unique_ptr<Timer> timer() override { return std::make_unique<StrandTimer>(stream_.get_executor()); }

  Result<std::unique_ptr<AsyncFd>> adopt(UniqueFd fd) override { return adoptOn(stream_.get_executor(), std::move(fd)); }

  void end() override {
    if (closed_ || ending_) return;
    ending_ = true;
    releaseLive();
    if (writing_) return;  // the queue's last write ends it
    finishLive();
  }

  void close() override {
    releaseLive();
    abort();
  }

  const Context& context() const override { return server_.ctx; }
  const std::string& remote() const override { return remote_; }

 private:
  enum class State { Reading, Handling, Writing, Live };

  void stop(bool hard) {
    if (state_ == State::Live) {
      if (hard) return close();
      if (live_) live_->stop();
      return;
    }
    if (hard || state_ == State::Reading) return abort();
    // A streamed body still arriving is a request still being read: it
    // ends now, and its handler's answer (the last) closes the connection.
    stopBody(Error("server is shutting down", &kinds::kUnavailable));
  }

  // Closes the socket at once: pending operations fail, and so do the
  // writes still queued.
  void abort() {
    if (closed_) return;
    closed_ = true;
    stopBody(connectionClosed());
    writeTimer_.cancel();
    beast::error_code ec;
    lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
    lowest().socket().close(ec);
    for (auto& w : std::exchange(queue_, {})) {
      post([done = std::move(w.done)] { done(std::unexpected(closedError())); });
    }
    queuedBytes_ = 0;
  }

  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }
  using std::enable_shared_from_this<Session<Stream>>::shared_from_this;

  void readHeader() {
    state_ = State::Reading;
    if (closing_) return linger();
    // Waiting for the client, a new connection as much as a kept-alive one:
    // one that never sends a request makes room first like any other.
    idleSince_.store(Clock::now().time_since_epoch().count());
    idle_.store(true);
    parser_.emplace();
    // The body's limit is known once the head is in (a streamed route's
    // may be far above the transport's): set then.
    configure(*parser_, std::numeric_limits<uint64_t>::max());
    pipe_.reset();
    bodyParser_.reset();
    bodyState_ = BodyState::None;
    lowest().expires_after(first_ ? server_.options.headerTimeout : server_.options.idleTimeout);
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             [self = shared_from_this()](beast::error_code ec, size_t) { self->onHeader(ec); });
  }

  void onHeader(beast::error_code ec) {
    first_ = false;
    idle_.store(false);
    if (ec) return fail(ec);
    auto& req = parser_->get();
    // A head whose framing cannot be trusted ends the connection.
    if (auto refused = refuseHead(*parser_)) {
      keepAlive_ = false;
      return writeAnswer(transportRefusal(refused->status, refused->message));
    }
    head_ = std::make_shared<Request>();
    fillRequest(*head_, *parser_);
    head_->remote = remote_;
    head_->ctx = server_.ctx;
    // A declared length above the transport's limit is refused first, the
    // server not asked, unless the route streams its body: such a route
    // judges the length itself.
    auto len = parser_->content_length();
    uint64_t limit = server_.options.bodyLimit;
    if (len && *len > limit && !(server_.options.streams && server_.options.streams(*head_))) return tooLarge();
    // The server's word before any of the body is read: a refused request
    // is answered at once and its body never read.
    if (server_.options.admit) {
      Admission admission = server_.options.admit(*head_);
      if (admission.refusal) {
        keepAlive_ = false;
        head_.reset();
        return writeAnswer(std::move(*admission.refusal));
      }
      if (admission.stream) return startStreamed(admission.bodyLimit > 0 ? admission.bodyLimit : limit);
      if (admission.bodyLimit > 0) limit = std::min(limit, admission.bodyLimit);
    }
    // A declared length above the route's limit is refused before any of
    // the body is read; a chunked one when it passes the limit.
    if (len && *len > limit) return tooLarge();
    parser_->body_limit(limit);
    // The body is held in memory while it is read: its bytes (or the
    // limit, for a chunked one) come out of the budget of all connections.
    const uint64_t reserve = len ? *len : (parser_->is_done() ? 0 : limit);
    if (reserve > 0) {
      if (!server_.reserveBody(reserve)) return busy();
      reserved_ = reserve;
    }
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
    auto req = std::move(head_);
    keepAlive_ = parser_->get().keep_alive();
    headMethod_ = parser_->get().method() == bhttp::verb::head;
    req->body = std::move(parser_->get().body());
    parser_.reset();

    auto self = shared_from_this();
    server_.runHandler(
        req, [self](std::function<void()> fn) { net::post(self->stream_.get_executor(), std::move(fn)); },
        [self](Response res) { self->answer(std::move(res)); });
  }

  // The request's handler answered (it is done with the body).
  void answer(Response res) {
    releaseBody();
    if (pipe_) pipe_->onTaken(nullptr);
    // Before its body ended: the rest is never read, and never taken for
    // another request.
    stopBody(Error("request already answered"));
    if (bodyReading_ || continuing_) {
      // Sent once the body's own operation is over (a read ends now).
      held_ = std::move(res);
      return;
    }
    deliver(std::move(res));
  }

  void deliver(Response res) {
    // A hard stop while the handler ran: the connection closes unanswered.
    if (res.aborted || aborted_ || closed_) return linger();
    if (res.live) return startLive(std::move(res));
    writeAnswer(std::move(res));
  }

  // A request whose handler reads its body as it arrives (Admission::stream):
  // the handler runs now, and the body is read off the connection into its
  // pipe while the pipe has room, up to the route's `limit` (the pipe's).
  void startStreamed(uint64_t limit) {
    const bool done = parser_->is_done();
    // What the pipe may hold comes out of the budget of all connections.
    if (!done) {
      if (!server_.reserveBody(kBodyPipeCapacity)) return busy();
      reserved_ = kBodyPipeCapacity;
    }
    state_ = State::Handling;
    lowest().expires_never();
    auto req = std::move(head_);
    keepAlive_ = parser_->get().keep_alive();
    headMethod_ = parser_->get().method() == bhttp::verb::head;
    pipe_ = std::make_shared<BodyPipe>(limit, kBodyPipeCapacity);
    req->bodyStream = pipe_;
    if (done) {
      pipe_->finish();
    } else {
      bodyState_ = BodyState::Receiving;
      // The interim answer waits until the handler asks for the body: one
      // that refuses it from the head spares the client sending it.
      expectContinue_ = beast::iequals(parser_->get()[bhttp::field::expect], "100-continue");
      bodyParser_.emplace(std::move(*parser_));
      bodyParser_->body_limit(boost::none);  // the pipe's limit applies
      // The connection is read into this buffer, as much at once as it has
      // room for beyond what it holds (a head's worth, otherwise).
      buffer_.reserve(kBodyReadSize);
      pipe_->onTaken([weak = this->weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        net::post(self->stream_.get_executor(), [self] { self->pumpBody(); });
      });
      pumpBody();
    }
    parser_.reset();
    auto self = shared_from_this();
    server_.runHandler(
        req, [self](std::function<void()> fn) { net::post(self->stream_.get_executor(), std::move(fn)); },
        [self](Response res) { self->answer(std::move(res)); });
  }

  // Reads on while the pipe has room (after an Expect: 100-continue, once
  // the handler has asked for the body and the 100 is out). The pipe calls
  // back (through the strand) when the handler takes bytes.
  void pumpBody() {
    if (bodyState_ != BodyState::Receiving || bodyReading_ || continuing_ || closed_) return;
    if (expectContinue_) {
      if (!pipe_->wanted()) return;
      expectContinue_ = false;
      continuing_ = true;
      auto cont = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, 11);
      lowest().expires_after(server_.options.writeTimeout);
      bhttp::async_write(stream_, *cont, [self = shared_from_this(), cont](beast::error_code ec, size_t) {
        self->continuing_ = false;
        self->lowest().expires_never();
        if (self->held_) return self->deliverHeld();
        if (ec) return self->bodyFailed(ec);
        self->pumpBody();
      });
      return;
    }
    // Taking the count first: bytes taken from here on call back again.
    (void)pipe_->taken();
    const size_t room = pipe_->room();
    if (room == 0) return;
    chunk_.resize(std::min(room, kBodyPipeChunk));
    auto& body = bodyParser_->get().body();
    body.data = chunk_.data();
    body.size = chunk_.size();
    bodyReading_ = true;
    // The client owes bytes: each read must bring some within the body's
    // time.
    lowest().expires_after(server_.options.bodyTimeout);
    bhttp::async_read_some(stream_, buffer_, *bodyParser_,
                           [self = shared_from_this()](beast::error_code ec, size_t) { self->onBody(ec); });
  }

  void onBody(beast::error_code ec) {
    bodyReading_ = false;
    lowest().expires_never();
    const size_t got = chunk_.size() - bodyParser_->get().body().size;
    if (ec == bhttp::error::need_buffer) ec = {};
    if (bodyState_ == BodyState::Receiving && got > 0 && !pipe_->push({chunk_.data(), got})) {
      // Past the limit: the pipe failed with it; the handler's answer
      // closes the connection.
      stopBody(Error("request body too large", &kRequestBodyTooLarge));
    }
    if (bodyState_ != BodyState::Receiving) {
      // Given up meanwhile: the answer comes, or came.
      std::vector<char>().swap(chunk_);
      if (held_) deliverHeld();
      return;
    }
    if (ec) return bodyFailed(ec);
    if (bodyParser_->is_done()) {
      bodyState_ = BodyState::Done;
      pipe_->finish();
      std::vector<char>().swap(chunk_);
      buffer_.shrink_to_fit();
      return;
    }
    pumpBody();
  }

  // Reading the streamed body failed: the handler's read fails, and the
  // connection ends unless only the body's framing was wrong (the
  // handler's answer, a 400 most likely, then closes it).
  void bodyFailed(beast::error_code ec) {
    static const auto& httpErrors = bhttp::make_error_code(bhttp::error::bad_target).category();
    if (ec.category() == httpErrors && ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
      return stopBody(Error("malformed request body", &kinds::kInvalidArgument));
    }
    if (ec == beast::error::timeout) stopBody(Error("request body timed out"));
    abort();
  }

  // No more of a streamed body is read: a handler waiting for it fails
  // with `why`, and the connection is not used for another request.
  void stopBody(Error why) {
    if (bodyState_ != BodyState::Receiving) return;
    bodyState_ = BodyState::Stopped;
    keepAlive_ = false;
    pipe_->fail(std::move(why));
    // A read under way ends now (its piece is let go of once it has).
    if (bodyReading_) lowest().cancel();
  }

  void deliverHeld() {
    Response res = std::move(*held_);
    held_.reset();
    deliver(std::move(res));
  }

  static Error connectionClosed() { return Error("connection closed before the request body ended"); }
  static constexpr size_t kBodyReadSize = 64 * 1024;

  // Answers 503 "server busy" (the body budget is spent) instead of
  // reading the request's body, and closes.
  void busy() {
    keepAlive_ = false;
    head_.reset();
    Response res = transportRefusal(503, "server busy");
    res.setHeader("Retry-After", "1");
    writeAnswer(std::move(res));
  }

  void writeAnswer(Response res) {
    state_ = State::Writing;
    auto out = std::make_shared<bhttp::response<bhttp::string_body>>();
    out->version(11);
    out->result(static_cast<unsigned>(res.status));
    for (auto& [name, value] : res.headers) out->insert(name, value);
    if (res.header("Date").empty()) out->set(bhttp::field::date, httpDate());
    bool keep = keepAlive_ && !closing_;
    out->keep_alive(keep);
    bool noBody = res.status == 204 || res.status == 304 || (res.status >= 100 && res.status < 200);
    if (noBody) {
      out->erase(bhttp::field::content_length);
    } else if (headMethod_) {
      out->content_length(res.body.size());
    } else {
      out->body() = std::move(res.body);
      out->prepare_payload();
    }
    lowest().expires_after(server_.options.writeTimeout);
    bhttp::async_write(stream_, *out, [self = shared_from_this(), out, keep](beast::error_code ec, size_t) {
      if (ec) return self->fail(ec);
      if (!keep) return self->linger();
      self->readHeader();
    });
  }

  // A live answer: the head goes out, then the answer runs on this
  // connection (a 101 hands it over bare; any other status sends a chunked
  // body).
  void startLive(Response res) {
    state_ = State::Live;
    bool upgrade = res.status == 101;
    chunked_ = !upgrade;
    live_ = std::move(res.live);
    auto status = bhttp::int_to_status(static_cast<unsigned>(res.status));
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", res.status, std::string_view(bhttp::obsolete_reason(status)));
    for (const auto& [name, value] : res.headers) {
      if (equalFold(name, "Content-Length") || equalFold(name, "Transfer-Encoding")) continue;
      head += fmt::format("{}: {}\r\n", name, value);
    }
    if (res.header("Date").empty()) head += "Date: " + httpDate() + "\r\n";
    if (!upgrade) head += "Transfer-Encoding: chunked\r\n";
    head += "\r\n";
    lowest().expires_never();
    if (server_.options.liveSendBuffer > 0) {
      beast::error_code ec;  // a buffer left as it was only costs memory
      lowest().socket().set_option(net::socket_base::send_buffer_size(server_.options.liveSendBuffer), ec);
    }
    writing_ = true;
    sendRaw(std::move(head), server_.options.writeTimeout, [self = shared_from_this()](Status st) {
      self->writing_ = false;
      if (!st || !self->live_) return self->close();
      auto live = self->live_;
      if (self->closing_) live->stop();  // shutdown began meanwhile
      live->start(self);
    });
  }

  // The next queued write of a live connection; when the queue is empty
  // and the answer has ended, the connection ends.
  void writeNext() {
    // A write already under way (started from a completion) goes first.
    if (closed_ || writing_) return;
    if (queue_.empty()) {
      if (ending_) finishLive();
      return;
    }
    writing_ = true;
    QueuedWrite w = std::move(queue_.front());
    queue_.pop_front();
    size_t size = w.data.size();
    sendRaw(std::move(w.data), w.timeout, [self = shared_from_this(), size, done = std::move(w.done)](Status st) {
      self->writing_ = false;
      self->queuedBytes_ -= std::min(size, self->queuedBytes_);
      done(st);
      if (!st) return self->abort();
      self->writeNext();
    });
  }

  // One write, bounded by its own timer (a read may be pending at the same
  // time and has none).
  void sendRaw(std::string data, Clock::duration timeout, WriteDone done) {
    auto buf = std::make_shared<std::string>(std::move(data));
    writeTimer_.expires_after(timeout);
    writeTimer_.async_wait([weak = this->weak_from_this()](beast::error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->abort();
    });
    net::async_write(stream_, net::buffer(*buf),
                     [self = shared_from_this(), buf, done = std::move(done)](beast::error_code ec, size_t) {
                       self->writeTimer_.cancel();
                       done(ec ? Status(std::unexpected(ioError(ec))) : Status{});
                     });
  }

  // The last chunk of an event stream, then a lingering close.
  void finishLive() {
    if (closed_) return;
    if (!chunked_) return linger();
    writing_ = true;
    sendRaw("0\r\n\r\n", server_.options.writeTimeout, [self = shared_from_this()](Status) { self->linger(); });
  }

  // The connection lets go of its live answer later, on the strand, so
  // that the answer is not destroyed while one of its own calls runs.
  void releaseLive() {
    if (!live_) return;
    net::post(stream_.get_executor(), [live = std::move(live_)] {});
    live_ = nullptr;
  }

  void releaseBody() {
    if (reserved_ > 0) server_.releaseBody(std::exchange(reserved_, 0));
  }

  // A body over the limit: answer 413 and close (the rest of the body is
  // not read).
  void tooLarge() {
    keepAlive_ = false;
    writeAnswer(transportRefusal(413, "request body too large"));
  }

  void fail(beast::error_code ec) {
    // Timeouts, resets and closed connections end the session quietly; a
    // malformed request gets a 400 first.
    static const auto& httpErrors = bhttp::make_error_code(bhttp::error::bad_target).category();
    if (ec.category() == httpErrors && ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
      keepAlive_ = false;
      writeAnswer(transportRefusal(400, "malformed request"));
      return;
    }
    linger();
  }

  // Lingering close: stop sending, then read and drop what the client still
  // sends (briefly, and no more than a body the transport would take), so
  // that an answer sent before the request was read in full (a refusal
  // before its body) is not destroyed by a reset.
  void linger() {
    if (closed_) return;
    closed_ = true;
    // A streamed body answered before its end: the client may still be
    // sending it.
    const bool unread = bodyState_ == BodyState::Receiving || bodyState_ == BodyState::Stopped;
    stopBody(connectionClosed());
    if constexpr (kTls) {
      // close_notify, and the client's in return, within a second; a live
      // answer's read still out takes what comes meanwhile.
      if (readPending_) {
        writeTimer_.expires_after(std::chrono::seconds(1));
        writeTimer_.async_wait([self = shared_from_this()](beast::error_code) { self->lowest().close(); });
        return;
      }
      // The rest of an unread body is taken and dropped first (for a
      // second, as much as a body may be): a shutdown would meet it as
      // data after close_notify, and closing with it unread resets the
      // connection, which may destroy the answer before the client read it.
      if (unread) {
        lowest().expires_after(std::chrono::seconds(1));
        return drain();
      }
      lowest().expires_after(std::chrono::seconds(1));
      stream_.async_shutdown([self = shared_from_this()](beast::error_code) { self->lowest().close(); });
      return;
    }
    beast::error_code ec;
    lowest().socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return lowest().close();
    if (readPending_) {
      // A live answer's read is still out: it takes what comes, and the
      // socket closes after the same moment.
      writeTimer_.expires_after(std::chrono::seconds(1));
      writeTimer_.async_wait([self = shared_from_this()](beast::error_code) { self->lowest().close(); });
      return;
    }
    lowest().expires_after(std::chrono::seconds(1));
    drain();
  }

  // Reads of 16 KiB: many refused at once cost the threads that serve
  // everyone else little.
  using DrainBuffer = std::array<char, 16384>;
  void drain(std::shared_ptr<DrainBuffer> buf = std::make_shared<DrainBuffer>()) {
    // Taken before `buf` moves into the handler.
    const auto into = net::buffer(buf->data(), buf->size());
    stream_.async_read_some(into,
                            [self = shared_from_this(), buf = std::move(buf)](beast::error_code ec, size_t n) mutable {
                              self->drained_ += n;
                              if (ec || self->drained_ > self->server_.options.bodyLimit) {
                                return self->lowest().close();
                              }
                              self->drain(std::move(buf));
                            });
  }

  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;
  Listener::Impl& server_;
  Stream stream_;
  net::steady_timer writeTimer_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  std::string remote_;
  std::string address_;
  State state_ = State::Reading;
  bool first_ = true;
  bool keepAlive_ = false;
  bool headMethod_ = false;
  // The request whose head was read, waiting for its body.
  std::shared_ptr<Request> head_;
  // A streamed body: its parser (the head's, moved to a body read in
  // pieces), the pipe its handler reads and the piece being read.
  enum class BodyState { None, Receiving, Done, Stopped };
  BodyState bodyState_ = BodyState::None;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> bodyParser_;
  std::shared_ptr<BodyPipe> pipe_;
  std::vector<char> chunk_;
  bool expectContinue_ = false;  // the 100 is still to be sent
  bool bodyReading_ = false;
  bool continuing_ = false;  // the 100 is being written
  // An answer that came while the body's own operation was under way.
  std::optional<Response> held_;
  uint64_t reserved_ = 0;  // of the body budget
  std::atomic<bool> idle_{false};
  std::atomic<Clock::rep> idleSince_{0};
  std::atomic<bool> closing_{false};
  std::atomic<bool> aborted_{false};
  bool closed_ = false;
  size_t drained_ = 0;
  // Live answers.
  struct QueuedWrite {
    std::string data;
    Clock::duration timeout;
    WriteDone done;
  };
  std::shared_ptr<Live> live_;
  bool chunked_ = false;
  std::deque<QueuedWrite> queue_;
  size_t queuedBytes_ = 0;  // of queue_ and the write under way
  bool writing_ = false;    // a write (the head, a queued one, the last chunk) is under way
  bool readPending_ = false;
  bool ending_ = false;
};

// A TLS connection during its handshake: counted against the caps like any
// other (a new connection waits for its client, so it may give way), and
// handed over to HTTP/1.1 or HTTP/2 by the protocol the handshake chose.
// A connection refused by the caps still gets its handshake, then the
// refusal in its protocol: 503 on HTTP/1.1, GOAWAY on HTTP/2.
class Handshake final : public Connection, public std::enable_shared_from_this<Handshake> {
 public:
  Handshake(Listener::Impl& server, TlsStream stream)
      : server_(server), stream_(std::move(stream)), executor_(stream_.get_executor()) {
    auto peer = peerOf(beast::get_lowest_layer(stream_).socket());
    remote_ = std::move(peer.remote);
    address_ = std::move(peer.address);
    server_.add(this);
  }
  ~Handshake() override { server_.remove(this); }

  auto executor() { return executor_; }

  void run(std::string refusal) {
    beast::get_lowest_layer(stream_).expires_after(server_.options.headerTimeout);
    stream_.async_handshake(net::ssl::stream_base::server, [self = shared_from_this(), refusal = std::move(refusal)](
                                                               beast::error_code ec) mutable {
      self->handshaken(ec, std::move(refusal));
    });
  }

  void requestStop(bool) override {
    auto self = weak_from_this().lock();
    if (!self) return;
    // The stream may have moved to its protocol's connection by the time
    // this runs (that connection is told to stop on its own).
    net::post(executor_, [self = std::move(self)] {
      if (self->handedOver_) return;
      beast::error_code ec;
      beast::get_lowest_layer(self->stream_).socket().close(ec);
    });
  }
  bool idle() const override { return true; }
  Clock::time_point idleSince() const override { return since_; }
  const std::string& address() const override { return address_; }

 private:
  void handshaken(beast::error_code ec, std::string refusal) {
    if (ec) {
      server_.options.logger.debug("TLS handshake failed", {{"remote", remote_}, {"error", ec.message()}});
      return beast::get_lowest_layer(stream_).close();
    }
    beast::get_lowest_layer(stream_).expires_never();
    handedOver_ = true;
    const unsigned char* proto = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(stream_.native_handle(), &proto, &len);
    if (std::string_view(reinterpret_cast<const char*>(proto), proto ? len : 0) == "h2") {
      return server_.serveHttp2(std::move(stream_), std::move(refusal));
    }
    auto session = std::make_shared<Session<TlsStream>>(server_, std::move(stream_));
    if (refusal.empty()) return session->run();
    session->refuse(refusal);
  }

  Listener::Impl& server_;
  TlsStream stream_;
  const net::any_io_executor executor_;
  bool handedOver_ = false;  // on the strand
  std::string remote_;
  std::string address_;
  const Clock::time_point since_ = Clock::now();
};

// Descriptors or memory ran out: waiting is the only cure, and retrying at
// once would spin.
bool outOfResources(const beast::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  int e = ec.value();
  return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM;
}

// The identity a handshake presents, kept with its SSL object.
int identitySlot() {
  static const int slot = SSL_get_ex_new_index(
      0, nullptr, nullptr, nullptr,
      [](void*, void* p, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<std::shared_ptr<const Identity>*>(p); });
  return slot;
}

// During every handshake: the chooser's identity for the name the client
// asked for, installed on that connection alone.
int chooseIdentity(SSL* ssl, void* arg) {
  auto& server = *static_cast<Listener::Impl*>(arg);
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  Result<std::shared_ptr<const Identity>> chosen = fail("no certificate");
  try {
    chosen = server.options.tls->choose(name ? name : "");
  } catch (const std::exception& e) {
    chosen = fail(e.what());
  }
  if (chosen && !*chosen) chosen = fail("no certificate");
  if (!chosen) {
    server.options.logger.debug("no certificate for the handshake",
                                {{"server_name", name ? name : ""}, {"error", chosen.error().message()}});
    return 0;
  }
  const auto& id = **chosen;
  if (SSL_use_cert_and_key(ssl, id.leaf(), id.key(), id.intermediates(), 1) != 1) {
    ERR_clear_error();
    server.options.logger.debug("certificate not usable", {{"server_name", name ? name : ""}});
    return 0;
  }
  delete static_cast<std::shared_ptr<const Identity>*>(SSL_get_ex_data(ssl, identitySlot()));
  SSL_set_ex_data(ssl, identitySlot(), new std::shared_ptr<const Identity>(*chosen));
  return 1;
}

// ALPN: "h2" when the client offers it and HTTP/2 is on, else "http/1.1".
// A client that offers neither gets no ALPN answer and is served
// HTTP/1.1, like one that offers none at all: whether to go on is its
// call.
int chooseProtocol(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                   void* arg) {
  auto& server = *static_cast<Listener::Impl*>(arg);
  static constexpr unsigned char both[] = "\x02h2\x08http/1.1";
  static constexpr unsigned char h1[] = "\x08http/1.1";
  const bool h2 = server.options.tls->http2;
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outlen, h2 ? both : h1, h2 ? sizeof both - 1 : sizeof h1 - 1, in, inlen) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

Peer peerOf(const tcp::socket& socket) {
  beast::error_code ec;
  auto ep = socket.remote_endpoint(ec);
  if (ec) return {};
  auto addr = ep.address();
  return {(addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string()) + ":" + std::to_string(ep.port()),
          clientOf(addr.to_string())};
}

Result<std::unique_ptr<AsyncFd>> adoptOn(const net::any_io_executor& ex, UniqueFd fd) {
  try {
    auto served = std::make_unique<StrandFd>(ex, fd.get());
    fd.release();  // it belongs to the StrandFd now
    return std::unique_ptr<AsyncFd>(std::move(served));
  } catch (const std::exception& e) {
    return failf("serve descriptor: {}", e.what());
  }
}

void Listener::Impl::runHandler(const std::shared_ptr<Request>& req, std::function<void(std::function<void()>)> post,
                                std::function<void(Response)> answer) {
  // The answer of the request: made on this thread while the handler runs
  // (no hand-off), or later on another.
  struct Pending {
    std::mutex mu;
    bool returned = false;
    std::optional<Response> early;
  };
  auto pending = std::make_shared<Pending>();
  Responder respond = [pending, post, answer](Response res) {
    {
      std::lock_guard lock(pending->mu);
      if (!pending->returned) {
        pending->early = std::move(res);
        return;
      }
    }
    auto shared = std::make_shared<Response>(std::move(res));
    post([answer, shared] { answer(std::move(*shared)); });
  };
  try {
    handler(req, std::move(respond));
  } catch (const std::exception& e) {
    // Handlers catch their own failures; this is the last line.
    options.logger.error("handler failed", {{"error", e.what()}, {"path", req->path}});
    std::lock_guard lock(pending->mu);
    if (!pending->early) pending->early = errorResponse(500, kInternalErrorText);
  }
  std::optional<Response> early;
  {
    std::lock_guard lock(pending->mu);
    pending->returned = true;
    early = std::move(pending->early);
  }
  if (early) answer(std::move(*early));
}

void Listener::Impl::accept() {
  acceptor.async_accept(net::make_strand(nextContext()), [this](beast::error_code ec, tcp::socket socket) {
    if (stopping) return;
    if (ec == net::error::operation_aborted) return;
    if (ec) return acceptFailed(ec);
    if (backoff.count() != 0) {
      options.logger.info("accepting connections again");
      backoff = std::chrono::milliseconds(0);
    }
    if (tls) {
      auto handshake = std::make_shared<Handshake>(*this, TlsStream(beast::tcp_stream(std::move(socket)), *tls));
      auto executor = handshake->executor();
      std::string refusal(admitConnection(*handshake));
      net::post(executor, [handshake = std::move(handshake), refusal = std::move(refusal)]() mutable {
        handshake->run(std::move(refusal));
      });
      return accept();
    }
    auto session = std::make_shared<Session<beast::tcp_stream>>(*this, beast::tcp_stream(std::move(socket)));
    auto executor = session->executor();
    std::string refusal(admitConnection(*session));
    net::post(executor, [session = std::move(session), refusal = std::move(refusal)] {
      if (refusal.empty()) return session->run();
      session->refuse(refusal);
    });
    accept();
  });
}

std::string_view Listener::Impl::admitConnection(const Connection& c) {
  std::lock_guard lock(mu);
  const size_t share = options.perAddress ? options.perAddress : std::max<size_t>(1, options.maxConnections / 4);
  if (auto it = perAddress.find(c.address()); it != perAddress.end() && it->second > share) {
    return "too many connections from this address";
  }
  if (sessions.size() <= options.maxConnections) return {};
  // Over the total: the connection that has waited longest for a next
  // request makes room.
  Connection* oldest = nullptr;
  for (Connection* s : sessions) {
    if (s == &c || !s->idle()) continue;
    if (!oldest || s->idleSince() < oldest->idleSince()) oldest = s;
  }
  if (!oldest) return "too many connections";
  oldest->requestStop(false);
  return {};
}

void Listener::Impl::acceptFailed(const beast::error_code& ec) {
  if (!outOfResources(ec)) {
    // A connection that was reset before it was accepted, and the like.
    options.logger.debug("accept failed", {{"error", ec.message()}});
    return accept();
  }
  if (backoff.count() == 0) {
    // Logged once per episode: the pending connections wait in the backlog.
    options.logger.warn("accept failed; backing off", {{"error", ec.message()}});
    backoff = options.acceptBackoff;
  } else {
    backoff = std::min(backoff * 2, options.acceptBackoffMax);
  }
  acceptTimer.expires_after(backoff);
  acceptTimer.async_wait([this](beast::error_code e) {
    if (e || stopping) return;
    accept();
  });
}

void Listener::Impl::stopAll(bool hard) {
  std::lock_guard lock(mu);
  for (auto* s : sessions) s->requestStop(hard);
}

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Listener::~Listener() {
  if (impl_ && !impl_->stopped) (void)shutdown(std::chrono::milliseconds(0));
}

Result<std::unique_ptr<Listener>> Listener::start(Handler handler, const std::string& address, uint16_t port,
                                                  ListenerOptions options) {
  AsyncHandler async = [handler = std::move(handler)](std::shared_ptr<Request> req, Responder respond) {
    respond(callHandler(handler, *req));
  };
  return start(std::move(async), address, port, std::move(options));
}

Result<std::unique_ptr<Listener>> Listener::start(AsyncHandler handler, const std::string& address, uint16_t port,
                                                  ListenerOptions options) {
  auto impl = std::make_unique<Impl>(std::move(handler), std::move(options));
  if (impl->options.tls) {
    if (!impl->options.tls->choose) return fail("listen: TLS without a certificate chooser");
    auto& ctx = impl->tls.emplace(net::ssl::context::tls_server);
    SSL_CTX* c = ctx.native_handle();
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    SSL_CTX_set_options(c, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_set_cert_cb(c, &chooseIdentity, impl.get());
    SSL_CTX_set_alpn_select_cb(c, &chooseProtocol, impl.get());
  }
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
  try {
    // The acceptor's thread first: without it nothing is served.
    impl->threads.emplace_back([raw] { raw->acceptContext.front()->run(); });
    for (unsigned i = 0; i < impl->threadCount; ++i) {
      impl->threads.emplace_back([raw, i] { raw->contexts[i]->run(); });
    }
  } catch (const std::system_error& e) {
    // Serve with the threads that started, if any besides the acceptor's.
    if (impl->threads.size() < 2) {
      impl->stopContexts();
      for (auto& t : impl->threads) t.join();
      impl->acceptor.close(ec);
      return failf("listen on {}: start threads: {}", where, e.what());
    }
    impl->options.logger.warn("listener runs with fewer threads",
                              {{"threads", impl->threads.size()}, {"error", e.what()}});
    // New connections go to the contexts that have a thread.
    impl->running = static_cast<unsigned>(impl->threads.size() - 1);
  }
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
  // Stop accepting, close idle connections and ask live answers to end, on
  // the acceptor's strand so that no connection is accepted after the
  // others were told.
  net::post(s.acceptStrand, [&s] {
    s.stopping = true;
    beast::error_code ec;
    s.acceptor.close(ec);
    s.acceptTimer.cancel();
    s.stopAll(false);
  });
  bool clean;
  {
    std::unique_lock lock(s.mu);
    clean = s.drained.wait_until(lock, deadline, [&] { return s.sessions.empty(); });
  }
  if (!clean) {
    // Out of time: tell the handlers and close every connection.
    s.cancel();
    s.stopAll(true);
    // Connections go as their operations end; one whose answer is still
    // being made elsewhere (a blocking route on its pool) goes when that
    // answer comes, which the cancelled context hurries.
    std::unique_lock lock(s.mu);
    while (!s.drained.wait_for(lock, std::chrono::seconds(10), [&] { return s.sessions.empty(); })) {
      s.options.logger.warn("shutdown waits for connections", {{"connections", s.sessions.size()}});
    }
  }
  s.stopContexts();
  for (auto& t : s.threads) t.join();
  s.stopped = true;
  s.cancel();
  if (!clean) return fail("shutdown: deadline exceeded");
  return {};
}

}  // namespace kiln::api
