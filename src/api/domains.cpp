/*
 * Collects named snapshot loaders for the hub; a route becomes one by being called in-process with
 * a synthetic GET that has only a method and a context.
 */
#include "api/domains.h"

namespace kiln::api {

Result<std::string> routeSnapshot(const Handler& route, const Context& ctx) {
  Request req;
  req.method = "GET";
  req.ctx = ctx;
  Response res = route(req);
  if (res.status != 200) return fail(res.body);
  return std::move(res.body);
}

Status Domains::add(ResourceDomain domain) {
  if (domain.name.empty() || !domain.load) return fail("register domain: a domain needs a name and a loader");
  // The name is claimed before the domain is stored, so a refused duplicate never enters the list.
  KILN_TRY(names_.claim("domain", domain.name));
  domains_.push_back(std::move(domain));
  return {};
}

Status Domains::addRoute(std::string name, Handler route) {
  return add({std::move(name), [route = std::move(route)](const Context& ctx, ResourceHub&) {
                return routeSnapshot(route, ctx);
              }});
}

}  // namespace kiln::api
