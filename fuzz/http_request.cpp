// HTTP/1.1 requests as the server reads them off a connection: the head
// and body framing (lengths, chunks, limits, pipelining), the Request made
// of it, and what the router and the request's accessors do with the
// path, the parameters and the query.
//
// Beyond not crashing: parsing is a function of the bytes (a request that
// parses completes the same way with more bytes behind it, and is cut
// short at every shorter length); a complete request's path is the start
// of its target; and the router's parameters are the path's own segments.
#include <cstddef>
#include <cstdint>
#include <string>

#include "api/http_parse.h"
#include "api/json_io.h"
#include "api/router.h"
#include "core/text.h"
#include "fuzz_support.h"

namespace {

using namespace kiln;
using Outcome = api::ParsedRequest::Outcome;

constexpr uint64_t kBodyLimit = 4096;

// Patterns of every shape the API's routes take: literal segments,
// parameters between and after them, a literal beside a parameter.
const api::Router& router() {
  static const api::Router r = [] {
    api::Router out;
    const std::pair<const char*, const char*> routes[] = {
        {"GET", "/api/vms"},
        {"POST", "/api/vms"},
        {"GET", "/api/vms/{id}"},
        {"DELETE", "/api/vms/{id}"},
        {"POST", "/api/vms/{id}/start"},
        {"PATCH", "/api/vms/{id}/interfaces/{interface}"},
        {"POST", "/api/vms/{id}/backups/{timestamp}/restore"},
        {"GET", "/api/vms/{id}/backups/schedule"},
        {"DELETE", "/api/vms/{id}/usb/assignments/{key}"},
        {"DELETE", "/api/vms/{id}/usb/{attachment}"},
        {"GET", "/api/jobs/stream"},
        {"GET", "/api/jobs/{id}"},
        {"GET", "/api/jobs/{id}/wait"},
        {"GET", "/api/interfaces/mac"},
        {"GET", "/api/docs/openapi.json"},
    };
    for (const auto& [method, pattern] : routes) {
      out.add(method, pattern, [](api::Request&) { return api::Response{}; });
    }
    return out;
  }();
  return r;
}

void exercise(api::Request& req) {
  KILN_FUZZ_CHECK(req.target.starts_with(req.path));
  (void)req.header("Authorization");
  (void)req.hasBody();
  (void)req.queryValue("page");
  (void)api::pageParams(req);
  auto match = router().match(req.method, req.path);
  if (match.handler) {
    for (const auto& [name, raw] : match.params) {
      KILN_FUZZ_CHECK(!raw.empty());
      KILN_FUZZ_CHECK(req.path.find(raw) != std::string::npos);
      if (auto decoded = api::percentDecode(raw)) (void)validUTF8(*decoded);
    }
    req.params = match.params;
    (void)req.decodedParam("id");
  }
  if (!req.body.empty()) (void)api::readJSON(req);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes = fuzz::text(data, size);
  auto first = api::parseRequest(bytes, kBodyLimit);
  if (first.outcome != Outcome::Complete) {
    // A prefix of what does not complete does not complete either.
    if (first.outcome == Outcome::NeedMore && !bytes.empty()) {
      KILN_FUZZ_CHECK(api::parseRequest(bytes.substr(0, bytes.size() / 2), kBodyLimit).outcome != Outcome::Complete);
    }
    return 0;
  }
  KILN_FUZZ_CHECK(first.consumed > 0 && first.consumed <= bytes.size());
  KILN_FUZZ_CHECK(first.request.body.size() <= kBodyLimit);
  // The same request with anything behind it (pipelining).
  std::string more(bytes);
  more += "GET / HTTP/1.1\r\n";
  auto again = api::parseRequest(more, kBodyLimit);
  KILN_FUZZ_CHECK(again.outcome == Outcome::Complete && again.consumed == first.consumed);
  KILN_FUZZ_CHECK(again.request.target == first.request.target && again.request.body == first.request.body);
  // Cut short, it is not complete.
  KILN_FUZZ_CHECK(api::parseRequest(bytes.substr(0, first.consumed - 1), kBodyLimit).outcome != Outcome::Complete);
  exercise(first.request);
  // The next request of the bytes, as the connection would read it.
  auto next = api::parseRequest(bytes.substr(first.consumed), kBodyLimit);
  if (next.outcome == Outcome::Complete) exercise(next.request);
  return 0;
}
