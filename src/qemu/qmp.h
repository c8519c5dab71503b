// QMP control channel: a small client for the QEMU Machine Protocol socket
// every running VM listens on.
//
// A connection is opened for one operation and closed at its end. Dialling
// reads the greeting and negotiates capabilities; after that each command is
// one JSON object written to the socket, and the client reads messages until
// the command's reply, keeping asynchronous events aside.
//
// Failures come in two kinds that callers must tell apart:
//  - kQMPRefused: QEMU answered the command with an error reply. The command
//    had no effect and the connection stays usable.
//  - kQMPUnknown: anything else that went wrong on the wire (connect failure,
//    deadline, connection closed, undecodable or oversized message). When it
//    happens after a command was written, whether QEMU carried the command out
//    is unknown. The connection must not be used further.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/context.h"
#include "core/error.h"
#include "core/fd.h"
#include "core/json.h"

namespace kiln::qemu {

extern const ErrorTag kQMPRefused;  // QEMU answered with an error reply
extern const ErrorTag kQMPUnknown;  // transport or decoding failure: outcome unknown

// At most this many asynchronous events are kept per connection; later ones
// are dropped.
inline constexpr std::size_t kQMPMaxEvents = 256;
// One message larger than this ends the connection with a decoding failure.
// Messages nested deeper than kMaxJSONDepth (core/json.h) are refused too.
inline constexpr std::size_t kQMPMaxMessage = 16u << 20;

// One row of "query-jobs" or "query-block-jobs" in a common form.
struct QMPJob {
  std::string id;
  std::string status;
  std::string failure;  // the job's error text; empty when it succeeded
};

// Turns a "query-jobs" reply into rows (keys id, status, error).
Result<std::vector<QMPJob>> jobStatuses(const nlohmann::json& reply);
// Turns a "query-block-jobs" reply into rows (keys device as id, status,
// error).
Result<std::vector<QMPJob>> blockJobStatuses(const nlohmann::json& reply);

using QMPJobExtractor = std::function<Result<std::vector<QMPJob>>(const nlohmann::json&)>;

// One block device from "query-block"; the image fields are empty (and the
// size 0) when nothing is inserted.
struct QMPBlockDevice {
  std::string device;
  bool inserted = false;
  std::string nodeName;
  std::string filename;
  std::uint64_t virtualSize = 0;
};

// The bytes QEMU writes on a QMP connection, turned into messages: JSON
// objects one after another, normally one per line, though nothing in the
// protocol promises line feeds or that a read ends where a message does.
// Pure (bytes in, messages out): the client feeds what it reads.
class QMPDecoder {
 public:
  // `maxMessage` replaces kQMPMaxMessage (the fuzz target uses a small one).
  explicit QMPDecoder(std::size_t maxMessage = kQMPMaxMessage) : maxMessage_(maxMessage) {}

  // Appends bytes received from the peer.
  void feed(std::string_view bytes);
  // The next whole message, or nullopt until more bytes arrive. Fails
  // (kQMPUnknown, "qmp decode: ...") on text that is not a JSON object, a
  // message larger than kQMPMaxMessage or nested deeper than kMaxJSONDepth
  // (both refused before the message has all arrived), or malformed JSON.
  // A failure is final: every later call gives it again.
  Result<std::optional<nlohmann::json>> next();
  // True while part of a message has arrived and the rest has not.
  bool midMessage() const { return inMessage_; }

 private:
  Result<std::optional<nlohmann::json>> scan();
  void compact();

