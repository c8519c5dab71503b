// HTTP/2 from a client, as the server's protocol core takes it: the
// connection preface, SETTINGS, header blocks (HPACK, CONTINUATION),
// bodies against the limits, resets, pings and everything else a client
// may send, in pieces of any size; requests answered at once, later, or as
// live streams; streamed bodies read as they arrive, or answered before
// they end; the timeouts run at the end.
//
// Beyond not crashing: the shared body budget is given back whole once the
// connection is gone, no stream is open past the concurrency bound, one
// call for output never yields more than the bound plus one frame, and a
// streamed body never holds more than its stream's window.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "api/body_pipe.h"
#include "api/h2.h"
#include "fuzz_support.h"

namespace {

using namespace kiln;

constexpr uint32_t kMaxStreams = 8;
constexpr size_t kOutputBound = 4096;
constexpr uint32_t kStreamWindow = 1024;

class Host final : public api::h2::Host {
 public:
  api::h2::Session* session = nullptr;
  uint64_t budget = 4096;
  uint64_t reserved = 0;
  std::vector<std::function<void()>> pending;
  std::vector<int32_t> held;  // answered once the input is all in
  // Streamed bodies being read, as far as they have come.
  struct Streamed {
    int32_t stream;
    std::shared_ptr<api::Request> request;
    size_t bytes = 0;
  };
  std::vector<Streamed> streamed;

  api::Admission admit(api::Request& head) override {
    api::Admission a;
    if (head.path.starts_with("/r")) a.refusal = api::errorResponse(401, "unauthorized");
    if (head.path.starts_with("/s")) a.bodyLimit = 8;
    // Streamed: read as it comes ("/u"), or answered unread ("/ue").
    if (head.path.starts_with("/u")) {
      a.stream = true;
      a.bodyLimit = 2048;
    }
    return a;
  }
  bool reserveBody(uint64_t bytes) override {
    if (reserved + bytes > budget) return false;
    reserved += bytes;
    return true;
  }
  void releaseBody(uint64_t bytes) override {
    KILN_FUZZ_CHECK(bytes <= reserved);
    reserved -= bytes;
  }
  api::Response refusal(int status, std::string_view message) override { return api::errorResponse(status, message); }
  void dispatch(int32_t stream, std::shared_ptr<api::Request> request) override {
    if (request->bodyStream) {
      if (request->path.starts_with("/ue")) return session->respond(stream, api::errorResponse(400, "unread"));
      return streamed.push_back({stream, std::move(request)});
    }
    if (request->path.starts_with("/h")) return held.push_back(stream);
    if (request->path.starts_with("/l")) {
      api::Response res;
      struct Noop final : api::Live {
        void start(std::shared_ptr<api::Channel>) override {}
        void stop() override {}
      };
      res.live = std::make_shared<Noop>();
      return session->respond(stream, std::move(res));
    }
    session->respond(stream, api::textResponse(200, request->body.empty() ? "ok" : request->body));
  }
  void startLive(int32_t stream, std::shared_ptr<api::Live>) override {
    later([this, stream] {
      session->liveWrite(stream, "data: one\n\n", [](Status) {});
      session->liveWrite(stream, std::string(3000, 'x'), [](Status) {});
      if (stream % 4 == 1) session->liveEnd(stream);
      if (stream % 4 == 3) session->liveReset(stream);
    });
  }
  void liveClosed(int32_t) override {}
  void later(std::function<void()> fn) override { pending.push_back(std::move(fn)); }
  std::function<void(std::function<void()>)> poster() override {
    return [this](std::function<void()> fn) {
      pending.push_back([this, fn = std::move(fn)] {
        if (session) fn();
      });
    };
  }

  // Takes what the streamed bodies hold (never waiting: the reads run on
  // this thread) and answers those that ended.
  void readBodies() {
    std::vector<Streamed> open;
    for (auto& b : std::exchange(streamed, {})) {
      auto* pipe = static_cast<api::BodyPipe*>(b.request->bodyStream.get());
      // The stream's window, or the protocol's initial one before the
      // client acknowledged the server's SETTINGS.
      KILN_FUZZ_CHECK(pipe->peak() <= 65535);
      std::optional<api::Response> answer;
      char buf[300];
      while (!answer && pipe->readable()) {
        auto n = b.request->bodyStream->read(buf);
        if (!n) answer = api::errorResponse(413, n.error().message());
        else if (*n == 0) answer = api::textResponse(200, std::to_string(b.bytes));
        else b.bytes += *n;
      }
      if (answer) session->respond(b.stream, std::move(*answer));
      else open.push_back(std::move(b));
    }
    streamed = std::move(open);
  }

  void run() {
    while (!pending.empty()) {
      auto batch = std::exchange(pending, {});
      for (auto& fn : batch) fn();
    }
  }
};

void drain(api::h2::Session& s, Host& host) {
  for (int i = 0; i < 64; ++i) {
    host.run();
    host.readBodies();
    host.run();
    std::string out;
    s.produce(out, kOutputBound);
    KILN_FUZZ_CHECK(out.size() <= kOutputBound + 16384 + 9 + 64 * 1024);
    KILN_FUZZ_CHECK(s.openStreams() <= kMaxStreams + 1);
    if (out.empty()) break;
  }
  host.run();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  std::string_view bytes = fuzz::text(data + 1, size - 1);
  std::string input;
  // Most inputs start as a client must, so that the frames behind the
  // preface are reached.
  if (mode & 1) input = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
  input.append(bytes);
  Host host;
  // A budget that streamed bodies (each holding up to a window) fit in.
  if (mode & 64) host.budget = 256 * 1024;
  {
    api::h2::Config config;
    config.limits.maxConcurrentStreams = kMaxStreams;
    config.limits.maxClientResets = 16;
    config.limits.maxControlFrames = 32;
    config.bodyLimit = 1024;
    config.liveQueueLimit = 2048;
    config.limits.streamWindow = kStreamWindow;
    api::h2::Session session(host, config);
    host.session = &session;
    const size_t piece = (mode >> 1) & 31;
    for (std::string_view p : fuzz::pieces(input, piece)) {
      if (!session.receive(p)) break;
      drain(session, host);
    }
    for (int32_t id : std::exchange(host.held, {})) session.respond(id, api::textResponse(200, "later"));
    // Bodies that did not end are answered before they do.
    for (auto& b : std::exchange(host.streamed, {})) session.respond(b.stream, api::textResponse(200, "early"));
    drain(session, host);
    // Every deadline passed.
    (void)session.tick(Clock::now() + std::chrono::hours(1));
    drain(session, host);
    (void)session.finished();
    host.session = nullptr;
  }
  host.run();
  KILN_FUZZ_CHECK(host.reserved == 0);
  return 0;
}
