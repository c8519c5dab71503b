// The request and response values the API's handlers work with. Handlers are
// plain functions from a Request to a Response: they never see the
// transport, so they can be called directly in tests and the transport can
// change (TLS, HTTP/2) without touching them.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace kiln::api {

// The authenticated caller, put on the request by the authentication
// middleware.
struct Principal {
  std::string userId;
  std::string userName;
  std::string role;  // "admin" or "viewer"
};

inline constexpr std::string_view kRoleAdmin = "admin";

// Header lists keep the order in which headers were set; names compare
// without regard to letter case.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

bool equalFold(std::string_view a, std::string_view b);

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string target;  // as received: path and query
  std::string path;    // the path part of the target, still percent-encoded
  std::string query;   // the text after '?', without it
  HeaderList headers;
  std::string body;
  std::string remote;  // the peer's "address:port"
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

// A connection handed to a streaming handler once its answer's head has
// been sent: the events of a wait stream, or a WebSocket after the upgrade.
// One thread may read while another writes; every call is bounded by its
// deadline and ends early when the stream is shut down or its context ends.
class Stream {
 public:
  virtual ~Stream() = default;
  // Reads what is available (at most `n` bytes); 0 means the peer closed
  // its side. Fails with kStreamTimeout at `deadline`, or with the
  // context's error when the server shuts down.
  virtual Result<size_t> read(char* buf, size_t n, Clock::time_point deadline) = 0;
  // Writes all of `data` before `deadline`.
  virtual Status write(std::string_view data, Clock::time_point deadline) = 0;
  // Ends both directions: blocked and later reads and writes fail.
  virtual void shutdown() = 0;
  // Ends when the server shuts down.
  virtual const Context& context() const = 0;
};

// A Stream read or write that reached its deadline.
extern const ErrorTag kStreamTimeout;  // "i/o timeout"

struct Response {
  int status = 200;
  HeaderList headers;
  std::string body;
  // Set by streaming handlers (the body is then ignored): called on a
  // thread of its own with the connection once the head is written. A 101
  // answer hands over the raw connection (a protocol upgrade); any other
  // status sends its body chunked, one chunk per write. The connection is
  // closed when the function returns.
  std::function<void(Stream&)> takeover;

  std::string_view header(std::string_view name) const;
  // Replaces every header of that name with one value.
  void setHeader(std::string_view name, std::string value);
  // Sets the header only when the response has none of that name.
  void setDefaultHeader(std::string_view name, std::string value);
};

using Handler = std::function<Response(Request&)>;

// Thrown by a handler to abort its response: the connection is closed
// without an answer. Exception recovery lets it through unchanged.
struct AbortResponse {};

// {"error": message} with Content-Type application/json.
Response errorResponse(int status, std::string_view message);
// A JSON body (already serialised) with Content-Type application/json; a
// line feed is appended.
Response jsonResponse(int status, std::string json);
// A plain-text body with Content-Type "text/plain; charset=utf-8".
Response textResponse(int status, std::string text);

// Decodes %XX escapes (and '+' as a space when `plusAsSpace`); fails on a
// malformed escape.
std::optional<std::string> percentDecode(std::string_view s, bool plusAsSpace = false);

}  // namespace kiln::api
