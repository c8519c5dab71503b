/*
 * Serves files over HTTP from a directory or from data built into the program, behind one
 * interface that turns a name into content, modification time and entity tag. A request's path is
 * decoded, cleaned and looked up, first as the compressed copies the client accepts and then as
 * the plain file, with index.html as the last resort. The file found then passes through the
 * conditional checks, the range logic and last the encoding and cache headers. File objects keep
 * no state that changes after construction, and content is copied for each answer.
 */
#include "api/static_files.h"

#include <sys/stat.h>

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <filesystem>

#include "core/text.h"
#include "platform/files.h"
#include "storage/storage.h"

namespace kiln::api {

namespace fs = std::filesystem;

namespace {

// Reads the file anew on each open, so a change on disk shows at the next request, with a new tag
// computed from the new content.
class DirectoryFileSystem : public StaticFileSystem {
 public:
  explicit DirectoryFileSystem(std::string dir) {
    std::error_code ec;
    // The root is resolved once, links included, because open compares resolved paths with it by
    // their text.
    auto canon = fs::canonical(dir, ec);
    root_ = ec ? fs::path(std::move(dir)) : canon;
  }

  std::optional<StaticFile> open(std::string_view name) const override {
    std::error_code ec;
    // Resolves links and fails when the file does not exist, which is the usual way a missing name
    // ends here.
    fs::path full = fs::canonical(root_ / fs::path(name), ec);
    if (ec) return std::nullopt;
    // The resolved file must still lie below the root (a link may point
    // anywhere).
    auto rel = full.lexically_relative(root_);
    // The root itself yields "." and passes this test, but is turned away below as it is no
    // regular file.
    if (rel.empty() || *rel.begin() == "..") return std::nullopt;
    struct stat st {};
    if (::stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    auto content = storage::ReadFile(full.string());
    if (!content) return std::nullopt;
    StaticFile f;
    f.content = std::move(*content);
    // Cut to whole seconds, the precision of an HTTP date.
    f.modified = std::chrono::system_clock::time_point(
        std::chrono::seconds(platform::fileTimes(st).modifiedNs / 1000000000));
    f.etag = entityTag(f.content);
    return f;
  }

 private:
  fs::path root_;
};

// Serves a table of files that it does not copy: the table must outlive this object. The start
// time stands in as the modification time of each file, so Last-Modified moves with a restart
// while the tag, taken from the stored digest, stays the same for the same content.
class EmbeddedFileSystem : public StaticFileSystem {
 public:
  explicit EmbeddedFileSystem(std::span<const EmbeddedFile> files)
      : files_(files),
        started_(std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now())) {}

  std::optional<StaticFile> open(std::string_view name) const override {
    const EmbeddedFile* f = findEmbedded(files_, name);
    if (!f) return std::nullopt;
    return StaticFile{
        .content = std::string(f->begin, f->end), .modified = started_, .etag = entityTagOfDigest(f->sha256)};
  }

