// The real daemon for integration tests: `kiln serve` started as a child
// process on loopback, and small helpers to call it over real HTTP. Every
// answer read over HTTP while a daemon runs is checked against the API
// document: one the document does not allow fails the test.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/http_client.h"
#include "support/openapi_check.h"
#include "support/testsupport.h"

extern char** environ;

namespace kiln::test {

using api::test::HttpReply;
using api::test::httpRequest;

// The catalog image the daemon tests create VMs from (a CatalogMirror
// serves it) and the first administrator's password they start with.
inline constexpr const char* kImage = "debian-12-arm64";
inline constexpr const char* kPassword = "admin-pass-123";

// The (operationId, status) of every answer checked so far.
struct AnsweredStatuses {
  std::mutex mu;
  std::set<std::pair<std::string, int>> seen;
};
inline AnsweredStatuses& answeredStatuses() {
  static AnsweredStatuses answered;
  return answered;
}

// Hands every answer HttpConnection reads to the API document's checker
// (once per process; the daemon tests make no other HTTP calls).
inline void checkAnswersAgainstDocument() {
  static const bool installed = [] {
    api::test::answerCheck() = [](const api::test::Exchange& e) {
      const auto& document = OpenAPICheck::builtIn();
      Answer answer{e.reply.status, e.reply.header("content-type"), e.reply.body, e.bodyRead, e.complete};
      if (auto checked = document.check(e.method, e.target, answer); !checked) {
        ADD_FAILURE() << "the answer differs from the API document: " << checked.error().message();
      }
      if (auto id = document.operationFor(e.method, e.target)) {
        auto& answered = answeredStatuses();
        std::lock_guard lock(answered.mu);
        answered.seen.emplace(*id, e.reply.status);
      }
    };
    return true;
  }();
  (void)installed;
}

// One `kiln serve` child. Its standard error goes to a file the test reads.
// It is the real executable: a host power job it runs powers this machine
// off, so its host power routes get only requests they refuse (the daemon
// of tests/modules/hardware runs those jobs with a fake power command).
class Daemon {
 public:
  // `extraEnv` ("NAME=value") is added to the environment, which otherwise
  // carries no KILN_ variable of the test's own. `descriptors`, when not 0,
  // is the daemon's descriptor limit, soft and hard (what its capacity is
  // shared out from). The daemon serves plain HTTP unless `extraArgs` say
  // otherwise ("--tls", "--tls-cert ...").
  Daemon(const TempDir& tmp, const std::vector<std::string>& extraArgs, const std::string& adminPassword,
         const std::vector<std::string>& extraEnv = {}, rlim_t descriptors = 0)
      : logPath_(tmp.join("serve.log")) {
    checkAnswersAgainstDocument();
    std::vector<std::string> args = {KILN_BINARY, "--data-dir", tmp.join("data"), "serve", "--addr", "127.0.0.1:0"};
    if (std::none_of(extraArgs.begin(), extraArgs.end(), [](const std::string& a) { return a.starts_with("--tls"); })) {
      args.push_back("--tls=false");
    }
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      if (std::strncmp(*e, "KILN_", 5) != 0) env.emplace_back(*e);
    }
    env.push_back("KILN_WORKDIR=" + tmp.join("run"));
    if (!adminPassword.empty()) env.push_back("KILN_ADMIN_PASSWORD=" + adminPassword);
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());

    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int logFd = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      endWithParent(parent);
      int devNull = ::open("/dev/null", O_RDWR);
      ::dup2(devNull, 0);
      ::dup2(devNull, 1);
      ::dup2(logFd, 2);
      if (descriptors != 0) {
        rlimit lim{descriptors, descriptors};
        if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(126);
      }
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(logFd);
  }

  ~Daemon() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  std::string log() const { return readText(logPath_); }
  pid_t pid() const { return pid_; }

  // Waits for "starting web server" and returns the port it reports; 0
  // when the daemon died or took too long.
  uint16_t waitReady(std::chrono::seconds limit = std::chrono::seconds(60)) {
    static const std::regex started(R"(starting web server addr=127\.0\.0\.1:(\d+) ui=(?:true|false) tls=(?:true|false))");
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      std::smatch m;
      std::string text = log();
      if (std::regex_search(text, m, started)) return static_cast<uint16_t>(std::stoi(m[1]));
      if (exited()) return 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return 0;
  }

  // Sends `sig` and waits up to `limit` for the exit; the exit status, or
  // -1 when it did not exit normally in time.
  int stop(int sig, std::chrono::milliseconds limit) {
    ::kill(pid_, sig);
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (exited()) return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }

 private:
  bool exited() {
    if (exited_) return true;
    if (::waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
    return exited_;
  }

  std::string logPath_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
};

inline std::string bearer(const std::string& token) { return "Authorization: Bearer " + token + "\r\n"; }

inline HttpReply call(uint16_t port, const std::string& method, const std::string& target, const std::string& body = {},
               const std::string& token = {}) {
  auto r = httpRequest(port, method, target, body, token.empty() ? std::string() : bearer(token));
  EXPECT_TRUE(r.has_value()) << method << " " << target;
  return r.value_or(HttpReply{});
}

inline std::string errorOf(const HttpReply& r) { return nlohmann::json::parse(r.body).value("error", std::string()); }

// The "token" of a sign-in or password change answer; empty when it has none.
inline std::string tokenOf(const HttpReply& r) {
  auto j = nlohmann::json::parse(r.body, nullptr, false);
  return j.is_object() ? j.value("token", std::string()) : std::string();
}

inline HttpReply login(uint16_t port, const std::string& user, const std::string& password) {
  return call(port, "POST", "/api/login", nlohmann::json{{"username", user}, {"password", password}}.dump());
}

// Polls GET /api/jobs/{id} until the job has finished; its last record.
inline nlohmann::json waitJob(uint16_t port, const std::string& token, const nlohmann::json& job) {
  const std::string id = job.value("id", std::string());
  nlohmann::json last;
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120); std::chrono::steady_clock::now() < deadline;) {
    auto r = call(port, "GET", "/api/jobs/" + id, {}, token);
    if (r.status != 200) return nlohmann::json{{"state", "http " + std::to_string(r.status)}, {"body", r.body}};
    last = nlohmann::json::parse(r.body);
    if (last["state"] == "succeeded" || last["state"] == "failed") return last;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return last;
}

// One server-sent event.
struct SSE {
  std::string name;
  nlohmann::json data;
};

// Follows GET /api/jobs/{id}/wait to its end.
struct WaitResult {
  int status = 0;
  std::string contentType;
  std::vector<SSE> events;
};
inline WaitResult waitStream(uint16_t port, const std::string& token, const std::string& id) {
  WaitResult out;
  api::test::HttpConnection c(port);
  if (!c.send("GET", "/api/jobs/" + id + "/wait", "", bearer(token))) return out;
  auto head = c.read();
  if (!head) return out;
  out.status = head->status;
  out.contentType = head->header("content-type");
  if (head->status != 200) return out;
  std::string text;
  while (auto chunk = c.readChunk(120000)) text += *chunk;
  size_t pos = 0, end;
  while ((end = text.find("\n\n", pos)) != std::string::npos) {
    std::string block = text.substr(pos, end - pos);
    pos = end + 2;
    if (block.starts_with(":")) continue;  // keep-alive comment
    auto nl = block.find('\n');
    SSE e{block.substr(7, nl - 7), nlohmann::json::parse(block.substr(nl + 7))};
    out.events.push_back(std::move(e));
  }
  return out;
}

}  // namespace kiln::test
