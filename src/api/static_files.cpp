#include "api/static_files.h"

#include <sys/stat.h>

#include <charconv>
#include <ctime>
#include <filesystem>

#include "core/text.h"
#include "platform/files.h"
#include "storage/storage.h"

namespace kiln::api {

namespace fs = std::filesystem;

namespace {

class DirectoryFileSystem : public StaticFileSystem {
 public:
  explicit DirectoryFileSystem(std::string dir) {
    std::error_code ec;
    auto canon = fs::canonical(dir, ec);
    root_ = ec ? fs::path(std::move(dir)) : canon;
  }

  std::optional<StaticFile> open(std::string_view name) const override {
    std::error_code ec;
    fs::path full = fs::canonical(root_ / fs::path(name), ec);
    if (ec) return std::nullopt;
    // The resolved file must still lie below the root (a link may point
    // anywhere).
    auto rel = full.lexically_relative(root_);
    if (rel.empty() || *rel.begin() == "..") return std::nullopt;
    struct stat st {};
    if (::stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    auto content = storage::ReadFile(full.string());
    if (!content) return std::nullopt;
    StaticFile f;
    f.content = std::move(*content);
    f.modified = std::chrono::system_clock::time_point(
        std::chrono::seconds(platform::fileTimes(st).modifiedNs / 1000000000));
    return f;
  }

 private:
  fs::path root_;
};

class EmbeddedFileSystem : public StaticFileSystem {
 public:
  explicit EmbeddedFileSystem(std::span<const EmbeddedFile> files)
      : files_(files),
        started_(std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now())) {}

  std::optional<StaticFile> open(std::string_view name) const override {
    const EmbeddedFile* f = findEmbedded(files_, name);
    if (!f) return std::nullopt;
    return StaticFile{.content = std::string(f->begin, f->end), .modified = started_};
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
  if (!end || *end != '\0') return std::nullopt;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

std::optional<uint64_t> parseNumber(std::string_view s) {
  uint64_t v = 0;
  if (s.empty()) return std::nullopt;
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
    if (*n == 0 || size == 0) return ByteRange{1, 0};
    uint64_t n2 = std::min<uint64_t>(*n, size);
    return ByteRange{size - n2, size - 1};
  }
  auto first = parseNumber(a);
  if (!first) return std::nullopt;
  if (*first >= size) return ByteRange{1, 0};
  uint64_t last = size - 1;
  if (!b.empty()) {
    auto l = parseNumber(b);
    if (!l || *l < *first) return std::nullopt;
    last = std::min(*l, size - 1);
  }
  return ByteRange{*first, last};
}

}  // namespace

std::shared_ptr<StaticFileSystem> directoryFileSystem(std::string dir) {
  return std::make_shared<DirectoryFileSystem>(std::move(dir));
}

std::shared_ptr<StaticFileSystem> embeddedFileSystem(std::span<const EmbeddedFile> files) {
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
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string ext = asciiLower(name.substr(dot));
    for (const auto& [e, type] : kTypes)
      if (e == ext) return type;
  }
  return "application/octet-stream";
}

Response serveFile(const Request& req, std::string_view name, const StaticFile& file,
                   std::string_view contentType) {
  Response r;
  r.setHeader("Content-Type", std::string(contentType.empty() ? contentTypeFor(name) : contentType));
  r.setHeader("Accept-Ranges", "bytes");
  auto modified = std::chrono::time_point_cast<std::chrono::seconds>(file.modified);
  bool haveTime = modified.time_since_epoch().count() > 0;
  if (haveTime) r.setHeader("Last-Modified", httpDate(modified));
  if (haveTime && (req.method == "GET" || req.method == "HEAD")) {
    if (auto since = parseHttpDate(req.header("If-Modified-Since")); since && modified <= *since) {
      r.status = 304;
      std::erase_if(r.headers, [](const auto& h) { return equalFold(h.first, "Content-Type"); });
      return r;
    }
  }
  uint64_t size = file.content.size();
  std::string_view rangeHeader = req.header("Range");
  if (!rangeHeader.empty() && req.method == "GET") {
    if (auto range = parseRange(rangeHeader, size)) {
      if (range->first > range->last) {
        r.status = 416;
        r.setHeader("Content-Range", "bytes */" + std::to_string(size));
        return r;
      }
      r.status = 206;
      r.setHeader("Content-Range",
                  "bytes " + std::to_string(range->first) + "-" + std::to_string(range->last) + "/" + std::to_string(size));
      r.body = file.content.substr(range->first, range->last - range->first + 1);
      return r;
    }
  }
  r.status = 200;
  r.body = file.content;
  return r;
}

Response serveStatic(const StaticFileSystem& files, const Request& req) {
  if (hasPrefix(req.path, "/api/")) return errorResponse(404, kAPIRouteNotFound);
  auto decoded = percentDecode(req.path);
  std::string_view rest = decoded ? std::string_view(*decoded) : std::string_view(req.path);
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  if (auto name = cleanName(rest)) {
    if (auto file = files.open(*name)) {
      bool manifest = *name == "manifest.webmanifest" || hasSuffix(*name, "/manifest.webmanifest");
      return serveFile(req, *name, *file, manifest ? "application/manifest+json" : "");
    }
  }
  auto index = files.open("index.html");
  if (!index) return textResponse(404, "404 page not found\n");
  Response r;
  r.status = 200;
  r.setHeader("Content-Type", "text/html; charset=utf-8");
  r.body = std::move(index->content);
  return r;
}

}  // namespace kiln::api
