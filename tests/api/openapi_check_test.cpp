// The checker the daemon tests run every answer through: it must find the
// operation as the router does and catch each kind of drift between an
// answer and the document.
#include "support/openapi_check.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kiln::test {
namespace {

using nlohmann::json;

// This is a job the document accepts unchanged, as the "queued job" row shows. It leaves out
// started_at, finished_at and error, which the finished job adds, so those keys have to stay
// optional. Its created_at carries a fraction and a zone offset, while the finished job's times
// end in Z, so both forms of time are exercised.
const json kJob = {{"id", "0b6c3a52-58d6-4c51-9d6b-1f3c1a7f2a10"},
                   {"action", "vm.start"},
                   {"label", "Start virtual machine"},
                   {"target", "demo"},
                   {"state", "pending"},
                   {"created_at", "2024-05-01T10:00:00.5+02:00"},
                   {"logs", json::array()}};

// The job arrives by value, so kJob stays untouched and calls can be nested. An existing key is
// replaced and a new one is added: with(kJob, "state", "failed") changes a value, with(kJob,
// "bogus", 1) adds a key.
json with(json j, const std::string& key, json value) {
  j[key] = std::move(value);
  return j;
}
// Erasing a key the object lacks does nothing, so a typing mistake in the key would hand back an
// unchanged, still valid job.
json without(json j, const std::string& key) {
  j.erase(key);
  return j;
}

// Builds the body of an event stream. It opens with a comment block, which the checker has to
// tolerate since the accepted streams contain it. A blank line closes each event, and dump()
// without an indent writes no line breaks, so one data line holds the whole value.
std::string events(std::initializer_list<std::pair<std::string, json>> list) {
  std::string out = ": ping\n\n";
  for (const auto& [name, data] : list) out += "event: " + name + "\ndata: " + data.dump() + "\n\n";
  return out;
}

TEST(OpenAPICheck, FindsTheOperationAsTheRouterDoes) {
  const auto& check = OpenAPICheck::builtIn();
  struct Case {
    std::string method, target;
    // An empty optional means that no operation may be found. That covers both an unknown path and
    // a known path under a method it does not have, such as PUT on /api/vms.
    std::optional<std::string> id;
  } cases[] = {
      {"GET", "/api/jobs/stream", "streamJobs"},  // a literal segment beats {id}
      {"GET", "/api/jobs/0b6c3a52", "getJob"},
      {"GET", "/api/jobs/0b6c3a52/wait", "waitJob"},
      {"GET", "/api/jobs?page=2&state=failed", "listJobs"},
      {"DELETE", "/api/vms/demo/usb/assignments/k1", "unassignUSB"},
      {"DELETE", "/api/vms/demo/usb/att1", "detachUSB"},
      {"GET", "/api/vms/demo/backups/schedule", "getBackupSchedule"},
      {"POST", "/api/vms/demo/backups/prune", "pruneBackups"},
      {"POST", "/api/vms/demo/backups/20240501/restore", "restoreBackup"},
      {"PATCH", "/api/me/password", "changePassword"},
      {"PUT", "/api/vms", std::nullopt},
      {"GET", "/api/nothing/here", std::nullopt},
      {"GET", "/api/vms//start", std::nullopt},  // a parameter is never empty
  };
  // The whole optional is compared, so a row expecting nothing fails when some operation is found.
  // The jobs row with "?page=2&state=failed" expects the same operation as the bare path, so the
  // query must not take part in the match.
  for (const auto& c : cases) EXPECT_EQ(check.operationFor(c.method, c.target), c.id) << c.method << " " << c.target;
}

TEST(OpenAPICheck, AcceptsAnswersTheDocumentAllows) {
  // Some rows pass although no operation or no usual answer stands behind them: PUT on /api/vms
  // finds no operation, yet its 405 with an error body is allowed. The cut stream sets both
  // trailing fields of Answer, and its half-written "event: upd" passes, whereas the unterminated
  // event in CatchesDrift leaves them at their defaults and is refused.
  const auto& check = OpenAPICheck::builtIn();
  struct Case {
    const char* name;
    std::string method, target;
    Answer answer;
  } cases[] = {
      {"queued job", "POST", "/api/vms/demo/start", {202, "application/json", kJob.dump() + "\n"}},
      {"finished job", "GET", "/api/jobs/x",
       {200, "application/json",
        with(with(with(with(kJob, "state", "failed"), "started_at", "2024-05-01T08:00:01Z"), "finished_at",
                  "2024-05-01T08:00:02.123456789Z"),
             "error", "vm not found")
            .dump()}},
      {"error", "GET", "/api/vms/ghost", {404, "application/json", R"({"error":"vm not found"})"}},
      {"new session token", "PATCH", "/api/me/password", {200, "application/json", R"({"token":"eyJ.x.y"})"}},
      {"catalog with capabilities", "GET", "/api/catalog",
       {200, "application/json",
        R"([{"id":"debian-12","distro":"debian","version":"12","arch":"arm64","display_name":"Debian 12",
             "description":"d","tags":[],"downloaded":false,"size_bytes":0,
             "provisioning":[{"provisioner":"cloud-init","raw":true}]}])"}},
      {"no body", "DELETE", "/api/catalog/debian-12", {204, "", ""}},
      {"wait stream", "GET", "/api/jobs/x/wait",
       {200, "text/event-stream", events({{"update", kJob}, {"done", with(kJob, "state", "succeeded")}})}},
      {"cut wait stream", "GET", "/api/jobs/x/wait",
       {200, "text/event-stream", events({{"update", kJob}}) + "event: upd", true, false}},
      {"method not allowed", "PUT", "/api/vms", {405, "application/json", R"({"error":"method not allowed"})"}},
      {"not built", "GET", "/api/usb/devices", {501, "application/json", R"({"error":"not implemented yet"})"}},
      {"head only", "GET", "/api/vms", {200, "application/json; charset=utf-8", "", false}},
      {"switching protocols", "GET", "/api/events", {101, "", ""}},
  };
  for (const auto& c : cases) {
    // The message is streamed just when the expectation fails, so error() is not asked of a result
    // that holds no error.
    auto checked = check.check(c.method, c.target, c.answer);
    EXPECT_TRUE(checked) << c.name << ": " << checked.error().message();
  }
}

