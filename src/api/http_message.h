// How the listener reads a request off a connection, in one place: the
// parser's limits and the turning of a parsed message into a Request.
// Includes Beast's HTTP parser: only the transport's sources include this.
#pragma once

#include <cstdint>
#include <optional>

#include <boost/beast/http.hpp>

#include "api/http.h"
#include "api/http_parse.h"

namespace kiln::api {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// A request whose head breaks a rule of HTTP/1.1 the parser does not
// enforce itself: answered with this status and message, and the
// connection closed (its framing cannot be trusted).
struct HeadRefusal {
  int status;
  const char* message;
};
// Checks a parsed head: transfer codings (only "chunked", never in
// HTTP/1.0: anything else would leave the body's end unknown, and what
// follows could be taken for another request), the Host field (one, of
// valid characters) and the form of the request target for the method.
std::optional<HeadRefusal> refuseHead(const RequestParser& p);

inline void configure(RequestParser& p, uint64_t bodyLimit) {
  p.header_limit(static_cast<std::uint32_t>(kHeaderLimit));
  p.body_limit(bodyLimit);
}

// Fills `out` from a parser that finished a message (its body moves). A
// target in absolute form ("http://host/path") becomes the path it names,
// and its authority the request's Host.
void fillRequest(Request& out, RequestParser& p);

}  // namespace kiln::api
