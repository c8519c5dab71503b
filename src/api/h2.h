// HTTP/2 as the listener serves it, as a protocol core over bytes: bytes
// from the client go in, bytes for the client come out, and complete
// requests are handed to the Host, which answers them later by stream. No
// sockets and no timers of its own (the connection asks for the next
// deadline and calls tick()), so that the same code runs on a TLS
// connection, in tests and under the fuzzer.
//
// The core applies the limits of the transport on every stream: the
// server's admission on the complete header block before any body is
// taken, the body limits and the shared body budget, the header, idle, body
// and write timeouts, and the bounds against abuse of the protocol itself
// (concurrent streams, header list size, streams reset by the client,
// floods of control frames).
//
// A request whose route streams its body (Admission::stream) is handed to
// the Host as soon as its header block is admitted, its body to come
// through a pipe (body_pipe.h): the core gives the client stream window
// back only as the handler takes bytes, so flow control bounds what waits
// in the pipe. Every other body is taken as it comes (its window given
// back at once) and handed over whole. Its output is produced on demand, a bounded
// amount at a time: what a peer does not take stays in the response bodies
// that exist anyway, never in a growing queue.
//
// Only h2.cpp includes nghttp2.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "api/http.h"
#include "api/live.h"
#include "core/context.h"
#include "core/error.h"

namespace kiln::api {

// Bounds of one HTTP/2 connection beyond the listener's timeouts and body
// limits, which apply per stream.
struct Http2Limits {
  // Streams a client may have open at once (SETTINGS_MAX_CONCURRENT_STREAMS);
  // more are refused (RST_STREAM REFUSED_STREAM).
  uint32_t maxConcurrentStreams = 100;
  // Streams the client resets within `window`: past it the connection is
  // ended with GOAWAY ENHANCE_YOUR_CALM (opening and at once cancelling
  // streams costs the server work and the client nothing).
  uint32_t maxClientResets = 200;
  // SETTINGS, PING and PRIORITY frames, and empty DATA frames, a client
  // sends within `window`: past it the connection is ended the same way.
  uint32_t maxControlFrames = 1000;
  std::chrono::milliseconds window{std::chrono::seconds(10)};
  // Flow-control window of each stream the client sends on.
  uint32_t streamWindow = 1 << 20;
};

namespace h2 {

struct Config {
  Http2Limits limits;
  uint64_t bodyLimit = 8 * 1048576;
  std::chrono::milliseconds headerTimeout{std::chrono::seconds(10)};
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(120)};
  std::chrono::milliseconds bodyTimeout{std::chrono::seconds(60)};
  std::chrono::milliseconds writeTimeout{std::chrono::seconds(60)};
  size_t liveQueueLimit = 256 * 1024;
  std::string remote;  // the peer's "address:port", put on every request
  Context ctx = Context::background();
};

// What the core asks of the connection that carries it. Every call is made
// from within a call into the core, on the connection's strand.
class Host {
 public:
  virtual ~Host() = default;
  // The server's word on a request whose header block is complete.
  virtual Admission admit(Request& head) = 0;
  // The shared budget of request bodies being read.
  virtual bool reserveBody(uint64_t bytes) = 0;
  virtual void releaseBody(uint64_t bytes) = 0;
  // An answer the transport makes itself (413, 431, 503 and the like).
  virtual Response refusal(int status, std::string_view message) = 0;
  // A complete request; answer it with Session::respond (now or later).
  virtual void dispatch(int32_t stream, std::shared_ptr<Request> request) = 0;
  // A live answer's head was submitted; run it (Session::liveWrite...).
  virtual void startLive(int32_t stream, std::shared_ptr<Live> live) = 0;
  // A stream that ran a live answer closed (either side, or the
  // connection): its reads end and the Live is let go.
  virtual void liveClosed(int32_t stream) = 0;
  // Runs `fn` after the current call into the core has returned.
  virtual void later(std::function<void()> fn) = 0;
  // A function that runs its argument on the connection's strand, from any
  // thread, and sends the output after it; once the Session is gone it
  // drops its argument. A handler taking bytes of a streamed body gives
  // the client window back through it.
  virtual std::function<void(std::function<void()>)> poster() = 0;
};

class Session {
 public:
  // Submits the server's SETTINGS.
  Session(Host& host, Config config);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Takes bytes from the client. Fails when the connection must end (a
  // protocol error, a flood, a bound passed); the GOAWAY that says so is
  // then in the output, which should still be sent.
  Status receive(std::string_view bytes);
  // Appends output for the client to `out` until it holds `max` bytes or
  // there is nothing more to send now.
  void produce(std::string& out, size_t max);
  // Whether the connection is over (both sides done, or ended): once the
  // output is sent it should close.
  bool finished() const;

  // The answer of a dispatched stream. A stream closed meanwhile (reset by
  // the client) takes it silently. A live answer with a status other than
  // 101 keeps the stream open as an event stream (Host::startLive).
  void respond(int32_t stream, Response response);

  // A live stream's body: queued and sent as DATA frames as flow control
  // lets them go; `done` runs once the bytes are framed (or fail). Past
  // liveQueueLimit of queued bytes the stream is reset.
  void liveWrite(int32_t stream, std::string data, WriteDone done);
  size_t liveQueued(int32_t stream) const;
  // Ends the stream once its queued bytes are sent (END_STREAM).
  void liveEnd(int32_t stream);
  // Resets the stream (RST_STREAM CANCEL); queued writes fail.
  void liveReset(int32_t stream);

  // Graceful end: GOAWAY, no new streams; the open ones go on.
  void goAway();
  // The streamed bodies still arriving fail with `why` (their handlers'
  // reads with them); the rest of such a body is dropped, and the stream
  // ends with its answer.
  void endBodies(const Error& why);
  // Ends the connection at once (GOAWAY NO_ERROR; open streams are
  // dropped).
  void terminate();

  // Streams the client has open (being read, handled or answered).
  size_t openStreams() const;
  // When tick() has something to do, or time_point::max().
  Clock::time_point nextDeadline() const;
  // Applies the timeouts due by now. Fails as receive() does when the
  // connection must end.
  Status tick(Clock::time_point now);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace h2
}  // namespace kiln::api