// Each kind of drift fails, and the failure names the operation and status.
TEST(OpenAPICheck, CatchesDrift) {
  const auto& check = OpenAPICheck::builtIn();
  struct Case {
    const char* name;
    std::string method, target;
    Answer answer;
    // A piece of text the message must contain, chosen to show that the intended rule refused the
    // answer. Without it, a row could pass because some unrelated rule failed first.
    std::string want;  // in the failure
  } cases[] = {
      {"extra key", "POST", "/api/vms/demo/start", {202, "application/json", with(kJob, "bogus", 1).dump()},
       "bogus"},
      {"misspelt key", "POST", "/api/vms/demo/start",
       {202, "application/json", with(without(kJob, "label"), "lable", "Start").dump()}, "label"},
      {"wrong type", "POST", "/api/vms/demo/start", {202, "application/json", with(kJob, "logs", "none").dump()},
       "logs"},
      {"value outside the enum", "POST", "/api/vms/demo/start",
       {202, "application/json", with(kJob, "state", "sleeping").dump()}, "state"},
      {"bad time", "POST", "/api/vms/demo/start",
       {202, "application/json", with(kJob, "created_at", "yesterday").dump()}, "created_at"},
      {"undocumented status", "POST", "/api/vms/demo/start", {418, "application/json", R"({"error":"teapot"})"},
       "status 418 is not documented"},
      {"plain-text error", "GET", "/api/vms/ghost", {404, "text/plain; charset=utf-8", "vm not found\n"},
       "Content-Type"},
      {"error that is not JSON", "GET", "/api/vms/ghost", {404, "application/json", "vm not found"}, "not JSON"},
      {"error with another key", "GET", "/api/vms/ghost", {404, "application/json", R"({"message":"x"})"},
       "getVM"},
      {"status instead of a token", "PATCH", "/api/me/password",
       {200, "application/json", R"({"status":"ok"})"}, "changePassword"},
      {"provisioning as text", "GET", "/api/catalog",
       {200, "application/json",
        R"([{"id":"debian-12","distro":"debian","version":"12","arch":"arm64","display_name":"Debian 12",
             "description":"d","tags":[],"downloaded":false,"size_bytes":0,"provisioning":"cloud-init"}])"},
       "provisioning"},
      {"body where none is documented", "DELETE", "/api/catalog/debian-12", {204, "application/json", "{}"},
       "no body"},
      {"one job instead of events", "GET", "/api/jobs/x/wait", {200, "application/json", kJob.dump()},
       "Content-Type"},
      {"undocumented event", "GET", "/api/jobs/x/wait",
       {200, "text/event-stream", events({{"progress", kJob}})}, "progress"},
      {"event data that is not a job", "GET", "/api/jobs/x/wait",
       {200, "text/event-stream", events({{"done", json{{"state", "succeeded"}}}})}, "event 1"},
      {"unterminated event", "GET", "/api/jobs/x/wait",
       {200, "text/event-stream", "event: done\ndata: " + kJob.dump() + "\n"}, "ends inside"},
      {"plain-text method refusal", "PUT", "/api/vms", {405, "text/plain; charset=utf-8", "method not allowed\n"},
       "Content-Type"},
      {"no operation", "GET", "/api/nothing", {200, "application/json", "{}"}, "no operation"},
  };
  // A row that is wrongly accepted ends the test at once, because the lines after it read an error
  // that would not exist. The message must then hold three more things besides the row's own text:
  // for the teapot row, "status 418 is not documented", "POST /api/vms/demo/start" and "418".
  for (const auto& c : cases) {
    auto checked = check.check(c.method, c.target, c.answer);
    ASSERT_FALSE(checked) << c.name;
    const std::string& why = checked.error().message();
    EXPECT_NE(why.find(c.want), std::string::npos) << c.name << ": " << why;
    EXPECT_NE(why.find(c.method + " " + c.target), std::string::npos) << c.name << ": " << why;
    EXPECT_NE(why.find(std::to_string(c.answer.status)), std::string::npos) << c.name << ": " << why;
  }
}

