// The HTTP listener: accepts connections on a TCP address, plain or TLS,
// and feeds each request (HTTP/1.1, or HTTP/2 over TLS) to a handler.
//
// Each of a few threads runs the connections dealt to it (in turn, as they
// are accepted on a thread of their own), so that the threads share no
// queue and no lock while they serve. A request's handler is called on the
// thread that read it and may answer at once (the common case: no hand-off)
// or later from another thread (a route that runs on a pool of its own
// because it may block). A handler that answers at once must not block:
// it would hold up every connection of its thread. Each connection owns itself: it reads one request
// at a time (keep-alive), with a time limit on every read and write and a
// limit on the body size, and writes one answer before reading the next.
//
// Live answers (a WebSocket, an event stream) keep the connection and run
// on it asynchronously (live.h), so waiting streams hold no thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "api/h2.h"
#include "api/http.h"
#include "api/tls.h"
#include "core/error.h"
#include "core/log.h"

namespace kiln::api {

struct ListenerOptions {
  // Reading the first request's header of a connection.
  std::chrono::milliseconds headerTimeout{std::chrono::seconds(10)};
  // Waiting for (and reading the header of) a later request on a kept-alive
  // connection.
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(120)};
  // Reading a request body (a streamed one: waiting for its next bytes,
  // while its handler waits for them); writing an answer.
  std::chrono::milliseconds bodyTimeout{std::chrono::seconds(60)};
  std::chrono::milliseconds writeTimeout{std::chrono::seconds(60)};
  // Largest request body; a larger one is answered 413
  // {"error":"request body too large"} and the connection is closed. A
  // route that streams its body (Admission::stream) has its own limit.
  uint64_t bodyLimit = 8 * 1048576;
  // Asked once a request's head has arrived, before its body is read (the
  // server's admission: credentials, the route's body limit). Absent: every
  // body is read up to bodyLimit.
  Admitter admit;
  // Asked of a head that declares a body past bodyLimit, before the
  // admission (the server's streamCheck): true lets it on, for a route
  // that streams its body to judge the length itself. Absent: such a head
  // is answered 413 at once.
  StreamCheck streams;
  // The bytes of request bodies all connections may be reading at once (of
  // a streamed body, what the transport may hold of it); a body that does
  // not fit is answered 503 "server busy" (Retry-After) unread and the
  // connection closed.
  uint64_t bodyBudget = 64 * 1048576;
  // What a live answer may leave unwritten for a peer that does not read;
  // past it the connection is closed.
  size_t liveQueueLimit = 256 * 1024;
  // The system's send buffer of a live connection, in bytes (0: the
  // system's own, which on some grows to megabytes): with the queue above,
  // what a peer that does not read can leave the host holding for it. It
  // keeps a display stream's pace on a local network.
  int liveSendBuffer = 128 * 1024;
  // Connections served at once: past it the connection idle longest
  // between requests gives way to a new one, and when none is idle the new
  // one is answered 503 "too many connections" and closed.
  size_t maxConnections = 4096;
  // Connections one client (an IPv4 address, an IPv6 /64: clientOf) may
  // hold at once (0: a quarter of maxConnections); past it its new ones are
  // answered 503 and closed.
  size_t perAddress = 0;
  // Threads that serve connections and run the handlers that answer at
  // once.
  unsigned workers = 8;
  // When accepting fails for want of descriptors or memory, the wait
  // before trying again starts here and doubles up to the maximum.
  std::chrono::milliseconds acceptBackoff{10};
  std::chrono::milliseconds acceptBackoffMax{1000};
  Logger logger = Logger::global();
  // Serve TLS (null: plain HTTP): TLS 1.2 at least, each handshake with
  // the identity the chooser gives for the name the client asked for, and
  // HTTP/2 on the connections that choose "h2" by ALPN (TlsOptions::http2).
  // The timeouts and limits above apply to every stream of an HTTP/2
  // connection as to a request of an HTTP/1.1 one; the handshake is part
  // of the first request's header time.
  std::shared_ptr<const TlsOptions> tls;
  Http2Limits http2;
};

class Listener {
 public:
  // Listens on `address` (such as "127.0.0.1" or "::") and `port` (0: any
  // free port) and starts serving.
  static Result<std::unique_ptr<Listener>> start(AsyncHandler handler, const std::string& address, uint16_t port,
                                                 ListenerOptions options = {});
  // The same with a handler that always answers at once.
  static Result<std::unique_ptr<Listener>> start(Handler handler, const std::string& address, uint16_t port,
                                                 ListenerOptions options = {});
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The port actually listened on.
  uint16_t port() const;

  // Graceful shutdown: stops accepting, closes idle connections, asks live
  // answers to end, lets requests in progress finish and answer until
  // `grace` has passed, then cancels the handlers' context and closes what
  // is left. Fails with "shutdown: deadline exceeded" when connections had
  // to be closed hard. Returns once every connection is gone (answers
  // still being made elsewhere included).
  Status shutdown(std::chrono::milliseconds grace);

  struct Impl;

 private:
  explicit Listener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kiln::api
