// The live routes of the real daemon: WebSocket sign-in and session
// checks, the job and event streams, the wait stream, the VM console and
// host console bridges, and jobs across a restart and a killed daemon.
#include <filesystem>
#include <set>

#include "cli/account_support.h"
#include "cli/daemon_support.h"
#include "cli/mirrored_daemon.h"
#include "core/context.h"
#include "core/text.h"
#include "image/image.h"
#include "qemu/assets.h"
#include "support/mirror.h"
#include "support/ws_client.h"
#include "vm/driver_support.h"

namespace kiln::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;


// A WebSocket signed in with `token` (nothing is sent when it is empty).
std::unique_ptr<WsClient> openSocket(uint16_t port, const std::string& path, const std::string& token) {
  auto c = std::make_unique<WsClient>(port, path);
  EXPECT_TRUE(c->connected()) << path << ": " << c->error();
  if (c->connected() && !token.empty()) {
    EXPECT_TRUE(c->sendText(json{{"token", token}}.dump()));
  }
  return c;
}

// The JSON messages of a stream until `pred` holds for one (included).
std::vector<json> readUntil(WsClient& c, const std::function<bool(const json&)>& pred,
                            std::chrono::seconds limit = 60s) {
  std::vector<json> seen;
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    auto m = c.read(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
    if (!m) break;
    seen.push_back(json::parse(m->data));
    if (pred(seen.back())) break;
  }
  return seen;
}

