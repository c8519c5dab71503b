#include "api/http.h"

#include <ctime>

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "core/text.h"

namespace kiln::api {

const ErrorTag kRequestBodyTooLarge{"request body too large", ErrorKind::InvalidArgument};

// Catches AbortResponse alone; any other exception passes on to the caller.
Response callHandler(const std::function<Response(Request&)>& handler, Request& req) {
  try {
    return handler(req);
  } catch (const AbortResponse&) {
    Response res;
    res.aborted = true;
    return res;
  }
}

bool equalFold(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters from b as a has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for most negative values, and a byte above 127 can be negative
           // as a plain char.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

namespace {

std::string_view findHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (equalFold(k, name)) return v;
  return {};
}

// The token68 characters: letters, digits, "-._~+/", then "=" at the end.
bool isToken68(std::string_view t) {
  size_t end = t.size();
  while (end > 0 && t[end - 1] == '=') --end;
  if (end == 0) return false;
  for (char c : t.substr(0, end)) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("-._~+/").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string_view Request::header(std::string_view name) const { return findHeader(headers, name); }

std::optional<std::string_view> bearerCredential(std::string_view authorization) {
  // The scheme is a case-insensitive token; one or more spaces, then the
  // credential (HTTP's token68 form).
  constexpr std::string_view kScheme = "Bearer";
  if (authorization.size() <= kScheme.size() || !equalFold(authorization.substr(0, kScheme.size()), kScheme)) {
    return std::nullopt;
  }
  std::string_view rest = authorization.substr(kScheme.size());
  if (rest.front() != ' ') return std::nullopt;
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == ' ') rest.remove_suffix(1);
  if (!isToken68(rest)) return std::nullopt;
  return rest;
}

std::string_view Request::bearer() const { return bearerCredential(header("Authorization")).value_or(std::string_view()); }

// Tells a header with an empty value from an absent one; header() gives an empty view for both.
bool Request::hasHeader(std::string_view name) const {
  return std::ranges::any_of(headers, [&](const auto& h) { return equalFold(h.first, name); });
}

std::string_view Request::param(std::string_view name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string_view{} : std::string_view(it->second);
}

std::string Request::decodedParam(std::string_view name) const {
  std::string_view raw = param(name);
  auto decoded = percentDecode(raw);
  return decoded ? std::move(*decoded) : std::string(raw);
}

// Keys are decoded before they are compared, so "%70age=2" answers for "page". A pair with a
// malformed escape is skipped and the search goes on: "page=%zz&page=3" gives "3".
std::optional<std::string> Request::queryValue(std::string_view key) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto k = percentDecode(pair.substr(0, eq), true);
    if (!k || *k != key) continue;
    if (eq == std::string_view::npos) return std::string();
    auto v = percentDecode(pair.substr(eq + 1), true);
    if (v) return v;
  }
  return std::nullopt;
}

bool Request::hasBody() const {
  if (!body.empty()) return true;
  if (equalFold(header("Transfer-Encoding"), "chunked")) return true;
  std::string_view len = header("Content-Length");
  return !len.empty() && len != "0";
}

std::string_view Response::header(std::string_view name) const { return findHeader(headers, name); }

// The new value goes to the end of the list, even when it replaces an earlier one.
void Response::setHeader(std::string_view name, std::string value) {
  std::erase_if(headers, [&](const auto& h) { return equalFold(h.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

void Response::setDefaultHeader(std::string_view name, std::string value) {
  for (const auto& h : headers)
    if (equalFold(h.first, name)) return;
  headers.emplace_back(std::string(name), std::move(value));
}

Response errorResponse(int status, std::string_view message) {
  nlohmann::json j = {{"error", message}};
  return jsonResponse(status, j.dump());
}

Response jsonResponse(int status, std::string json) {
  Response r;
  r.status = status;
  r.setHeader("Content-Type", "application/json");
  r.body = std::move(json);
  r.body.push_back('\n');
  return r;
}

Response textResponse(int status, std::string text) {
  Response r;
  r.status = status;
  r.setHeader("Content-Type", "text/plain; charset=utf-8");
  r.body = std::move(text);
  return r;
}

std::optional<std::string> percentDecode(std::string_view s, bool plusAsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the text: "%4" fails because 0 + 2 >= 2, while "%41" passes.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexDigitValue(s[i + 1]), lo = hexDigitValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%2F" gives 2 * 16 + 15 = 47, a slash. The output is not scanned again, so "%2541" becomes
      // "%41".
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusAsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string httpDate() {
  std::time_t tt = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

}  // namespace kiln::api
