// The fixture of kiln's end-to-end tests against a real arm64 Linux guest,
// through the kiln executable only. The guest image (scripts/guest-fixture.sh:
// Debian kernel, busybox, qemu-guest-agent) is served as the
// "debian-12-arm64" catalog image by a loopback mirror; the guest runs a
// root shell on its serial port, takes its host name from the cloud-init
// seed, runs the guest agent and powers off on the ACPI power button.
//
// Booting under software emulation takes tens of seconds: each test shares
// one boot across the checks that need a running guest. Every test runs in
// a network namespace of its own.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <regex>
#include <thread>

#include "core/context.h"
#include "core/text.h"
#include "platform/command.h"
#include "qemu/assets.h"
#include "cli/daemon_support.h"
#include "support/mirror.h"
#include "support/netns.h"
#include "support/testsupport.h"
#include "vm/driver_support.h"

namespace kiln::test::e2e {


namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline constexpr const char* kImage = "debian-12-arm64";
inline constexpr const char* kName = "e2e-guest";
// Generous: the guest boots under software emulation on a shared machine.
inline constexpr auto kBootTimeout = 300s;

// The guest image: $KILN_GUEST_IMAGE when set, else the one the fixture
// script builds or finds in its cache. Failure: the reason, with the
// script's output.
inline Result<std::string> guestImage() {
  if (const char* given = std::getenv("KILN_GUEST_IMAGE"); given != nullptr && *given != '\0') {
    if (!fs::is_regular_file(given)) return failf("KILN_GUEST_IMAGE={}: no such file", given);
    return std::string(given);
  }
  platform::ExecRunner runner;
  auto [ctx, cancel] = Context::background().withTimeout(15min);
  auto r = runner.run(ctx, {.program = std::string(KILN_SOURCE_DIR) + "/scripts/guest-fixture.sh"});
  cancel();
  if (!r.status) {
    return failf("scripts/guest-fixture.sh: {} (the guest fixture needs the Debian arm64 packages):\n{}",
                 r.status.error().message(), r.output);
  }
  // Progress goes to standard error; the image path is the last line.
  auto lines = split(trimSpace(r.output), '\n');
  std::string path = lines.empty() ? "" : std::string(trimSpace(lines.back()));
  if (!path.ends_with(".qcow2") || !fs::is_regular_file(path)) {
    return failf("scripts/guest-fixture.sh printed no image path:\n{}", r.output);
  }
  return path;
}

// Polls `probe` every `every` until it gives true or `timeout` passes.
inline bool eventually(Clock::duration timeout, Clock::duration every, const std::function<bool()>& probe) {
  const auto end = Clock::now() + timeout;
  while (true) {
    if (probe()) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(every);
  }
}

// The shell prompt of the guest, "root@HOST:DIR# " (busybox follows it
// with a cursor position query, ESC [ 6 n, which the pattern ignores).
inline const std::regex kPrompt(R"(root@([A-Za-z0-9.-]+):[^#\r\n]*# )");

// `kiln vm console` with its standard input on a pipe the test writes to
// and its standard output and error read back, so the test can type into
// the guest's shell and wait for the answer before ending the input.
class ConsoleSession {
 public:
  ConsoleSession(const std::vector<std::string>& env, const std::vector<std::string>& kilnArgs) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // env(1) sets the variables, so the inherited environment is kept.
    std::vector<std::string> args = {"env", "-u", "KILN_DATA_DIR"};
    args.insert(args.end(), env.begin(), env.end());
    args.push_back(KILN_BINARY);
    args.insert(args.end(), kilnArgs.begin(), kilnArgs.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      endWithParent(parent);
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      ::execvp("env", argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~ConsoleSession() {
    closeInput();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  ConsoleSession(const ConsoleSession&) = delete;
  ConsoleSession& operator=(const ConsoleSession&) = delete;

  void type(const std::string& text) {
    ASSERT_EQ(::write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  // Reads until `pattern` appears in the output, or the timeout or end of
  // output; true when it appeared.
  bool waitFor(const std::regex& pattern, Clock::duration timeout) {
    const auto end = Clock::now() + timeout;
    while (!std::regex_search(output_, pattern)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0 || !readSome(static_cast<int>(left))) return false;
    }
    return true;
  }

  // Ends the input; the console ends with it. Gives the exit status (or -1
  // when it had to be killed after `timeout`).
  int finish(Clock::duration timeout) {
    closeInput();
    const auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        while (readSome(100)) {
        }
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      }
      readSome(100);
    }
    return -1;
  }

  const std::string& output() const { return output_; }

 private:
  bool readSome(int timeoutMs) {
    if (out_ < 0) return false;
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return true;  // nothing yet
    char buf[4096];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) {
      ::close(out_);
      out_ = -1;
      return false;
    }
    output_.append(buf, static_cast<size_t>(n));
    return true;
  }
  void closeInput() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string output_;
};

// A request that queues a job (202), followed to the job's end; the
// finished job, or null when none was queued.
inline nlohmann::json runJob(uint16_t port, const std::string& token, const std::string& method, const std::string& target,
                      const nlohmann::json& body) {
  auto reply = call(port, method, target, body.is_null() ? "" : body.dump(), token);
  EXPECT_EQ(reply.status, 202) << method << " " << target << ": " << reply.body;
  return reply.status == 202 ? waitJob(port, token, nlohmann::json::parse(reply.body)) : nlohmann::json();
}

class GuestEndToEnd : public testing::Test {
 protected:
  // The image is built (or found in the cache) once for the whole suite.
  static void SetUpTestSuite() { image_ = new Result<std::string>(guestImage()); }
  static void TearDownTestSuite() {
    delete image_;
    image_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(ns_) << "a network namespace is needed (run as root): " << ns_.error().message();
    if (!qemu::Locate("qemu-system-aarch64") || !qemu::Locate("qemu-img")) {
      GTEST_FAIL() << "qemu-system-aarch64 and qemu-img are needed for the end-to-end tests";
    }
    // No guest image is a failure, not a skip: these tests are the only
    // proof that the guest-facing features work.
    ASSERT_TRUE(*image_) << "cannot build the guest image: " << image_->error().message();
    mirror.serve(kImage, readText(**image_));
  }

