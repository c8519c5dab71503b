/*
 * Splits a multipart/form-data body into parts while it streams in, holding one bounded buffer
 * instead of the whole body. multipartBoundary() takes the boundary out of the Content-Type value,
 * and the reader searches for it as a delimiter. nextPart() moves to a part and parses its header;
 * read() then hands out the content until it returns 0. Both rest on content(), which decides how
 * many buffered bytes surely belong to the part, and on fill(), which fetches more. Unread input
 * lies between begin_ and end_, and state_ tells whether the reader stands in content, just behind
 * a delimiter or at the end.
 */
#include "api/multipart.h"

#include <algorithm>
#include <cstring>

#include "core/text.h"

namespace kiln::api {

// Carried by the errors made through malformed(), which separates bad input from a failed read of
// the body.
const ErrorTag kMalformedMultipart{"malformed multipart body", ErrorKind::InvalidArgument};

namespace {

constexpr std::string_view kTruncated = "multipart body ends before its closing boundary";
constexpr std::string_view kBadBoundaryLine = "malformed multipart boundary line";
constexpr std::string_view kBadHeader = "malformed multipart part header";

std::unexpected<Error> malformed(std::string_view text) { return fail(std::string(text), &kMalformedMultipart); }

bool isSpace(char c) { return c == ' ' || c == '\t'; }

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// RFC 9110's token characters.
bool isTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// RFC 2046's boundary characters ("bchars").
bool isBoundaryChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
}

using Params = std::vector<std::pair<std::string, std::string>>;

// The parameters after a media type or disposition type: "; name=value"
// pairs, each value a token or a quoted string (backslash escapes the next
// character), names in lower case; nullopt when malformed.
std::optional<Params> parseParams(std::string_view s) {
  Params out;
  for (;;) {
    s = trimOWS(s);
    if (s.empty()) return out;
    if (s.front() != ';') return std::nullopt;
    s = trimOWS(s.substr(1));
    if (s.empty()) return out;  // a trailing ';'
    size_t eq = 0;
    while (eq < s.size() && isTokenChar(s[eq])) ++eq;
    // A name needs at least one token character and an '=' directly behind it, so "; =x", "; name"
    // and "; name =x" are refused.
    if (eq == 0 || eq >= s.size() || s[eq] != '=') return std::nullopt;
    std::string name = asciiLower(s.substr(0, eq));
    s.remove_prefix(eq + 1);
    std::string value;
    if (!s.empty() && s.front() == '"') {
      size_t i = 1;
      bool closed = false;
      for (; i < s.size(); ++i) {
        // An escaped quote is taken here and does not end the value: "a\"b" gives a"b. A backslash
        // as the very last byte has nothing to escape, and the value then fails as unclosed.
        if (s[i] == '\\' && i + 1 < s.size()) {
          value += s[++i];
        } else if (s[i] == '"') {
          closed = true;
          break;
        } else {
          value += s[i];
        }
      }
      if (!closed) return std::nullopt;
      s.remove_prefix(i + 1);
    } else {
      // An unquoted value runs to the next ';' or blank and may be empty. Text after the blank
      // must start with ';', so "a=b c" fails on the next round.
      size_t end = 0;
      while (end < s.size() && s[end] != ';' && !isSpace(s[end])) ++end;
      value = std::string(s.substr(0, end));
      s.remove_prefix(end);
    }
    out.emplace_back(std::move(name), std::move(value));
  }
}

// The first of several parameters with the same name wins. `name` must be given in lower case, as
// parseParams stores it.
const std::string* param(const Params& params, std::string_view name) {
  for (const auto& [k, v] : params)
    if (k == name) return &v;
  return nullptr;
}

// The type before the parameters, and the parameters.
std::pair<std::string_view, std::string_view> splitType(std::string_view value) {
  const size_t semi = value.find(';');
  if (semi == std::string_view::npos) return {trimOWS(value), {}};
  // The rest keeps its leading ';', which parseParams expects before each parameter.
  return {trimOWS(value.substr(0, semi)), value.substr(semi)};
}

}  // namespace

