#include "api/http_parse.h"

#include "api/http_message.h"

namespace kiln::api {

namespace bhttp = boost::beast::http;

ParsedRequest parseRequest(std::string_view bytes, uint64_t bodyLimit) {
  ParsedRequest out;
  RequestParser p;
  configure(p, bodyLimit);
  p.eager(true);
  size_t used = 0;
  bool headChecked = false;
  while (!p.is_done()) {
    if (used == bytes.size()) return out;  // NeedMore
    boost::beast::error_code ec;
    size_t n = p.put(boost::asio::buffer(bytes.data() + used, bytes.size() - used), ec);
    used += n;
    if (ec == bhttp::error::body_limit) {
      out.outcome = ParsedRequest::Outcome::TooLarge;
      return out;
    }
    if (ec && ec != bhttp::error::need_more) {
      out.outcome = ParsedRequest::Outcome::Malformed;
      return out;
    }
    // A declared length over the limit is refused before any body is read.
    if (p.is_header_done() && !headChecked) {
      headChecked = true;
      if (auto len = p.content_length(); len && *len > bodyLimit) {
        out.outcome = ParsedRequest::Outcome::TooLarge;
        return out;
      }
    }
    // The parser is given every byte there is: wanting more (it takes a
    // head only whole) means the bytes end inside the request.
    if (ec == bhttp::error::need_more || n == 0) return out;
  }
  out.outcome = ParsedRequest::Outcome::Complete;
  out.consumed = used;
  out.keepAlive = p.get().keep_alive();
  fillRequest(out.request, p);
  return out;
}

}  // namespace kiln::api
