#include "api/h2.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>
#include <charconv>
#include <deque>
#include <map>
#include <vector>

#include "api/body_pipe.h"
#include "api/http_parse.h"

namespace kiln::api::h2 {

namespace {

bool connectionSpecific(std::string_view name) {
  for (std::string_view n : {"connection", "keep-alive", "transfer-encoding", "upgrade", "proxy-connection"}) {
    if (equalFold(name, n)) return true;
  }
  return false;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

nghttp2_nv nv(const std::string& name, const std::string& value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

// Counts events in a fixed window of time.
struct RateCount {
  Clock::time_point since{};
  uint32_t count = 0;
  // Whether one more event stays within `limit` per `window`.
  bool add(Clock::time_point now, std::chrono::milliseconds window, uint32_t limit) {
    if (now - since >= window) {
      since = now;
      count = 0;
    }
    return ++count <= limit;
  }
};

}  // namespace

struct Session::Impl {
  struct QueuedWrite {
    std::string data;
    size_t offset = 0;
    WriteDone done;
  };

  struct Stream {
    int32_t id = 0;
    std::shared_ptr<Request> request;
    std::vector<std::string> cookies;
    size_t headerBytes = 0;  // as SETTINGS_MAX_HEADER_LIST_SIZE counts them
    bool headersDone = false;
    bool requestEnded = false;
    // Answered before its body was taken (a refusal, a body too large):
    // what else the client sends on it is dropped.
    bool refused = false;
    bool dispatched = false;
    bool answered = false;
    uint64_t limit = 0;
    uint64_t reserved = 0;
    Clock::time_point deadline;  // of the header block, then of the body
    // A streamed body: what arrived and its handler has not taken yet.
    std::shared_ptr<BodyPipe> pipe;
    // The answer's body.
    std::string body;
    size_t offset = 0;
    bool live = false;
    bool liveEnded = false;
    bool deferred = false;  // the data source waits for a write
    std::deque<QueuedWrite> queue;
    size_t queued = 0;
    Clock::time_point progress;  // when output last went out
    // Answered while the client still sends: the reset to come.
    bool lingering = false;
    bool resetSent = false;
    Clock::time_point lingerUntil;
    uint64_t dropped = 0;
  };

  Host& host;
  Config config;
  nghttp2_session* session = nullptr;
  std::map<int32_t, Stream> streams;
  bool fatal = false;
  std::string fatalReason;
  bool goingAway = false;
  bool sawRequest = false;
  // The compressed size of the header block being read.
  size_t headerBlockBytes = 0;
  RateCount resets;
  RateCount controls;
  Clock::time_point started = Clock::now();
  Clock::time_point idleSince = started;

  Impl(Host& h, Config c) : host(h), config(std::move(c)) {}

  Stream* find(int32_t id) {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : &it->second;
  }

  // Ends the connection for a client that passed a bound.
  void misbehaving(std::string reason) {
    if (fatal) return;
    fatal = true;
    fatalReason = std::move(reason);
    nghttp2_session_terminate_session(session, NGHTTP2_ENHANCE_YOUR_CALM);
  }

  void release(Stream& s) {
    if (s.reserved > 0) host.releaseBody(std::exchange(s.reserved, 0));
  }

  // The client may send again what the handler of a streamed body took
  // (or what the pipe dropped when it failed).
  void giveBack(Stream& s) {
    if (!s.pipe) return;
    if (uint64_t n = s.pipe->taken(); n > 0 && !fatal) {
      nghttp2_session_consume_stream(session, s.id, static_cast<size_t>(n));
    }
  }

  // No more of a streamed body is taken: its handler's reads fail with
  // `why`, what else comes is dropped, and the answer lingers before the
  // reset as a refusal's does.
  void stopBody(Stream& s, Error why) {
    if (!s.pipe || s.requestEnded || s.refused) return;
    s.refused = true;
    s.pipe->fail(std::move(why));
    giveBack(s);
    s.pipe->onTaken(nullptr);
    release(s);
  }

  // When the client is late with the body it owes, or time_point::max().
  // A streamed body is owed only while its pipe is empty: until then the
  // handler is the one taking its time.
  Clock::time_point bodyDue(const Stream& st) const {
    if (!st.headersDone || st.requestEnded || st.refused) return Clock::time_point::max();
    if (!st.pipe) return st.deadline;
    if (st.pipe->buffered() > 0) return Clock::time_point::max();
    return st.pipe->progress() + config.bodyTimeout;
  }

  // An answer the transport makes before the request's body is taken.
  // Once it is out, the rest of the body is taken and dropped for a moment
  // (a second, and no more than the body limit), then the stream is reset
  // with NO_ERROR: a client still sending reads its answer before the
  // reset, as over HTTP/1.1's lingering close.
  void refuse(Stream& s, Response res) {
    s.refused = true;
    release(s);
    if (s.request) s.request->body.clear();
    submit(s, std::move(res));
  }

  void submit(Stream& s, Response res) {
    s.answered = true;
    const bool head = s.request && s.request->method == "HEAD";
    const bool noBody = res.status == 204 || res.status == 304 || (res.status >= 100 && res.status < 200);
    std::vector<std::pair<std::string, std::string>> fields;
    fields.emplace_back(":status", std::to_string(res.status));
    bool date = false;
    for (auto& [name, value] : res.headers) {
      if (connectionSpecific(name) || equalFold(name, "content-length")) continue;
      if (equalFold(name, "date")) date = true;
      fields.emplace_back(lower(name), value);
    }
    if (!date) fields.emplace_back("date", httpDate());
    s.live = res.live != nullptr;
    if (!noBody && !s.live) fields.emplace_back("content-length", std::to_string(res.body.size()));
    if (!noBody && !head && !s.live) s.body = std::move(res.body);
    std::vector<nghttp2_nv> nva;
    nva.reserve(fields.size());
    for (const auto& [n, v] : fields) nva.push_back(nv(n, v));
    nghttp2_data_provider provider{};
    provider.source.ptr = nullptr;
    provider.read_callback = &Impl::readBody;
    const bool withData = s.live ? !head : !s.body.empty();
    s.progress = Clock::now();
    int rv = nghttp2_submit_response(session, s.id, nva.data(), nva.size(), withData ? &provider : nullptr);
    if (rv != 0) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_INTERNAL_ERROR);
      return;
    }
    if (s.live) {
      if (head) {
        s.live = false;
        return;
      }
      host.startLive(s.id, std::move(res.live));
    }
  }