TEST(ServeStreams, SignInSessionChecksAndHostConsole) {
  TempDir tmp;
  vm::testing::ProcessGuard guard{tmp.path()};
  Daemon d(tmp, {"--reconcile=false"}, kPassword, {"SHELL=/bin/sh"});
  uint16_t port = d.waitReady();
  ASSERT_NE(port, 0) << d.log();
  ASSERT_NO_FATAL_FAILURE(addUser(tmp, "watcher", "viewer-pass-1", "viewer"));
  auto r = login(port, "admin", kPassword);
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string token = tokenOf(r);
  const std::string viewer = tokenOf(login(port, "watcher", "viewer-pass-1"));
  r = call(port, "POST", "/api/me/api-keys", R"({"name":"ci"})", token);
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string apiKey = tokenOf(r);

  // Host facts, checked against the kernel's own reports.
  {
    r = call(port, "GET", "/api/host", {}, viewer);
    ASSERT_EQ(r.status, 200) << r.body;
    json host = json::parse(r.body);
    std::string meminfo = readText("/proc/meminfo");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(meminfo, m, std::regex(R"(MemTotal:\s+(\d+) kB)")));
    EXPECT_EQ(host["memory_bytes"].get<std::uint64_t>(), std::stoull(m[1]) * 1024) << r.body;
    // The CPUs this process may run on, as the kernel lists them ("0-3,6").
    std::string status = readText("/proc/self/status");
    ASSERT_TRUE(std::regex_search(status, m, std::regex(R"(Cpus_allowed_list:\s+(\S+))")));
    int allowed = 0;
    for (const auto& range : split(m[1].str(), ',')) {
      auto dash = range.find('-');
      allowed += dash == std::string::npos ? 1 : std::stoi(range.substr(dash + 1)) - std::stoi(range.substr(0, dash)) + 1;
    }
    EXPECT_EQ(host["cpus"].get<int>(), allowed) << r.body;
  }

  // Refused sign-ins.
  struct Refusal {
    const char* name;
    std::string path, first;
    uint16_t code;
    std::string reason;
  } refusals[] = {
      {"API key", "/api/jobs/stream", json{{"token", apiKey}}.dump(), 1008, "unauthorized"},
      {"forged token", "/api/events", json{{"token", "eyJhbGciOiJIUzI1NiJ9.e30.x"}}.dump(), 1008, "unauthorized"},
      {"not JSON", "/api/jobs/stream", "hello", 1008, "authentication required"},
      {"no token", "/api/jobs/stream", "{}", 1008, "authentication required"},
      {"first message over the limit", "/api/events", json{{"token", std::string(5000, 'a')}}.dump(), 1008,
       "authentication required"},
      {"viewer on host console", "/api/host/console", json{{"token", viewer}}.dump(), 1008,
       "administrator role required"},
      {"viewer on a VM console", "/api/vms/x/console", json{{"token", viewer}}.dump(), 1008,
       "administrator role required"},
      {"console of no VM", "/api/vms/ghost/console", json{{"token", token}}.dump(), 1008, "VM is not running"},
  };
  for (const auto& c : refusals) {
    WsClient ws(port, c.path);
    ASSERT_TRUE(ws.connected()) << c.name << ": " << ws.error();
    ASSERT_TRUE(ws.sendText(c.first)) << c.name;
    EXPECT_TRUE(ws.waitClosed()) << c.name;
    EXPECT_EQ(ws.closeCode, c.code) << c.name;
    EXPECT_EQ(ws.closeReason, c.reason) << c.name;
  }
  // Silence for 5 s.
  {
    WsClient ws(port, "/api/jobs/stream");
    ASSERT_TRUE(ws.connected());
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(ws.waitClosed(10s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 4500ms);
    EXPECT_EQ(ws.closeCode, 1008);
    EXPECT_EQ(ws.closeReason, "authentication required");
  }
  // A page of another site may not open a stream with the user's session.
  {
    WsClient ws(port, "/api/events", "https://evil.example");
    EXPECT_FALSE(ws.connected());
    EXPECT_EQ(ws.refusedStatus, 403);
    EXPECT_EQ(json::parse(ws.refusedBody)["error"],
              "request Origin \"https://evil.example\" is not authorized for Host \"127.0.0.1:" +
                  std::to_string(port) + "\"");
  }

  // The job stream starts with a snapshot; a data message from the client
  // ends it.
  {
    auto ws = openSocket(port, "/api/jobs/stream", viewer);
    auto m = ws->read();
    ASSERT_TRUE(m) << ws->closeReason;
    EXPECT_EQ(json::parse(m->data), json({{"type", "snapshot"}}));
    ASSERT_TRUE(ws->sendText("hi"));
    EXPECT_TRUE(ws->waitClosed());
    EXPECT_EQ(ws->closeCode, 1008);
    EXPECT_EQ(ws->closeReason, "unexpected data message");
  }

  // The host console runs the daemon's SHELL on a terminal.
  {
    auto ws = openSocket(port, "/api/host/console", token);
    ASSERT_TRUE(ws->sendText(R"({"cols":100,"rows":40})"));
    ASSERT_TRUE(ws->sendText(R"({"cols":80,"rows":0})"));  // ignored
    ASSERT_TRUE(ws->sendBinary("stty size; echo sum=$((40+2)); echo term=$TERM\n"));
    std::string out;
    auto until = std::chrono::steady_clock::now() + 20s;
    while (out.find("term=xterm-256color") == std::string::npos && std::chrono::steady_clock::now() < until) {
      auto m = ws->read(5s);
      if (!m) break;
      EXPECT_TRUE(m->binary);
      out += m->data;
    }
    EXPECT_NE(out.find("40 100"), std::string::npos) << out;
    EXPECT_NE(out.find("sum=42"), std::string::npos) << out;
    EXPECT_NE(out.find("term=xterm-256color"), std::string::npos) << out;
    // The shell's end ends the session.
    ASSERT_TRUE(ws->sendBinary("exit\n"));
    EXPECT_TRUE(ws->waitClosed());
  }

  // Signing out closes the streams signed in with that session, the host
  // shell among them, within the check period; the account's other
  // sessions go on.
  {
    const std::string leaving = tokenOf(login(port, "admin", kPassword));
    ASSERT_FALSE(leaving.empty());
    auto shell = openSocket(port, "/api/host/console", leaving);
    ASSERT_TRUE(shell->sendBinary("echo re$((1+1))ady\n"));
    std::string out;
    for (auto until = std::chrono::steady_clock::now() + 20s;
         out.find("re2ady") == std::string::npos && std::chrono::steady_clock::now() < until;) {
      auto m = shell->read(5s);
      if (!m) break;
      out += m->data;
    }
    ASSERT_NE(out.find("re2ady"), std::string::npos) << out;
    auto events = openSocket(port, "/api/events", leaving);
    auto first = events->read();
    ASSERT_TRUE(first);
    EXPECT_EQ(json::parse(first->data)["type"], "snapshot");

    r = call(port, "POST", "/api/me/logout", {}, leaving);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json::parse(r.body), json({{"status", "ok"}}));
    const auto signedOut = std::chrono::steady_clock::now();
    for (auto* ws : {events.get(), shell.get()}) {
      EXPECT_TRUE(ws->waitClosed(10s));
      EXPECT_LT(std::chrono::steady_clock::now() - signedOut, 7s);
      EXPECT_EQ(ws->closeCode, 1008);
      EXPECT_EQ(ws->closeReason, "session revoked");
    }
    EXPECT_EQ(call(port, "GET", "/api/me", {}, leaving).status, 401);
    auto again = openSocket(port, "/api/events", leaving);
    EXPECT_TRUE(again->waitClosed());
    EXPECT_EQ(again->closeReason, "unauthorized");
    EXPECT_EQ(call(port, "GET", "/api/me", {}, token).status, 200);
  }

  // A password change closes the user's open streams within the check
  // period.
  auto events = openSocket(port, "/api/events", token);
  auto first = events->read();
  ASSERT_TRUE(first);
  EXPECT_EQ(json::parse(first->data)["type"], "snapshot");
  r = call(port, "PATCH", "/api/me/password",
           json{{"current_password", kPassword}, {"new_password", "second-pass-456"}}.dump(), token);
  ASSERT_EQ(r.status, 200) << r.body;
  auto changed = std::chrono::steady_clock::now();
  EXPECT_TRUE(events->waitClosed(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - changed, 7s);
  EXPECT_EQ(events->closeCode, 1008);
  EXPECT_EQ(events->closeReason, "session revoked");

  EXPECT_EQ(d.stop(SIGTERM, 15s), 0) << d.log();
}