// A document with a "default" answer takes every status it does not list;
// without one, such a status fails.
TEST(OpenAPICheck, DefaultAnswerTakesUnlistedStatuses) {
  // The library turns a braced list into an object when each element is a pair that starts with a
  // string, and into an array otherwise. That is why an object with a single key needs doubled
  // braces, while {"n"} after "required" becomes the array ["n"]. Dropping a pair of braces
  // changes the document without a compile error.
  json doc = {
      {"openapi", "3.1.0"},
      {"paths",
       {{"/api/things/{id}",
         {{"get",
           {{"operationId", "getThing"},
            {"responses",
             {{"200",
               {{"description", "ok"},
                {"content",
                 {{"application/json",
                   {{"schema", {{"$ref", "#/components/schemas/Thing"}}}}}}}}},
              {"default",
               {{"description", "failure"},
                {"content",
                 {{"application/json", {{"schema", {{"$ref", "#/components/schemas/Error"}}}}}}}}}}}}}}}}},
      {"components",
       {{"schemas",
         {{"Thing",
           {{"type", "object"},
            {"properties", {{"n", {{"type", "integer"}, {"minimum", 1}}}}},
            {"required", {"n"}},
            {"additionalProperties", false}}},
          {"Error",
           {{"type", "object"},
            {"properties", {{"error", {{"type", "string"}}}}},
            {"required", {"error"}},
            {"additionalProperties", false}}}}}}}};
  auto withDefault = OpenAPICheck::load(doc.dump());
  ASSERT_TRUE(withDefault) << withDefault.error().message();
  // The integer n has a minimum of 1, so 3 passes and 0 fails under status 200. Status 502 is not
  // listed and falls to "default", whose own schema still applies: an error object passes there,
  // and {"n":3}, which is valid for 200, does not.
  EXPECT_TRUE((*withDefault)->check("GET", "/api/things/a", {200, "application/json", R"({"n":3})"}));
  EXPECT_FALSE((*withDefault)->check("GET", "/api/things/a", {200, "application/json", R"({"n":0})"}));
  EXPECT_TRUE((*withDefault)->check("GET", "/api/things/a", {502, "application/json", R"({"error":"x"})"}));
  EXPECT_FALSE((*withDefault)->check("GET", "/api/things/a", {502, "application/json", R"({"n":3})"}));
  // "default" is no status number, so the list holds 200 alone.
  EXPECT_EQ((*withDefault)->documentedStatuses("getThing"), std::vector<int>{200});

  // The first checker was loaded from dumped text, so the same document can be edited here and
  // loaded again. The 502 answer below is the one accepted earlier, which leaves the missing
  // "default" as the sole reason for the refusal.
  doc["paths"]["/api/things/{id}"]["get"]["responses"].erase("default");
  auto strict = OpenAPICheck::load(doc.dump());
  ASSERT_TRUE(strict) << strict.error().message();
  auto refused = (*strict)->check("GET", "/api/things/a", {502, "application/json", R"({"error":"x"})"});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("status 502 is not documented"), std::string::npos)
      << refused.error().message();

  // Text that does not parse has to come back as a failed result, not as an exception that escapes
  // load.
  EXPECT_FALSE(OpenAPICheck::load("not json"));
}

}  // namespace
}  // namespace kiln::test