  void failQueue(Stream& s) {
    for (auto& w : std::exchange(s.queue, {})) {
      if (w.done) host.later([done = std::move(w.done)] { done(std::unexpected(Error("stream closed"))); });
    }
    s.queued = 0;
  }

  // ---- the request side ----

  void headersComplete(Stream& s, bool endStream) {
    s.headersDone = true;
    sawRequest = true;
    if (s.headerBytes > kHeaderLimit) return refuse(s, host.refusal(431, "request header fields too large"));
    auto& req = *s.request;
    if (!s.cookies.empty()) {
      std::string joined;
      for (const auto& c : s.cookies) joined += (joined.empty() ? "" : "; ") + c;
      req.headers.emplace_back("cookie", std::move(joined));
    }
    if (req.target.empty() || (req.target[0] != '/' && !(req.target == "*" && req.method == "OPTIONS"))) {
      return refuse(s, host.refusal(400, "invalid request target"));
    }
    size_t q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.query = req.target.substr(q + 1);
    uint64_t limit = config.bodyLimit;
    Admission admission = host.admit(req);
    if (admission.refusal) return refuse(s, std::move(*admission.refusal));
    if (admission.stream) return startStreamed(s, admission.bodyLimit > 0 ? admission.bodyLimit : limit, endStream);
    if (admission.bodyLimit > 0) limit = std::min(limit, admission.bodyLimit);
    s.limit = limit;
    std::optional<uint64_t> declared;
    if (auto len = req.header("content-length"); !len.empty()) {
      uint64_t v = 0;
      auto [p, ec] = std::from_chars(len.data(), len.data() + len.size(), v);
      if (ec == std::errc() && p == len.data() + len.size()) declared = v;
    }
    if (declared && *declared > limit) return refuse(s, host.refusal(413, "request body too large"));
    if (!endStream) {
      const uint64_t reserve = declared ? *declared : limit;
      if (reserve > 0) {
        if (!host.reserveBody(reserve)) {
          Response res = host.refusal(503, "server busy");
          res.setHeader("Retry-After", "1");
          return refuse(s, std::move(res));
        }
        s.reserved = reserve;
      }
      s.deadline = Clock::now() + config.bodyTimeout;
      return;
    }
    requestComplete(s);
  }

