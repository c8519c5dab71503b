// The one mapping from an error to its HTTP answer: the status follows the
// kind, wherever the kind came from, and an internal failure's text reaches
// the log, never the body.
#include "api/errors.h"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "auth/accounts.h"
#include "auth/validate.h"
#include "core/context.h"
#include "db/sqlite.h"
#include "engine/engine.h"
#include "jobs/action.h"
#include "manifest/manifest_store.h"
#include "qemu/qmp.h"
#include "storage/storage.h"
#include "support/capture_sink.h"
#include "vm/driver.h"
#include "vm/guest_agent.h"
#include "vm/runtime.h"

namespace kiln::api {
namespace {

// Drives one table of errors through both httpStatus and errorResponse, and a second table through
// the closed set of kinds. Each row builds an error with no, one or several identities, wraps or
// joins it where that matters, and names the status expected. For the full answer, a request
// carries a capturing logger in its context, so a test can compare what the client reads with what
// was logged. This tag is an identity with no kind of its own, for the row that has to fall back
// to 500.
const ErrorTag kUntyped{"untyped"};

// One row: the error is held whole, so the same object goes to httpStatus, to errorResponse and
// into the comparison of the texts.
struct Case {
  const char* name;
  Error error;
  // Also picks the branch of the test: at 500 the text must be hidden and logged, at any other
  // value shown and not logged.
  int status;
};

// The composite rows depend on the order of their identities. "qmp connect failure" puts
// kUnavailable before kQMPUnknown and so gives 503, where kQMPUnknown alone gives 409. "internal
// identity defers" starts with kQMPRefused, which alone gives 500, yet the kUnavailable added
// after it decides: an internal kind does not end the search. In "joined" the first error has no
// identity, so the running VM's 409 is found in the second.
std::vector<Case> cases() {
  return {
      // One per kind, from the kinds' own identities.
      {"not found", Error("vm not found", &kinds::kNotFound), 404},
      {"invalid argument", Error("name is required", &kinds::kInvalidArgument), 400},
      {"conflict", Error("vm web is running; stop it first", &kinds::kConflict), 409},
      {"unavailable", Error("try again", &kinds::kUnavailable), 503},
      {"not implemented", Error("USB pass-through is not available yet", &kinds::kNotImplemented), 501},
      {"unauthenticated", Error("unauthorized", &kinds::kUnauthenticated), 401},
      {"permission denied", Error("administrator role required", &kinds::kPermissionDenied), 403},
      {"resource exhausted", Error("too many login attempts", &kinds::kResourceExhausted), 429},
      {"outcome unknown", Error("NIC removal not confirmed", &kinds::kOutcomeUnknown), 409},
      {"internal", Error("open /data/web.db: permission denied", &kinds::kInternal), 500},
      // The identities of the modules, by the kind they were given.
      {"missing manifest", Error("network not found", &manifest::ErrNotFound), 404},
      {"no rows", Error("sql: no rows in result set", &db::kNoRows), 404},
      {"invalid id", Error("invalid resource ID", &storage::kInvalidID), 400},
      {"invalid account input", Error("name is required", &auth::ErrInvalidInput), 400},
      {"invalid credentials", Error("invalid credentials", &auth::ErrInvalidCredentials), 401},
      {"wrong current password", Error("current password is incorrect", &auth::ErrIncorrectPassword), 401},
      {"unknown action", Error("unknown action \"vm.fly\"", &jobs::kUnknownAction), 501},
      {"uncertain network change",
       Error("network change needs recovery; stop/start the VM to reconcile: qmp read: EOF",
             &vm::kNetworkStateUncertain),
       409},
      {"running vm", Error("stop the VM before changing hardware", &vm::kVMRunning), 409},
      {"module not built", Error("uploaded media are not available yet", &engine::kNotAvailable), 501},
      {"silent guest agent", Error("qemu guest agent is not responding", &vm::kGuestAgentUnavailable), 503},
      {"no bridge", Error("bridge networking is not available yet", &vm::kBridgeUnavailable), 503},
      {"canceled", Error("context canceled", &kCanceled), 503},
      {"deadline", Error("context deadline exceeded", &kDeadlineExceeded), 503},
      // QEMU did not confirm: never an invitation to retry blindly.
      {"qmp outcome unknown", Error("qmp read: connection reset", &qemu::kQMPUnknown), 409},
      // A monitor that could not be reached was sent nothing: retry later.
      {"qmp connect failure",
       Error("connect qmp.sock: no such file or directory").withId(&kinds::kUnavailable).withId(&qemu::kQMPUnknown),
       503},
      {"qmp refused", Error("qmp GenericError: no such device", &qemu::kQMPRefused), 500},
      // Kinds travel with the identities through wrapping and joining.
      {"wrapped", Error("vm not found", &manifest::ErrNotFound).wrap("resolve vm web").wrap("start"), 404},
      {"joined", Error::join({Error("stop vm a: timeout"), Error("vm b is running", &vm::kVMRunning)}), 409},
      {"added identity", Error("disk busy").withId(&kinds::kConflict).wrap("resize"), 409},
      // The first identity with a kind decides.
      {"first kind wins", Error("gone", &kinds::kNotFound).withId(&kinds::kConflict), 404},
      {"internal identity defers", Error("refused", &qemu::kQMPRefused).withId(&kinds::kUnavailable), 503},
      // Nothing classified it: internal.
      {"untagged", Error("sql: database disk image is malformed"), 500},
      {"tag without a kind", Error("odd", &kUntyped), 500},
      {"errno", Error::fromErrno(EACCES, "open /data/vms/web.yml"), 500},
  };
}

// Every kind of the closed set has its status (a kind added without one
// fails here).
TEST(ErrorAnswer, StatusFollowsTheKind) {
  // The statuses are written out here a second time on purpose: a changed mapping then fails until
  // this table is changed with it.
  const std::map<ErrorKind, int> table = {
      {ErrorKind::Internal, 500},        {ErrorKind::NotFound, 404},          {ErrorKind::InvalidArgument, 400},
      {ErrorKind::Conflict, 409},        {ErrorKind::Unavailable, 503},       {ErrorKind::NotImplemented, 501},
      {ErrorKind::Unauthenticated, 401}, {ErrorKind::PermissionDenied, 403},  {ErrorKind::ResourceExhausted, 429},
      {ErrorKind::OutcomeUnknown, 409},
  };
  for (ErrorKind kind : kAllErrorKinds) {
    // ASSERT, because at() in the next check would throw for a kind that has no row.
    ASSERT_TRUE(table.contains(kind)) << "kind " << static_cast<int>(kind) << " has no status in this table";
    EXPECT_EQ(httpStatus(kind), table.at(kind)) << static_cast<int>(kind);
  }
  // The loop cannot see a row whose kind is absent from kAllErrorKinds; the comparison of sizes
  // does.
  EXPECT_EQ(std::size(kAllErrorKinds), table.size());
}

// An error that says when to come back carries it to the answer.
TEST(ErrorAnswer, RetryAfterTravelsWithTheError) {
  Request req;
  // The delay is set before wrap(), so 12 has to survive the added context to reach the header.
  Response limited = errorResponse(
      req, Error("too many login attempts", &kinds::kResourceExhausted).withRetryAfter(12).wrap("sign in"));
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.header("Retry-After"), "12");
  Response busy = errorResponse(req, Error("server busy", &kinds::kUnavailable).withRetryAfter(1));
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.header("Retry-After"), "1");
  // No delay was set, and an absent header reads as the empty string.
  EXPECT_EQ(errorResponse(req, Error("gone", &kinds::kNotFound)).header("Retry-After"), "");
}

