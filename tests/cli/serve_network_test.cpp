// The network routes of the real daemon over real HTTP, through jobs, with
// the daemon and everything it starts inside a network namespace of the
// test's own.
#include "cli/account_support.h"
#include "cli/daemon_support.h"
#include "support/netns.h"

namespace kiln::test {
namespace {

using nlohmann::json;

// One network is carried through its whole life, so each step relies on the state the step before
// left behind: "lab" on bridge0 with m0 as its member.
TEST(ServeNetworks, BridgeNetworkCreatedChangedAppliedAndDestroyedThroughJobs) {
  // Entered before the daemon is started, so the daemon inherits the namespace. Declared first, it
  // is also destroyed last, after the daemon and its directory.
  auto ns = NetNamespace::enter("kiln-serve");
  if (!ns) GTEST_SKIP() << ns.error().message();
  NetNamespace& n = **ns;
  ASSERT_TRUE(n.ip({"link", "set", "lo", "up"}));  // the daemon listens on loopback
  // A veth pair provides m0 as a real link for the bridge to take as a member; m1 is just its
  // other end.
  ASSERT_TRUE(n.ip({"link", "add", "m0", "type", "veth", "peer", "name", "m1"}));

  TempDir tmp;
  Daemon d(tmp, {}, kPassword);
  const uint16_t port = d.waitReady();
  ASSERT_NE(port, 0) << d.log();
  auto r = login(port, "admin", kPassword);
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string token = tokenOf(r);

  // Sends a change and follows its job to the end. A null body is sent as an empty one, not as the
  // text "null". Any answer but 202 yields null JSON, whose "state" matches no expected value, so
  // the caller's check fails too.
  auto submit = [&](const std::string& method, const std::string& target, const json& body) {
    auto reply = call(port, method, target, body.is_null() ? "" : body.dump(), token);
    EXPECT_EQ(reply.status, 202) << method << " " << target << ": " << reply.body;
    return reply.status == 202 ? waitJob(port, token, json::parse(reply.body)) : json();
  };
  // Reads the addresses from the kernel rather than the API, so a job that only claims success is
  // caught. If `ip` fails the list is empty.
  auto addresses = [&](const std::string& dev) {
    auto out = n.ip({"-j", "addr", "show", "dev", dev});
    std::vector<std::string> list;
    if (!out) return list;
    const json parsed = json::parse(*out);
    for (const auto& a : parsed[0]["addr_info"]) {
      if (a["family"] == "inet") list.push_back(a["local"].get<std::string>() + "/" + std::to_string(a["prefixlen"].get<int>()));
    }
    return list;
  };

  json done = submit("POST", "/api/networks", {{"name", "lab"}, {"address", "10.77.0.1/24"}, {"members", {"m0"}}});
  ASSERT_EQ(done["state"], "succeeded") << done.dump();
  const std::string id = done.value("result", "");
  r = call(port, "GET", "/api/networks", {}, token);
  ASSERT_EQ(r.status, 200);
  json list = json::parse(r.body);
  ASSERT_EQ(list.size(), 1u) << r.body;
  EXPECT_EQ(list[0]["id"], id);
  EXPECT_EQ(list[0]["device"], "bridge0");
  EXPECT_EQ(list[0]["owned"], true);
  EXPECT_EQ(list[0]["applied_members"], json({"m0"}));
  EXPECT_EQ(addresses("bridge0"), std::vector<std::string>{"10.77.0.1/24"});

  // The host's interfaces as the API shows them.
  r = call(port, "GET", "/api/interfaces", {}, token);
  ASSERT_EQ(r.status, 200);
  // Without this flag, a reply lacking bridge0 would pass the loop unchecked.
  bool listed = false;
  const json ports = json::parse(r.body);
  for (const auto& p : ports) {
    if (p["device"] != "bridge0") continue;
    listed = true;
    EXPECT_EQ(p["up"], true);
    EXPECT_EQ(p["addresses"], json({"10.77.0.1/24"}));
  }
  EXPECT_TRUE(listed) << r.body;

  done = submit("PUT", "/api/networks/lab", {{"name", "lab"}, {"address", "10.77.0.2/24"}, {"members", {"m0"}}});
  EXPECT_EQ(done["state"], "succeeded") << done.dump();
  EXPECT_EQ(addresses("bridge0"), std::vector<std::string>{"10.77.0.2/24"});
  // The request is still accepted with 202; the rename is refused inside the job.
  done = submit("PUT", "/api/networks/lab", {{"name", "renamed"}});
  EXPECT_EQ(done["state"], "failed");
  EXPECT_EQ(done["error"], "network name and mode must not change") << done.dump();

  // A failed creation is rolled back and says why.
  done = submit("POST", "/api/networks", {{"name", "bad"}, {"members", {"ghost0"}}});
  EXPECT_EQ(done["state"], "failed");
  EXPECT_EQ(done["error"], "apply network: bridge member ghost0 is missing") << done.dump();
  // The one network left is "lab".
  EXPECT_EQ(json::parse(call(port, "GET", "/api/networks", {}, token).body).size(), 1u);

  // Addressed by id here, by name in the other calls.
  done = submit("POST", "/api/networks/" + id + "/apply", nullptr);
  EXPECT_EQ(done["state"], "succeeded") << done.dump();
  done = submit("DELETE", "/api/networks/lab", nullptr);
  EXPECT_EQ(done["state"], "succeeded") << done.dump();
  EXPECT_FALSE(n.ip({"link", "show", "dev", "bridge0"}));
  EXPECT_EQ(json::parse(call(port, "GET", "/api/networks", {}, token).body), json::array());

  // The network watcher ends with the daemon.
  EXPECT_EQ(d.stop(SIGTERM, std::chrono::seconds(15)), 0) << d.log();
}

}  // namespace
}  // namespace kiln::test