  // A streamed request goes to its handler now; its body, of at most
  // `limit` bytes (the declared length is the handler's to judge), through
  // a pipe that holds no more than the stream's window.
  void startStreamed(Stream& s, uint64_t limit, bool endStream) {
    s.limit = limit;
    // Until it acknowledges the server's SETTINGS, a client may send the
    // protocol's initial window.
    const uint32_t window = std::max<uint32_t>(config.limits.streamWindow, NGHTTP2_INITIAL_WINDOW_SIZE);
    if (!endStream) {
      if (!host.reserveBody(window)) {
        Response res = host.refusal(503, "server busy");
        res.setHeader("Retry-After", "1");
        return refuse(s, std::move(res));
      }
      s.reserved = window;
    }
    s.pipe = std::make_shared<BodyPipe>(limit, window);
    s.request->bodyStream = s.pipe;
    // The handler's takes come back on the connection's strand; this core
    // is alive whenever the poster runs something.
    s.pipe->onTaken([post = host.poster(), this, id = s.id] {
      post([this, id] {
        if (Stream* st = find(id)) giveBack(*st);
      });
    });
    s.dispatched = true;
    host.later([this, id = s.id, req = s.request] {
      if (find(id)) host.dispatch(id, req);
    });
    if (endStream) requestComplete(s);
  }

  void requestComplete(Stream& s) {
    s.requestEnded = true;
    if (s.pipe) s.pipe->finish();
    if (s.refused || s.dispatched) return;
    s.dispatched = true;
    // Handlers run once the core has returned: one that answers at once
    // submits into a session no callback of nghttp2 is inside.
    host.later([this, id = s.id, req = s.request] {
      if (find(id)) host.dispatch(id, req);
    });
  }

  // ---- nghttp2 callbacks ----

  static Impl& self(void* p) { return *static_cast<Impl*>(p); }

