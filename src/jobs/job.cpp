/*
 * Turns job records and queued messages into JSON text and reads the messages back. encodeEnvelope
 * lays the ID, action and target over the payload's own fields in one object; decodeEnvelope takes
 * them out again, so that only the payload's fields remain in fields. Times go through formatTime.
 */
#include "jobs/job.h"

#include <ctime>
#include <utility>

#include "core/clock.h"
#include "core/json.h"

namespace kiln::jobs {

std::string formatTime(std::int64_t unixMillis) {
  auto [tm, millis] = calendarTime(unixMillis, true);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // Whole seconds get no fraction; 120 ms is padded to "120" and trimmed to ".12". The check also
  // keeps the loop from emptying "000".
  if (millis != 0) {
    std::string frac = fmt::format("{:03}", millis);
    while (frac.back() == '0') frac.pop_back();
    out += '.' + frac;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    // The sign is already taken, so the division works on a positive offset: -12600 seconds gives
    // -03:30.
    if (off < 0) off = -off;
    out += fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
  }
  return out;
}

std::string toJSON(const Job& job) {
  Fields j;
  j["id"] = job.ID;
  j["action"] = job.Action;
  j["label"] = job.Label;
  j["target"] = job.Target;
  j["state"] = job.State;
  j["created_at"] = formatTime(job.CreatedAt);
  if (job.StartedAt) j["started_at"] = formatTime(*job.StartedAt);
  if (job.FinishedAt) j["finished_at"] = formatTime(*job.FinishedAt);
  if (!job.Error.empty()) j["error"] = job.Error;
  if (!job.Result.empty()) j["result"] = job.Result;
  j["logs"] = job.Logs;
  return j.dump();
}

std::string encodeEnvelope(const Envelope& e) {
  Fields j = e.fields.is_object() ? e.fields : Fields::object();
  // Written after the copy, so these keys win over payload fields of the same name.
  j["id"] = e.ID;
  j["action"] = e.Action;
  j["target"] = e.Target;
  return j.dump();
}

Result<Envelope> decodeEnvelope(std::string_view text) {
  // Queued messages are read back from the database: outside text, whose
  // nesting is capped before anything copies it.
  Fields j = KILN_TRY(parseOrderedJSON(text));
  if (!j.is_object()) return fail("json: payload is not an object");
  Envelope e;
  KILN_TRY(fields::get(j, "id", e.ID));
  KILN_TRY(fields::get(j, "action", e.Action));
  KILN_TRY(fields::get(j, "target", e.Target));
  j.erase("id");
  j.erase("action");
  j.erase("target");
  e.fields = std::move(j);
  return e;
}

}  // namespace kiln::jobs
