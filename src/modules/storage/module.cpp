#include "modules/storage/module.h"

#include "modules/storage/actions.h"
#include "modules/storage/routes.h"

namespace kiln::modules::storage {

const Module& module() {
  static const Module m{
      .name = "storage",
      .actions = registerActions,
      .routes = registerRoutes,
      .domains = registerDomains,
  };
  return m;
}

}  // namespace kiln::modules::storage