  // buf_[0, scanPos_) has been scanned; a message in progress starts at
  // msgStart_. Bytes before msgStart_ (or before scanPos_ when no message
  // has started) are consumed and dropped at the next compaction.
  std::size_t maxMessage_;
  std::string buf_;
  std::size_t scanPos_ = 0;
  std::size_t msgStart_ = 0;
  bool inMessage_ = false;
  JSONNesting nesting_;
  std::optional<Error> failure_;
};

// What a decoded message is to a client waiting for a reply.
enum class QMPMessageKind {
  Reply,  // the answer to the command in flight
  Event,  // an asynchronous event, kept aside
};

// Classifies one message of the stream. A reply is replaced by its
// "return" value (null when it has none); an event is left whole. An
// "error" member fails with kQMPRefused ("qmp <class>: <desc>"); an error
// member that is not an object, or an event name that is not a string,
// fails with kQMPUnknown.
Result<QMPMessageKind> classifyQMPMessage(nlohmann::json& message);

// One QMP connection, used by one thread at a time (interrupt() excepted).
// Any failure while reading or writing the stream closes it (QEMU's error
// replies do not). QEMU serves one QMP client at a time: while a connection
// is open, another one's dial waits for its greeting until it times out. A
// moved-from client may only be destroyed or assigned to.
class QMPClient {
 public:
  // Connects to the QMP socket at `socket` within `timeout`, reads the
  // greeting and negotiates capabilities, all within `timeout` again.
  // Failures: "qmp greeting: ...", "qmp capabilities: ...", or the connect
  // error; the connection is closed.
  static Result<QMPClient> dial(const std::string& socket, Clock::duration timeout);
  // The same, then gives every command that follows `commands` together
  // (the deadline of one short operation).
  static Result<QMPClient> dial(const std::string& socket, Clock::duration timeout, Clock::duration commands);
  // The same handshake over an already connected stream socket.
  static Result<QMPClient> open(UniqueFd conn, Clock::duration timeout);

  QMPClient(QMPClient&&) noexcept;
  QMPClient& operator=(QMPClient&&) noexcept;
  ~QMPClient();

  // Read/write deadline for what follows; nullopt clears it (operations
  // then wait for as long as it takes).
  void setDeadline(std::optional<Clock::time_point> deadline);
  void setTimeout(Clock::duration timeout) { setDeadline(Clock::now() + timeout); }
  void clearDeadline() { setDeadline(std::nullopt); }
  std::optional<Clock::time_point> deadline() const;

  // Sends `command` (without arguments, or with `arguments`; null arguments
  // count as none) and gives the raw "return" value of its reply (null when
  // the reply carries none). Arguments that cannot be encoded (invalid
  // UTF-8) fail before anything is sent, with neither identity.
  Result<nlohmann::json> execute(std::string_view command);
  Result<nlohmann::json> execute(std::string_view command, const nlohmann::json& arguments);

  // Reads messages until the next reply; events met on the way are kept.
  Result<nlohmann::json> reply();

  // Passes the open descriptor `fd` to QEMU under `name` ("getfd").
  Status sendFile(std::string_view name, int fd);

  // Polls job `jobID` with `query` ("query-jobs" or "query-block-jobs") every
  // 500 ms until it concludes, then dismisses it. Each poll has a 10-second
  // deadline; the whole wait is bounded by `timeout` and by `ctx`. `noun`
  // names the job in messages ("backup", "snapshot"). The last poll's
  // deadline stays set afterwards.
  Status awaitJobStatus(const Context& ctx, std::string_view query, std::string_view jobID,
                        std::string_view noun, Clock::duration timeout,
                        const QMPJobExtractor& extract);
  // One poll of awaitJobStatus, for callers that poll over a connection of
  // their own each time (so that the monitor stays free between polls):
  // false while the job runs; once it has concluded, dismisses it and gives
  // true, or fails with the job's error. Sets the 10-second poll deadline.
  Result<bool> pollJob(std::string_view query, std::string_view jobID, std::string_view noun,
                       const QMPJobExtractor& extract);

  // The block devices QEMU reports ("query-block").
  Result<std::vector<QMPBlockDevice>> queryBlock();
  // The node name of the attached image whose file name is exactly `path`;
  // "no attached disk for <path>" when there is none.
  Result<std::string> blockNodeForFile(std::string_view path);

  // "system_powerdown" / "system_reset" with a 5-second deadline, cleared
  // afterwards.
  Status powerdown();
  Status reset();

  // Reads messages until the next asynchronous event and gives it whole; it
  // is not added to events(). For waiting on an event after a command's
  // reply (a device's removal, say), bounded by the deadline. A stray reply
  // on the way (no command is in flight) is skipped.
  Result<nlohmann::json> nextEvent();

  // Asynchronous events received so far (whole messages, in arrival order).
  const std::vector<nlohmann::json>& events() const;
  void clearEvents();

  // Closes the connection. Later operations fail with kQMPUnknown.
  void close();
  // Safe from any thread while the client is alive: makes a blocked read or
  // write return (with kQMPUnknown) and every later operation fail. Used to
  // end a wait when a context is cancelled.
  void interrupt();

  struct Impl;

 private:
  explicit QMPClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kiln::qemu
