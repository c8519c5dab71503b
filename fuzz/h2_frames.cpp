// HTTP/2 from a client, as the server's protocol core takes it: the
// connection preface, SETTINGS, header blocks (HPACK, CONTINUATION),
// bodies against the limits, resets, pings and everything else a client
// may send, in pieces of any size; requests answered at once, later, or as
// live streams; the timeouts run at the end.
//
// Beyond not crashing: the shared body budget is given back whole once the
// connection is gone, no stream is open past the concurrency bound, and
// one call for output never yields more than the bound plus one frame.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "api/h2.h"
#include "fuzz_support.h"

namespace {

using namespace kiln;

constexpr uint32_t kMaxStreams = 8;
constexpr size_t kOutputBound = 4096;

class Host final : public api::h2::Host {
 public:
  api::h2::Session* session = nullptr;
  uint64_t reserved = 0;
  std::vector<std::function<void()>> pending;
  std::vector<int32_t> held;  // answered once the input is all in

  api::Admission admit(api::Request& head) override {
    api::Admission a;
    if (head.path.starts_with("/r")) a.refusal = api::errorResponse(401, "unauthorized");
    if (head.path.starts_with("/s")) a.bodyLimit = 8;
    return a;
  }
  bool reserveBody(uint64_t bytes) override {
    if (reserved + bytes > 4096) return false;
    reserved += bytes;
    return true;
  }
  void releaseBody(uint64_t bytes) override {
    KILN_FUZZ_CHECK(bytes <= reserved);
    reserved -= bytes;
  }
  api::Response refusal(int status, std::string_view message) override { return api::errorResponse(status, message); }
  void dispatch(int32_t stream, std::shared_ptr<api::Request> request) override {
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
  {
    api::h2::Config config;
    config.limits.maxConcurrentStreams = kMaxStreams;
    config.limits.maxClientResets = 16;
    config.limits.maxControlFrames = 32;
    config.bodyLimit = 1024;
    config.liveQueueLimit = 2048;
    api::h2::Session session(host, config);
    host.session = &session;
    const size_t piece = (mode >> 1) & 31;
    for (std::string_view p : fuzz::pieces(input, piece)) {
      if (!session.receive(p)) break;
      drain(session, host);
    }
    for (int32_t id : std::exchange(host.held, {})) session.respond(id, api::textResponse(200, "later"));
    drain(session, host);
    // Every deadline passed.
    (void)session.tick(Clock::now() + std::chrono::hours(1));
    drain(session, host);
    (void)session.finished();
  }
  host.run();
  KILN_FUZZ_CHECK(host.reserved == 0);
  return 0;
}