 private:
  std::span<const EmbeddedFile> files_;
  std::chrono::system_clock::time_point started_;
};

// A relative file name from a decoded path without its leading "/", or
// nullopt when it cannot name a file (empty, "." or ".." segments, NUL).
std::optional<std::string> cleanName(std::string_view rest) {
  if (rest.empty() || rest.find('\0') != std::string_view::npos) return std::nullopt;
  for (const auto& seg : split(rest, '/'))
    if (seg.empty() || seg == "." || seg == "..") return std::nullopt;
  return std::string(rest);
}

// gmtime_r fills a local struct, where gmtime would share one buffer between threads.
std::string httpDate(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::optional<std::chrono::system_clock::time_point> parseHttpDate(std::string_view s) {
  std::tm tm{};
  std::string text(s);
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // The whole text must be consumed. Another date form or trailing characters give nullopt, and
  // the caller then treats the condition as not met.
  if (!end || *end != '\0') return std::nullopt;
  // timegm reads the fields as UTC; mktime would shift them by the local time zone.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

std::optional<uint64_t> parseNumber(std::string_view s) {
  uint64_t v = 0;
  if (s.empty()) return std::nullopt;
  // from_chars takes neither a sign nor leading blanks for an unsigned value and reports overflow,
  // so "+5", " 5" and a number past 64 bits are all refused.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

struct ByteRange {
  uint64_t first = 0, last = 0;  // inclusive
};

// A single "bytes=" range of a body of `size` bytes. nullopt: ignore the
// header (malformed or several ranges: the whole body is sent); a range
// with first > last means unsatisfiable.
std::optional<ByteRange> parseRange(std::string_view header, uint64_t size) {
  if (!hasPrefix(header, "bytes=")) return std::nullopt;
  std::string_view ranges = trimSpace(header.substr(6));
  if (ranges.find(',') != std::string_view::npos) return std::nullopt;
  size_t dash = ranges.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view a = trimSpace(ranges.substr(0, dash)), b = trimSpace(ranges.substr(dash + 1));
  if (a.empty()) {
    auto n = parseNumber(b);
    if (!n) return std::nullopt;
    // Decided before the subtraction below, because size - 1 would wrap around for an empty body.
    if (*n == 0 || size == 0) return ByteRange{1, 0};
    // A suffix range counts from the end: "bytes=-500" of 1200 bytes gives 700 to 1199. One longer
    // than the body is cut to the whole of it.
    uint64_t n2 = std::min<uint64_t>(*n, size);
    return ByteRange{size - n2, size - 1};
  }
  auto first = parseNumber(a);
  if (!first) return std::nullopt;
  // Also catches an empty body, so size - 1 on the next line cannot wrap.
  if (*first >= size) return ByteRange{1, 0};
  uint64_t last = size - 1;
  if (!b.empty()) {
    auto l = parseNumber(b);
    // An end before the start is malformed, not unsatisfiable: the header is ignored and no 416 is
    // sent.
    if (!l || *l < *first) return std::nullopt;
    // An end past the body is clamped: "bytes=1000-5000" of 1200 bytes gives 1000 to 1199.
    last = std::min(*l, size - 1);
  }
  return ByteRange{*first, last};
}

// Whether an If-None-Match header names `etag` (or is "*"), by the weak
// comparison RFC 9110 asks of GET and HEAD.
bool noneMatchHits(std::string_view header, std::string_view etag) {
  for (const auto& item : split(header, ',')) {
    std::string_view tag = trimSpace(item);
    if (tag == "*") return true;
    if (hasPrefix(tag, "W/")) tag.remove_prefix(2);
    // A file without a tag can be matched by "*" alone, never by an empty list item.
    if (!etag.empty() && tag == etag) return true;
  }
  return false;
}

// The quality of one element's parameters (";q=0.5"); 1 without one,
// nullopt when it cannot be read.
std::optional<double> qualityOf(std::string_view params) {
  double q = 1;
  for (const auto& p : split(params, ';')) {
    std::string_view param = trimSpace(p);
    if (param.empty()) continue;
    size_t eq = param.find('=');
    if (eq == std::string_view::npos || asciiLower(trimSpace(param.substr(0, eq))) != "q") continue;
    std::string_view v = trimSpace(param.substr(eq + 1));
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), q);
    // The number must fill the whole value, so "0.5x" fails. The caller then drops the element as
    // if it had not been sent.
    if (ec != std::errc() || end != v.data() + v.size() || q < 0 || q > 1) return std::nullopt;
  }
  return q;
}

}  // namespace

// Takes 64 lowercase hex digits and returns the first 32 in quotes. Other input gives an empty
// string, which callers read as "no tag": no ETag header is sent and no listed tag matches.
std::string entityTagOfDigest(std::string_view sha256) {
  if (sha256.size() != 64 || !std::ranges::all_of(sha256, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
      })) {
    return {};
  }
  // 128 bits tell the versions of a file apart as well as 256 do.
  return "\"" + std::string(sha256.substr(0, 32)) + "\"";
}

std::string entityTag(std::string_view content) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // If hashing fails the tag is empty and the file can still be served, only without tag
  // validation.
  if (EVP_Digest(content.data(), content.size(), digest, &len, EVP_sha256(), nullptr) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: the byte 0xa7 becomes "a7", in the lowercase that entityTagOfDigest
    // demands.
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0xf]);
  }
  return entityTagOfDigest(hex);
}