  static int onBeginFrame(nghttp2_session*, const nghttp2_frame_hd* hd, void* p) {
    Impl& me = self(p);
    if (me.fatal) return 0;
    if (hd->type == NGHTTP2_HEADERS || hd->type == NGHTTP2_CONTINUATION) {
      // Compressed header blocks are bounded as the decoded lists are:
      // frames that decode to nothing (empty CONTINUATIONs) count too.
      me.headerBlockBytes += hd->length + 9;
      if (me.headerBlockBytes > 2 * kHeaderLimit) {
        me.misbehaving("header block too large");
        return NGHTTP2_ERR_CALLBACK_FAILURE;
      }
      if (hd->flags & NGHTTP2_FLAG_END_HEADERS) me.headerBlockBytes = 0;
    }
    return 0;
  }

  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* p) {
    Impl& me = self(p);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    Stream& s = me.streams[frame->hd.stream_id];
    s.id = frame->hd.stream_id;
    s.request = std::make_shared<Request>();
    s.request->version = 20;
    s.request->remote = me.config.remote;
    s.request->ctx = me.config.ctx;
    s.deadline = Clock::now() + me.config.headerTimeout;
    return 0;
  }

  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* p) {
    Impl& me = self(p);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;  // trailers
    Stream* s = me.find(frame->hd.stream_id);
    if (!s) return 0;
    s->headerBytes += namelen + valuelen + 32;
    if (s->headerBytes > kHeaderLimit) return 0;  // answered 431 at the end of the block
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    auto& req = *s->request;
    if (n == ":method") {
      req.method = std::move(v);
    } else if (n == ":path") {
      req.target = std::move(v);
    } else if (n == ":authority") {
      if (!req.hasHeader("host")) req.headers.insert(req.headers.begin(), {"host", std::move(v)});
    } else if (n.starts_with(':')) {
      // :scheme (the connection's own), :protocol
    } else if (n == "cookie") {
      s->cookies.push_back(std::move(v));
    } else if (n == "host") {
      // Host stands for :authority when both are sent (they must agree).
      auto it = std::find_if(req.headers.begin(), req.headers.end(), [](auto& h) { return h.first == "host"; });
      if (it != req.headers.end()) it->second = std::move(v);
      else req.headers.insert(req.headers.begin(), {"host", std::move(v)});
    } else {
      req.headers.emplace_back(std::string(n), std::move(v));
    }
    return 0;
  }

  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* p) {
    Impl& me = self(p);
    if (me.fatal) return 0;
    const auto now = Clock::now();
    const auto& limits = me.config.limits;
    switch (frame->hd.type) {
      case NGHTTP2_HEADERS: {
        Stream* s = me.find(frame->hd.stream_id);
        if (!s) return 0;
        const bool end = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
        if (!s->headersDone) {
          me.headersComplete(*s, end);
        } else if (end) {
          me.requestComplete(*s);  // after trailers
        }
        return 0;
      }
      case NGHTTP2_DATA: {
        const bool end = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
        if (frame->hd.length == 0 && !end && !me.controls.add(now, limits.window, limits.maxControlFrames)) {
          me.misbehaving("too many empty frames");
          return 0;
        }
        if (!end) return 0;
        if (Stream* s = me.find(frame->hd.stream_id)) me.requestComplete(*s);
        return 0;
      }
      case NGHTTP2_RST_STREAM:
        if (!me.resets.add(now, limits.window, limits.maxClientResets)) me.misbehaving("too many streams reset");
        return 0;
      case NGHTTP2_SETTINGS:
      case NGHTTP2_PING:
      case NGHTTP2_PRIORITY:
        if (!me.controls.add(now, limits.window, limits.maxControlFrames)) me.misbehaving("too many control frames");
        return 0;
      default:
        return 0;
    }
  }

  static int onData(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len, void* p) {
    Impl& me = self(p);
    Stream* s = me.find(id);
    if (me.fatal) return 0;
    if (s && s->pipe && !s->refused) {
      // A streamed body: the connection's window comes back at once (no
      // stream holds up the others), the stream's as its handler takes.
      nghttp2_session_consume_connection(session, len);
      if (s->pipe->push(std::string_view(reinterpret_cast<const char*>(data), len))) return 0;
      nghttp2_session_consume_stream(session, id, len);
      me.stopBody(*s, Error("request body too large", &kRequestBodyTooLarge));
      return 0;
    }
    nghttp2_session_consume(session, id, len);
    if (!s) return 0;
    if (s->refused) {
      s->dropped += len;
      if (s->lingering && s->dropped > me.config.bodyLimit) me.endLinger(*s);
      return 0;
    }
    auto& body = s->request->body;
    if (body.size() + len > s->limit) {
      me.refuse(*s, me.host.refusal(413, "request body too large"));
      return 0;
    }
    body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int onFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* p) {
    Impl& me = self(p);
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      // The answer is complete while the client still sends: it may stop.
      if (Stream* s = me.find(frame->hd.stream_id); s && !s->requestEnded) {
        s->lingering = true;
        s->lingerUntil = Clock::now() + std::chrono::seconds(1);
        if (!s->refused || s->dropped > me.config.bodyLimit) me.endLinger(*s);
      }
    }
    return 0;
  }

  static int onStreamClose(nghttp2_session*, int32_t id, uint32_t, void* p) {
    Impl& me = self(p);
    auto it = me.streams.find(id);
    if (it == me.streams.end()) return 0;
    Stream& s = it->second;
    if (s.pipe) {
      s.pipe->onTaken(nullptr);
      s.pipe->fail(Error("request stream closed before its body ended"));
    }
    me.release(s);
    me.failQueue(s);
    if (s.live) me.host.liveClosed(id);
    me.streams.erase(it);
    if (me.streams.empty()) me.idleSince = Clock::now();
    return 0;
  }

  static ssize_t readBody(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source*, void* p) {
    Impl& me = self(p);
    Stream* s = me.find(id);
    if (!s) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    s->progress = Clock::now();
    if (!s->live) {
      size_t n = std::min(length, s->body.size() - s->offset);
      std::memcpy(buf, s->body.data() + s->offset, n);
      s->offset += n;
      if (s->offset == s->body.size()) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        std::string().swap(s->body);
      }
      return static_cast<ssize_t>(n);
    }
    size_t n = 0;
    while (n < length && !s->queue.empty()) {
      auto& w = s->queue.front();
      size_t take = std::min(length - n, w.data.size() - w.offset);
      std::memcpy(buf + n, w.data.data() + w.offset, take);
      w.offset += take;
      n += take;
      s->queued -= take;
      if (w.offset == w.data.size()) {
        if (w.done) me.host.later([done = std::move(w.done)] { done({}); });
        s->queue.pop_front();
      }
    }
    if (s->queue.empty() && s->liveEnded) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    }
    if (n == 0) {
      s->deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    return static_cast<ssize_t>(n);
  }

  void endLinger(Stream& s) {
    if (s.resetSent) return;
    s.resetSent = true;
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_NO_ERROR);
  }

  void resume(Stream& s) {
    if (!s.deferred) return;
    s.deferred = false;
    s.progress = Clock::now();
    nghttp2_session_resume_data(session, s.id);
  }

  void fatalFrom(int rv) {
    if (!fatal) {
      fatal = true;
      fatalReason = nghttp2_strerror(rv);
      nghttp2_session_terminate_session(session, rv == NGHTTP2_ERR_FLOODED ? NGHTTP2_ENHANCE_YOUR_CALM
                                                                           : NGHTTP2_PROTOCOL_ERROR);
    }
  }
};

