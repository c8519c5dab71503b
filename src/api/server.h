// The API server's request handling: the router with the operations the
// modules registered, the middleware chain and the not-found handler.
// Transport-free: the HTTP listener (listener.h) feeds it requests.
//
// Middleware, outermost first: request log, exception recovery, security
// headers; then, for the routes that need a signed-in caller,
// authentication with the role rule and mutation notices.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/http.h"
#include "api/live.h"
#include "api/operations.h"
#include "api/router.h"
#include "api/static_files.h"
#include "core/error.h"
#include "core/log.h"

namespace kiln {
class WorkPool;
}

namespace kiln::api {

class StaticFileSystem;

// Checks a bearer credential (an API key or a session token). A failure of
// kind Unauthenticated means "these credentials are not valid" (401); any
// other means the check itself could not be made (503).
using Authenticator = std::function<Result<Principal>(const Context& ctx, std::string_view credential)>;

// Receives the resource names changed by a request (the live event hub).
using Broadcaster = std::function<void(const std::vector<std::string>& resources)>;

struct ServerOptions {
  Authenticator authenticate;                 // absent: every protected route answers 503
  std::shared_ptr<StaticFileSystem> files;    // the web UI, or none
  Broadcaster broadcast;                      // may be absent
  // Runs the routes that may block (RouteInfo::mayBlock); past its bound
  // they answer 503 "server busy". Absent: they run where they arrive.
  std::shared_ptr<WorkPool> pool;
  // Runs the routes that may block and need no signed-in caller (signing
  // in): capacity that no other request can take. Absent: `pool`.
  std::shared_ptr<WorkPool> publicPool;
  // The requests of one account that may wait on `pool` at once; past it
  // that account's next ones answer 503 "server busy".
  size_t blockingShare = 64;
  // Every operation the server routes and documents; those without a
  // handler answer 501 {"error":"not implemented yet"}. The document's own
  // route ("serveOpenAPI") is built in.
  Operations operations;
  Logger logger = Logger::global();
};

// Security headers set on every response (a handler may override them).
const std::vector<std::pair<std::string_view, std::string_view>>& securityHeaders();

// The body copy kept by the request log, in bytes.
inline constexpr size_t kLoggedBodyLimit = 2048;

class Server {
 public:
  // Fails when an operation takes the document's own route.
  static Result<std::unique_ptr<Server>> create(ServerOptions options);

  // Handles one request through the whole chain, here. Safe to call from
  // several threads at once.
  Response handle(Request& req) const;
  // The same, on the pool when the route may block; `respond` may run on a
  // pool thread.
  void handleAsync(std::shared_ptr<Request> req, Responder respond) const;

  // The handler for the listener; the Server must outlive it.
  AsyncHandler handler() const;
  // What the listener asks before it reads a request's body: the body
  // limit of its route, and for a route that needs a signed-in caller the
  // credentials in the head, checked now (401, 403 or 503 at once, the
  // body unread; the caller found stays on the request). A request
  // without Host is refused here too.
  Admission admit(Request& head) const;
  Admitter admitter() const;
  // Whether the head's route streams its body (StreamCheck).
  bool streamsBody(const Request& head) const;
  StreamCheck streamCheck() const;

  // "METHOD /api/..." of every route the server answers.
  std::vector<std::string> endpoints() const { return router_.endpoints(); }

  const ServerOptions& options() const { return options_; }

 private:
  explicit Server(ServerOptions options);
  // The chain for a request whose route was looked up already.
  Response handle(Request& req, Router::Match match) const;
  Response dispatch(Request& req, Router::Match& match) const;
  Response authenticated(Request& req, const Handler& next) const;
  // The credential check and role rule: the refusal, or nothing with the
  // caller put on the request.
  std::optional<Response> checkCredentials(Request& req) const;
  void add(const RouteInfo& route, Handler h, bool takesBody);
  // The API document, marking the operations without a handler as 501,
  // with its compressed copies (empty where compressing failed).
  struct Document {
    StaticFile identity, gzip, brotli;
  };
  static constexpr int kDocumentBrotliQuality = 9;
  const Document& document() const;

  ServerOptions options_;
  Router router_;
  // Each account's requests waiting on the pool for slow work.
  mutable StreamBudget blockingShares_;
  mutable std::once_flag documentOnce_;
  mutable Document document_;
};

}  // namespace kiln::api
