// The routes of the API's operations and a small path-pattern router.
//
// Patterns are split at '/'; a segment written "{name}" matches any one
// non-empty segment and binds it as a parameter. When several patterns match
// a path, the one whose first differing segment is literal wins, so
// "/jobs/stream" beats "/jobs/{id}".
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/http.h"

namespace kiln::api {

// Who may call a route.
enum class Access {
  Public,     // no authentication
  WebSocket,  // an upgrade that authenticates itself with its first message
  User,       // any signed-in account
  Admin,      // changing routes; viewers are refused by the role rule
};

struct RouteInfo {
  std::string_view method;
  std::string_view path;  // below "/api"
  std::string_view operationId;
  Access access;
  // The handler may wait (on QEMU, a guest agent, a disk, a child process
  // or bcrypt): it runs on the server's pool for such work, never on the
  // threads that serve every other request.
  bool mayBlock = false;
  // The resource domains a successful-or-not change through this route
  // tells live clients to reload (mutation notices); routes whose changes
  // run as jobs are told through their action instead.
  std::span<const std::string_view> notifies = {};
  // The largest request body the route takes (when its operation
  // documents one); a larger one answers 413.
  size_t bodyLimit = kMaxJSONBody;
  // The handler reads its body as it arrives (Request::bodyStream) rather
  // than whole, bounded by bodyLimit; such a route must block (mayBlock).
  bool streamsBody = false;
};

// RouteInfo::mayBlock written where a route is declared.
inline constexpr bool kMayBlock = true;

// What the server needs to know of a route before its handler runs.
struct RouteTraits {
  bool mayBlock = false;       // runs on a pool of its own (RouteInfo::mayBlock)
  bool authenticated = false;  // needs a signed-in caller
  bool takesBody = false;      // reads a request body, of at most bodyLimit bytes
  size_t bodyLimit = kMaxJSONBody;
  bool streamsBody = false;    // RouteInfo::streamsBody
};

class Router {
 public:
  void add(std::string method, std::string pattern, Handler handler, RouteTraits traits = {});

  struct Match {
    const Handler* handler = nullptr;     // null: no route for method and path
    RouteTraits traits;
    std::map<std::string, std::string, std::less<>> params;
    std::vector<std::string> allowed;     // without a handler: the methods routed for the path (405)
  };
  Match match(std::string_view method, std::string_view path) const;

  size_t size() const { return routes_.size(); }
  // "METHOD /pattern" of every route, in registration order.
  std::vector<std::string> endpoints() const;

 private:
  struct Entry {
    std::string method;
    std::string pattern;
    std::vector<std::string> segments;
    Handler handler;
    RouteTraits traits;
  };
  std::vector<Entry> routes_;
};

}  // namespace kiln::api
