/*
 * Sends commands to a QEMU monitor socket as JSON lines and takes the next message that is not an
 * event as the answer. QMPClient forwards to Impl: send writes, readSome feeds received bytes to
 * QMPDecoder, which cuts whole objects out of them, and classifyQMPMessage separates replies from
 * events. Commands are sent without an identifier, so order alone links a reply to its command;
 * that is why a broken stream is closed and not resynchronised. The socket is non-blocking, and
 * each read or write first passes waitReady, which applies the shared deadline and the interrupt
 * flag. Job polling, block queries and power commands are built on execute.
 */
#include "qemu/qmp.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/text.h"
#include "platform/socket.h"

namespace kiln::qemu {

using json = nlohmann::json;
using namespace std::chrono_literals;

const ErrorTag kQMPRefused{"qmp command refused", ErrorKind::Internal};
const ErrorTag kQMPUnknown{"qmp outcome unknown", ErrorKind::OutcomeUnknown};

namespace {

constexpr std::size_t kReadChunk = 4096;
constexpr auto kPollInterval = 500ms;
constexpr auto kPollDeadline = 10s;
constexpr auto kPowerDeadline = 5s;

std::unexpected<Error> unknown(std::string message) {
  return fail(Error(std::move(message), &kQMPUnknown));
}

// Keeps the errno-based error and adds the kQMPUnknown identity to it, so callers can test for
// either.
std::unexpected<Error> unknownErrno(int err, std::string_view context) {
  return fail(Error::fromErrno(err, context).withId(&kQMPUnknown));
}

// Without O_NONBLOCK a large sendmsg could block after poll reported room, out of the deadline's
// reach. The current flags are read first because F_SETFL replaces the whole set.
Status setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return failErrno(errno, "fcntl");
  return {};
}

// A missing key and a JSON null both give an empty string, so callers cannot tell them from an
// empty value. A value of another type fails, since the reply is then not in the expected shape.
Result<std::string> optionalString(const json& obj, const char* key, std::string_view what) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return unknown(fmt::format("qmp decode {}: {} is not a string", what, key));
  return it->get<std::string>();
}

// One malformed row fails the whole reply, so no partial list is returned. A row without "error"
// gets an empty failure, which pollJob reads as success.
Result<std::vector<QMPJob>> jobRows(const json& reply, const char* idKey, std::string_view what) {
  if (!reply.is_array()) return unknown(fmt::format("qmp decode {}: reply is not a list", what));
  std::vector<QMPJob> rows;
  for (const auto& row : reply) {
    if (!row.is_object()) return unknown(fmt::format("qmp decode {}: row is not an object", what));
    QMPJob job;
    job.id = KILN_TRY(optionalString(row, idKey, what));
    job.status = KILN_TRY(optionalString(row, "status", what));
    job.failure = KILN_TRY(optionalString(row, "error", what));
    rows.push_back(std::move(job));
  }
  return rows;
}

}  // namespace

Result<std::vector<QMPJob>> jobStatuses(const json& reply) { return jobRows(reply, "id", "query-jobs"); }

Result<std::vector<QMPJob>> blockJobStatuses(const json& reply) {
  return jobRows(reply, "device", "query-block-jobs");
}

// ---------------------------------------------------------------------------
// The stream decoder and the message kinds.

void QMPDecoder::feed(std::string_view bytes) { buf_.append(bytes); }

Result<std::optional<json>> QMPDecoder::next() {
  if (failure_) return fail(*failure_);
  auto r = scan();
  if (!r) failure_ = r.error();
  return r;
}