Session::Session(Host& host, Config config) : impl_(std::make_unique<Impl>(host, std::move(config))) {
  nghttp2_session_callbacks* cb = nullptr;
  nghttp2_session_callbacks_new(&cb);
  nghttp2_session_callbacks_set_on_begin_frame_callback(cb, &Impl::onBeginFrame);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cb, &Impl::onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cb, &Impl::onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &Impl::onFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &Impl::onData);
  nghttp2_session_callbacks_set_on_frame_send_callback(cb, &Impl::onFrameSend);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, &Impl::onStreamClose);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // Acknowledgements (SETTINGS, PING) and resets waiting for a client that
  // does not read end the connection past this.
  nghttp2_option_set_max_outbound_ack(opt, 100);
  nghttp2_option_set_max_settings(opt, 32);
  nghttp2_option_set_max_continuations(opt, 8);
  // Window is given back as bodies are taken: at once for most, as the
  // handler reads for a streamed one.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_session_server_new2(&impl_->session, cb, impl_.get(), opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cb);
  const auto& l = impl_->config.limits;
  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, l.maxConcurrentStreams},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(kHeaderLimit)},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, l.streamWindow},
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
  };
  nghttp2_submit_settings(impl_->session, NGHTTP2_FLAG_NONE, settings, std::size(settings));
}

Session::~Session() {
  for (auto& [id, s] : impl_->streams) {
    if (s.pipe) {
      s.pipe->onTaken(nullptr);
      s.pipe->fail(Error("connection closed before the request body ended"));
    }
    impl_->release(s);
    impl_->failQueue(s);
  }
  nghttp2_session_del(impl_->session);
}