Result<std::string> multipartBoundary(std::string_view contentType) {
  auto [type, rest] = splitType(contentType);
  if (!equalFold(type, "multipart/form-data")) return malformed("not multipart form data");
  auto params = parseParams(rest);
  if (!params) return malformed("invalid multipart boundary");
  const std::string* boundary = param(*params, "boundary");
  if (!boundary) return malformed("no multipart boundary");
  const std::string& b = *boundary;
  // A quoted boundary can contain spaces, hence the check of the last character. The allowed set
  // has no CR or LF, so the delimiter's only line break is the one at its start.
  if (b.empty() || b.size() > kMaxBoundary || b.back() == ' ' || !std::all_of(b.begin(), b.end(), isBoundaryChar)) {
    return malformed("invalid multipart boundary");
  }
  return b;
}

MultipartReader::MultipartReader(BodyStream& body, std::string boundary)
    : body_(body),
      delimiter_("\r\n--" + boundary),
      search_(delimiter_.begin(), delimiter_.end()),
      buf_(kMultipartChunk + delimiter_.size()) {
  // A body may start with its first boundary line: read as if a line
  // ended before it, every delimiter is CRLF "--" boundary.
  buf_[0] = '\r';
  buf_[1] = '\n';
  end_ = 2;
}

// Moves the unread bytes to the front and reads once into the space behind them; false means the
// body has ended. The move invalidates views taken earlier, so callers call view() again
// afterwards.
Result<bool> MultipartReader::fill() {
  if (begin_ > 0) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  // Without this check the read would get an empty span, and a result of 0 would pass for the end
  // of the body.
  if (end_ == buf_.size()) return fail("multipart buffer full");  // the callers bound what they keep
  const size_t n = KILN_TRY(body_.read(std::span<char>(buf_.data() + end_, buf_.size() - end_)));
  end_ += n;
  return n > 0;
}

// Returns how many bytes from begin_ are content for certain. 0 means that the delimiter starts
// right at begin_; a body that ends first is an error. Callers that consume bytes must advance
// begin_ and lower clear_ by the same amount.
Result<size_t> MultipartReader::content() {
  while (clear_ == 0 && !atDelimiter_) {
    const std::string_view v = view();
    auto at = std::search(v.begin(), v.end(), search_);
    if (at != v.end()) {
      clear_ = static_cast<size_t>(at - v.begin());
      atDelimiter_ = true;
      break;
    }
    // The tail may be the start of a delimiter the next read completes.
    const size_t keep = delimiter_.size() - 1;
    // With boundary "abc" the delimiter has 7 bytes, so 6 are held back: 10 bytes without a match
    // release 4, while 6 or fewer release none and more input is needed.
    clear_ = v.size() > keep ? v.size() - keep : 0;
    if (clear_ == 0 && !KILN_TRY(fill())) return malformed(kTruncated);
  }
  return clear_;
}

// Drops what is left of the current part and steps over its delimiter, leaving begin_ at the rest
// of the boundary line.
Status MultipartReader::skipContent() {
  for (;;) {
    const size_t n = KILN_TRY(content());
    begin_ += n;
    clear_ -= n;
    if (atDelimiter_ && clear_ == 0) break;
  }
  begin_ += delimiter_.size();
  atDelimiter_ = false;
  state_ = State::Between;
  return {};
}

