#include "api/operations.h"

#include <fmt/format.h>

#include "api/docs.h"
#include "core/text.h"

namespace kiln::api {

namespace {

// A path with every parameter written "{}": two routes that differ only in
// their parameters' names match the same requests.
std::string routeShape(std::string_view path) {
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '{') {
      auto close = path.find('}', i);
      if (close != std::string_view::npos) {
        out += "{}";
        i = close;
        continue;
      }
    }
    out += path[i];
  }
  return out;
}

}  // namespace

Operations::Operations() {
  // What every operation may answer (errors, acknowledgements, queued
  // jobs) is kiln's own: no module may take these names.
  for (auto& [name, schema] : sharedSchemas()) (void)addSchema(name, std::move(schema));
}

Status Operations::add(Operation op) {
  const RouteInfo& r = op.route;
  if (r.operationId.empty() || r.method.empty() || !r.path.starts_with('/')) {
    return failf("register operation {}: a route needs an operation ID, a method and a path", quote(r.operationId));
  }
  KILN_TRY(routes_.claim("route", fmt::format("{} /api{}", r.method, routeShape(r.path))));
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

std::map<std::string, nlohmann::ordered_json> sharedSchemas() {
  using namespace docs;
  std::map<std::string, nlohmann::ordered_json> s;
  s["ErrorResponse"] = object("Every failure's body.", {{"error", str("What went wrong, for people.")}}, {"error"});
  s["StatusResponse"] =
      object("A plain acknowledgement.", {{"status", with(str("Outcome."), {{"enum", {"ok"}}})}}, {"status"});
  s["Job"] = object(
      "A queued or finished job; only state \"succeeded\" confirms completion.",
      {{"id", with(str("Job id (UUID)."), {{"format", "uuid"}})},
       {"action", with(str("Action name."), {{"example", "vm.start"}})},
       {"label", str("Human label of the action.")},
       {"target", str("What the action works on: VM id or name, network id, catalog key or \"host\".")},
       {"state", with(str("Job state."), {{"enum", {"pending", "running", "succeeded", "failed"}}})},
       {"created_at", with(str("Creation time (RFC 3339)."), {{"format", "date-time"}})},
       {"started_at", with(str("Start time; absent until started."), {{"format", "date-time"}})},
       {"finished_at", with(str("End time; absent until finished."), {{"format", "date-time"}})},
       {"error", str("The failure, for state \"failed\"; absent otherwise.")},
       {"result", str("The action's result, such as a new VM's id; absent when it has none.")},
       {"logs", strList("Log lines; filled when one job is read and in the final event of its wait.")}},
      {"id", "action", "label", "target", "state", "created_at", "logs"});
  return s;
}

const Operation* Operations::find(std::string_view operationId) const {
  for (const auto& op : ops_)
    if (op.route.operationId == operationId) return &op;
  return nullptr;
}

}  // namespace kiln::api