// Resumes at scanPos_, so a message arriving in many chunks is scanned once per byte and not from
// its start each time. Only whitespace may stand between messages.
Result<std::optional<json>> QMPDecoder::scan() {
  while (scanPos_ < buf_.size()) {
    char c = buf_[scanPos_];
    if (!inMessage_) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++scanPos_;
        continue;
      }
      if (c != '{') return unknown("qmp decode: message is not a JSON object");
      inMessage_ = true;
      msgStart_ = scanPos_;
      nesting_ = JSONNesting();
    }
    ++scanPos_;
    // The byte just taken is counted, so a message of exactly maxMessage_ bytes passes and the
    // next byte is refused, even if it would be the closing brace.
    if (scanPos_ - msgStart_ > maxMessage_)
      return unknown(fmt::format("qmp decode: message larger than {}", formatLimit(maxMessage_)));
    switch (nesting_.feed(c)) {
      case JSONNesting::Step::More:
        break;
      case JSONNesting::Step::TooDeep:
        return unknown(fmt::format("qmp decode: {}", nesting_.tooDeep().message()));
      case JSONNesting::Step::End: {
        // Returns without compacting: bytes after this message stay in the buffer, and the next
        // call continues from scanPos_. Several messages received in one chunk therefore come out
        // one per call.
        inMessage_ = false;
        auto msg = parseJSON(std::string_view(buf_).substr(msgStart_, scanPos_ - msgStart_));
        if (!msg) return unknown(fmt::format("qmp decode: {}", msg.error().message()));
        return std::optional<json>(std::move(*msg));
      }
    }
  }
  compact();
  return std::optional<json>();
}

// Runs only once the buffer is scanned to its end. With {"a":1}, a line feed and {"b" received,
// the second message starts at 8 and scanPos_ is 12; 8 bytes are erased, leaving scanPos_ 4 and
// msgStart_ 0. Both offsets must move with the erase, or the finished message would be cut at the
// wrong place.
void QMPDecoder::compact() {
  std::size_t keep = inMessage_ ? msgStart_ : scanPos_;
  if (keep == 0) return;
  buf_.erase(0, keep);
  scanPos_ -= keep;
  if (inMessage_) msgStart_ = 0;
}

// "error" is looked for first, then "event". What has neither counts as a reply, even without
// "return", so the greeting would pass for one too.
Result<QMPMessageKind> classifyQMPMessage(json& message) {
  if (auto it = message.find("error"); it != message.end()) {
    if (!it->is_object()) return unknown("qmp decode: error is not an object");
    std::string cls = KILN_TRY(optionalString(*it, "class", "error"));
    std::string desc = KILN_TRY(optionalString(*it, "desc", "error"));
    return fail(Error(fmt::format("qmp {}: {}", cls, desc), &kQMPRefused));
  }
  auto ev = message.find("event");
  if (ev == message.end()) {
    auto ret = message.find("return");
    // `ret` points into `message`, so the value is moved into a temporary before the assignment
    // destroys the object that holds it.
    message = ret == message.end() ? json() : json(std::move(*ret));
    return QMPMessageKind::Reply;
  }
  if (!ev->is_string()) return unknown("qmp decode: event is not a string");
  return QMPMessageKind::Event;
}

// ---------------------------------------------------------------------------
// Connection state.

struct QMPClient::Impl {
  UniqueFd conn;
  std::mutex closeMu;  // orders close() against interrupt()
  // Atomic because interrupt() sets it from another thread while usable() reads it without taking
  // closeMu.
  std::atomic<bool> interrupted{false};
  std::optional<Clock::time_point> deadline;
  std::vector<json> events;
  QMPDecoder decoder;

  Status usable() const {
    // Tested before the descriptor, so an interrupted connection that has since been closed still
    // reports the interruption.
    if (interrupted.load()) return unknown("qmp connection interrupted");
    if (!conn.valid()) return unknown("qmp connection is closed");
    return {};
  }

  // Waits until the socket is ready for `events` or the deadline passes.
  Status waitReady(short what, std::string_view op) {
    KILN_TRY(usable());
    auto ready = waitFd(conn.get(), what, deadline);
    if (!ready) return unknownErrno(ready.error().sysErrno(), fmt::format("qmp {}", op));
    if (!*ready) return unknown(fmt::format("qmp {}: i/o timeout", op));
    // The shutdown in interrupt() also makes the socket ready. Checking again reports the
    // interruption here, before the caller goes on to read or write.
    return usable();
  }