TEST(ServeStreams, VMFlowFollowedLiveWithSerialConsole) {
  if (!qemu::Locate("qemu-system-aarch64") || !qemu::Locate("qemu-img")) {
    GTEST_SKIP() << "qemu-system-aarch64 and qemu-img are needed";
  }
  MirroredDaemon m;
  const TempDir& tmp = m.tmp;
  Daemon& d = *m.daemon;
  uint16_t port = m.port;
  ASSERT_NE(port, 0) << d.log();
  const std::string token = tokenOf(login(port, "admin", kPassword));

  auto jobsWS = openSocket(port, "/api/jobs/stream", token);
  auto eventsWS = openSocket(port, "/api/events", token);
  ASSERT_TRUE(jobsWS->read());
  // The event stream announces every domain once when its observer starts.
  std::set<std::string> announced;
  readUntil(*eventsWS, [&](const json& m) {
    if (m["type"] == "invalidate") {
      for (const auto& n : m["resources"]) announced.insert(n.get<std::string>());
    }
    return announced.count("vms") && announced.count("catalog");
  });
  EXPECT_TRUE(announced.count("vms") && announced.count("catalog")) << json(announced).dump();

  auto r = call(port, "POST", "/api/vms",
                json{{"name", "demo"}, {"image", kImage}, {"cpus", 1}, {"memory_mib", 256}, {"disk_size_gib", 1}}.dump(),
                token);
  ASSERT_EQ(r.status, 202) << r.body;
  const std::string createID = json::parse(r.body)["id"].get<std::string>();
  auto wait = waitStream(port, token, createID);
  ASSERT_EQ(wait.status, 200);
  EXPECT_EQ(wait.contentType, "text/event-stream");
  ASSERT_FALSE(wait.events.empty());
  EXPECT_EQ(wait.events.back().name, "done");
  EXPECT_EQ(wait.events.back().data["state"], "succeeded") << wait.events.back().data.dump();
  for (size_t i = 0; i + 1 < wait.events.size(); ++i) EXPECT_EQ(wait.events[i].name, "update");

  // The job stream saw the job's updates up to its success; the event
  // stream also the invalidation that follows a finished job.
  auto updates = readUntil(*jobsWS, [&](const json& m) {
    return m["type"] == "update" && m["job"]["id"] == createID && m["job"]["state"] == "succeeded";
  });
  ASSERT_FALSE(updates.empty());
  EXPECT_EQ(updates.back()["job"]["label"], "Create virtual machine") << updates.back().dump();
  bool sawSuccess = false;
  auto after = readUntil(*eventsWS, [&](const json& m) {
    if (m["type"] == "update" && m["job"]["id"] == createID && m["job"]["state"] == "succeeded") sawSuccess = true;
    return sawSuccess && m["type"] == "invalidate" && m["resources"] == json({"vms", "disks", "storage", "usb"});
  });
  EXPECT_TRUE(sawSuccess);
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.back()["resources"], json({"vms", "disks", "storage", "usb"}));

  // Waiting on a finished job gives one "done" event carrying the logs.
  wait = waitStream(port, token, createID);
  ASSERT_EQ(wait.events.size(), 1u);
  EXPECT_EQ(wait.events[0].name, "done");
  EXPECT_FALSE(wait.events[0].data["logs"].empty()) << wait.events[0].data.dump();
  EXPECT_EQ(waitStream(port, token, "no-such-job").status, 404);

  r = call(port, "POST", "/api/vms/demo/start", {}, token);
  ASSERT_EQ(r.status, 202) << r.body;
  wait = waitStream(port, token, json::parse(r.body)["id"].get<std::string>());
  ASSERT_FALSE(wait.events.empty());
  ASSERT_EQ(wait.events.back().data["state"], "succeeded") << wait.events.back().data.dump() << d.log();
  r = call(port, "GET", "/api/vms", {}, token);
  ASSERT_EQ(json::parse(r.body)[0]["phase"], "running") << r.body;
  const std::string id = json::parse(r.body)[0]["manifest"]["id"].get<std::string>();

  // The serial console replays the log first (the end of it, as one
  // binary message), then streams.
  {
    auto console = openSocket(port, "/api/vms/demo/console", token);
    auto replay = console->read();
    ASSERT_TRUE(replay) << console->closeReason;
    EXPECT_TRUE(replay->binary);
    std::string logNow = readText(tmp.join("run") + "/" + id + "/serial.log");
    EXPECT_LE(replay->data.size(), 65536u);
    EXPECT_EQ(logNow.substr(0, replay->data.size()), replay->data.substr(0, logNow.size()));
    // Bytes typed go to the guest; a text message is refused.
    EXPECT_TRUE(console->sendBinary("\r"));
    EXPECT_TRUE(console->sendText("typed as text"));
    EXPECT_TRUE(console->waitClosed());
    EXPECT_EQ(console->closeCode, 1003);
  }
  // The display bridge says it is ready, then carries VNC's greeting.
  {
    auto display = openSocket(port, "/api/vms/demo/display", token);
    auto ready = display->read();
    ASSERT_TRUE(ready) << display->closeReason;
    EXPECT_EQ(json::parse(ready->data), json({{"type", "ready"}}));
    auto greeting = display->read();
    ASSERT_TRUE(greeting);
    EXPECT_TRUE(greeting->binary);
    EXPECT_EQ(greeting->data.substr(0, 4), "RFB ");
    display->close();
  }

  r = call(port, "POST", "/api/vms/demo/stop", {}, token);
  ASSERT_EQ(r.status, 202) << r.body;
  wait = waitStream(port, token, json::parse(r.body)["id"].get<std::string>());
  ASSERT_FALSE(wait.events.empty());
  EXPECT_EQ(wait.events.back().data["state"], "succeeded");
  {
    auto console = openSocket(port, "/api/vms/demo/console", token);
    EXPECT_TRUE(console->waitClosed());
    EXPECT_EQ(console->closeReason, "VM is not running");
  }
  r = call(port, "DELETE", "/api/vms/demo", {}, token);
  ASSERT_EQ(r.status, 202) << r.body;
  wait = waitStream(port, token, json::parse(r.body)["id"].get<std::string>());
  ASSERT_FALSE(wait.events.empty());
  EXPECT_EQ(wait.events.back().data["state"], "succeeded");

  jobsWS->close();
  eventsWS->close();
  EXPECT_EQ(d.stop(SIGTERM, 15s), 0) << d.log();
}

