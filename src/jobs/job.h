// Job records: the durable record of one lengthy operation, the message
// that queues it and their JSON forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "jobs/action.h"

namespace kiln::jobs {

inline constexpr std::string_view kStatePending = "pending";
inline constexpr std::string_view kStateRunning = "running";
inline constexpr std::string_view kStateSucceeded = "succeeded";
inline constexpr std::string_view kStateFailed = "failed";

// The rule of Job::Finished, for callers that hold only the state (such as
// a feed event).
inline bool isFinishedState(std::string_view state) { return state == kStateSucceeded || state == kStateFailed; }

struct Job {
  std::string ID;
  std::string Action;
  std::string Label;       // from the action table, on every read
  bool IsPrivate = false;  // from the action table, on every read
  std::string Target;
  std::string State;
  std::int64_t CreatedAt = 0;  // Unix milliseconds
  std::optional<std::int64_t> StartedAt;
  std::optional<std::int64_t> FinishedAt;
  std::string Error;
  std::string Result;
  std::vector<std::string> Logs;  // filled only by Get

  bool Private() const { return IsPrivate; }
  bool Finished() const { return isFinishedState(State); }
  bool Active() const { return State == kStatePending || State == kStateRunning; }
  bool operator==(const Job&) const = default;
};

// The JSON object of a job (times in RFC 3339, local zone; optional fields
// left out when empty; "logs" always present).
std::string toJSON(const Job& job);

// A time in Unix milliseconds as RFC 3339 in the local zone with up to nine
// fractional digits, trailing zeros dropped ("Z" for UTC).
std::string formatTime(std::int64_t unixMillis);

// ---- the queued message of a job ----

// What the queue carries for a job: its ID, action and target beside the
// payload's own fields, in one JSON object.
struct Envelope {
  std::string ID;
  std::string Action;
  std::string Target;
  Fields fields = Fields::object();
};

std::string encodeEnvelope(const Envelope& e);
// Reads a queued message back; a value of the wrong type fails naming its
// key. The fields are decoded by the action (ActionTable::decode).
Result<Envelope> decodeEnvelope(std::string_view text);

}  // namespace kiln::jobs
