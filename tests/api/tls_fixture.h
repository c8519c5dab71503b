// A listener serving TLS on loopback with a handler of a few routes that
// show what the transport does: plain answers, echoes, answers made later
// on another thread, an event stream, a WebSocket, a refused admission and
// a route with a small body limit.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "api/listener.h"
#include "api/live.h"
#include "api/websocket.h"
#include "support/capture_sink.h"
#include "tls_client.h"

namespace kiln::api::test {

using namespace std::chrono_literals;

// Three chunks, then the end; or, for "/events?hold", one chunk and the end
// only when the server stops.
class Chunks final : public Live {
 public:
  explicit Chunks(bool hold) : hold_(hold) {}
  void start(std::shared_ptr<Channel> channel) override {
    channel_ = std::move(channel);
    // If stop() ran before there was a channel, it could write nothing and will not end the stream
    // later. So start() does not hold then: it sends the three chunks and ends the stream itself.
    if (hold_ && !stopped_) return channel_->write("first;", 5s, [](Status) {});
    for (const char* c : {"a;", "b;", "c;"}) channel_->write(c, 5s, [](Status) {});
    channel_->end();
  }
  void stop() override {
    stopped_ = true;
    if (!channel_) return;
    channel_->write("bye;", 5s, [](Status) {});
    channel_->end();
  }

 private:
  bool hold_;
  bool stopped_ = false;
  std::shared_ptr<Channel> channel_;
};

// A test sets http2_ and options_ first and then calls start(), which reads http2_ once; a later
// change needs a new listener.
class TlsFixture : public ::testing::Test {
 protected:
  void start() {
    auto tls = std::make_shared<TlsOptions>();
    tls->http2 = http2_;
    // Records each name asked for, the empty one included, so that a test can compare them in
    // order. Only "bad.test" fails; "", "localhost" or an unknown name falls through to a_.
    tls->choose = [this](std::string_view name) -> Result<std::shared_ptr<const Identity>> {
      std::lock_guard lock(mu_);
      names_.emplace_back(name);
      if (name == "bad.test") return fail("no certificate for bad.test");
      return name == "b.test" ? b_.parsed : a_.parsed;
    };
    options_.tls = tls;
    options_.logger = Logger(sink_, Level::Trace);
    // Decides from the head: "/private" wants exactly "Bearer ok", and "/small" allows 16 bytes,
    // so a body of 17 is over its limit.
    options_.admit = [](Request& head) {
      Admission a;
      if (head.path == "/private" && head.header("authorization") != "Bearer ok") {
        a.refusal = errorResponse(401, "unauthorized");
      }
      if (head.path == "/small") a.bodyLimit = 16;
      return a;
    };
    // Port 0 lets the system pick a free port, which port_ takes over below.
    auto listener = Listener::start([this](std::shared_ptr<Request> r, Responder respond) { handle(r, respond); },
                                    "127.0.0.1", 0, options_);
    // A failed ASSERT returns from start() only, with listener_ still null; TearDown() checks for
    // that.
    ASSERT_TRUE(listener) << listener.error().message();
    listener_ = std::move(*listener);
    port_ = listener_->port();
  }

  // Held requests are answered before the shutdown, so that it does not find them still waiting.
  // The threads of "/later" are joined because destroying a joinable std::thread terminates the
  // process.
  void TearDown() override {
    releaseHeld();
    if (listener_) (void)listener_->shutdown(2s);
    for (auto& t : threads_) t.join();
  }

  // Answers the requests to "/hold" waiting so far.
  void releaseHeld() {
    // Swapped out under the lock and answered after it: mu_ is not recursive, and handle() takes
    // it too.
    std::vector<Responder> held;
    {
      std::lock_guard lock(mu_);
      held.swap(held_);
    }
    for (auto& r : held) r(textResponse(200, "released"));
  }
  size_t heldCount() {
    std::lock_guard lock(mu_);
    return held_.size();
  }

  void handle(const std::shared_ptr<Request>& r, const Responder& respond) {
    if (r->path == "/hello") {
      Response res = textResponse(200, "hello");
      // HTTP/2 forbids connection headers such as Keep-Alive and wants lower-case names, so these
      // two show whether an answer is fitted to its protocol.
      res.setHeader("Keep-Alive", "timeout=5");
      res.setHeader("X-Mixed-Case", "yes");
      return respond(std::move(res));
    }
    // The three routes differ only in what admit lets through.
    if (r->path == "/echo" || r->path == "/small" || r->path == "/private") return respond(textResponse(200, r->body));
    if (r->path == "/info") {
      return respond(textResponse(200, fmt::format("{} {} {} {} {} {}", r->method, r->target, r->path, r->query,
                                                   r->header("Host"), r->version)));
    }
    if (r->path == "/big") return respond(textResponse(200, std::string(1 << 20, 'x')));
    if (r->path == "/later") {
      // Answered from another thread.
      std::lock_guard lock(mu_);
      // Captures a copy of the responder, since the reference ends with handle(). The lock covers
      // only the adding to threads_; the thread itself does not take it.
      threads_.emplace_back([respond] {
        std::this_thread::sleep_for(20ms);
        respond(textResponse(200, "later"));
      });
      return;
    }
    if (r->path == "/hold") {
      std::lock_guard lock(mu_);
      held_.push_back(respond);
      return;
    }
    if (r->path == "/events") {
      Response res;
      res.setHeader("Content-Type", "text/event-stream");
      res.live = std::make_shared<Chunks>(r->query == "hold");
      return respond(std::move(res));
    }
    if (r->path == "/ws") {
      return respond(ws::accept(*r, [](std::shared_ptr<ws::Socket> s) {
        // Reads a single message: no further read is asked for after the echo.
        s->read([s](Result<ws::Message> m) {
          if (m) s->send(false, "echo:" + m->data, 5s);
        });
      }));
    }
    respond(errorResponse(404, "not found"));
  }

  TlsClientOptions h2Offer() const { return {.serverName = "a.test", .alpn = {"h2", "http/1.1"}}; }
  TlsClientOptions h1Offer() const { return {.serverName = "a.test", .alpn = {"http/1.1"}}; }

  std::shared_ptr<kiln::test::CaptureSink> sink_ = std::make_shared<kiln::test::CaptureSink>();
  TestIdentity a_ = makeIdentity({"a.test", "localhost"});
  TestIdentity b_ = makeIdentity({"b.test"});
  bool http2_ = true;
  ListenerOptions options_;
  // Guards names_, held_ and the adding to threads_, which callbacks change while a test may be
  // looking.
  std::mutex mu_;
  std::vector<std::string> names_;  // the server names the chooser was asked for
  std::vector<Responder> held_;
  std::vector<std::thread> threads_;
  // Declared after the state its callbacks use, so it is destroyed before that state.
  std::unique_ptr<Listener> listener_;
  uint16_t port_ = 0;
};

}  // namespace kiln::api::test
