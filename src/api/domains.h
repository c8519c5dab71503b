// The resource domains the modules give the live event hub (hub.h), each
// with the module that registered it: a second domain of one name is
// refused, naming both.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "api/http.h"
#include "api/hub.h"
#include "core/registry.h"

namespace kiln::api {

// The body of a read-only route's answer to a GET, as a domain's
// snapshot; its body (the error) when the answer is not 200.
Result<std::string> routeSnapshot(const Handler& route, const Context& ctx);

class Domains {
 public:
  void setOwner(std::string_view owner) { names_.setOwner(owner); }

  Status add(ResourceDomain domain);
  // A domain whose value is what `route` answers to a GET: a change
  // clients can see is a change the hub reports.
  Status addRoute(std::string name, Handler route);

  std::vector<ResourceDomain> take() && { return std::move(domains_); }

 private:
  Registrations names_;
  std::vector<ResourceDomain> domains_;
};

}  // namespace kiln::api