  // Reads at most one chunk; 0 means the peer closed the connection.
  Result<std::size_t> readSome() {
    char chunk[kReadChunk];
    for (;;) {
      KILN_TRY(waitReady(POLLIN, "read"));
      ssize_t n = ::recv(conn.get(), chunk, sizeof chunk, 0);
      if (n < 0) {
        // Readiness is only a hint, so the read can still find nothing. Going round the loop waits
        // again under the same absolute deadline, which retries do not extend.
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return unknownErrno(errno, "qmp read");
      }
      // An interrupt during recv shows up as 0 bytes; this check keeps it from being taken for a
      // close by the peer.
      KILN_TRY(usable());
      decoder.feed(std::string_view(chunk, static_cast<std::size_t>(n)));
      return static_cast<std::size_t>(n);
    }
  }

  // Writes all of `data`; the first write carries `passFd` as SCM_RIGHTS
  // ancillary data when it is not -1.
  Status writeAll(std::string_view data, int passFd) {
    bool fdSent = passFd < 0;
    while (!data.empty()) {
      KILN_TRY(waitReady(POLLOUT, "write"));
      iovec iov{const_cast<char*>(data.data()), data.size()};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
      // The descriptor is attached until one sendmsg succeeds. A retry after EAGAIN still carries
      // it, while the rest of a partly written command goes without it, so QEMU receives it once.
      if (!fdSent) {
        std::memset(control, 0, sizeof control);
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &passFd, sizeof(int));
      }
      // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; otherwise SIGPIPE could
      // end the whole process.
      ssize_t n = ::sendmsg(conn.get(), &msg, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return unknownErrno(errno, "qmp write");
      }
      fdSent = true;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  // Decodes the next message from the connection. Any failure closes the
  // connection: the stream can no longer be matched to commands.
  Result<json> decode() {
    auto r = decodeMessage();
    if (!r) close();
    return r;
  }

  Result<json> decodeMessage() {
    for (;;) {
      // The decoder is asked before the socket because an earlier chunk may already hold the next
      // message. Reading first could wait for bytes that QEMU has no reason to send.
      auto msg = KILN_TRY(decoder.next());
      if (msg) return std::move(*msg);
      std::size_t n = KILN_TRY(readSome());
      if (n == 0) {
        return unknown(decoder.midMessage() ? "qmp read: connection closed mid-message"
                                            : "qmp read: connection closed");
      }
    }
  }

  // Reads until the next reply. A failure other than QEMU's own error reply
  // closes the connection: what follows could not be matched to commands.
  Result<json> reply() {
    auto r = nextReply();
    if (!r && !r.error().is(&kQMPRefused)) close();
    return r;
  }

  Result<json> nextReply() {
    for (;;) {
      json msg = KILN_TRY(decode());
      if (KILN_TRY(classifyQMPMessage(msg)) == QMPMessageKind::Reply) return msg;
      // Past the limit an event is dropped but reading goes on, so a flood of events cannot keep
      // the reply from being found.
      if (events.size() < kQMPMaxEvents) events.push_back(std::move(msg));
    }
  }

  // Looks only at messages still to come; events already set aside during a command stay in
  // events(). It does not go through reply(), so it has to close the connection itself on a
  // malformed event.
  Result<json> nextEvent() {
    for (;;) {
      json msg = KILN_TRY(decode());
      auto ev = msg.find("event");
      if (ev == msg.end()) continue;
      if (!ev->is_string()) {
        close();
        return unknown("qmp decode: event is not a string");
      }
      return msg;
    }
  }

  Result<json> execute(std::string_view command, const json* arguments) {
    json cmd = json::object();
    cmd["execute"] = command;
    if (arguments != nullptr && !arguments->is_null()) cmd["arguments"] = *arguments;
    return send(cmd, -1);
  }

  Result<json> send(const json& cmd, int passFd) {
    std::string line;
    try {
      line = cmd.dump();
    } catch (const json::exception& e) {
      // Nothing has been written yet, so the connection stays open and usable.
      return failf("qmp encode: {}", e.what());
    }
    line += '\n';
    // Part of the command may already be with QEMU, and a further command would be appended to
    // that fragment, so the connection is closed.
    if (auto st = writeAll(line, passFd); !st) {
      close();
      return fail(std::move(st).error());
    }
    return reply();
  }

  // The lock keeps interrupt() from calling shutdown on a descriptor number that has just been
  // closed and perhaps reused elsewhere in the process.
  void close() {
    std::lock_guard lock(closeMu);
    conn.reset();
  }

  // Shuts the socket down but does not close it, since the other thread may be polling that
  // descriptor. The flag is set before the shutdown so that the woken thread finds it set.
  void interrupt() {
    std::lock_guard lock(closeMu);
    interrupted = true;
    if (conn.valid()) ::shutdown(conn.get(), SHUT_RDWR);
  }
};

// ---------------------------------------------------------------------------

namespace {

}  // namespace

// The special members are defined here because Impl is incomplete in the header, and unique_ptr
// needs the full type to destroy it.
QMPClient::QMPClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
QMPClient::QMPClient(QMPClient&&) noexcept = default;
QMPClient& QMPClient::operator=(QMPClient&&) noexcept = default;
QMPClient::~QMPClient() = default;

Result<QMPClient> QMPClient::dial(const std::string& socket, Clock::duration timeout) {
  auto fd = platform::connectUnix(socket, timeout);
  // Nothing reached QEMU: a retry later is safe, whatever it was meant to
  // change.
  if (!fd) return fail(std::move(fd).error().withId(&kinds::kUnavailable).withId(&kQMPUnknown));
  return open(std::move(*fd), timeout);
}

Result<QMPClient> QMPClient::dial(const std::string& socket, Clock::duration timeout, Clock::duration commands) {
  auto client = KILN_TRY(dial(socket, timeout));
  client.setTimeout(commands);
  return client;
}

Result<QMPClient> QMPClient::open(UniqueFd conn, Clock::duration timeout) {
  if (!conn.valid()) return unknown("qmp connection is closed");
  if (auto st = setNonBlocking(conn.get()); !st) return fail(std::move(st).error().withId(&kQMPUnknown));
  auto impl = std::make_unique<Impl>();
  impl->conn = std::move(conn);
  impl->deadline = Clock::now() + timeout;
  // The greeting must be consumed before the first command, or reply() would take it for the
  // answer to qmp_capabilities. Its content is not checked beyond being a JSON object.
  KILN_TRY_WRAP(impl->decode(), "qmp greeting");
  KILN_TRY_WRAP(impl->execute("qmp_capabilities", nullptr), "qmp capabilities");
  // The handshake's deadline is absolute; left in place, it would make later commands time out.
  impl->deadline.reset();
  return QMPClient(std::move(impl));
}

void QMPClient::setDeadline(std::optional<Clock::time_point> deadline) { impl_->deadline = deadline; }

std::optional<Clock::time_point> QMPClient::deadline() const { return impl_->deadline; }

Result<json> QMPClient::execute(std::string_view command) { return impl_->execute(command, nullptr); }

Result<json> QMPClient::execute(std::string_view command, const json& arguments) {
  return impl_->execute(command, &arguments);
}

Result<json> QMPClient::reply() { return impl_->reply(); }

Status QMPClient::sendFile(std::string_view name, int fd) {
  KILN_TRY(impl_->usable());
  if (!platform::isUnixSocket(impl_->conn.get())) return fail("qmp connection cannot pass file descriptors");
  // A negative descriptor means "none" to send(), so without this check a getfd command would go
  // out with nothing attached.
  if (fd < 0) return fail("qmp getfd: no descriptor to pass");
  json cmd = {{"execute", "getfd"}, {"arguments", {{"fdname", name}}}};
  KILN_TRY(impl_->send(cmd, fd));
  return {};
}

// `extract` must suit `query`, because the two replies name the job under different keys. The
// limit is tested after a poll, so at least one poll is made, and a job found concluded late still
// counts as success. With a 1 s timeout and quick replies, polls fall at about 0, 0.5 and 1 s.
Status QMPClient::awaitJobStatus(const Context& ctx, std::string_view query, std::string_view jobID,
                                 std::string_view noun, Clock::duration timeout,
                                 const QMPJobExtractor& extract) {
  const auto limit = Clock::now() + timeout;
  for (;;) {
    KILN_TRY(ctx.check());
    if (KILN_TRY(pollJob(query, jobID, noun, extract))) return {};
    if (Clock::now() > limit)
      return failf("{} did not finish within {}", noun,
                   formatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(timeout)));
    if (ctx.sleepFor(kPollInterval)) return fail(ctx.err());
  }
}

