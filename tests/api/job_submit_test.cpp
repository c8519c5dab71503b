// Job submission as the routes see it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/job_submit.h"

namespace kiln::api {
namespace {

// A queue whose flags pick the answer. They are tried in the order failing, refusing, unknown, and
// the first one set decides. An error returns before `last` is stored, so `last` holds only a
// request that was accepted.
class FakeQueue : public JobQueue {
 public:
  bool failing = false;
  bool refusing = false;
  bool unknown = false;
  std::optional<jobs::Request> last;
  Result<nlohmann::json> submit(const Context&, const jobs::Request& r) override {
    if (failing) return fail("database is locked");
    // Unlike the plain failure above, this error carries a kind beside its text.
    if (refusing) return fail(Error("json: cannot decode field \"force\"", &jobs::kBadPayload));
    if (unknown) return fail(Error("unknown action \"vm.fly\"", &jobs::kUnknownAction));
    last = r;
    return nlohmann::json{{"id", "j1"}, {"action", r.action}, {"state", "pending"}};
  }
};

TEST(SubmitJob, Replies) {
  Request req;
  auto payload = jobs::request("vm.start", "web1", jobs::NoPayload{});

  // A null queue is a valid argument and is answered, not dereferenced.
  auto none = submitJob(nullptr, req, payload);
  EXPECT_EQ(none.status, 503);
  EXPECT_EQ(nlohmann::json::parse(none.body)["error"], "job queue unavailable");

  FakeQueue queue;
  queue.failing = true;
  auto failed = submitJob(&queue, req, payload);
  EXPECT_EQ(failed.status, 503);
  // The queue's own text, "database is locked", is replaced by a fixed message.
  EXPECT_EQ(nlohmann::json::parse(failed.body)["error"], "could not enqueue job");

  // Each flag is cleared before the next is set, since failing would otherwise win over refusing.
  queue.failing = false;
  queue.refusing = true;
  auto refused = submitJob(&queue, req, payload);
  EXPECT_EQ(refused.status, 400) << "a payload the action refuses is the caller's error";
  EXPECT_EQ(nlohmann::json::parse(refused.body)["error"], "json: cannot decode field \"force\"")
      << "in the check's own words";

  queue.refusing = false;
  queue.unknown = true;
  auto unknown = submitJob(&queue, req, payload);
  EXPECT_EQ(unknown.status, 501) << "no module of this build runs the action: nothing to retry";
  EXPECT_EQ(nlohmann::json::parse(unknown.body)["error"], "unknown action \"vm.fly\"");

  queue.unknown = false;
  auto ok = submitJob(&queue, req, payload);
  EXPECT_EQ(ok.status, 202);
  EXPECT_EQ(ok.header("Content-Type"), "application/json");
  EXPECT_EQ(ok.body.back(), '\n');
  auto job = nlohmann::json::parse(ok.body);
  EXPECT_EQ(job["state"], "pending");
  EXPECT_EQ(job["action"], "vm.start");
  // Checked before it is dereferenced below; the three errors above left it empty.
  ASSERT_TRUE(queue.last);
  EXPECT_EQ(queue.last->action, "vm.start");
  EXPECT_EQ(queue.last->target, "web1");
}

}  // namespace
}  // namespace kiln::api
