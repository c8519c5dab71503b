// Job records and queued messages: times, the job JSON and the message's
// round trip through the queue body.
#include <stdlib.h>
#include <time.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "jobs/job.h"

namespace kiln::jobs {
namespace {

using Json = nlohmann::ordered_json;

// Switches the time zone for one scope and puts the old one back. TZ belongs to the whole process,
// so this must not overlap with threads that read the environment or format local times. tzset()
// follows each change so that the C library takes up the new value.
class LocalZone {
 public:
  explicit LocalZone(const char* tz) {
    // Copied into a string before setenv runs, because the pointer from getenv may not survive a
    // change to the variable.
    if (const char* old = ::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~LocalZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty means TZ was not set at all, and the destructor then removes it; a TZ set to "" is a
  // different state and is restored as such.
  std::optional<std::string> old_;
};

TEST(JobTest, FormatTime) {
  struct Case {
    const char* tz;
    std::int64_t ms;
    std::string want;
  };
  // POSIX zone strings count westwards, so the sign is the reverse of the printed offset: "CET-1"
  // gives +01:00 and "EST5" gives -05:00. In the last row 22:13:20 plus 5:30 passes midnight, so
  // the date moves to the 15th.
  const std::vector<Case> cases = {
      {"UTC", 1700000000123, "2023-11-14T22:13:20.123Z"},
      {"UTC", 1700000000100, "2023-11-14T22:13:20.1Z"},  // trailing zeros dropped
      {"UTC", 1700000000000, "2023-11-14T22:13:20Z"},
      {"CET-1", 1700000000050, "2023-11-14T23:13:20.05+01:00"},
      {"EST5", 1700000000000, "2023-11-14T17:13:20-05:00"},
      {"<+0530>-5:30", 1700000000000, "2023-11-15T03:43:20+05:30"},
  };
  for (const auto& tc : cases) {
    LocalZone zone(tc.tz);
    EXPECT_EQ(formatTime(tc.ms), tc.want) << tc.tz;
  }
}

TEST(JobTest, JobJSONLeavesOutEmptyOptionalFields) {
  LocalZone zone("UTC");
  Job j;
  j.ID = "id-1";
  j.Action = "vm.start";
  j.Label = "Start virtual machine";
  j.Target = "web";
  j.State = "pending";
  j.CreatedAt = 1700000000123;
  Json pending = Json::parse(toJSON(j));
  std::vector<std::string> keys;
  // The ordered JSON type keeps keys as they were written, so this checks their order as well as
  // which are present.
  for (const auto& [k, v] : pending.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "action", "label", "target", "state", "created_at", "logs"}));
  EXPECT_EQ(pending["created_at"], "2023-11-14T22:13:20.123Z");
  EXPECT_TRUE(pending["logs"].is_array());

  j.State = "failed";
  j.StartedAt = 1700000001000;
  j.FinishedAt = 1700000002500;
  j.Error = "boom";
  j.Result = "web";
  j.Logs = {"a", "b"};
  Json failed = Json::parse(toJSON(j));
  EXPECT_EQ(failed["started_at"], "2023-11-14T22:13:21Z");
  // 2500 ms past the base second gives 22.5: the fraction is kept but its trailing zeros are not.
  EXPECT_EQ(failed["finished_at"], "2023-11-14T22:13:22.5Z");
  EXPECT_EQ(failed["error"], "boom");
  EXPECT_EQ(failed["result"], "web");
  EXPECT_EQ(failed["logs"], Json::array({"a", "b"}));
}

TEST(JobTest, EnvelopeRoundTrip) {
  Envelope e{"job", "vm.reboot", "web", Fields{{"force", true}, {"nested", {{"a", 1}}}}};
  std::string text = encodeEnvelope(e);
  Json j = Json::parse(text);
  EXPECT_EQ(j["id"], "job");
  EXPECT_EQ(j["action"], "vm.reboot");
  EXPECT_EQ(j["target"], "web");
  EXPECT_EQ(j["force"], true) << "the payload's fields sit beside the job's";
  auto back = decodeEnvelope(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->ID, "job");
  EXPECT_EQ(back->Action, "vm.reboot");
  EXPECT_EQ(back->Target, "web");
  // The job's own keys must be taken out again on decoding; id, action or target left among the
  // fields would break this equality.
  EXPECT_EQ(back->fields, (Fields{{"force", true}, {"nested", {{"a", 1}}}}));
}

TEST(JobTest, EnvelopeDecodeErrors) {
  struct Case {
    std::string body, want;
  };
  // "[1]" parses as JSON and is refused for its shape, while the next two are objects with a key
  // of the wrong type.
  const std::vector<Case> cases = {
      {"not json", "invalid JSON: line 1, column 2: syntax error while parsing value - invalid literal"},
      {"[1]", "json: payload is not an object"},
      {R"({"action": 5})", "json: cannot decode field \"action\""},
      {R"({"id": ["x"]})", "json: cannot decode field \"id\""},
      // A stored message is outside text too: nesting is capped before
      // anything copies or serialises it, even under a key nobody reads.
      {R"({"action": "vm.start", "target": "web", "extra": )" + std::string(100000, '[') +
           std::string(100000, ']') + "}",
       "invalid JSON: nested deeper than 64 levels"},
  };
  for (const auto& tc : cases) {
    auto r = decodeEnvelope(tc.body);
    ASSERT_FALSE(r) << tc.body;
    EXPECT_EQ(r.error().message(), tc.want) << tc.body;
  }
  // Only the keys that are there are read; null means absent.
  auto partial = decodeEnvelope(R"({"action": "vm.start", "target": "web", "id": null})");
  ASSERT_TRUE(partial) << partial.error().message();
  EXPECT_EQ(partial->Action, "vm.start");
  EXPECT_EQ(partial->Target, "web");
  // The same key holding an array is an error above; null alone is treated like a missing key and
  // leaves the ID empty.
  EXPECT_EQ(partial->ID, "");
}

}  // namespace
}  // namespace kiln::jobs
