/*
 * Talks to the agent inside a guest over a Unix socket, one JSON line per message, and builds the
 * Driver's guest operations on that. A new connection first synchronises, which throws away
 * whatever an earlier client left in the stream; after that, execute writes one command and reads
 * one reply line. Reads and writes wait against one absolute deadline kept by the client. Bytes go
 * from the socket into QGAReader, which cuts them into lines, then through JSON parsing and error
 * extraction to the decoders, which produce typed records.
 */
#include "vm/guest_agent.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/text.h"
#include "platform/socket.h"
#include "qemu/qmp.h"
#include "vm/driver.h"

namespace kiln::vm {

using json = nlohmann::json;

const ErrorTag kGuestAgentUnavailable{"qemu guest agent is not responding", ErrorKind::Unavailable};

namespace {

constexpr std::size_t kReadChunk = 4096;
// This byte cannot occur in valid UTF-8 and so not inside a JSON reply, which makes it a clear
// mark in the stream.
constexpr char kDelimiter = '\xff';

// "qemu guest agent is not responding: <cause>", identified as unavailable.
Error unavailable(const Error& cause) {
  return Error(fmt::format("{}: {}", kGuestAgentUnavailable.name, cause.message()), &kGuestAgentUnavailable);
}

// An absent or null member reads as an empty string, so details an agent leaves out do not fail
// the reply. A member of another type does.
Result<std::string> text(const json& obj, const char* key, std::string_view what) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return failf("guest agent decode {}: {} is not a string", what, key);
  return it->get<std::string>();
}

// Absent or null reads as 0, and a fraction such as 3.5 is refused. For an unsigned T a negative
// value is refused as well, since converting -1 would give a huge number.
template <typename T>
Result<T> number(const json& obj, const char* key, std::string_view what) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return T{};
  if (!it->is_number_integer()) return failf("guest agent decode {}: {} is not an integer", what, key);
  if constexpr (std::is_unsigned_v<T>) {
    if (!it->is_number_unsigned()) return failf("guest agent decode {}: {} is negative", what, key);
  }
  return it->get<T>();
}

// One reply line as JSON, nested no deeper than the cap.
Result<json> parseLine(std::string_view line) {
  auto j = parseJSON(line);
  if (!j) return failf("guest agent decode: {}", j.error().message());
  return j;
}

// The "return" value of a reply, or QEMU's error record.
Result<json> replyResult(json reply) {
  if (!reply.is_object()) return fail("guest agent decode: reply is not an object");
  // Looked at before "return", so a reply that has both counts as a failure. The tag lets callers
  // tell a refusal by the agent from a transport or decoding error.
  if (auto it = reply.find("error"); it != reply.end()) {
    if (!it->is_object()) return fail("guest agent decode: error is not an object");
    std::string cls = KILN_TRY(text(*it, "class", "error"));
    std::string desc = KILN_TRY(text(*it, "desc", "error"));
    return fail(Error(fmt::format("qmp {}: {}", cls, desc), &qemu::kQMPRefused));
  }
  auto ret = reply.find("return");
  // A reply without "return" gives JSON null and no error; the caller decides whether null is
  // acceptable.
  if (ret == reply.end()) return json();
  return std::move(*ret);
}

