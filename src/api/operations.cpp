#include "api/operations.h"

#include <fmt/format.h>

#include "core/text.h"

namespace kiln::api {

Status Operations::add(Operation op) {
  const RouteInfo& r = op.route;
  if (r.operationId.empty() || r.method.empty() || !r.path.starts_with('/')) {
    return failf("register operation {}: a route needs an operation ID, a method and a path", quote(r.operationId));
  }
  KILN_TRY(routes_.claim("route", fmt::format("{} /api{}", r.method, r.path)));
  KILN_TRY(names_.claim("operation", r.operationId));
  ops_.push_back(std::move(op));
  return {};
}

Status Operations::addSchema(std::string name, nlohmann::ordered_json schema) {
  if (auto it = schemas_.find(name); it != schemas_.end()) {
    // Told apart by their content: the same record documented twice is
    // one schema, two records under one name are a conflict.
    if (it->second == schema) return {};
    return fail(schemaOwners_.twice("schema", name));
  }
  KILN_TRY(schemaOwners_.claim("schema", name));
  schemas_.emplace(std::move(name), std::move(schema));
  return {};
}

Status Operations::setJobFollowUp(JobFollowUp followUp) {
  if (followUp_) {
    return failf("the job follow-up is registered twice: by {} and by {}", Registrations::who(followUpOwner_),
                 Registrations::who(names_.owner()));
  }
  followUp_ = std::move(followUp);
  followUpOwner_ = names_.owner();
  return {};
}

const Operation* Operations::find(std::string_view operationId) const {
  for (const auto& op : ops_)
    if (op.route.operationId == operationId) return &op;
  return nullptr;
}

}  // namespace kiln::api