// True for the closing "--", false once an ordinary boundary line has been consumed.
Result<bool> MultipartReader::boundaryLineEnd() {
  for (;;) {
    const std::string_view v = view();
    if (v.starts_with("--")) return true;
    // Transport padding (spaces and tabs), then CRLF.
    size_t i = 0;
    while (i < v.size() && isSpace(v[i])) ++i;
    // A lone "-" may still become "--", and a lone CR may still get its LF, so both wait for
    // another byte instead of failing.
    if (v != "-" && i < v.size()) {
      if (v[i] != '\r' || (i + 1 < v.size() && v[i + 1] != '\n')) return malformed(kBadBoundaryLine);
      if (i + 1 < v.size()) {
        begin_ += i + 2;
        return false;
      }
    }
    if (v.size() > kMaxPartHeader) return malformed(kBadBoundaryLine);
    if (!KILN_TRY(fill())) return malformed(kTruncated);
  }
}

Result<PartHeader> MultipartReader::readHeader() {
  std::string_view text;
  for (;;) {
    const std::string_view v = view();
    if (v.starts_with("\r\n")) {  // no header lines
      begin_ += 2;
      break;
    }
    const size_t end = v.find("\r\n\r\n");
    if (end != std::string_view::npos) {
      if (end + 4 > kMaxPartHeader) return malformed("multipart part header too long");
      text = v.substr(0, end);
      begin_ += end + 4;
      break;
    }
    // The blank line is not complete within these bytes, so the header would exceed the limit
    // wherever it ended.
    if (v.size() >= kMaxPartHeader) return malformed("multipart part header too long");
    if (!KILN_TRY(fill())) return malformed(kTruncated);
  }
  // `text` stays valid: nothing is read until the header is parsed.
  PartHeader out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find("\r\n", pos);
    if (eol == std::string_view::npos) eol = text.size();
    const std::string_view line = text.substr(pos, eol - pos);
    // On the last line this passes the end of `text`, which ends the loop.
    pos = eol + 2;
    const size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return malformed(kBadHeader);
    const std::string_view name = line.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(), isTokenChar)) return malformed(kBadHeader);
    const std::string_view value = trimOWS(line.substr(colon + 1));
    // Lines were split at CRLF, so this catches a lone CR or LF. The explicit length keeps the NUL
    // in the set.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) return malformed(kBadHeader);
    out.headers.emplace_back(std::string(name), std::string(value));
  }
  for (const auto& [name, value] : out.headers) {
    // Only the first Content-Disposition counts; later ones stay in `headers` unparsed.
    if (equalFold(name, "Content-Disposition") && out.disposition.empty()) {
      auto [type, rest] = splitType(value);
      auto params = parseParams(rest);
      if (type.empty() || !params) return malformed(kBadHeader);
      out.disposition = asciiLower(type);
      if (const std::string* n = param(*params, "name")) out.name = *n;
      if (const std::string* f = param(*params, "filename")) out.filename = *f;
    } else if (equalFold(name, "Content-Type") && out.contentType.empty()) {
      out.contentType = value;
    }
  }
  return out;
}

Result<std::optional<PartHeader>> MultipartReader::nextPart() {
  if (state_ == State::Done) return std::nullopt;
  // The caller may ask for the next part without having read this one to its end.
  if (state_ != State::Between) KILN_TRY(skipContent());
  if (KILN_TRY(boundaryLineEnd())) {
    // The close delimiter; the epilogue behind it is not read.
    state_ = State::Done;
    return std::nullopt;
  }
  PartHeader header = KILN_TRY(readHeader());
  state_ = State::Content;
  clear_ = 0;
  atDelimiter_ = false;
  return header;
}

Result<size_t> MultipartReader::read(std::span<char> into) {
  if (state_ != State::Content || into.empty()) return 0;
  // With `into` not empty, n is 0 only at the delimiter, so an empty result cannot mean that data
  // is still to come.
  const size_t n = std::min(KILN_TRY(content()), into.size());
  if (n == 0) {
    // The part ends here.
    begin_ += delimiter_.size();
    atDelimiter_ = false;
    state_ = State::Between;
    return 0;
  }
  std::memcpy(into.data(), buf_.data() + begin_, n);
  begin_ += n;
  clear_ -= n;
  return n;
}

}  // namespace kiln::api
