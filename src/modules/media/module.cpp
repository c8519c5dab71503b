/*
 * Bundles the media library's service, routes and domain into one Module, built on the first call
 * and shared after.
 */
#include "modules/media/module.h"

#include "modules/media/library.h"
#include "modules/media/routes.h"

namespace kiln::modules::media {

const Module& module() {
  static const Module m{
      .name = "media",
      .services = [](engine::Services& s) { s.media = mediaService(); },
      .routes = registerRoutes,
      .domains = registerDomains,
  };
  return m;
}

}  // namespace kiln::modules::media
