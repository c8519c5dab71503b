// The operations of the API as the modules declare them: each one's route,
// what the API document says of it and its handler, with the component
// schemas its documentation refers to. The server routes exactly these
// operations and the document generator (openapi.h) describes exactly
// them, so a module that registers an operation changes both without
// touching either.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/http.h"
#include "api/router.h"
#include "core/error.h"
#include "core/registry.h"

namespace kiln::api {

// How an operation's exchange looks to an automated client.
enum class Transport {
  JSON,         // a JSON body (or none) both ways
  SSE,          // an answer of server-sent events
  Multipart,    // a multipart form upload
  Image,        // an image answer
  Unsupported,  // not for automated clients (sign-in, WebSocket upgrades)
};

// An error status an operation adds, or a cause it adds to a status every
// operation of its kind shares (400, 401, 503).
struct ErrorNote {
  int status;
  std::string text;
};

// A query parameter.
struct QueryParameter {
  std::string name;
  nlohmann::ordered_json schema;
  std::string description;
};

// What the API document says of an operation. Schema names refer to the
// component schemas: "X" is one record, "[X]" a list of them, "text[]" a
// list of strings, "" none. What every operation of its kind shares (the
// answers of its access, of a body, of a path parameter, of a queued job,
// of a live stream, of a route that may block) is derived from the route
// and these fields by the generator.
struct OperationDoc {
  std::string tag;
  // What it does; the role, the 501 of an operation not built yet and the
  // follow-up of a queued job are added.
  std::string description;
  std::string request;
  bool requestOptional = false;  // the body may be left out
  int status = 200;              // the success status (202: a queued job)
  std::string response;
  std::string success;  // the success answer's description ("" the default)
  std::vector<ErrorNote> errors;
  std::vector<QueryParameter> query;
  Transport transport = Transport::JSON;
  bool expose = true;  // offered to automated clients (never when Unsupported)
  // Response objects by status, taken as written in place of derived ones
  // (an event stream, an image with its range answers).
  nlohmann::ordered_json responses = nlohmann::ordered_json::object();
  // Keys added to the operation's "x-kiln" hints (an upload's limits, a
  // stream's events).
  nlohmann::ordered_json hints = nlohmann::ordered_json::object();
};

// One operation. The route's texts must live as long as the program
// (literals); a missing handler means the module that serves it is not
// built yet: the operation answers 501 {"error":"not implemented yet"} and
// the document says so.
struct Operation {
  RouteInfo route;
  OperationDoc doc;
  Handler handler;
};

// The operations and component schemas of a server, each with the module
// that registered it.
class Operations {
 public:
  // With the schemas every operation may answer with (sharedSchemas),
  // registered by kiln itself.
  Operations();

  // The registrant of what is added from now on (a module's name).
  void setOwner(std::string_view owner) {
    names_.setOwner(owner);
    routes_.setOwner(owner);
    schemaOwners_.setOwner(owner);
  }

  // Adds an operation; one whose operation ID, or method and path (their
  // parameters' names aside), another registered already is refused,
  // naming both registrants.
  Status add(Operation op);
  // Adds a component schema. The same name registered again with the same
  // schema is accepted (records that several modules document); a
  // different schema under a taken name is refused, naming both.
  Status addSchema(std::string name, nlohmann::ordered_json schema);

  // A sentence of the usage guidance for automated clients at the top of
  // the document (what to call first, how to follow up), in the order
  // given.
  void addGuidance(std::string sentence) { guidance_.push_back(std::move(sentence)); }

  // The operations through which clients follow a queued job (an answer
  // 202): one that streams its progress (taking the job's id as the path
  // parameter "id") and one that reads it. Set once, by the module that
  // serves them; the document's queued operations point at them.
  struct JobFollowUp {
    std::string wait;
    std::string get;
  };
  Status setJobFollowUp(JobFollowUp followUp);

  const std::vector<Operation>& list() const { return ops_; }
  const std::vector<std::string>& guidance() const { return guidance_; }
  const std::optional<JobFollowUp>& jobFollowUp() const { return followUp_; }
  const Operation* find(std::string_view operationId) const;
  const std::map<std::string, nlohmann::ordered_json, std::less<>>& schemas() const { return schemas_; }

 private:
  Registrations names_;    // operation IDs
  Registrations routes_;   // "METHOD /path"
  Registrations schemaOwners_;
  std::vector<Operation> ops_;
  std::vector<std::string> guidance_;
  std::optional<JobFollowUp> followUp_;
  std::string followUpOwner_;
  std::map<std::string, nlohmann::ordered_json, std::less<>> schemas_;
};

// ErrorResponse (every failure's body), StatusResponse and Job (the answer
// of a queued job).
std::map<std::string, nlohmann::ordered_json> sharedSchemas();

}  // namespace kiln::api
