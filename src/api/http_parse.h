// Reading requests off the wire: the limits the listener applies and a
// parser over bytes at hand, the same one the listener runs on its
// connections (so it can be tested and fuzzed without sockets).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api/http.h"

namespace kiln::api {

// The largest request head (request line and headers).
inline constexpr size_t kHeaderLimit = 64 * 1024;

struct ParsedRequest {
  enum class Outcome {
    Complete,   // `request` holds the first request of the bytes
    NeedMore,   // the bytes end inside the request
    Malformed,  // not HTTP/1.x as the server reads it: 400
    TooLarge,   // a body over the limit (declared or sent): 413
    Refused,    // a head the framing rules refuse: `refusal`
  };
  Outcome outcome = Outcome::NeedMore;
  int refusal = 0;  // the status of a refused head (400, 501)
  Request request;
  size_t consumed = 0;  // bytes of the first request, when complete
  bool keepAlive = false;
};

// Parses the first request of `bytes` with the listener's limits.
ParsedRequest parseRequest(std::string_view bytes, uint64_t bodyLimit);

}  // namespace kiln::api
