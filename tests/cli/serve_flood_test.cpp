// Floods of live streams against the real daemon: WebSocket upgrades that
// never sign in and signed-in job streams by the thousand cost no thread
// each, so the daemon keeps serving inside a small task limit, every stream
// hears the job feed, and it stops cleanly.
#include <sys/resource.h>

#include <filesystem>
#include <iostream>
#include <map>

#include "cli/account_support.h"
#include "cli/daemon_support.h"
#include "support/raw_ws.h"
#include "support/task_limit.h"

namespace kiln::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kPassword = "admin-pass-123";
constexpr int kStreams = 1000;
// Upgrades that never sign in, spread over addresses within each one's share.
constexpr int kSilent = 400;
constexpr int kSilentPerAddress = 100;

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

  // Upgrades that never sign in, from clients at several addresses (one
  // address may hold only a share of the upgrades still signing in: the
  // one past it is refused).
  {
    std::vector<RawWebSocket> silent;
    silent.reserve(kSilent);
    for (int i = 0; i < kSilent; ++i) {
      const std::string source = "127.0.0." + std::to_string(2 + i / kSilentPerAddress);
      ASSERT_TRUE(silent.emplace_back().open(port, "/api/jobs/stream", 10s, source.c_str()))
          << "status " << silent.back().status();
    }
    EXPECT_LE(taskCount(d.pid()), baseline + 4) << "silent upgrades took threads";
    EXPECT_EQ(call(port, "GET", "/api/me", {}, token).status, 200);
    bool refused = false;
    for (int i = 0; i < 1000 && !refused; ++i) {
      RawWebSocket one;
      refused = !one.open(port, "/api/jobs/stream", 10s, "127.0.0.2") && one.status() == 503;
      if (!refused) silent.push_back(std::move(one));
    }
    EXPECT_TRUE(refused) << "one address holds only a share of the upgrades signing in";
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
  if (limit.applied()) {
    EXPECT_EQ(limit.refusals(), 0) << "the daemon hit its task limit";
  }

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

// The places of live streams are shared out. The daemon's capacity follows
// its descriptor limit: at 256 it keeps 64 live streams, a quarter of them
// for one account, and 8 upgrades signing in, a quarter for one address.
TEST(ServeFlood, StreamPlacesAreSharedOut) {
  TempDir tmp;
  Daemon d(tmp, {"--reconcile=false"}, kPassword, {}, 256);
  uint16_t port = d.waitReady();
  ASSERT_NE(port, 0) << d.log();
  addUser(tmp, "viewer", "viewer-pass-123", "viewer");
  auto tokenOf = [&](const std::string& user, const std::string& password) {
    auto r = login(port, user, password);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? json::parse(r.body)["token"].get<std::string>() : std::string();
  };
  const std::string admin = tokenOf("admin", kPassword), viewer = tokenOf("viewer", "viewer-pass-123");
  ASSERT_FALSE(admin.empty() || viewer.empty());
  // The first message of an event stream signed in at once.
  auto firstOf = [&](RawWebSocket& ws, const std::string& token, const char* source) {
    std::optional<RawWebSocket::Frame> f;
    if (ws.open(port, "/api/events", 5s, source) && ws.sendText(json{{"token", token}}.dump())) f = ws.read(5s);
    return f;
  };
  auto isSnapshot = [](const std::optional<RawWebSocket::Frame>& f) {
    return f && f->opcode == 1 && json::parse(f->payload)["type"] == "snapshot";
  };

  // One address holds only its share of the upgrades signing in.
  std::vector<RawWebSocket> silent;
  int share = 0;
  for (; share < 64; ++share) {
    RawWebSocket ws;
    if (!ws.open(port, "/api/events", 5s, "127.0.0.2")) {
      EXPECT_EQ(ws.status(), 503);
      break;
    }
    silent.push_back(std::move(ws));
  }
  ASSERT_GT(share, 0);
  ASSERT_LT(share, 64) << "one address took every place of those signing in";
  // Upgrades from many addresses fill the places and push out the oldest:
  // a client that signs in at once still gets its stream.
  for (int a = 3; a < 19; ++a) {
    const std::string source = "127.0.0." + std::to_string(a);
    for (int i = 0; i < share; ++i) {
      ASSERT_TRUE(silent.emplace_back().open(port, "/api/events", 5s, source.c_str()))
          << source << ": status " << silent.back().status();
    }
  }
  {
    RawWebSocket ws;
    EXPECT_TRUE(isSnapshot(firstOf(ws, admin, "127.0.1.1"))) << "upgrades that never sign in kept a client out";
  }
  auto oldest = silent.front().read(2s);
  ASSERT_TRUE(oldest);
  EXPECT_EQ(oldest->closeCode(), 1013);
  EXPECT_EQ(oldest->payload.substr(2), "too many streams signing in");
  EXPECT_FALSE(silent.back().read(200ms)) << "the newest upgrade should still be waiting to sign in";
  silent.clear();

  // One account holds only its share of the live streams; another still
  // gets in, and a place given back can be taken again.
  std::vector<RawWebSocket> mine;
  std::optional<RawWebSocket::Frame> refusal;
  for (int i = 0; i < 64 && !refusal; ++i) {
    RawWebSocket ws;
    auto f = firstOf(ws, admin, "127.0.0.1");
    ASSERT_TRUE(f) << "stream " << i << ": status " << ws.status();
    if (isSnapshot(f)) {
      mine.push_back(std::move(ws));
    } else {
      refusal = f;
    }
  }
  ASSERT_TRUE(refusal) << "one account took 64 live streams";
  EXPECT_EQ(refusal->closeCode(), 1013);
  EXPECT_EQ(refusal->payload.substr(2), "too many live streams");
  EXPECT_LT(mine.size(), 64u);
  {
    RawWebSocket ws;
    EXPECT_TRUE(isSnapshot(firstOf(ws, viewer, "127.0.0.1"))) << "one account's streams kept another out";
  }
  mine.pop_back();
  bool again = false;
  for (int i = 0; i < 50 && !again; ++i) {
    RawWebSocket ws;
    again = isSnapshot(firstOf(ws, admin, "127.0.0.1"));
    if (again) {
      mine.push_back(std::move(ws));
    } else {
      std::this_thread::sleep_for(50ms);
    }
  }
  EXPECT_TRUE(again) << "a closed stream's place did not come back";
  EXPECT_EQ(d.stop(SIGTERM, 15s), 0) << d.log();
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
    api::test::HttpConnection c(port, from.c_str());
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
