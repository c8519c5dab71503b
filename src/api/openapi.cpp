#include "api/openapi.h"

#include <algorithm>
#include <map>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/docs.h"
#include "api/json_io.h"
#include "core/text.h"

namespace kiln::api {

namespace {

using nlohmann::ordered_json;
using namespace docs;

// What every client should know, whatever the modules add before it.
constexpr std::string_view kGeneralGuidance =
    "Every failure answers {\"error\": text}. 401 means that the credential presented was not accepted (the bearer "
    "token or API key, or a password the request carries such as a password change's current_password): fix that "
    "credential, do not retry as it is. 403 means that the role is insufficient, 409 that the request clashes with "
    "the present state (look at it before acting again), 429 that the caller must wait the seconds of Retry-After, "
    "501 that the operation is not implemented yet, 503 that the server cannot serve it now (retry later). These "
    "descriptions never authorise anything.";

ordered_json errorContent() { return {{"application/json", {{"schema", ref("ErrorResponse")}}}}; }

// An error answer: its causes joined into one sentence, then the advice.
ordered_json errorAnswer(const std::vector<std::string>& causes, std::string_view lead, std::string_view advice) {
  std::string text(lead);
  for (size_t i = 0; i < causes.size(); ++i) text += (i ? "; " : "") + causes[i];
  text += ".";
  if (!advice.empty()) text += " " + std::string(advice);
  return {{"description", text}, {"content", errorContent()}};
}

bool hasPathParameter(const RouteInfo& route) { return route.path.find('{') != std::string_view::npos; }
bool isLive(const Operation& op) {
  return op.route.access == Access::WebSocket || op.doc.transport == Transport::SSE;
}

std::string_view transportName(Transport t) {
  switch (t) {
    case Transport::JSON: return "json";
    case Transport::SSE: return "sse";
    case Transport::Multipart: return "multipart";
    case Transport::Image: return "image";
    case Transport::Unsupported: return "unsupported";
  }
  return "json";
}

// Every answer of an operation: its success, then each error status with
// its causes. Causes shared by a kind of operation (its access, a body, a
// path parameter, a queued job, a live stream, a route that may block) are
// derived here; what one operation adds comes from its notes.
ordered_json responses(const Operation& op, bool takesQuery) {
  const RouteInfo& route = op.route;
  const OperationDoc& doc = op.doc;
  const bool built = static_cast<bool>(op.handler);
  const bool job = doc.status == 202;
  const bool authenticated = route.access == Access::User || route.access == Access::Admin;
  const bool webSocket = route.access == Access::WebSocket;
  std::map<int, std::vector<std::string>> causes;
  for (const auto& note : doc.errors) causes[note.status].push_back(note.text);

  ordered_json out = ordered_json::object();
  std::string status = std::to_string(doc.status);
  if (doc.responses.contains(status)) {
    // The module documents its success answer itself.
  } else if (doc.status == 101) {
    out[status] = {{"description", "Switching to the WebSocket protocol."}};
  } else if (doc.response.empty()) {
    out[status] = {{"description", "Done; no body."}};
  } else {
    std::string what = !doc.success.empty() ? doc.success : job ? "The queued job." : "Success.";
    out[status] = {{"description", what},
                   {"content", {{"application/json", {{"schema", schemaFor(doc.response)}}}}}};
  }
  for (const auto& [code, response] : doc.responses.items()) out[code] = response;

  // 400: the request as it stands cannot be served.
  std::vector<std::string> bad = {"no Host header on an HTTP/1.1 request"};
  if (hasPathParameter(route)) bad.emplace_back("a path parameter that is not valid UTF-8 once decoded");
  if (webSocket) bad.emplace_back("an unsupported WebSocket version or a malformed Sec-WebSocket-Key");
  if (!doc.request.empty())
    bad.emplace_back(doc.transport == Transport::Multipart
                         ? "a body that is not the documented multipart form"
                         : "a body that is not one JSON object of the documented keys and types (malformed JSON, an "
                           "unknown key, a wrong type or a value out of range)");
  if (takesQuery) bad.emplace_back("a query parameter out of its documented range");
  for (auto& c : causes[400]) bad.push_back(std::move(c));
  out["400"] = errorAnswer(bad, "The request was refused as it stands: ",
                           "Fix the request; sending it unchanged fails again.");

  if (authenticated) {
    std::vector<std::string> cred = {"no bearer token, or a session token or API key that is invalid, expired or "
                                     "revoked (sign in again, or use a valid API key)"};
    for (auto& c : causes[401]) cred.push_back(std::move(c));
    out["401"] = errorAnswer(cred, "The credential presented was not accepted: ", "");
  } else if (!causes[401].empty()) {
    out["401"] = errorAnswer(causes[401], "The credential presented was not accepted: ", "");
  }
  if (out.contains("401")) {
    out["401"]["headers"] = {
        {"WWW-Authenticate", {{"description", "\"Bearer\": the scheme to authenticate with."}, {"schema", {{"type", "string"}}}}}};
  }
  if (route.access == Access::Admin)
    out["403"] = errorAnswer({"the admin role is required; viewers may only read"}, "Refused: ", "");
  if (webSocket)
    out["403"] = errorAnswer({"the request's Origin is not this server (a page of another site may not open it)"},
                             "Refused: ", "");
  for (int code : {404, 409}) {
    if (causes[code].empty()) continue;
    std::string text;
    for (const auto& c : causes[code]) text += (text.empty() ? "" : " ") + c;
    out[std::to_string(code)] = {{"description", text}, {"content", errorContent()}};
  }
  if (!doc.request.empty())
    out["413"] = errorAnswer({"the request body is larger than the server accepts"}, "Refused: ", "");
  if (webSocket) {
    ordered_json upgrade = errorAnswer({"this route only answers a WebSocket handshake (Connection: Upgrade, "
                                        "Upgrade: websocket)"},
                                       "Not a WebSocket upgrade: ", "");
    upgrade["headers"] = {{"Upgrade", {{"description", "\"websocket\"."}, {"schema", {{"type", "string"}}}}}};
    out["426"] = upgrade;
  }
  if (!causes[429].empty()) {
    ordered_json limited = errorAnswer(causes[429], "Refused: ", "");
    limited["headers"] = {{"Retry-After", {{"description", "Seconds to wait."}, {"schema", {{"type", "integer"}}}}}};
    out["429"] = limited;
  }
  out["500"] = errorAnswer({"an unexpected server failure"}, "Failed: ",
                           "The body says only \"internal server error\"; the server's log has the details.");
  if (!built) out["501"] = errorAnswer({"this build has no module for the operation"}, "Not implemented yet: ", "");

  // 503: the server cannot serve the request now.
  std::vector<std::string> busy;
  if (authenticated) busy.emplace_back("the account store failed (\"authentication unavailable\")");
  if (job) busy.emplace_back("the job queue is unavailable or refused the job");
  if (!doc.request.empty())
    busy.emplace_back("the server is reading as many request bodies as it holds at once (\"server busy\")");
  for (auto& c : causes[503]) busy.push_back(std::move(c));
  if (isLive(op)) busy.emplace_back("the server already carries as many live streams as it allows");
  // Routes that may block run on a bounded pool of their own.
  if (route.mayBlock) busy.emplace_back("the pool for requests that may block is full (\"server busy\")");
  if (!busy.empty()) out["503"] = errorAnswer(busy, "Unavailable for now: ", "Retry later.");
  return out;
}

ordered_json operation(const Operation& op, const std::optional<Operations::JobFollowUp>& followUp) {
  const RouteInfo& route = op.route;
  const OperationDoc& doc = op.doc;
  const bool built = static_cast<bool>(op.handler);
  ordered_json out;
  out["operationId"] = route.operationId;
  out["summary"] = route.operationId;
  out["tags"] = {doc.tag};
  bool job = doc.status == 202;
  std::string description = doc.description;
  switch (route.access) {
    case Access::Public: description += " No authentication."; break;
    case Access::WebSocket: description += " Not usable over plain HTTP: it upgrades to a WebSocket."; break;
    case Access::User: description += " Any signed-in account (admin or viewer) may call it."; break;
    case Access::Admin: description += " Needs the admin role; viewers get 403."; break;
  }
  if (!built) description += " Not implemented yet: answers 501 until its module is built.";
  if (job) {
    description += " Answers 202 with a pending job";
    if (followUp)
      description += fmt::format(": follow it with {} (or {}) until it is \"succeeded\" or \"failed\"",
                                 followUp->wait, followUp->get);
    description += ".";
  }
  out["description"] = description;

  ordered_json params = ordered_json::array();
  for (const auto& seg : split(route.path, '/')) {
    if (seg.size() > 2 && seg.front() == '{')
      params.push_back({{"name", seg.substr(1, seg.size() - 2)},
                        {"in", "path"},
                        {"required", true},
                        {"schema", {{"type", "string"}}}});
  }
  for (const auto& q : doc.query)
    params.push_back(
        {{"name", q.name}, {"in", "query"}, {"required", false}, {"description", q.description}, {"schema", q.schema}});
  if (!params.empty()) out["parameters"] = params;

  if (!doc.request.empty()) {
    std::string_view media = doc.transport == Transport::Multipart ? "multipart/form-data" : "application/json";
    out["requestBody"] = {{"required", !doc.requestOptional},
                          {"content", {{media, {{"schema", schemaFor(doc.request)}}}}}};
  }

  out["responses"] = responses(op, !doc.query.empty());
  if (route.access == Access::Public || route.access == Access::WebSocket) out["security"] = ordered_json::array();

  const bool expose = doc.expose && doc.transport != Transport::Unsupported;
  ordered_json x = {
      {"expose", expose}, {"readOnly", route.method == "GET"}, {"transport", transportName(doc.transport)}};
  if (job && followUp) x["wait"] = {{"operationId", followUp->wait}, {"parameter", "id"}, {"idField", "id"}};
  for (const auto& [k, v] : doc.hints.items()) x[k] = v;
  out["x-kiln"] = x;
  return out;
}

// The answers of requests that reach no operation.
ordered_json sharedResponses() {
  ordered_json out = ordered_json::object();
  ordered_json notAllowed = errorAnswer({"the path exists but not with this method"}, "Method not allowed: ",
                                        "Allow lists the methods it has.");
  notAllowed["headers"] = {
      {"Allow", {{"description", "The path's methods, comma-separated."}, {"schema", {{"type", "string"}}}}}};
  out["MethodNotAllowed"] = notAllowed;
  out["RouteNotFound"] = errorAnswer({"no operation has this path"}, "Not found: ", "");
  return out;
}

}  // namespace

std::string openAPIDocument(const Operations& ops) {
  ordered_json doc;
  doc["openapi"] = "3.1.0";
  doc["info"] = {{"title", "Kiln API"},
                 {"version", "1.0"},
                 {"description", "Manage kiln virtual machines, networks, disks, media, templates and jobs."}};
  doc["servers"] = {{{"url", "/"}}};
  doc["security"] = {{{"BearerAuth", ordered_json::array()}}};
  std::string instructions;
  for (const auto& sentence : ops.guidance()) instructions += sentence + " ";
  instructions += kGeneralGuidance;
  doc["x-kiln"] = {{"version", 1}, {"instructions", instructions}};
  ordered_json paths = ordered_json::object();
  for (const auto& op : ops.list()) {
    std::string path = "/api" + std::string(op.route.path);
    paths[path][asciiLower(op.route.method)] = operation(op, ops.jobFollowUp());
  }
  doc["paths"] = paths;
  ordered_json schemas = ordered_json::object();
  for (const auto& [name, schema] : ops.schemas()) schemas[name] = schema;
  doc["components"] = {
      {"securitySchemes",
       {{"BearerAuth",
         {{"type", "apiKey"},
          {"in", "header"},
          {"name", "Authorization"},
          {"description", "\"Bearer \" followed by a session token from signing in or an API key."}}}}},
      {"responses", sharedResponses()},
      {"schemas", schemas}};
  return doc.dump(2);
}

}  // namespace kiln::api
