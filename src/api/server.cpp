#include "api/server.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <sstream>

#include <boost/stacktrace.hpp>

#include "api/compression.h"
#include "api/errors.h"
#include "api/openapi.h"
#include "api/static_files.h"
#include "core/text.h"
#include "core/work_pool.h"

namespace kiln::api {

namespace {

// Stands in for table routes without a handler, so they answer 501 instead of 404. On routes that
// need an account, authentication still comes first.
Response notImplemented(Request&) { return errorResponse(501, "not implemented yet"); }

// Request log: one "request" entry per request, with the start of the
// answer's body for failures.
Response logRequests(const Logger& logger, Request& req, const Handler& next) {
  auto start = std::chrono::steady_clock::now();
  Response res = next(req);
  auto took = std::chrono::steady_clock::now() - start;
  // A status of 0 means the handler set none and counts as 200. The level follows from the result:
  // 404 logs as a warning, 503 as an error.
  int status = res.status == 0 ? 200 : res.status;
  Level level = status >= 500 ? Level::Error : status >= 400 ? Level::Warn : Level::Info;
  Fields fields{{"method", req.method},       {"path", req.path},   {"status", status},
                {"bytes", res.body.size()},   {"took", took},       {"remote", req.remote}};
  if (status >= 400) {
    // A view into the response body, so the entry must be written before the response is handed
    // back.
    std::string_view captured(res.body.data(), std::min(res.body.size(), kLoggedBodyLimit));
    captured = trimSpace(captured);
    if (!captured.empty()) fields.emplace_back("response", captured);
  }
  logger.log(level, "request", std::move(fields));
  return res;
}

// Exception recovery: a failure escaping a handler becomes 500; the abort
// signal passes through so the listener can drop the connection.
Response recoverExceptions(const Logger& logger, Request& req, const Handler& next) {
  // The text is copied out because the exception object may be gone once its catch block ends.
  std::string what;
  try {
    return next(req);
  } catch (const AbortResponse&) {
    throw;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  std::ostringstream stack;
  stack << boost::stacktrace::stacktrace();
  logger.error("panic recovered",
               {{"panic", what}, {"method", req.method}, {"path", req.path}, {"stack", stack.str()}});
  // The client gets a fixed text; the exception's own message goes only to the log.
  Response res = errorResponse(500, kInternalErrorText);
  // The exception has skipped the rest of secure, so the headers must be added here as well.
  for (const auto& [name, value] : securityHeaders()) res.setDefaultHeader(name, std::string(value));
  return res;
}

Response secure(Request& req, const Handler& next) {
  Response res = next(req);
  for (const auto& [name, value] : securityHeaders()) res.setDefaultHeader(name, std::string(value));
  return res;
}

// The comparison is case-sensitive, and a method not named here counts as a change, so an unknown
// one needs the administrator role.
bool isSafeMethod(std::string_view m) { return m == "GET" || m == "HEAD" || m == "OPTIONS"; }

}  // namespace

const std::vector<std::pair<std::string_view, std::string_view>>& securityHeaders() {
  static const std::vector<std::pair<std::string_view, std::string_view>> headers = {
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "DENY"},
      {"Referrer-Policy", "no-referrer"},
      {"Content-Security-Policy",
       "default-src 'self'; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; font-src 'self' "
       "data:; connect-src 'self' ws: wss:; object-src 'none'; base-uri 'none'; frame-ancestors 'none'"},
  };
  return headers;
}

// The document's own route: served by every server, never documented.
constexpr RouteInfo kDocumentRoute{"GET", "/docs/openapi.json", "serveOpenAPI", Access::Public};

Result<std::unique_ptr<Server>> Server::create(ServerOptions options) {
  for (const auto& op : options.operations.list()) {
    const RouteInfo& r = op.route;
    if (r.operationId == kDocumentRoute.operationId ||
        (r.method == kDocumentRoute.method && r.path == kDocumentRoute.path)) {
      return failf("register operation {}: the API document's route is built in", quote(r.operationId));
    }
    // Its handler waits for the client while it reads: where requests are
    // served, it would hold up the very connection that feeds it.
    if (r.streamsBody && op.handler && (!r.mayBlock || !options.pool)) {
      return failf("register operation {}: a route that streams its body must block and needs the server's pool",
                   quote(r.operationId));
    }
  }
  return std::unique_ptr<Server>(new Server(std::move(options)));
}

Server::Server(ServerOptions options)
    : options_(std::move(options)), blockingShares_(std::numeric_limits<size_t>::max(), options_.blockingShare) {
  add(kDocumentRoute,
      [this](Request& req) {
        const Document& doc = document();
        for (const Coding& c : acceptedCodings(req.header("Accept-Encoding"))) {
          const StaticFile& copy = c.name == kBrotli.name ? doc.brotli : doc.gzip;
          if (!copy.content.empty() && req.header("Range").empty()) {
            return serveEncoded(req, "openapi.json", copy, c, "application/json", kCacheRevalidate);
          }
        }
        return serveEncoded(req, "openapi.json", doc.identity, kIdentity, "application/json", kCacheRevalidate);
      },
      false);
  for (const auto& op : options_.operations.list()) {
    add(op.route, op.handler ? op.handler : Handler(notImplemented), !op.doc.request.empty());
  }
}

const Server::Document& Server::document() const {
  // Built on first request: most servers (the tests' among them) never
  // serve it. Its compressed copies are made then too, at a Brotli quality
  // that takes milliseconds rather than the best one's second: the first
  // request waits for them.
  std::call_once(documentOnce_, [this] {
    auto copy = [](std::string content) {
      StaticFile f;
      f.etag = entityTag(content);
      f.content = std::move(content);
      return f;
    };
    std::string text = openAPIDocument(options_.operations);
    if (auto br = brotliCompress(text, kDocumentBrotliQuality)) document_.brotli = copy(std::move(*br));
    if (auto gz = gzipCompress(text)) document_.gzip = copy(std::move(*gz));
    document_.identity = copy(std::move(text));
  });
  return document_;
}

void Server::add(const RouteInfo& route, Handler h, bool takesBody) {
  // A body over the route's limit is refused before the handler reads it
  // (after the credentials, on the routes that need them); a route that
  // takes none ignores what it is sent.
  if (takesBody && !route.streamsBody) {
    h = [next = std::move(h), limit = route.bodyLimit](Request& req) {
      if (req.body.size() > limit) return errorResponse(413, "request body too large");
      return next(req);
    };
  }
  const bool authenticatedRoute = route.access == Access::User || route.access == Access::Admin;
  if (authenticatedRoute) {
    // Authentication with the role rule, then mutation notices.
    h = [this, next = std::move(h), notifies = route.notifies](Request& req) {
      return authenticated(req, [this, &next, notifies](Request& r) {
        Response res = next(r);
        if (options_.broadcast && !notifies.empty()) {
          options_.broadcast(std::vector<std::string>(notifies.begin(), notifies.end()));
        }
        return res;
      });
    };
  }
  router_.add(std::string(route.method), "/api" + std::string(route.path), std::move(h),
              RouteTraits{.mayBlock = route.mayBlock,
                          .authenticated = authenticatedRoute,
                          .takesBody = takesBody,
                          .bodyLimit = route.bodyLimit,
                          .streamsBody = route.streamsBody});
}

std::optional<Response> Server::checkCredentials(Request& req) const {
  const Error unauthorized("unauthorized", &kinds::kUnauthenticated);
  const std::string_view credential = req.bearer();
  if (credential.empty()) return errorResponse(req, unauthorized);
  const Error unavailable("authentication unavailable", &kinds::kUnavailable);
  if (!options_.authenticate) return errorResponse(req, unavailable);
  auto principal = options_.authenticate(req.ctx, credential);
  if (!principal) {
    if (principal.error().kind() == ErrorKind::Unauthenticated) return errorResponse(req, unauthorized);
    // Whatever else failed (the account store, most likely), the caller
    // cannot be told who they are yet: a retry later may succeed.
    options_.logger.warn("authentication unavailable", {{"error", principal.error()}});
    return errorResponse(req, unavailable);
  }
  if (!isSafeMethod(req.method) && principal->role != kRoleAdmin && !hasPrefix(req.path, "/api/me/"))
    return errorResponse(req, Error("administrator role required", &kinds::kPermissionDenied));
  req.principal = std::move(*principal);
  return std::nullopt;
}

Response Server::authenticated(Request& req, const Handler& next) const {
  // A caller the listener's admission found already (before the body was
  // read) is not checked again.
  if (!req.principal) {
    if (auto refused = checkCredentials(req)) return *refused;
  }
  return next(req);
}

Admission Server::admit(Request& head) const {
  Admission out;
  auto match = router_.match(head.method, head.path);
  if (!match.handler) return out;  // the router's own answer comes later
  if (match.traits.takesBody) {
    out.bodyLimit = match.traits.bodyLimit;
    out.stream = match.traits.streamsBody;
  }
  std::optional<Response> refused;
  if (head.version >= 11 && !head.hasHeader("Host")) {
    refused = errorResponse(400, "missing Host header");
  } else if (match.traits.authenticated) {
    refused = checkCredentials(head);
  }
  if (refused) {
    out.refusal = logRequests(options_.logger, head, [&](Request& r) {
      return secure(r, [&](Request&) { return std::move(*refused); });
    });
  }
  return out;
}

Admitter Server::admitter() const {
  return [this](Request& head) { return admit(head); };
}

bool Server::streamsBody(const Request& head) const {
  auto match = router_.match(head.method, head.path);
  return match.handler && match.traits.takesBody && match.traits.streamsBody;
}

StreamCheck Server::streamCheck() const {
  return [this](const Request& head) { return streamsBody(head); };
}

Response Server::dispatch(Request& req, Router::Match& match) const {
  // HTTP/1.1 requires the header; without it the request names no site.
  if (req.version >= 11 && !req.hasHeader("Host")) return errorResponse(400, "missing Host header");
  // Methods are case-sensitive names; one HTTP does not define is not one
  // any route could take.
  static constexpr std::string_view kMethods[] = {"GET",  "HEAD",    "POST",    "PUT",  "DELETE",
                                                  "PATCH", "OPTIONS", "CONNECT", "TRACE"};
  if (std::ranges::find(kMethods, req.method) == std::end(kMethods)) return errorResponse(501, "method not implemented");
  if (match.handler) {
    // Identifiers are text: bytes that decode to no text name nothing, and
    // would fail later where the value is written out as JSON.
    for (const auto& [name, raw] : match.params) {
      auto decoded = percentDecode(raw);
      if (decoded && !validUTF8(*decoded)) return errorResponse(400, "invalid path parameter");
    }
    req.params = std::move(match.params);
    return (*match.handler)(req);
  }
  if (!match.allowed.empty()) {
    Response r = errorResponse(405, "method not allowed");
    std::string allow;
    for (const auto& m : match.allowed) allow += (allow.empty() ? "" : ", ") + m;
    r.setHeader("Allow", allow);
    return r;
  }
  if (options_.files) return serveStatic(*options_.files, req);
  // The API's own paths answer like the API, UI files or not.
  if (hasPrefix(req.path, "/api/")) return errorResponse(404, kAPIRouteNotFound);
  return textResponse(404, "404 page not found\n");
}

Response Server::handle(Request& req) const { return handle(req, router_.match(req.method, req.path)); }

// The order of the layers matters: logging is outermost so that it records the 500 made by
// recovery, and recovery encloses the header step and dispatch so that it catches what either
// throws. The match is taken by value because dispatch moves the parameters out of it.
Response Server::handle(Request& req, Router::Match match) const {
  return logRequests(options_.logger, req, [&](Request& r) {
    return recoverExceptions(options_.logger, r, [&](Request& r2) {
      return secure(r2, [&](Request& r3) { return dispatch(r3, match); });
    });
  });
}

void Server::handleAsync(std::shared_ptr<Request> req, Responder respond) const {
  // The route is looked up once, here: it also says where the request runs.
  auto match = std::make_shared<Router::Match>(router_.match(req->method, req->path));
  WorkPool* pool = !match->traits.authenticated && options_.publicPool ? options_.publicPool.get()
                                                                       : options_.pool.get();
  if (!pool || !match->traits.mayBlock) {
    return respond(callHandler([&](Request& r) { return handle(r, std::move(*match)); }, *req));
  }
  auto busy = [&] {
    // Answered here, through the log and the headers.
    respond(logRequests(options_.logger, *req, [](Request& r) {
      return secure(r, [](Request& r2) {
        return errorResponse(r2, Error("server busy", &kinds::kUnavailable).withRetryAfter(1));
      });
    }));
  };
  // A caller known from the admission waits within the account's share.
  auto share = std::make_shared<StreamBudget::Ticket>();
  if (req->principal) {
    *share = blockingShares_.acquire(req->principal->userId);
    if (!*share) return busy();
  }
  auto run = [this, req, respond, match, share] {
    respond(callHandler([&](Request& r) { return handle(r, std::move(*match)); }, *req));
  };
  if (!pool->submit(run)) busy();
}

AsyncHandler Server::handler() const {
  // Holds a bare pointer to the Server, so the returned function must not be called after the
  // Server is destroyed.
  return [this](std::shared_ptr<Request> req, Responder respond) { handleAsync(std::move(req), std::move(respond)); };
}

}  // namespace kiln::api
