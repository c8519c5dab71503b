// A loopback stand-in for the distributions' image servers: serves chosen
// bytes at the URL path of catalog entries, and gives the environment entry
// that points the kiln executable at it (instead of the real servers).
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "image/image.h"
#include "support/http_server.h"

namespace kiln::test {

class CatalogMirror {
 public:
  // Serves `body` as the download of catalog entry `key` (which must exist).
  void serve(std::string_view key, std::string body) { serve(key, Route{.body = std::move(body)}); }
  // The same with every option of the answer (a slow trickle, say).
  void serve(std::string_view key, Route route) {
    auto entry = image::Lookup(key);
    if (!entry) throw std::runtime_error(entry.error().message());
    server_.route(image::URLPath(*entry), std::move(route));
  }

  // KILN_IMAGE_MIRROR=<base URL>, for runKiln's environment.
  std::string env() const { return std::string(image::kMirrorEnv) + "=" + server_.base(); }
  std::string base() const { return server_.base(); }

  // The paths requested so far, in order.
  std::vector<std::string> requests() const { return server_.requests(); }

 private:
  HttpServer server_;
};

}  // namespace kiln::test