  std::vector<std::string> env() const { return {"KILN_WORKDIR=" + tmp.join("run"), mirror.env()}; }

  RunResult kiln(std::vector<std::string> args) {
    args.insert(args.begin(), {"--data-dir", data});
    auto e = env();
    e.push_back("KILN_DATA_DIR=");
    return runKiln(args, e);
  }

  std::unique_ptr<ConsoleSession> console(const std::string& name = kName) {
    return std::make_unique<ConsoleSession>(env(), std::vector<std::string>{"--data-dir", data, "vm", "console", name});
  }

  // The guest's SCSI disks and their sizes in 512-byte sectors, as its
  // kernel sees them (/sys/block), read through the serial console.
  std::map<std::string, uint64_t> guestDisks(const std::string& name = kName) {
    std::map<std::string, uint64_t> out;
    auto c = console(name);
    if (!c->waitFor(std::regex("connected to console"), 30s)) {
      ADD_FAILURE() << c->output();
      return out;
    }
    c->type("for d in /sys/block/sd*; do echo \"blk=${d##*/}:$(cat $d/size)\"; done; echo blk-$((40+2))\n");
    if (!c->waitFor(std::regex("blk-42"), 60s)) ADD_FAILURE() << c->output();
    c->finish(15s);
    const std::string& text = c->output();
    const std::regex line(R"(blk=(sd[a-z]+):(\d+))");
    for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) {
      out[(*it)[1].str()] = std::stoull((*it)[2].str());
    }
    return out;
  }

  // `vm start`; gives the serial log path it reports (empty on failure)
  // and keeps QEMU's PID in `pid`.
  std::string start(const std::string& name = kName) {
    auto r = kiln({"vm", "start", name});
    EXPECT_EQ(r.status, 0) << r.err;
    std::smatch m;
    if (!std::regex_search(r.err, m, std::regex("INF vm running vm=" + name + R"( pid=(\d+) serial=(\S+))"))) {
      ADD_FAILURE() << "no \"vm running\" line: " << r.err;
      return "";
    }
    pid = std::stoi(m[1].str());
    guard.watchPIDFile((fs::path(m[2].str()).parent_path() / "qemu.pid").string());
    return m[2].str();
  }

  // Waits for the shell prompt in the serial log; gives the host name it
  // shows (empty on time-out).
  std::string waitForPrompt(const std::string& serialLog, const char* what) {
    const auto begin = Clock::now();
    std::smatch m;
    std::string text;
    bool found = eventually(kBootTimeout, 500ms, [&] {
      text = readText(serialLog);
      return std::regex_search(text, m, kPrompt);
    });
    if (!found) {
      ADD_FAILURE() << what << ": no shell prompt in " << serialLog << " within "
                    << std::chrono::duration_cast<std::chrono::seconds>(kBootTimeout).count() << "s; it ends with:\n"
                    << text.substr(text.size() > 3000 ? text.size() - 3000 : 0);
      return "";
    }
    std::cerr << "[ e2e ] " << what << ": prompt after "
              << std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - begin).count() << "s\n";
    return m[1].str();
  }

  // Each test runs in a network namespace of its own, with its loopback up:
  // the guests, their switch networks and the daemon never meet the host's
  // interfaces. It is entered first, so the mirror listens on its loopback.
  static Result<std::unique_ptr<NetNamespace>> ownNamespace() {
    auto ns = NetNamespace::enter("kiln-e2e");
    if (!ns) return ns;
    if (auto up = (*ns)->ip({"link", "set", "lo", "up"}); !up) return fail(std::move(up).error());
    return ns;
  }

  Result<std::unique_ptr<NetNamespace>> ns_ = ownNamespace();
  TempDir tmp;
  vm::testing::ProcessGuard guard{tmp.path()};
  CatalogMirror mirror;
  std::string data = tmp.join("data");
  pid_t pid = 0;

  inline static Result<std::string>* image_ = nullptr;
};

}  // namespace kiln::test::e2e