// Entries are checked along with the list. Looking up a key in a non-object finds nothing, so
// without this check an entry such as 5 would decode to a record of empty fields.
Status requireList(const json& value, std::string_view what) {
  if (!value.is_array()) return failf("guest agent decode {}: reply is not a list", what);
  for (const auto& row : value) {
    if (!row.is_object()) return failf("guest agent decode {}: entry is not an object", what);
  }
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------
// Decoders

Result<GuestOSInfo> decodeGuestOSInfo(const json& value) {
  constexpr std::string_view what = "guest-get-osinfo";
  if (!value.is_object()) return failf("guest agent decode {}: reply is not an object", what);
  // Each member is optional: an empty object decodes to a record of empty strings.
  GuestOSInfo os;
  os.ID = KILN_TRY(text(value, "id", what));
  os.Name = KILN_TRY(text(value, "name", what));
  os.PrettyName = KILN_TRY(text(value, "pretty-name", what));
  os.Version = KILN_TRY(text(value, "version", what));
  os.VersionID = KILN_TRY(text(value, "version-id", what));
  os.KernelRelease = KILN_TRY(text(value, "kernel-release", what));
  os.KernelVersion = KILN_TRY(text(value, "kernel-version", what));
  os.Machine = KILN_TRY(text(value, "machine", what));
  return os;
}

Result<std::vector<GuestInterface>> decodeGuestInterfaces(const json& value) {
  constexpr std::string_view what = "guest-network-get-interfaces";
  KILN_TRY(requireList(value, what));
  std::vector<GuestInterface> out;
  for (const auto& row : value) {
    GuestInterface iface;
    iface.Name = KILN_TRY(text(row, "name", what));
    iface.HardwareAddress = KILN_TRY(text(row, "hardware-address", what));
    // A missing or null list leaves IPAddresses empty, while one malformed address fails the whole
    // reply.
    if (auto it = row.find("ip-addresses"); it != row.end() && !it->is_null()) {
      KILN_TRY(requireList(*it, what));
      for (const auto& a : *it) {
        GuestIPAddress addr;
        addr.Address = KILN_TRY(text(a, "ip-address", what));
        addr.Type = KILN_TRY(text(a, "ip-address-type", what));
        addr.Prefix = KILN_TRY(number<int>(a, "prefix", what));
        iface.IPAddresses.push_back(std::move(addr));
      }
    }
    out.push_back(std::move(iface));
  }
  return out;
}

Result<std::vector<GuestFilesystem>> decodeGuestFilesystems(const json& value) {
  constexpr std::string_view what = "guest-get-fsinfo";
  KILN_TRY(requireList(value, what));
  std::vector<GuestFilesystem> out;
  for (const auto& row : value) {
    GuestFilesystem fs;
    fs.Name = KILN_TRY(text(row, "name", what));
    fs.Mountpoint = KILN_TRY(text(row, "mountpoint", what));
    fs.Type = KILN_TRY(text(row, "type", what));
    // Sizes the agent leaves out become 0 and cannot be told from a real 0 afterwards.
    fs.TotalBytes = KILN_TRY(number<std::uint64_t>(row, "total-bytes", what));
    fs.UsedBytes = KILN_TRY(number<std::uint64_t>(row, "used-bytes", what));
    out.push_back(std::move(fs));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Reply framing

void QGAReader::feed(std::string_view bytes) { buf_.append(bytes); }

// Without a delimiter the whole buffer is dropped, so skipped bytes neither pile up nor count
// against the line limit. Bytes after a delimiter are kept as the start of the next line. scanned_
// goes back to 0 because positions in the buffer have moved.
bool QGAReader::skipToDelimiter() {
  auto pos = buf_.find(kDelimiter);
  if (pos == std::string::npos) {
    buf_.clear();
    scanned_ = 0;
    return false;
  }
  buf_.erase(0, pos + 1);
  scanned_ = 0;
  return true;
}

Result<std::optional<std::string>> QGAReader::nextLine() {
  auto tooLong = [this] { return failf("guest agent response exceeds {}", formatLimit(maxLine_)); };
  // scanned_ counts the leading bytes known to hold no line feed, so only new bytes are searched:
  // after 4096 bytes without one, the next search starts at 4096. An empty optional tells the
  // caller to feed more.
  auto pos = buf_.find('\n', scanned_);
  if (pos == std::string::npos) {
    // Checked even before the line is complete, or a peer that sends no line feed could grow the
    // buffer without end. A line of exactly maxLine_ bytes is still accepted.
    if (buf_.size() > maxLine_) return tooLong();
    scanned_ = buf_.size();
    return std::optional<std::string>();
  }
  if (pos > maxLine_) return tooLong();
  std::string line = buf_.substr(0, pos);
  // Bytes after the line feed stay buffered for the next call, which has to search them from the
  // start.
  buf_.erase(0, pos + 1);
  scanned_ = 0;
  return std::optional<std::string>(std::move(line));
}

Result<json> decodeGuestAgentReply(std::string_view line) { return replyResult(KILN_TRY(parseLine(line))); }

// ---------------------------------------------------------------------------
// Client

struct QGAClient::Impl {
  UniqueFd conn;
  Clock::time_point deadline;
  QGAReader reader;

  Status usable() const {
    if (!conn.valid()) return fail("guest agent connection is closed");
    return {};
  }

  // The deadline is a point in time and not a span per call, so a peer that sends a byte now and
  // then cannot stretch the wait.
  Status waitReady(short what, std::string_view op) {
    KILN_TRY(usable());
    auto ready = waitFd(conn.get(), what, deadline);
    if (!ready) return failErrno(ready.error().sysErrno(), fmt::format("guest agent {}", op));
    if (!*ready) return failf("guest agent {}: i/o timeout", op);
    return {};
  }

  Status write(std::string_view data) {
    while (!data.empty()) {
      KILN_TRY(waitReady(POLLOUT, "write"));
      // MSG_DONTWAIT keeps the call from blocking past the deadline if the socket is no longer
      // writable after the wait; EAGAIN then leads back to waitReady. MSG_NOSIGNAL turns a closed
      // peer into an EPIPE error instead of a signal.
      ssize_t n = ::send(conn.get(), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return failErrno(errno, "guest agent write");
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  // Feeds one chunk from the socket to the reader; fails when the peer
  // closed.
  Status fill() {
    char chunk[kReadChunk];
    for (;;) {
      KILN_TRY(waitReady(POLLIN, "read"));
      ssize_t n = ::recv(conn.get(), chunk, sizeof chunk, MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return failErrno(errno, "guest agent read");
      }
      if (n == 0) return fail("guest agent read: connection closed");
      reader.feed(std::string_view(chunk, static_cast<std::size_t>(n)));
      return {};
    }
  }

  Status skipToDelimiter() {
    while (!reader.skipToDelimiter()) KILN_TRY(fill());
    return {};
  }

  Result<std::string> readLine() {
    for (;;) {
      // The buffer is asked before the socket, because one chunk can hold several lines and
      // waiting for more bytes could then run into the deadline for nothing.
      auto line = KILN_TRY(reader.nextLine());
      if (line) return std::move(*line);
      KILN_TRY(fill());
    }
  }

  Result<json> read() { return parseLine(KILN_TRY(readLine())); }

  Status send(std::string_view command, const json* arguments) {
    json cmd = json::object();
    cmd["execute"] = command;
    if (arguments != nullptr && !arguments->is_null()) cmd["arguments"] = *arguments;
    std::string line;
    // dump throws on strings that are not valid UTF-8; the exception is turned into an ordinary
    // error here.
    try {
      line = cmd.dump();
    } catch (const json::exception& e) {
      return failf("guest agent encode: {}", e.what());
    }
    line += '\n';
    return write(line);
  }

  Result<json> execute(std::string_view command, const json* arguments) {
    KILN_TRY(send(command, arguments));
    return decodeGuestAgentReply(KILN_TRY(readLine()));
  }

  Status sync() {
    auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    // Taken from the clock so that it is unlikely to match the id of an earlier session. The mask
    // keeps 31 bits, so the number is never negative.
    const std::int64_t id = static_cast<std::int64_t>(now.count()) & 0x7fffffff;
    // The leading delimiter makes the agent discard a partial command left by an earlier client.
    // The agent puts the same byte in front of its answer to guest-sync-delimited, so skipping to
    // it drops stale replies, and the echoed id shows that the line read next answers this
    // request.
    KILN_TRY(write(std::string_view(&kDelimiter, 1)));
    json args{{"id", id}};
    KILN_TRY(send("guest-sync-delimited", &args));
    KILN_TRY(skipToDelimiter());
    json ret = KILN_TRY(decodeGuestAgentReply(KILN_TRY(readLine())));
    if (!ret.is_number_integer() || ret.get<std::int64_t>() != id) return fail("guest agent sync mismatch");
    return {};
  }
};

QGAClient::QGAClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
QGAClient::QGAClient(QGAClient&&) noexcept = default;
QGAClient& QGAClient::operator=(QGAClient&&) noexcept = default;
QGAClient::~QGAClient() = default;

Result<QGAClient> QGAClient::dial(const std::string& socket, Clock::duration timeout) {
  auto impl = std::make_unique<Impl>();
  impl->conn = KILN_TRY(platform::connectUnix(socket, timeout));
  // Set after connecting, so the sync gets the full timeout. The deadline stays in force
  // afterwards, and later commands share what is left of it until the caller sets another.
  impl->deadline = Clock::now() + timeout;
  if (auto st = impl->sync(); !st) {
    impl->conn.reset();
    return fail(std::move(st).error());
  }
  return QGAClient(std::move(impl));
}

void QGAClient::setDeadline(Clock::time_point deadline) { impl_->deadline = deadline; }

Status QGAClient::send(std::string_view command) { return impl_->send(command, nullptr); }
Status QGAClient::send(std::string_view command, const json& arguments) { return impl_->send(command, &arguments); }
Result<json> QGAClient::read() { return impl_->read(); }
Result<json> QGAClient::execute(std::string_view command) { return impl_->execute(command, nullptr); }
Result<json> QGAClient::execute(std::string_view command, const json& arguments) {
  return impl_->execute(command, &arguments);
}

void QGAClient::close() {
  // A moved-from client has no impl_. After closing, further reads and writes fail in usable()
  // without touching a descriptor.
  if (impl_) impl_->conn.reset();
}

// ---------------------------------------------------------------------------
// Driver operations over the guest agent. None but GuestReboot takes the VM's
// lock: reading details and freezing around a backup change nothing the
// lifecycle lock guards.

Result<GuestAgentInfo> Driver::GuestAgentInfo(const Context& ctx, const std::string& id) {
  KILN_TRY(ctx.check());
  if (!Status(id).running()) return fail(Error(kGuestAgentUnavailable.name, &kGuestAgentUnavailable));
  // The conversation ends with the caller's time when that is shorter.
  auto dialed = QGAClient::dial(qgaPath(id), ctx.remaining(guestAgent_.dial));
  if (!dialed) return fail(unavailable(dialed.error()));
  QGAClient& client = *dialed;

  vm::GuestAgentInfo info;
  // The one answer that must arrive: a socket that accepts connections does not yet show that
  // commands are being served.
  auto version = client.execute("guest-info");
  if (!version) return fail(unavailable(version.error()));
  if (version->is_object()) {
    auto v = text(*version, "version", "guest-info");
    if (!v) return fail(unavailable(v.error()));
    info.Version = std::move(*v);
  }
  // The optional details never fail the call: an agent that does not know
  // a command (or answers it oddly) just leaves that detail out.
  if (auto host = client.execute("guest-get-host-name"); host && host->is_object()) {
    if (auto name = text(*host, "host-name", "guest-get-host-name")) info.Hostname = std::move(*name);
  }
  if (auto os = client.execute("guest-get-osinfo")) {
    if (auto decoded = decodeGuestOSInfo(*os)) info.OS = std::move(*decoded);
  }
  if (auto ifaces = client.execute("guest-network-get-interfaces")) {
    // Assigned only when the entire list decoded, so one odd entry leaves the list out instead of
    // half filled.
    if (auto decoded = decodeGuestInterfaces(*ifaces)) info.Interfaces = std::move(*decoded);
  }
  if (auto fs = client.execute("guest-get-fsinfo")) {
    if (auto decoded = decodeGuestFilesystems(*fs)) info.Filesystems = std::move(*decoded);
  }
  client.close();
  return info;
}

FreezeOutcome Driver::freezeGuest(const std::string& id) {
  auto client = QGAClient::dial(qgaPath(id), guestAgent_.dial);
  // A guest without an agent is backed up without freezing.
  if (!client) return {};
  // Replaces the deadline set by dial, part of which connecting and syncing have already used.
  client->setTimeout(guestAgent_.freeze);
  auto r = client->execute("guest-fsfreeze-freeze");
  // Closed without waiting for the thaw, because thawOnce opens a connection of its own.
  client->close();
  // After an error or a timeout it is unknown whether the guest froze its filesystems, so the
  // caller gets the flag and the error side by side.
  FreezeOutcome out;
  out.attempted = true;  // even a failed freeze needs a thaw
  if (!r) out.result = fail(std::move(r).error());
  return out;
}

kiln::Status Driver::thawOnce(const std::string& id) {
  auto client = KILN_TRY(QGAClient::dial(qgaPath(id), guestAgent_.thawDial));
  client.setTimeout(guestAgent_.thaw);
  auto r = client.execute("guest-fsfreeze-thaw");
  client.close();
  if (!r) return fail(std::move(r).error());
  return {};
}

// Writers in the guest hang while its filesystems are frozen, so a failed thaw is tried again,
// each time over a new connection. The time limit is checked only after a failure: at least one
// attempt is made, and the total can pass thawGiveUp by one pause and one attempt. The error
// returned is that of the last attempt.
kiln::Status Driver::thawGuest(const std::string& id) {
  const auto first = Clock::now();
  for (;;) {
    auto st = thawOnce(id);
    if (st) return {};
    if (Clock::now() - first >= guestAgent_.thawGiveUp) return st;
    std::this_thread::sleep_for(guestAgent_.thawRetry);
  }
}

kiln::Status Driver::GuestReboot(const Context& ctx, const std::string& id) {
  auto lock = KILN_TRY(LockContext(ctx, id));
  // A stopped VM counts as success, as it does for Shutdown and Reboot.
  if (!Status(id).running()) return {};
  auto client = QGAClient::dial(qgaPath(id), guestAgent_.dial);
  if (!client) return fail(std::move(client).error().wrap("guest agent is not responding; force the reboot instead"));
  // The guest goes down without answering; waiting for a reply would only
  // run into the deadline.
  auto st = client->send("guest-shutdown", json{{"mode", "reboot"}});
  client->close();
  // Success says only that the request was written to the socket, not that the guest has
  // restarted.
  return st;
}

}  // namespace kiln::vm
