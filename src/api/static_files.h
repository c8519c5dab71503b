// The web UI's files: where they come from and how every path that matches
// no API route is answered.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/http.h"
#include "core/embedded.h"

namespace kiln::api {

struct StaticFile {
  std::string content;
  std::chrono::system_clock::time_point modified;
  // A strong validator of `content`, quoted as an ETag header wants it;
  // empty: none (the file is revalidated by its time alone).
  std::string etag;
};

// The entity tag of some bytes: the start of their SHA-256, quoted. The
// same bytes get the same tag whether they come from a directory, from the
// executable or from the daemon itself.
std::string entityTag(std::string_view content);
// The same from a SHA-256 already known (64 hex digits); empty when
// `sha256` is not one.
std::string entityTagOfDigest(std::string_view sha256);

// A read-only tree of UI files. Names are relative ("index.html",
// "assets/app.js") and already checked: no "." or ".." segments, no empty
// segments.
class StaticFileSystem {
 public:
  virtual ~StaticFileSystem() = default;
  // The regular file of that name, or nullopt when there is none.
  virtual std::optional<StaticFile> open(std::string_view name) const = 0;
};

// The files of a directory on disk (the development directory given at
// start). Symbolic links are followed only while they stay inside it.
std::shared_ptr<StaticFileSystem> directoryFileSystem(std::string dir);

// The files built into the executable (the web UI's build). Each reports
// `modified` as the time this process started, so a browser revalidates
// what it cached from an earlier executable. Null when `files` is empty.
std::shared_ptr<StaticFileSystem> embeddedFileSystem(std::span<const EmbeddedFile> files);

// The 404 of a path under "/api/" that no route matches.
inline constexpr std::string_view kAPIRouteNotFound = "API route not found";

// Serves the UI for a path no route matched: "/api/..." gets the JSON 404;
// a path naming no file gets "index.html" (the application routes on the
// client), or 404 "404 page not found" when even that is missing; a file is
// served with its content type, Last-Modified, ETag, Cache-Control
// (cacheControlFor) and conditional and range request support. The build
// writes compressed copies beside the UI's text files ("<name>.br",
// "<name>.gz"): the one the client's Accept-Encoding takes best is served
// in the file's place, with Vary: Accept-Encoding on every file.
Response serveStatic(const StaticFileSystem& files, const Request& req);

// Serves `file` as `contentType` (empty: by the name's extension), honouring
// If-None-Match (against file.etag), If-Modified-Since and a single byte
// Range.
Response serveFile(const Request& req, std::string_view name, const StaticFile& file,
                   std::string_view contentType = {});

// A content coding of an answer, with the suffix of its precompressed copy.
struct Coding {
  std::string_view name;    // for Content-Encoding; empty: identity
  std::string_view suffix;  // ".br", ".gz"; empty: identity
};
inline constexpr Coding kBrotli{"br", ".br"};
inline constexpr Coding kGzip{"gzip", ".gz"};
inline constexpr Coding kIdentity{};

// The codings an Accept-Encoding header takes among Brotli and gzip, the
// client's preferred first (Brotli on a tie: it is the smaller); identity,
// which is always acceptable, is not listed.
std::vector<Coding> acceptedCodings(std::string_view acceptEncoding);

// Serves one coding of a file (`file` holds its bytes in that coding) as
// serveFile does, adding Content-Encoding, Vary: Accept-Encoding and
// `cacheControl`.
Response serveEncoded(const Request& req, std::string_view name, const StaticFile& file, Coding coding,
                      std::string_view contentType, std::string_view cacheControl);

// How long a browser may keep a UI file before asking again: the build's
// assets, whose names carry a hash of their content (under "assets/"),
// for a year; everything else (index.html above all) only after
// revalidating.
inline constexpr std::string_view kCacheImmutable = "public, max-age=31536000, immutable";
inline constexpr std::string_view kCacheRevalidate = "no-cache";
std::string_view cacheControlFor(std::string_view name);

// The content type of a file name by its extension.
std::string_view contentTypeFor(std::string_view name);

}  // namespace kiln::api
