// The request and response values the API's handlers work with. Handlers are
// plain functions from a Request to a Response: they never see the
// transport, so they can be called directly in tests and the transport can
// change (TLS, HTTP/2) without touching them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace kiln::api {

class Live;

// The authenticated caller, put on the request by the authentication
// middleware.
struct Principal {
  std::string userId;
  std::string userName;
  std::string role;  // "admin" or "viewer"
};

inline constexpr std::string_view kRoleAdmin = "admin";

// The largest JSON request body (readJSON); routes take no larger body
// unless they say so (RouteInfo::bodyLimit).
inline constexpr size_t kMaxJSONBody = 1048576;

// Header lists keep the order in which headers were set; names compare
// without regard to letter case.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

bool equalFold(std::string_view a, std::string_view b);

// The credential of an Authorization value of the Bearer scheme (written
// in any letter case, then one or more spaces), or nullopt.
std::optional<std::string_view> bearerCredential(std::string_view authorization);

// The body of a request whose route reads it as it arrives
// (RouteInfo::streamsBody) instead of receiving it whole: uploads too
// large to hold in memory. Read on the handler's thread (the blocking
// pool); the transport reads on from the connection only as the handler
// takes what arrived, so a slow disk slows the client, not the daemon.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // Up to `into.size()` bytes of the body, waiting until some arrive; 0
  // once the body has ended. Fails when the connection ends, the idle
  // timeout passes, the server closes, or the body grows beyond the
  // route's limit ("request body too large").
  virtual Result<size_t> read(std::span<char> into) = 0;
};

// The identity of a streamed body's failure past the route's limit; the
// route answers it 413 (the kind alone says 400).
extern const ErrorTag kRequestBodyTooLarge;

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string target;  // as received: path and query
  std::string path;    // the path part of the target, still percent-encoded
  std::string query;   // the text after '?', without it
  HeaderList headers;
  std::string body;
  // Set instead of `body` on a route that streams its body; the handler may
  // answer before reading it all (the transport then ends the exchange so
  // that the rest is never taken for another request).
  std::shared_ptr<BodyStream> bodyStream;
  std::string remote;  // the peer's "address:port"
  int version = 11;    // HTTP/1.1 is 11, HTTP/1.0 is 10
  // Path parameters of the matched route ("id" -> "1234"), as they appear
  // in the path (percent-encoded).
  std::map<std::string, std::string, std::less<>> params;
  // Set by the authentication middleware.
  std::optional<Principal> principal;
  // Ends when the server is closed hard; blocking handlers should honour it.
  Context ctx = Context::background();

  // The first header of that name, or "".
  std::string_view header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
  // The credential of the Authorization header (bearerCredential); ""
  // without one.
  std::string_view bearer() const;
  // A path parameter, or "".
  std::string_view param(std::string_view name) const;
  // A path parameter with its escapes decoded; the raw text when they are
  // malformed (resolving it then fails as for any unknown name).
  std::string decodedParam(std::string_view name) const;
  // The first value of a query parameter, decoded; nullopt when absent.
  std::optional<std::string> queryValue(std::string_view key) const;
  // True when the request carries a body (declared length above zero, a
  // chunked body, or body bytes).
  bool hasBody() const;
};

struct Response {
  int status = 200;
  HeaderList headers;
  std::string body;
  // Set by live answers (the body is then ignored): runs on the connection
  // once the head is written (live.h). A 101 answer hands over the bare
  // connection (a protocol upgrade); any other status sends its body
  // chunked.
  std::shared_ptr<Live> live;
  // Set in place of an answer: the connection is closed without one (see
  // AbortResponse).
  bool aborted = false;

  std::string_view header(std::string_view name) const;
  // Replaces every header of that name with one value.
  void setHeader(std::string_view name, std::string value);
  // Sets the header only when the response has none of that name.
  void setDefaultHeader(std::string_view name, std::string value);
};

using Handler = std::function<Response(Request&)>;

// What the server says of a request whose head has arrived, before its
// body is read: an answer to send at once instead (the body unread), or
// the largest body to read (0: the transport's own limit).
struct Admission {
  std::optional<Response> refusal;
  uint64_t bodyLimit = 0;
  // The handler reads the body as it arrives (Request::bodyStream), up to
  // bodyLimit, and is called as soon as the head is admitted; the declared
  // length is then the handler's to judge.
  bool stream = false;
};
// Makes that decision; it may put the caller it found on the head
// (Request::principal), which the request then keeps.
using Admitter = std::function<Admission(Request& head)>;
// Whether the route of a head reads its body as it arrives; asked before
// the admission and without its checks (the route alone).
using StreamCheck = std::function<bool(const Request& head)>;

// Answers a request that may be answered later, on another thread:
// `respond` must be called exactly once.
using Responder = std::function<void(Response)>;
using AsyncHandler = std::function<void(std::shared_ptr<Request>, Responder)>;

// Thrown by a handler to abort its response: the connection is closed
// without an answer. Exception recovery lets it through unchanged.
struct AbortResponse {};

// Calls `handler`; an AbortResponse it throws becomes an answer with
// `aborted` set, for callers that pass answers on rather than return them.
Response callHandler(const std::function<Response(Request&)>& handler, Request& req);

// {"error": message} with Content-Type application/json.
Response errorResponse(int status, std::string_view message);
// A JSON body (already serialised) with Content-Type application/json; a
// line feed is appended.
Response jsonResponse(int status, std::string json);
// A plain-text body with Content-Type "text/plain; charset=utf-8".
Response textResponse(int status, std::string text);

// The current time as the Date header writes it (RFC 9110 IMF-fixdate).
std::string httpDate();

// Decodes %XX escapes (and '+' as a space when `plusAsSpace`); fails on a
// malformed escape.
std::optional<std::string> percentDecode(std::string_view s, bool plusAsSpace = false);

}  // namespace kiln::api
