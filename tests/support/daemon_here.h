// The daemon in the test's own process: cli::Serve with the modules a test
// chooses (one of its own, or a built-in one made with a fake) on a data
// directory of its own, and a client whose every answer is checked against
// the document that daemon serves.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/http_client.h"
#include "cli/serve.h"
#include "config/paths.h"
#include "core/context.h"
#include "modules/module.h"
#include "support/capture_sink.h"
#include "support/openapi_check.h"
#include "support/testsupport.h"

namespace kiln::test {

class DaemonHere {
 public:
  explicit DaemonHere(modules::ModuleList list) {
    ::setenv("KILN_WORKDIR", dir_.join("run").c_str(), 1);
    paths_.Root = dir_.join("data");
    EXPECT_TRUE(paths_.EnsureDirs());
    opts_.addr = "127.0.0.1:0";
    opts_.tls = false;
    opts_.reconcile = false;
    opts_.adminPassword = kPassword;
    opts_.modules = list;
    auto [ctx, cancel] = Context::background().withCancel();
    ctx_ = ctx;
    stop_ = cancel;
  }
  ~DaemonHere() {
    stop_();
    if (served_.valid()) served_.wait();
    ::unsetenv("KILN_WORKDIR");
  }

  // The first administrator's password.
  static constexpr const char* kPassword = "correct horse battery";

  // Serves in the background; the port, or 0 when the daemon did not come
  // up (its error in result()).
  uint16_t start() {
    using namespace std::chrono_literals;
    Context served = ctx_.withLogger(Logger(sink_, Level::Info));
    served_ = std::async(std::launch::async, [this, served] { return cli::Serve(served, paths_, opts_); });
    for (int i = 0; i < 500; ++i) {
      for (const auto& r : sink_->records()) {
        if (r.message != "starting web server") continue;
        for (const auto& f : r.fields) {
          if (f.key == "addr") return static_cast<uint16_t>(std::stoi(f.value.substr(f.value.rfind(':') + 1)));
        }
      }
      if (served_.wait_for(20ms) == std::future_status::ready) return 0;
    }
    return 0;
  }
  // How serving ended (after stop(), or when it failed to start).
  Status result() {
    if (served_.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return fail("the daemon did not stop");
    return served_.get();
  }
  void stop() { stop_(); }
  // The data directory's paths (to put records in place before a request).
  const config::Paths& paths() const { return paths_; }

 private:
  TempDir dir_;
  config::Paths paths_;
  cli::ServeOptions opts_;
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  Context ctx_ = Context::background();
  std::function<void()> stop_;
  std::future<Status> served_;
};

// A client of one daemon, signed in as its first administrator, whose
// every answer is checked against the document that daemon serves.
class DocumentClient {
 public:
  explicit DocumentClient(uint16_t port) : port_(port) {
    auto doc = api::test::httpRequest(port, "GET", "/api/docs/openapi.json");
    EXPECT_TRUE(doc && doc->status == 200);
    if (!doc) return;
    document = nlohmann::json::parse(doc->body);
    auto check = OpenAPICheck::load(doc->body);
    EXPECT_TRUE(check) << check.error().message();
    if (check) check_ = std::move(*check);
    auto login = send("POST", "/api/login",
                      nlohmann::json{{"username", "admin"}, {"password", DaemonHere::kPassword}}.dump());
    EXPECT_EQ(login.status, 200) << login.body;
    token = nlohmann::json::parse(login.body)["token"];
  }

  api::test::HttpReply send(const std::string& method, const std::string& target, const std::string& body = "") {
    std::string auth = token.empty() ? "" : "Authorization: Bearer " + token + "\r\n";
    auto r = api::test::httpRequest(port_, method, target, body, auth);
    EXPECT_TRUE(r) << method << " " << target;
    if (!r) return {};
    if (check_) {
      auto checked = check_->check(method, target, {r->status, std::string(r->header("content-type")), r->body});
      EXPECT_TRUE(checked) << checked.error().message();
    }
    return *r;
  }

  // Polls the job `id` until it has finished (10 s at most); its last
  // record.
  nlohmann::json waitForJob(const std::string& id) {
    nlohmann::json job;
    for (int i = 0; i < 500; ++i) {
      job = nlohmann::json::parse(send("GET", "/api/jobs/" + id).body);
      if (job["state"] == "succeeded" || job["state"] == "failed") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return job;
  }

  nlohmann::json document;
  std::string token;

 private:
  uint16_t port_;
  std::unique_ptr<OpenAPICheck> check_;
};

}  // namespace kiln::test
