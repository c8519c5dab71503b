// The web UI's files: where they come from and how every path that matches
// no API route is answered.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "api/http.h"
#include "core/embedded.h"

namespace kiln::api {

struct StaticFile {
  std::string content;
  std::chrono::system_clock::time_point modified;
};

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
// served with its content type, Last-Modified and conditional and range
// request support.
Response serveStatic(const StaticFileSystem& files, const Request& req);

// Serves `file` as `contentType` (empty: by the name's extension), honouring
// If-Modified-Since and a single byte Range.
Response serveFile(const Request& req, std::string_view name, const StaticFile& file,
                   std::string_view contentType = {});

// The content type of a file name by its extension.
std::string_view contentTypeFor(std::string_view name);

}  // namespace kiln::api
