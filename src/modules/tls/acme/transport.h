// The HTTP exchanges of the ACME client with its certificate authority: one
// request, one whole (bounded) response. The client talks through a
// Transport so that tests can put a fake CA in its place and so that the
// journaling layer can watch and adjust what the CA says before the client
// reads it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace kiln::modules::tls::acme {

struct HttpRequest {
  std::string method;  // "GET", "HEAD" or "POST"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (any letter case), or "".
  std::string_view header(std::string_view name) const;
  // Removes every header of that name.
  void removeHeader(std::string_view name);
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Sends `req` and returns the whole response, whatever its status; fails
  // only when no response was read (network, TLS, limits, `ctx` ended).
  virtual Result<HttpResponse> exchange(const Context& ctx, const HttpRequest& req) = 0;
};

// The most response headers a transport accepts, and the longest header line.
inline constexpr size_t kMaxResponseHeaders = 100;
inline constexpr size_t kMaxHeaderLine = 8192;

struct CurlOptions {
  // A PEM bundle of extra roots trusted beside the system's; empty: the
  // system roots only.
  std::string caFile;
  // Each exchange ends after this long (or earlier, with its context).
  std::chrono::seconds timeout{90};
  // The largest response body; a larger one fails the exchange.
  size_t maxResponse = 1 << 20;
};

// Exchanges over libcurl: http and https only, no redirects followed, TLS
// 1.2 or later with certificate and host name verification. Errors at
// creation: "acme: read ca: <cause>", "acme: no certificate found in the ca
// bundle". Errors of an exchange: "acme: <METHOD> <url>: <what failed>".
Result<std::shared_ptr<Transport>> curlTransport(CurlOptions options);

enum class Level { Info, Error };
using JournalFn = std::function<void(Level level, std::string domain, std::string message)>;

// Watches every exchange with the CA, journals what happens to orders,
// authorizations and challenges, and adjusts JSON responses:
//  - non-JSON responses and transport errors pass through as they are;
//  - a finalize response without Location gets the order's URL as Location
//    (remembered from the order responses seen before);
//  - an authorization keeps only its "http-01" challenges;
//  - a refusal (RFC 7807 problem) is journaled "ca refused the request: ..."
//    unless it is a bad nonce, which the client retries;
//  - resources are journaled: "authorization valid|invalid", "order
//    <status>" (domains joined with ", "), "<type> challenge <status>" and
//    "<type> challenge failed: <detail>", each message at most once per
//    resource (and status) for the life of the transport.
// A changed body loses its Content-Length header.
std::shared_ptr<Transport> journalingTransport(std::shared_ptr<Transport> inner, JournalFn journal);

}  // namespace kiln::modules::tls::acme