TEST(ErrorAnswer, EveryErrorAnswersItsStatusAndOnlyInternalOnesAreHidden) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    // A new sink for each row, so that a record left by an earlier row can neither satisfy nor
    // break the checks.
    auto sink = std::make_shared<test::CaptureSink>();
    Request req;
    req.method = "GET";
    req.path = "/api/vms/web";
    // errorResponse finds its logger through the request's context. Level::Trace lets low-level
    // records through too, so the check for an empty sink covers them.
    req.ctx = Context::background().withLogger(Logger(sink, Level::Trace));

    // The mapping is checked on its own first, which tells a wrong status from an answer that was
    // built wrongly.
    EXPECT_EQ(httpStatus(c.error), c.status);
    Response res = errorResponse(req, c.error);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.header("Content-Type"), "application/json");
    // A body that is not JSON, or has no "error" member, throws here and fails the test.
    const std::string text = nlohmann::json::parse(res.body).at("error");
    if (c.status != 500) {
      EXPECT_EQ(text, c.error.message());
      EXPECT_TRUE(sink->records().empty()) << "only internal failures are logged here";
      continue;
    }
    EXPECT_EQ(text, "internal server error");
    // Searches the whole body, not only the "error" member. Keep the messages of the 500 rows free
    // of quotes and backslashes: JSON would escape them, and this compares raw text.
    EXPECT_EQ(res.body.find(c.error.message()), std::string::npos);
    auto logged = sink->find("request failed", "error", c.error.message());
    // ASSERT, because the record is dereferenced from here on.
    ASSERT_TRUE(logged) << "the full error is logged";
    EXPECT_EQ(logged->level, Level::Error);
    auto field = [&](const std::string& key) {
      for (const auto& f : logged->fields)
        if (f.key == key) return f.value;
      // A marker rather than an empty string, so that a missing field reads differently from an
      // empty one in a failure.
      return std::string("<absent>");
    };
    EXPECT_EQ(field("method"), "GET");
    EXPECT_EQ(field("path"), "/api/vms/web");
  }
}

}  // namespace
}  // namespace kiln::api
