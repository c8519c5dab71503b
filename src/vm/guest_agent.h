// Guest agent channel: a small client for the QEMU guest agent that answers
// on the virtio serial port QEMU exposes as guest-agent.sock in the VM's run
// directory, and the records the agent's answers are turned into.
//
// The protocol is line based: one JSON command ("execute", "arguments") per
// line, one reply ("return" or "error") per line. Each conversation starts
// with a synchronisation handshake: a raw 0xFF byte resets the agent's
// parser, "guest-sync-delimited" makes the agent answer with its own 0xFF
// delimiter before the reply, so whatever an earlier, abandoned conversation
// left queued is skipped. A connection is opened for one operation and
// closed at its end.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/context.h"
#include "core/error.h"
#include "core/fd.h"

namespace kiln::vm {

// "qemu guest agent is not responding": the VM is not running, or its agent
// did not answer the connection or "guest-info".
extern const ErrorTag kGuestAgentUnavailable;

// A reply line longer than this is refused without decoding it.
inline constexpr std::size_t kGuestAgentMaxLine = 1u << 20;

struct GuestOSInfo {
  std::string ID;
  std::string Name;
  std::string PrettyName;
  std::string Version;
  std::string VersionID;
  std::string KernelRelease;
  std::string KernelVersion;
  std::string Machine;

  bool operator==(const GuestOSInfo&) const = default;
};

struct GuestIPAddress {
  std::string Address;
  std::string Type;  // "ipv4" or "ipv6", as the agent reports it
  int Prefix = 0;

  bool operator==(const GuestIPAddress&) const = default;
};

struct GuestInterface {
  std::string Name;
  std::string HardwareAddress;
  std::vector<GuestIPAddress> IPAddresses;

  bool operator==(const GuestInterface&) const = default;
};

struct GuestFilesystem {
  std::string Name;
  std::string Mountpoint;
  std::string Type;
  std::uint64_t TotalBytes = 0;
  std::uint64_t UsedBytes = 0;

  bool operator==(const GuestFilesystem&) const = default;
};

// What the guest reports about itself. Only Version is always known; the
// other details are empty (or absent) when the agent does not support them.
struct GuestAgentInfo {
  std::string Version;
  std::string Hostname;
  std::optional<GuestOSInfo> OS;
  std::vector<GuestInterface> Interfaces;
  std::vector<GuestFilesystem> Filesystems;
};

// How long guest agent operations may take. The defaults are the ones the
// system runs with; tests shorten them.
struct GuestAgentTimeouts {
  // Connection and the whole information or reboot conversation.
  std::chrono::milliseconds dial{3000};
  // "guest-fsfreeze-freeze" once connected.
  std::chrono::milliseconds freeze{60000};
  // Connection of one thaw attempt, then "guest-fsfreeze-thaw".
  std::chrono::milliseconds thawDial{5000};
  std::chrono::milliseconds thaw{30000};
  // Pause between thaw attempts, and how long attempts go on.
  std::chrono::milliseconds thawRetry{500};
  std::chrono::milliseconds thawGiveUp{120000};
};

// Decoders of the agent's "return" values (exposed for tests). Missing keys
// leave fields empty; values of the wrong type are errors.
Result<GuestOSInfo> decodeGuestOSInfo(const nlohmann::json& value);
Result<std::vector<GuestInterface>> decodeGuestInterfaces(const nlohmann::json& value);
Result<std::vector<GuestFilesystem>> decodeGuestFilesystems(const nlohmann::json& value);

// The bytes a guest agent connection brings, turned into reply lines: the
// synchronisation handshake skips everything up to the agent's 0xFF
// delimiter, then each reply is one line. Pure (bytes in, lines out): the
// client feeds what it reads.
class QGAReader {
 public:
  // `maxLine` replaces kGuestAgentMaxLine (the fuzz target uses a small one).
  explicit QGAReader(std::size_t maxLine = kGuestAgentMaxLine) : maxLine_(maxLine) {}

  // Appends bytes received from the agent.
  void feed(std::string_view bytes);
  // Drops everything up to and including the agent's 0xFF delimiter. False
  // when it has not arrived yet (what was fed so far is dropped).
  bool skipToDelimiter();
  // The next line without its line feed, or nullopt until it is complete.
  // Fails with "guest agent response exceeds 1 MiB" once a line is longer
  // than kGuestAgentMaxLine, without waiting for its end.
  Result<std::optional<std::string>> nextLine();

 private:
  std::size_t maxLine_;
  std::string buf_;
  std::size_t scanned_ = 0;  // buf_[0, scanned_) holds no line feed
};

// Decodes one reply line ("guest agent decode: ..." when it is not JSON, is
// nested deeper than kMaxJSONDepth or is not an object) and gives its
// "return" value (null when the reply has none). An "error" member becomes
// "qmp <class>: <desc>" with identity qemu::kQMPRefused.
Result<nlohmann::json> decodeGuestAgentReply(std::string_view line);

// One synchronised guest agent connection, used by one thread at a time.
// Reads and writes fail once the deadline has passed; after any transport
// failure the connection must not be used further.
class QGAClient {
 public:
  // Connects to `socket` within `timeout`, sets the deadline to now +
  // `timeout` (it stays for the whole conversation unless replaced) and
  // synchronises. Failures: the connect error, "guest agent sync
  // mismatch", or the read/write error; the connection is closed.
  static Result<QGAClient> dial(const std::string& socket, Clock::duration timeout);

  QGAClient(QGAClient&&) noexcept;
  QGAClient& operator=(QGAClient&&) noexcept;
  ~QGAClient();

  void setDeadline(Clock::time_point deadline);
  void setTimeout(Clock::duration timeout) { setDeadline(Clock::now() + timeout); }

  // Writes {"execute": command[, "arguments": arguments]} and a line feed;
  // null arguments count as none.
  Status send(std::string_view command);
  Status send(std::string_view command, const nlohmann::json& arguments);
  // Reads the next line (at most kGuestAgentMaxLine bytes) and decodes it.
  Result<nlohmann::json> read();
  // send, then read one reply. An "error" member becomes "qmp <class>:
  // <desc>" with identity qemu::kQMPRefused; otherwise gives the "return"
  // value (null when the reply has none).
  Result<nlohmann::json> execute(std::string_view command);
  Result<nlohmann::json> execute(std::string_view command, const nlohmann::json& arguments);

  void close();

  struct Impl;

 private:
  explicit QGAClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kiln::vm
