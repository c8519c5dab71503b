// Networks against the real kernel, inside a network namespace of the
// test's own: the command line making, listing, applying and destroying a
// bridge network, and the daemon's watcher putting back what someone took
// away by hand.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "net/networks.h"
#include "platform/host.h"
#include "support/capture_sink.h"
#include "support/netns.h"
#include "support/testsupport.h"

namespace kiln::vnet {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class NetworksNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ns = test::NetNamespace::enter("kiln-nets");
    if (!ns) GTEST_SKIP() << ns.error().message();
    ns_ = std::move(*ns);
    // Two host interfaces to join: the ends of a veth pair.
    ASSERT_TRUE(ns_->ip({"link", "add", "m0", "type", "veth", "peer", "name", "m1"}));
  }

  // `ip -j -d link show dev NAME` as JSON; null when it does not exist.
  nlohmann::json link(const std::string& name) {
    auto out = ns_->ip({"-j", "-d", "link", "show", "dev", name});
    if (!out) return nullptr;
    auto j = nlohmann::json::parse(*out, nullptr, false);
    return j.is_array() && !j.empty() ? j[0] : nlohmann::json(nullptr);
  }
  std::vector<std::string> addresses(const std::string& name) {
    std::vector<std::string> out;
    auto text = ns_->ip({"-j", "addr", "show", "dev", name});
    if (!text) return out;
    auto j = nlohmann::json::parse(*text, nullptr, false);
    if (!j.is_array() || j.empty()) return out;
    for (const auto& a : j[0].value("addr_info", nlohmann::json::array())) {
      if (a.value("family", "") == "inet") out.push_back(a.value("local", "") + "/" + std::to_string(a.value("prefixlen", 0)));
    }
    return out;
  }

  test::RunResult kiln(std::vector<std::string> args) {
    args.insert(args.begin(), {"--data-dir", tmp_.join("data")});
    return test::runKiln(args, {"KILN_WORKDIR=" + tmp_.join("run")});
  }

  test::TempDir tmp_;
  std::unique_ptr<test::NetNamespace> ns_;
};

TEST_F(NetworksNetns, CommandLineCreatesListsAppliesAndDestroysABridge) {
  auto r = kiln({"networks", "new", "lab", "--address", "10.77.0.1/24", "--member", "m0"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("network created network=lab"));

  auto bridge = link("bridge0");
  ASSERT_FALSE(bridge.is_null());
  EXPECT_EQ(bridge["linkinfo"].value("info_kind", ""), "bridge");
  EXPECT_THAT(bridge["flags"].get<std::vector<std::string>>(), ::testing::Contains("UP")) << bridge.dump();
  EXPECT_THAT(addresses("bridge0"), ElementsAre("10.77.0.1/24"));
  EXPECT_EQ(link("m0").value("master", ""), "bridge0");

  r = kiln({"networks", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, ::testing::ContainsRegex(R"([0-9a-f-]{36}  lab +bridge +bridge0)")) << r.out;

  // Applying again, and a dry run of everything, change nothing.
  r = kiln({"networks", "apply", "lab"});
  EXPECT_EQ(r.status, 0) << r.err;
  r = kiln({"networks", "apply", "--dry-run"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("would reconcile native bridge network=lab device=bridge0 members=[m0] vlans=0"));

  // A member that does not exist: refused, and nothing is left behind.
  r = kiln({"networks", "new", "bad", "--member", "ghost0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("apply network: bridge member ghost0 is missing"));
  EXPECT_TRUE(link("bridge1").is_null());

  // Destroy removes exactly what apply made: the bridge goes, the member
  // stays (out of the bridge).
  r = kiln({"networks", "destroy", "lab"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(link("bridge0").is_null());
  ASSERT_FALSE(link("m0").is_null());
  EXPECT_FALSE(link("m0").contains("master"));
  r = kiln({"networks", "list"});
  EXPECT_EQ(r.out, "ID                                    NAME              MODE      TARGET\n");
}

TEST_F(NetworksNetns, WatcherRepairsAndLogsOnlyChanges) {
  auto sink = std::make_shared<test::CaptureSink>();
  Context ctx = Context::background().withLogger(Logger(sink, Level::Info));
  Networks nets(NetworkDeps{.store = NewStore(tmp_.join("networks")),
                            .host = host::newSystemInterfaces(),
                            .vms = [](const Context&) -> Result<std::vector<VMNetworkUse>> { return {}; }});
  auto lab = nets.Create(ctx, {.Name = "lab", .Address = "10.77.0.1/24", .Members = {"m0"}});
  ASSERT_TRUE(lab) << lab.error().message();
  ASSERT_EQ(lab->Device, "bridge0");
  sink->clear();

  std::string last;
  nets.watchRound(ctx, last);
  // Someone deletes the bridge: the next pass puts it back as it was.
  ASSERT_TRUE(ns_->ip({"link", "del", "bridge0"}));
  nets.watchRound(ctx, last);
  EXPECT_THAT(addresses("bridge0"), ElementsAre("10.77.0.1/24"));
  EXPECT_EQ(link("m0").value("master", ""), "bridge0");

  // A member that vanished: one warning however many passes fail, one
  // notice when it is back.
  ASSERT_TRUE(ns_->ip({"link", "del", "m0"}));
  for (int i = 0; i < 3; ++i) nets.watchRound(ctx, last);
  ASSERT_TRUE(ns_->ip({"link", "add", "m0", "type", "veth", "peer", "name", "m1"}));
  nets.watchRound(ctx, last);
  nets.watchRound(ctx, last);
  EXPECT_EQ(link("m0").value("master", ""), "bridge0");
  EXPECT_THAT(sink->lines(true), ElementsAre("WRN reconcile host networks error=network lab: bridge member m0 is missing",
                                             "INF host networks reconciled"));
}

}  // namespace
}  // namespace kiln::vnet