Result<bool> QMPClient::pollJob(std::string_view query, std::string_view jobID, std::string_view noun,
                                const QMPJobExtractor& extract) {
  // One deadline covers both the query and the dismissal below.
  setTimeout(kPollDeadline);
  json reply = KILN_TRY(execute(query));
  std::vector<QMPJob> rows = KILN_TRY(extract(reply));
  const QMPJob* job = nullptr;
  for (const auto& row : rows) {
    if (row.id == jobID) {
      job = &row;
      break;
    }
  }
  // The job is dismissed only after it was seen concluded, so a missing one has an unknown result
  // and is treated as a failure.
  if (job == nullptr) return failf("{} job {} vanished before completing", noun, jobID);
  if (job->status != "concluded") return false;
  // Dismissing comes before the failure test so that a failed job is also removed from QEMU. The
  // error text was copied into `rows` and outlives the job.
  KILN_TRY(execute("job-dismiss", json{{"id", jobID}}));
  if (!job->failure.empty()) return failf("{} job failed: {}", noun, job->failure);
  return true;
}

Result<std::vector<QMPBlockDevice>> QMPClient::queryBlock() {
  json reply = KILN_TRY(execute("query-block"));
  constexpr std::string_view what = "query-block";
  if (!reply.is_array()) return unknown("qmp decode query-block: reply is not a list");
  std::vector<QMPBlockDevice> devices;
  for (const auto& row : reply) {
    if (!row.is_object()) return unknown("qmp decode query-block: row is not an object");
    QMPBlockDevice dev;
    dev.device = KILN_TRY(optionalString(row, "device", what));
    auto ins = row.find("inserted");
    // An empty drive has "inserted" missing or null; it is still listed, with `inserted` false. A
    // present member of the wrong type fails the whole query.
    if (ins != row.end() && !ins->is_null()) {
      if (!ins->is_object()) return unknown("qmp decode query-block: inserted is not an object");
      dev.inserted = true;
      dev.nodeName = KILN_TRY(optionalString(*ins, "node-name", what));
      auto img = ins->find("image");
      if (img != ins->end() && !img->is_null()) {
        if (!img->is_object()) return unknown("qmp decode query-block: image is not an object");
        dev.filename = KILN_TRY(optionalString(*img, "filename", what));
        auto size = img->find("virtual-size");
        if (size != img->end() && !size->is_null()) {
          if (!size->is_number_unsigned())  // negative numbers do not parse as unsigned
            return unknown("qmp decode query-block: virtual-size is not a size");
          dev.virtualSize = size->get<std::uint64_t>();
        }
      }
    }
    devices.push_back(std::move(dev));
  }
  return devices;
}

