// How the listener reads a request off a connection, in one place: the
// parser's limits and the turning of a parsed message into a Request.
// Includes Beast's HTTP parser: only the transport's sources include this.
#pragma once

#include <cstdint>

#include <boost/beast/http.hpp>

#include "api/http.h"
#include "api/http_parse.h"

namespace kiln::api {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

inline void configure(RequestParser& p, uint64_t bodyLimit) {
  p.header_limit(static_cast<std::uint32_t>(kHeaderLimit));
  p.body_limit(bodyLimit);
}

// Fills `out` from a parser that finished a message (its body moves).
inline void fillRequest(Request& out, RequestParser& p) {
  auto& in = p.get();
  out.method = std::string(in.method_string());
  out.target = std::string(in.target());
  out.version = static_cast<int>(in.version());
  size_t q = out.target.find('?');
  out.path = out.target.substr(0, q);
  if (q != std::string::npos) out.query = out.target.substr(q + 1);
  for (const auto& f : in) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  out.body = std::move(in.body());
}

}  // namespace kiln::api
