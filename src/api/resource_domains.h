// The resource domains the live event hub watches, loaded through the same
// handlers that serve them on the API, so a change clients can see is a
// change the hub reports.
#pragma once

#include <vector>

#include "api/hub.h"
#include "api/resource_handlers.h"

namespace kiln::api {

// The body of a read-only route's answer to a GET, as a domain's
// snapshot; its body (the error) when the answer is not 200.
Result<std::string> routeSnapshot(const Handler& route, const Context& ctx);

// "vms" (which also announces "guest-agent:<id>" for every VM at most every
// 15 s) and "catalog". `deps` must outlive the hub.
std::vector<ResourceDomain> resourceDomains(const ResourceDeps& deps);

}  // namespace kiln::api
