// Floods of live streams against the real daemon: WebSocket upgrades that
// never sign in and signed-in job streams by the thousand cost no thread
// each, so the daemon keeps serving inside a small task limit, every stream
// hears the job feed, and it stops cleanly.
#include <sys/resource.h>

#include <filesystem>
#include <iostream>
#include <map>

#include "cli/daemon_support.h"
#include "support/raw_ws.h"
#include "support/task_limit.h"

namespace kiln::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kPassword = "admin-pass-123";
constexpr int kStreams = 1000;

size_t taskCount(pid_t pid) {
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end;
  return ec ? 0 : static_cast<size_t>(std::distance(it, end));
}

TEST(ServeFlood, ThousandsOfStreamsCostNoThreads) {
  TempDir tmp;
  Daemon d(tmp, {"--reconcile=false"}, kPassword);
  uint16_t port = d.waitReady();
  ASSERT_NE(port, 0) << d.log();
  // The test holds a descriptor per stream too.
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  ASSERT_GT(lim.rlim_cur, static_cast<rlim_t>(kStreams + 100)) << "too few descriptors for the flood";

  auto r = login(port, "admin", kPassword);
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string token = json::parse(r.body)["token"];
  ASSERT_EQ(call(port, "GET", "/api/me", {}, token).status, 200);
  const size_t baseline = taskCount(d.pid());
  ASSERT_GT(baseline, 0u);
  // Room for the pool's threads, none for a thread per stream.
  TaskLimit limit(d.pid(), baseline + 24);
  if (!limit.applied()) std::cout << "no pids cgroup could be made: the flood runs without a task limit\n";

  // Upgrades that never sign in.
  {
    std::vector<RawWebSocket> silent(kStreams);
    for (auto& ws : silent) ASSERT_TRUE(ws.open(port, "/api/jobs/stream")) << "status " << ws.status();
    EXPECT_LE(taskCount(d.pid()), baseline + 4) << "silent upgrades took threads";
    EXPECT_EQ(call(port, "GET", "/api/me", {}, token).status, 200);
    // Each is closed after the sign-in wait, as one would be alone.
    for (auto& ws : silent) {
      std::optional<RawWebSocket::Frame> f;
      while ((f = ws.read(15s)) && f->opcode != 8) {
      }
      ASSERT_TRUE(f) << "no close frame";
      EXPECT_EQ(f->closeCode(), 1008);
      EXPECT_EQ(f->payload.substr(2), "authentication required");
    }
  }

  // Signed-in job streams, each with its snapshot.
  std::vector<RawWebSocket> streams(kStreams);
  for (auto& ws : streams) {
    ASSERT_TRUE(ws.open(port, "/api/jobs/stream")) << "status " << ws.status();
    ASSERT_TRUE(ws.sendText(json{{"token", token}}.dump()));
  }
  for (auto& ws : streams) {
    auto f = ws.read();
    ASSERT_TRUE(f);
    EXPECT_EQ(json::parse(f->payload)["type"], "snapshot");
  }
  EXPECT_LE(taskCount(d.pid()), baseline + 4) << "signed-in streams took threads";
  EXPECT_EQ(call(port, "GET", "/api/me", {}, token).status, 200);

  // One job change reaches every stream.
  r = call(port, "POST", "/api/vms/ghost/start", {}, token);
  ASSERT_EQ(r.status, 202) << r.body;
  const std::string job = json::parse(r.body)["id"];
  for (auto& ws : streams) {
    auto f = ws.read();
    ASSERT_TRUE(f);
    json m = json::parse(f->payload);
    EXPECT_EQ(m["type"], "update");
    EXPECT_EQ(m["job"]["id"], job);
  }
  if (limit.applied()) EXPECT_EQ(limit.refusals(), 0) << "the daemon hit its task limit";

  // The daemon ends every stream (1001) and stops cleanly.
  EXPECT_EQ(d.stop(SIGTERM, 30s), 0) << d.log();
  int told = 0;
  for (auto& ws : streams) {
    std::optional<RawWebSocket::Frame> f;
    while ((f = ws.read(5s)) && f->opcode != 8) {
    }
    told += f && f->closeCode() == 1001;
  }
  EXPECT_EQ(told, kStreams);
}

// The daemon starts with the soft descriptor limit raised to the hard one:
// each connection and stream costs a descriptor.
TEST(ServeFlood, DaemonTakesEveryDescriptorItsHardLimitAllows) {
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  if (old.rlim_max <= 256) GTEST_SKIP() << "the hard descriptor limit is too low to tell";
  TempDir tmp;
  rlimit low = old;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  Daemon d(tmp, {"--reconcile=false"}, kPassword);  // inherits the low limit
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_NE(d.waitReady(), 0) << d.log();
  std::string limits = readText("/proc/" + std::to_string(d.pid()) + "/limits");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(limits, m, std::regex(R"(Max open files\s+(\S+)\s+(\S+))"))) << limits;
  EXPECT_EQ(m[1].str(), m[2].str()) << limits;
  EXPECT_EQ(d.stop(SIGTERM, 15s), 0) << d.log();
}

// Failed sign-ins from 4200 addresses (loopback holds all of 127.0.0.0/8)
// lock nobody out: once the global bucket has a token again, a correct
// sign-in succeeds from an address that took no part and from one that did.
TEST(ServeFlood, SignInsFromThousandsOfAddressesLockNoNewcomerOut) {
  TempDir tmp;
  Daemon d(tmp, {"--reconcile=false"}, kPassword);
  const uint16_t port = d.waitReady();
  ASSERT_NE(port, 0) << d.log();
  auto signIn = [&](const std::string& from, const std::string& password) {
    api::test::HttpConnection c(port, from);
    EXPECT_TRUE(c.connected()) << from;
    auto reply = c.request("POST", "/api/login", json{{"username", "admin"}, {"password", password}}.dump());
    EXPECT_TRUE(reply) << from;
    return reply ? reply->status : 0;
  };
  std::map<int, int> statuses;
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < 4200; ++i) {
    ++statuses[signIn(fmt::format("127.1.{}.{}", i / 250, 1 + i % 250), "wrong-password")];
  }
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(statuses[401] + statuses[429], 4200) << "only wrong passwords and refusals";
  EXPECT_GE(statuses[401], 8) << "the global burst";
  EXPECT_GT(statuses[429], 0);
  std::cout << "4200 sign-ins from as many addresses in " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms: " << statuses[401] << " checked, " << statuses[429] << " refused\n";

  std::this_thread::sleep_for(1200ms);  // two tokens of the global bucket
  EXPECT_EQ(signIn("127.2.0.1", kPassword), 200) << "an address that took no part";
  EXPECT_EQ(signIn("127.1.0.1", kPassword), 200) << "an address of the flood, with four tokens left";
  EXPECT_EQ(d.stop(SIGTERM, 15s), 0) << d.log();
}

}  // namespace
}  // namespace kiln::test