// A daemon killed while a job runs: after the restart that job has failed
// as interrupted, the job queued behind it runs, and nothing else is lost.
TEST(ServeRestart, KilledDaemonInterruptsRunningJobAndRunsQueuedOne) {
  TempDir tmp;
  vm::testing::ProcessGuard guard{tmp.path()};
  CatalogMirror mirror;
  // A download that never finishes keeps the runner busy.
  mirror.serve(kImage, Route{.body = std::string(1 << 20, 'x'), .slow = true});
  std::string downloadID, createID, keyToken;
  {
    Daemon d(tmp, {"--reconcile=false"}, kPassword, {mirror.env()});
    uint16_t port = d.waitReady();
    ASSERT_NE(port, 0) << d.log();
    const std::string token = tokenOf(login(port, "admin", kPassword));
    auto r = call(port, "POST", "/api/me/api-keys", R"({"name":"ci"})", token);
    ASSERT_EQ(r.status, 201);
    keyToken = tokenOf(r);
    r = call(port, "POST", std::string("/api/catalog/") + kImage + "/download", {}, token);
    ASSERT_EQ(r.status, 202) << r.body;
    downloadID = json::parse(r.body)["id"].get<std::string>();
    for (int i = 0; i < 200; ++i) {
      if (json::parse(call(port, "GET", "/api/jobs/" + downloadID, {}, token).body)["state"] == "running") break;
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(json::parse(call(port, "GET", "/api/jobs/" + downloadID, {}, token).body)["state"], "running");
    r = call(port, "POST", "/api/vms",
             json{{"name", "queued"}, {"image", kImage}, {"cpus", 1}, {"memory_mib", 256}}.dump(), token);
    ASSERT_EQ(r.status, 202) << r.body;
    createID = json::parse(r.body)["id"].get<std::string>();
    EXPECT_EQ(d.stop(SIGKILL, 5s), -1);  // killed, not exited
  }
  Daemon d(tmp, {"--reconcile=false"}, "", {mirror.env()});
  uint16_t port = d.waitReady();
  ASSERT_NE(port, 0) << d.log();
  // The API key made before the kill still works.
  auto created = waitStream(port, keyToken, createID);
  ASSERT_EQ(created.status, 200);
  ASSERT_FALSE(created.events.empty());
  EXPECT_EQ(created.events.back().data["state"], "succeeded") << created.events.back().data.dump();
  // The killed job's message comes back once its visibility timeout (30 s)
  // has passed; the runner then finds the job started before and fails it.
  auto interrupted = waitStream(port, keyToken, downloadID);
  ASSERT_EQ(interrupted.status, 200);
  ASSERT_FALSE(interrupted.events.empty());
  json download = interrupted.events.back().data;
  EXPECT_EQ(interrupted.events.back().name, "done");
  EXPECT_EQ(download["state"], "failed");
  EXPECT_EQ(download["error"], "job interrupted; inspect resources before submitting again");
  auto r = call(port, "GET", "/api/vms", {}, keyToken);
  ASSERT_EQ(json::parse(r.body).size(), 1u) << r.body;
  EXPECT_EQ(json::parse(r.body)[0]["manifest"]["name"], "queued");
  EXPECT_EQ(login(port, "admin", kPassword).status, 200);
  EXPECT_EQ(d.stop(SIGTERM, 15s), 0) << d.log();
}

}  // namespace
}  // namespace kiln::test