std::vector<Coding> acceptedCodings(std::string_view acceptEncoding) {
  // The quality of each coding: named, else by "*", else not acceptable.
  std::optional<double> br, gzip, any;
  for (const auto& item : split(acceptEncoding, ',')) {
    std::string_view element = trimSpace(item);
    size_t semi = element.find(';');
    std::string name = asciiLower(trimSpace(element.substr(0, semi)));
    auto q = qualityOf(semi == std::string_view::npos ? std::string_view() : element.substr(semi + 1));
    if (name.empty() || !q) continue;
    if (name == "br") br = *q;
    else if (name == "gzip" || name == "x-gzip") gzip = *q;
    else if (name == "*") any = *q;
  }
  // A coding named outright overrides "*": "br;q=0, *" leaves br at 0 and gives gzip 1, so only
  // gzip is returned.
  const double qb = br.value_or(any.value_or(0)), qg = gzip.value_or(any.value_or(0));
  std::vector<Coding> out;
  // The result is in order of preference, Brotli first on a tie: "gzip, br" gives br then gzip,
  // while "br;q=0.5, gzip;q=0.8" gives gzip then br.
  if (qb > 0 && qb >= qg) out.push_back(kBrotli);
  if (qg > 0) out.push_back(kGzip);
  if (qb > 0 && qb < qg) out.push_back(kBrotli);
  return out;
}

// The choice rests on the name alone. A file below assets/ is declared immutable, so it needs a
// new name whenever its content changes.
std::string_view cacheControlFor(std::string_view name) {
  return hasPrefix(name, "assets/") ? kCacheImmutable : kCacheRevalidate;
}

std::shared_ptr<StaticFileSystem> directoryFileSystem(std::string dir) {
  return std::make_shared<DirectoryFileSystem>(std::move(dir));
}

std::shared_ptr<StaticFileSystem> embeddedFileSystem(std::span<const EmbeddedFile> files) {
  // With null the server has no UI files, and its dispatch gives its own 404 without calling
  // serveStatic.
  if (files.empty()) return nullptr;
  return std::make_shared<EmbeddedFileSystem>(files);
}

std::string_view contentTypeFor(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".ico", "image/vnd.microsoft.icon"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".map", "application/json"},
      {".wasm", "application/wasm"},
      {".zip", "application/zip"},
  };
  size_t dot = name.rfind('.');
  size_t slash = name.rfind('/');
  // A dot counts only in the last segment: "v1.2/readme" has no extension and falls to the generic
  // type.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string ext = asciiLower(name.substr(dot));
    for (const auto& [e, type] : kTypes)
      if (e == ext) return type;
  }
  return "application/octet-stream";
}

