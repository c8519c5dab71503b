// Checks answers of the API against its OpenAPI document with a real JSON
// Schema validator (valijson, draft 7; the document keeps to the keywords
// that mean the same in draft 7 and in the 2020-12 dialect of OpenAPI 3.1).
//
// For a request (method and target) it finds the documented operation with
// the server's own router (literal path segments win over parameters), picks
// the response object of the answer's status (or "default" when the
// document has one), compares the Content-Type with the documented media
// type and validates the body: JSON as its schema, an event stream event by
// event, each "data:" line as the schema documented for its event.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/operations.h"
#include "core/error.h"

namespace kiln::test {

// One answer as a client saw it.
struct Answer {
  int status = 0;
  std::string contentType;  // the Content-Type header as sent; empty when absent
  std::string body;
  bool bodyRead = true;  // false: only the head was read (HEAD, or a head-only read)
  bool complete = true;  // false: a stream that was cut before its end
};

class OpenAPICheck {
 public:
  // Reads `document` and compiles every schema of every response; fails
  // when the text is not JSON or a schema cannot be compiled.
  static Result<std::unique_ptr<OpenAPICheck>> load(std::string_view document);
  // The operations the daemon registers (every built-in module's), over
  // no Engine or job service: what they route and document, never run.
  static const api::Operations& daemonOperations();
  // Those operations with `handlers` in place of theirs and none for the
  // others (which answer 501): the daemon's routes and document around
  // handlers of a test's own. A handler for an operation the daemon does
  // not have fails the test.
  static api::Operations daemonOperationsWith(const std::map<std::string, api::Handler, std::less<>>& handlers);
  // The document the daemon serves (the built-in modules' handlers decide
  // which operations answer 501).
  static const std::string& daemonDocument();
  // That document, compiled once.
  static const OpenAPICheck& builtIn();

  ~OpenAPICheck();
  OpenAPICheck(const OpenAPICheck&) = delete;
  OpenAPICheck& operator=(const OpenAPICheck&) = delete;

  // The operationId answering `method` on `target` (its query is ignored),
  // or nullopt when no operation has that method and path.
  std::optional<std::string> operationFor(std::string_view method, std::string_view target) const;
  // The statuses documented for an operation, ascending ("default" is not
  // a status and is left out); empty for an unknown operation.
  std::vector<int> documentedStatuses(std::string_view operationId) const;

  // Nothing when the document allows `answer` for the request; otherwise
  // what differs, naming the request, the operation and the status.
  // Switching protocols (101) is not checked, nor are paths outside "/api"
  // (the web UI's files).
  Status check(std::string_view method, std::string_view target, const Answer& answer) const;

 private:
  struct Impl;
  explicit OpenAPICheck(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kiln::test
