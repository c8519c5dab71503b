#include "api/http_parse.h"

#include "api/http_message.h"

#include "core/text.h"

namespace kiln::api {

namespace bhttp = boost::beast::http;

namespace {

// "http://" or "https://" in any letter case: the length of the scheme
// and its separator, or 0.
size_t absoluteScheme(std::string_view target) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() >= scheme.size() && equalFold(target.substr(0, scheme.size()), scheme)) return scheme.size();
  }
  return 0;
}

// A Host value: a host name, an IPv4 address or a bracketed IPv6 one, with
// an optional port (RFC 3986's characters; no spaces or controls).
bool validHost(std::string_view host) {
  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("-._~!$&'()*+,;=%[]:").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::optional<HeadRefusal> refuseHead(const RequestParser& p) {
  const auto& h = p.get();
  if (auto te = h.find(bhttp::field::transfer_encoding); te != h.end()) {
    if (h.version() < 11) return HeadRefusal{400, "transfer coding in an HTTP/1.0 request"};
    std::vector<std::string> codings;
    for (const auto& c : split(std::string_view(te->value()), ',')) {
      if (auto t = trimSpace(c); !t.empty()) codings.emplace_back(t);
    }
    if (codings.empty() || !equalFold(codings.back(), "chunked")) {
      return HeadRefusal{400, "chunked must be the final transfer coding"};
    }
    if (codings.size() > 1) return HeadRefusal{501, "unsupported transfer coding"};
  }
  if (h.count(bhttp::field::host) > 1) return HeadRefusal{400, "more than one Host header"};
  if (auto host = h.find(bhttp::field::host); host != h.end() && !validHost(host->value())) {
    return HeadRefusal{400, "invalid Host header"};
  }
  const std::string_view target = h.target();
  const bool origin = target.starts_with('/');
  const bool absolute = absoluteScheme(target) > 0;
  const bool asterisk = target == "*" && h.method() == bhttp::verb::options;
  const bool authority = h.method() == bhttp::verb::connect && !origin && !absolute;
  if (!origin && !absolute && !asterisk && !authority) return HeadRefusal{400, "invalid request target"};
  return std::nullopt;
}

void fillRequest(Request& out, RequestParser& p) {
  auto& in = p.get();
  out.method = std::string(in.method_string());
  out.target = std::string(in.target());
  out.version = static_cast<int>(in.version());
  std::string authority;
  bool fromTarget = false;
  if (size_t scheme = absoluteScheme(out.target)) {
    const size_t end = std::min(out.target.find_first_of("/?", scheme), out.target.size());
    authority = out.target.substr(scheme, end - scheme);
    fromTarget = true;
    std::string rest = out.target.substr(end);
    out.target = rest.starts_with('/') ? rest : "/" + rest;
  }
  size_t q = out.target.find('?');
  out.path = out.target.substr(0, q);
  if (q != std::string::npos) out.query = out.target.substr(q + 1);
  for (const auto& f : in) {
    // The target's authority stands for the Host field.
    if (fromTarget && f.name() == bhttp::field::host) continue;
    out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  }
  if (fromTarget) out.headers.emplace_back("Host", authority);
  out.body = std::move(in.body());
}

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
      if (auto refused = refuseHead(p)) {
        out.outcome = ParsedRequest::Outcome::Refused;
        out.refusal = refused->status;
        return out;
      }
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