// Settles the answer in a fixed order: an unchanged copy gives 304 before a range is looked at,
// then a usable range gives 206 or 416, and whatever is left gives 200 with the whole content.
Response serveFile(const Request& req, std::string_view name, const StaticFile& file,
                   std::string_view contentType) {
  Response r;
  r.setHeader("Content-Type", std::string(contentType.empty() ? contentTypeFor(name) : contentType));
  r.setHeader("Accept-Ranges", "bytes");
  auto modified = std::chrono::time_point_cast<std::chrono::seconds>(file.modified);
  // A time at or before the epoch counts as unknown: no Last-Modified is sent and
  // If-Modified-Since is not consulted.
  bool haveTime = modified.time_since_epoch().count() > 0;
  if (haveTime) r.setHeader("Last-Modified", httpDate(modified));
  if (!file.etag.empty()) r.setHeader("ETag", file.etag);
  if (req.method == "GET" || req.method == "HEAD") {
    // A client that names the versions it holds is answered by them alone.
    bool fresh = false;
    if (req.hasHeader("If-None-Match")) {
      fresh = noneMatchHits(req.header("If-None-Match"), file.etag);
    } else if (haveTime) {
      auto since = parseHttpDate(req.header("If-Modified-Since"));
      // Both sides are whole seconds, so a client that sends back the Last-Modified it was given
      // compares equal and gets 304.
      fresh = since && modified <= *since;
    }
    if (fresh) {
      r.status = 304;
      // A 304 has no body to describe; the tag and date set above stay on it.
      std::erase_if(r.headers, [](const auto& h) { return equalFold(h.first, "Content-Type"); });
      return r;
    }
  }
  uint64_t size = file.content.size();
  std::string_view rangeHeader = req.header("Range");
  if (!rangeHeader.empty() && req.method == "GET") {
    // An ignored range header falls through to the full 200 answer below.
    if (auto range = parseRange(rangeHeader, size)) {
      if (range->first > range->last) {
        r.status = 416;
        r.setHeader("Content-Range", "bytes */" + std::to_string(size));
        return r;
      }
      r.status = 206;
      r.setHeader("Content-Range",
                  "bytes " + std::to_string(range->first) + "-" + std::to_string(range->last) + "/" + std::to_string(size));
      // Both ends are inclusive, hence the + 1: 0 to 99 is 100 bytes.
      r.body = file.content.substr(range->first, range->last - range->first + 1);
      return r;
    }
  }
  r.status = 200;
  r.body = file.content;
  return r;
}

// Here `file` may be a compressed copy while `name` stays the plain one, so the content type
// describes what the client gets after decoding.
Response serveEncoded(const Request& req, std::string_view name, const StaticFile& file, Coding coding,
                      std::string_view contentType, std::string_view cacheControl) {
  Response r = serveFile(req, name, file, contentType);
  if (!coding.name.empty() && r.status != 304) r.setHeader("Content-Encoding", std::string(coding.name));
  // Set on the uncompressed answer and on a 304 too, so that a shared cache keeps the variants
  // apart.
  r.setHeader("Vary", "Accept-Encoding");
  if (!cacheControl.empty()) r.setHeader("Cache-Control", std::string(cacheControl));
  return r;
}

Response serveStatic(const StaticFileSystem& files, const Request& req) {
  if (hasPrefix(req.path, "/api/")) return errorResponse(404, kAPIRouteNotFound);
  // A byte range is one of the file itself: a range of a compressed copy
  // is of use to no one.
  const std::vector<Coding> codings =
      req.header("Range").empty() ? acceptedCodings(req.header("Accept-Encoding")) : std::vector<Coding>{};
  // The best copy of `name` the client takes, or nullopt when there is no
  // such file.
  auto serve = [&](const std::string& name) -> std::optional<Response> {
    // Copies are separate files named with the coding's suffix. When the preferred one does not
    // exist the next is tried, and the plain file after them.
    for (const Coding& c : codings) {
      if (auto copy = files.open(name + std::string(c.suffix))) {
        return serveEncoded(req, name, *copy, c, contentTypeFor(name), cacheControlFor(name));
      }
    }
    if (auto file = files.open(name)) {
      return serveEncoded(req, name, *file, kIdentity, contentTypeFor(name), cacheControlFor(name));
    }
    return std::nullopt;
  };
  auto decoded = percentDecode(req.path);
  // A path that cannot be decoded is looked up as it was sent.
  std::string_view rest = decoded ? std::string_view(*decoded) : std::string_view(req.path);
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  // Checked after decoding, so an encoded ".." segment is refused like a plain one.
  if (auto name = cleanName(rest)) {
    if (auto r = serve(*name)) return std::move(*r);
  }
  // A path that names no file gets the start page with its own type and cache rule, so an address
  // known only to the UI still loads it.
  if (auto r = serve("index.html")) return std::move(*r);
  return textResponse(404, "404 page not found\n");
}

}  // namespace kiln::api