Status Session::receive(std::string_view bytes) {
  Impl& s = *impl_;
  if (s.fatal) return fail(s.fatalReason);
  ssize_t rv = nghttp2_session_mem_recv(s.session, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  if (rv < 0) s.fatalFrom(static_cast<int>(rv));
  if (s.fatal) return fail(s.fatalReason);
  return {};
}

void Session::produce(std::string& out, size_t max) {
  Impl& s = *impl_;
  while (out.size() < max) {
    const uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(s.session, &data);
    if (n < 0) {
      s.fatalFrom(static_cast<int>(n));
      return;
    }
    if (n == 0) return;
    out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  }
}

bool Session::finished() const {
  Impl& s = *impl_;
  if (nghttp2_session_want_write(s.session)) return false;
  if (s.fatal || !nghttp2_session_want_read(s.session)) return true;
  return s.goingAway && s.streams.empty();
}

void Session::respond(int32_t stream, Response response) {
  Impl& s = *impl_;
  Impl::Stream* st = s.find(stream);
  if (!st || st->answered || s.fatal) return;
  if (response.aborted) {
    st->answered = true;
    nghttp2_submit_rst_stream(s.session, NGHTTP2_FLAG_NONE, stream, NGHTTP2_INTERNAL_ERROR);
    return;
  }
  // Before its body ended: the rest is dropped, and the answer ends the
  // stream.
  s.stopBody(*st, Error("request already answered"));
  if (response.live && response.status == 101) {
    // A protocol upgrade has no place on a stream of a multiplexed
    // connection; the routes that upgrade refuse requests without the
    // Upgrade headers before it comes to this.
    response = s.host.refusal(500, "internal server error");
  }
  s.submit(*st, std::move(response));
}

void Session::liveWrite(int32_t stream, std::string data, WriteDone done) {
  Impl& s = *impl_;
  Impl::Stream* st = s.find(stream);
  if (!st || !st->live || st->liveEnded || s.fatal) {
    s.host.later([done = std::move(done)] { done(std::unexpected(Error("stream closed"))); });
    return;
  }
  if (st->queued > 0 && st->queued + data.size() > s.config.liveQueueLimit) {
    // A peer that leaves this much unread is not reading.
    s.host.later([done = std::move(done)] { done(std::unexpected(Error("stream closed"))); });
    return liveReset(stream);
  }
  if (data.empty()) {
    s.host.later([done = std::move(done)] { done({}); });
    return;
  }
  st->queued += data.size();
  st->queue.push_back({std::move(data), 0, std::move(done)});
  s.resume(*st);
}

size_t Session::liveQueued(int32_t stream) const {
  Impl::Stream* st = impl_->find(stream);
  return st ? st->queued : 0;
}

void Session::liveEnd(int32_t stream) {
  Impl& s = *impl_;
  Impl::Stream* st = s.find(stream);
  if (!st || !st->live || st->liveEnded) return;
  st->liveEnded = true;
  s.resume(*st);
}

void Session::liveReset(int32_t stream) {
  Impl& s = *impl_;
  Impl::Stream* st = s.find(stream);
  if (!st) return;
  s.failQueue(*st);
  st->liveEnded = true;
  nghttp2_submit_rst_stream(s.session, NGHTTP2_FLAG_NONE, stream, NGHTTP2_CANCEL);
}

void Session::goAway() {
  Impl& s = *impl_;
  if (s.goingAway || s.fatal) return;
  s.goingAway = true;
  nghttp2_submit_goaway(s.session, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(s.session),
                        NGHTTP2_NO_ERROR, nullptr, 0);
}

void Session::endBodies(const Error& why) {
  for (auto& [id, st] : impl_->streams) impl_->stopBody(st, why);
}

void Session::terminate() {
  Impl& s = *impl_;
  if (s.fatal) return;
  s.fatal = true;
  s.fatalReason = "connection ended";
  nghttp2_session_terminate_session(s.session, NGHTTP2_NO_ERROR);
}

size_t Session::openStreams() const { return impl_->streams.size(); }

Clock::time_point Session::nextDeadline() const {
  const Impl& s = *impl_;
  if (s.fatal) return Clock::time_point::max();
  Clock::time_point next = Clock::time_point::max();
  if (!s.sawRequest) next = s.started + s.config.headerTimeout;
  else if (s.streams.empty()) next = s.idleSince + s.config.idleTimeout;
  for (const auto& [id, st] : s.streams) {
    if (!st.headersDone) next = std::min(next, st.deadline);
    next = std::min(next, s.bodyDue(st));
    if (st.lingering && !st.resetSent) next = std::min(next, st.lingerUntil);
    const bool sending = st.answered && (st.live ? st.queued > 0 : st.offset < st.body.size());
    if (sending) next = std::min(next, st.progress + s.config.writeTimeout);
  }
  return next;
}

Status Session::tick(Clock::time_point now) {
  Impl& s = *impl_;
  if (s.fatal) return fail(s.fatalReason);
  if ((!s.sawRequest && now >= s.started + s.config.headerTimeout) ||
      (s.sawRequest && s.streams.empty() && now >= s.idleSince + s.config.idleTimeout)) {
    terminate();
    return fail("connection timed out");
  }
  std::vector<std::pair<int32_t, uint32_t>> resets;
  for (auto& [id, st] : s.streams) {
    if (!st.headersDone && now >= st.deadline) {
      // A header block left unfinished holds up the whole connection.
      terminate();
      return fail("header block timed out");
    }
    if (now >= s.bodyDue(st)) {
      if (st.pipe) st.pipe->fail(Error("request body timed out"));
      resets.emplace_back(id, NGHTTP2_CANCEL);
      continue;
    }
    if (st.lingering && !st.resetSent && now >= st.lingerUntil) {
      s.endLinger(st);
      continue;
    }
    const bool sending = st.answered && (st.live ? st.queued > 0 : st.offset < st.body.size());
    if (sending && now >= st.progress + s.config.writeTimeout) resets.emplace_back(id, NGHTTP2_CANCEL);
  }
  for (auto [id, code] : resets) {
    if (Impl::Stream* st = s.find(id)) {
      // Not counted again by a deadline.
      st->refused = true;
      st->requestEnded = true;
      st->answered = true;
      st->offset = st->body.size();
      s.failQueue(*st);
      st->liveEnded = true;
    }
    nghttp2_submit_rst_stream(s.session, NGHTTP2_FLAG_NONE, id, code);
  }
  return {};
}

}  // namespace kiln::api::h2
