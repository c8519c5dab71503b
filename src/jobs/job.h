// Job records: the durable record of one lengthy operation, the request
// that creates it (Payload) and their JSON forms. JSON is produced and
// parsed as text here so that callers need not include nlohmann/json.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "engine/engine.h"
#include "model/types.h"

namespace kiln::jobs {

inline constexpr std::string_view kStatePending = "pending";
inline constexpr std::string_view kStateRunning = "running";
inline constexpr std::string_view kStateSucceeded = "succeeded";
inline constexpr std::string_view kStateFailed = "failed";

// The one action whose jobs are internal and hidden from users.
inline constexpr std::string_view kScreenshotAction = "vm.screenshot";

// The rules of Job::Private and Job::Finished, for callers that hold only
// the action or the state (such as a feed event).
inline bool isPrivateAction(std::string_view action) { return action == kScreenshotAction; }
inline bool isFinishedState(std::string_view state) { return state == kStateSucceeded || state == kStateFailed; }

struct Job {
  std::string ID;
  std::string Action;
  std::string Label;  // derived from Action on every read
  std::string Target;
  std::string State;
  std::int64_t CreatedAt = 0;  // Unix milliseconds
  std::optional<std::int64_t> StartedAt;
  std::optional<std::int64_t> FinishedAt;
  std::string Error;
  std::string Result;
  std::vector<std::string> Logs;  // filled only by Get

  bool Private() const { return isPrivateAction(Action); }
  bool Finished() const { return isFinishedState(State); }
  bool Active() const { return State == kStatePending || State == kStateRunning; }
  bool operator==(const Job&) const = default;
};

// The human label of an action; the action name itself when it has none.
std::string actionLabel(std::string_view action);

// The JSON object of a job (times in RFC 3339, local zone; optional fields
// left out when empty; "logs" always present).
std::string toJSON(const Job& job);

// A time in Unix milliseconds as RFC 3339 in the local zone with up to nine
// fractional digits, trailing zeros dropped ("Z" for UTC).
std::string formatTime(std::int64_t unixMillis);

// ---- the request records carried by a Payload ----

struct USBParams {
  std::string device_id;
  std::string fingerprint;
  std::string attachment_id;
  std::string assignment_key;
  bool operator==(const USBParams&) const = default;
};

// Every member optional: an absent one keeps the current setting.
struct UpdateHardwareParams {
  std::optional<std::string> name;
  std::optional<bool> autostart;
  std::optional<int> cpus;
  std::optional<int> memory_mib;
  std::optional<int> disk_size_gib;
  std::optional<std::vector<std::string>> tags;
  bool operator==(const UpdateHardwareParams&) const = default;
};

struct DiskParams {
  std::string image_id;
  std::string id;
  std::string name;
  int size_gib = 0;
  bool operator==(const DiskParams&) const = default;
};

struct NetworkParams {
  std::string name;
  std::string mode;
  std::string uplink;
  std::string parent;
  int tag = 0;
  std::string address;
  std::string device;
  std::vector<std::string> members;
  std::vector<model::VLAN> vlans;
  bool operator==(const NetworkParams&) const = default;
};

struct BackupParams {
  std::string timestamp;
  bool as_new = false;
  bool prune = false;
  bool operator==(const BackupParams&) const = default;
};

struct SnapshotParams {
  std::string tag;
  bool include_ram = false;
  bool operator==(const SnapshotParams&) const = default;
};

// A job request. Submit replaces ID with the new job's id.
struct Payload {
  engine::InterfaceParams Interface;
  USBParams USB;
  UpdateHardwareParams Hardware;
  DiskParams Disk;
  std::string ID;
  std::string Action;
  std::string Target;
  bool Force = false;
  engine::CreateVMParams VM;
  std::vector<std::string> SSHKeys;
  NetworkParams Network;
  BackupParams Backup;
  SnapshotParams Snapshot;
  engine::GuestSetupParams GuestSetup;
};

// The payload as JSON (every key written).
std::string encodePayload(const Payload& p);
// Parses a payload; absent keys keep their zero values, values of the
// wrong type fail with an error naming the key.
Result<Payload> decodePayload(std::string_view text);

}  // namespace kiln::jobs