Result<std::string> QMPClient::blockNodeForFile(std::string_view path) {
  auto devices = KILN_TRY(queryBlock());
  for (const auto& dev : devices) {
    // The comparison is plain text, so another spelling of the same path does not match. The first
    // match wins.
    if (dev.inserted && dev.filename == path) return dev.nodeName;
  }
  return failf("no attached disk for {}", path);
}

Status QMPClient::powerdown() {
  setTimeout(kPowerDeadline);
  auto r = execute("system_powerdown");
  // Cleared before the result is examined, so the deadline is gone on failure too. Success means
  // QEMU accepted the request; the guest shuts down later, if it reacts at all.
  clearDeadline();
  if (!r) return fail(std::move(r).error());
  return {};
}

Status QMPClient::reset() {
  setTimeout(kPowerDeadline);
  auto r = execute("system_reset");
  clearDeadline();
  if (!r) return fail(std::move(r).error());
  return {};
}

Result<json> QMPClient::nextEvent() { return impl_->nextEvent(); }

// Refers to the live list: later commands append to it and clearEvents() empties it, so copy what
// must last.
const std::vector<json>& QMPClient::events() const { return impl_->events; }

void QMPClient::clearEvents() { impl_->events.clear(); }

void QMPClient::close() {
  // After a move impl_ is null, and closing is then a no-op.
  if (impl_) impl_->close();
}

void QMPClient::interrupt() {
  if (impl_) impl_->interrupt();
}

}  // namespace kiln::qemu
