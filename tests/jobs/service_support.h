// The fixture of the job service tests: a real database file and a real
// Engine on a temporary data directory, a manual clock the services read
// (tests move it instead of waiting for timeouts, leases and ages), and
// helpers to submit jobs, wait for them and play a runner that died.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/paths.h"
#include "core/clock.h"
#include "core/context.h"
#include "db/db.h"
#include "engine/engine.h"
#include "jobs/service.h"
#include "modules/vm/actions.h"
#include "modules/vm/payloads.h"
#include "support/testsupport.h"

namespace kiln::jobs {

using namespace std::chrono_literals;

inline constexpr const char* kImage = "ubuntu-24.04-arm64";

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KILN_WORKDIR", dir_.join("run").c_str(), 1);
    paths_.Root = dir_.join("data");
    ASSERT_TRUE(paths_.EnsureDirs());
    engine_.emplace(paths_);
    auto table = std::make_shared<ActionTable>();
    ASSERT_TRUE(modules::vm::registerActions(*table, *engine_));
    // A cheap job that always fails, for the tests of the queue itself.
    ASSERT_TRUE(table->add(Action<NoPayload>{
        .name = std::string(kTestFail), .run = [](RunEnv&, const NoPayload&) -> Outcome {
          return {"", fail(std::string(kTestFailure))};
        }}));
    actions_ = table;
  }

  static constexpr std::string_view kTestFail = "test.fail";
  static constexpr std::string_view kTestFailure = "test failure";
  void TearDown() override { ::unsetenv("KILN_WORKDIR"); }

  // The fixture's clock; short real periods so that polling, extending
  // and the feed are quick; no maintenance loop unless a test asks for one.
  Options fast() const {
    Options o;
    o.clock = clock_;
    o.maintain = false;
    o.pollInterval = 20ms;
    o.visibilityTimeout = 600ms;
    o.extendInterval = 100ms;
    o.feedInterval = 20ms;
    return o;
  }

  std::unique_ptr<Service> make() { return make(fast()); }
  std::unique_ptr<Service> make(Options o) {
    auto s = Service::New(database(), actions_, std::move(o));
    EXPECT_TRUE(s) << s.error().message();
    return std::move(*s);
  }
  std::unique_ptr<Service> started() { return started(fast()); }
  std::unique_ptr<Service> started(Options o) {
    auto s = make(std::move(o));
    auto st = s->Start(ctx_);
    EXPECT_TRUE(st) << st.error().message();
    return s;
  }

  // A request for `action` with its payload's defaults.
  Request payload(const std::string& action, const std::string& target) const {
    const ActionDef* d = actions_->find(action);
    return Request{action, target, Fields::object(), d ? d->payloadType : typeid(NoPayload)};
  }
  static engine::CreateVMParams createParams(const std::string& name, const std::string& image) {
    engine::CreateVMParams p;
    p.name = name;
    p.image = image;
    p.cpus = 1;
    p.memory_mib = 256;
    p.disk_size_gib = 1;
    return p;
  }
  static Request createVM(const std::string& name, const std::string& image) {
    return request(std::string(modules::vm::kCreate), name, modules::vm::CreateVM{createParams(name, image), {}});
  }

  Job submit(Service& s, const Request& r) {
    auto j = s.Submit(ctx_, r);
    EXPECT_TRUE(j) << j.error().message();
    return j ? *j : Job{};
  }

  // Waits (in real time, at most `limit`) until another thread has made
  // `done()` true; returns whether it did.
  template <typename F>
  static bool eventually(F done, std::chrono::milliseconds limit = 5s) {
    const auto end = Clock::now() + limit;
    while (!done()) {
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  // Waits until the job reaches a final state (or `limit` passes).
  Job waitFinished(const Service& s, const std::string& id, std::chrono::milliseconds limit = 10s) {
    Job last;
    eventually(
        [&] {
          auto j = s.Get(ctx_, id);
          EXPECT_TRUE(j) << j.error().message();
          if (!j) return true;
          last = *j;
          return last.Finished();
        },
        limit);
    return last;
  }

  // The visibility deadline of the job's queue message.
  std::string messageTimeout(const std::string& jobID) {
    auto c = database().Conn(ctx_);
    EXPECT_TRUE(c);
    auto st = (*c)->prepare("SELECT timeout FROM job_queue WHERE id = (SELECT message_id FROM jobs WHERE id = ?)",
                            jobID);
    EXPECT_TRUE(st && *st->step()) << jobID;
    return st->text(0);
  }

  // The queue time `d` from the fixture clock's now.
  std::string queueTimeFromNow(std::chrono::milliseconds d) const {
    return db::QueueTime(clock_->millis() + d.count());
  }

  db::DB database() {
    auto d = db::Shared(ctx_, paths_.DBPath());
    EXPECT_TRUE(d);
    return *d;
  }

  // Simulates a runner that received the job's message and then died:
  // the message is marked received with a deadline `visibility` from now
  // and, for `started`, the job is saved as running.
  void abandon(const Job& job, bool started, std::chrono::milliseconds visibility) {
    db::DB d = database();
    auto msg = d.queries().ReceiveMessage(ctx_, kQueueName, visibility, clock_->millis());
    ASSERT_TRUE(msg) << msg.error().message();
    if (started) {
      auto n = d.queries().SaveJob(ctx_, {"running", job.CreatedAt + 1, std::nullopt, "", "", job.ID});
      ASSERT_TRUE(n && *n == 1);
    }
  }

  // Starts at the host's time, so that times in logs look like times.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(unixMillis());
  test::TempDir dir_;
  config::Paths paths_;
  std::optional<engine::Engine> engine_;
  std::shared_ptr<const ActionTable> actions_;
  Context ctx_ = Context::background();
};

// "<RFC 3339 time, whole seconds> <message>"
inline std::string stripTime(const std::string& line) {
  static const std::regex re(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d) )");
  std::smatch m;
  EXPECT_TRUE(std::regex_search(line, m, re)) << line;
  return line.substr(m.length(0));
}

inline std::vector<std::string> messages(const Job& j) {
  std::vector<std::string> out;
  for (const auto& l : j.Logs) out.push_back(stripTime(l));
  return out;
}

}  // namespace kiln::jobs
