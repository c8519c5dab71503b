// Networks against the real kernel, inside a network namespace of the
// test's own: the command line making, listing, applying and destroying a
// bridge network, and the daemon's watcher putting back what someone took
// away by hand.
#include <gtest/gtest.h>

#include <latch>
#include <thread>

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

// Twelve `kiln networks new` processes for one bridge name and twelve for
// one switch name, all at once, beside a network manifest written badly by
// hand: one of each is made (one bridge on the host), the others are told
// the name exists, and the broken manifest spoils nothing but itself.
TEST_F(NetworksNetns, ConcurrentCreationsFromProcessesMakeOneNetworkEach) {
  constexpr const char* kBadID = "0a2f7c1e-3d4a-4f6b-8c9d-0e1f2a3b4c5d";
  ASSERT_EQ(kiln({"version"}).status, 0);  // makes the data directory's layout
  test::writeText(tmp_.join("data") + "/networks/" + kBadID + ".yml",
                  std::string("id: ") + kBadID + "\nname: broken\nmode: nat\n");
  constexpr int kRacers = 12;
  std::vector<test::RunResult> results(2 * kRacers);
  {
    std::latch start(2 * kRacers);
    std::vector<std::thread> racers;
    for (int i = 0; i < 2 * kRacers; ++i) {
      racers.emplace_back([&, i] {
        start.arrive_and_wait();
        results[i] = i < kRacers ? kiln({"networks", "new", "lab", "--address", "10.78.0.1/24"})
                                 : kiln({"networks", "new", "mesh", "--mode", "switch"});
      });
    }
    for (auto& t : racers) t.join();
  }
  for (int group = 0; group < 2; ++group) {
    const std::string name = group == 0 ? "lab" : "mesh";
    int made = 0;
    for (int i = group * kRacers; i < (group + 1) * kRacers; ++i) {
      if (results[i].status == 0) {
        ++made;
      } else {
        EXPECT_EQ(results[i].status, 1);
        EXPECT_THAT(results[i].err, HasSubstr("kiln: network " + name + " already exists (")) << results[i].err;
      }
    }
    EXPECT_EQ(made, 1) << name;
  }
  auto bridges = ns_->ip({"-j", "link", "show", "type", "bridge"});
  ASSERT_TRUE(bridges);
  EXPECT_EQ(nlohmann::json::parse(*bridges).size(), 1u) << *bridges;
  EXPECT_THAT(addresses("bridge0"), ElementsAre("10.78.0.1/24"));

  auto r = kiln({"networks", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, ::testing::ContainsRegex(R"([0-9a-f-]{36}  lab +bridge +bridge0)")) << r.out;
  EXPECT_THAT(r.out, ::testing::ContainsRegex(R"([0-9a-f-]{36}  mesh +switch +239\.)")) << r.out;
  EXPECT_THAT(r.out, HasSubstr(std::string(kBadID) + "  broken            invalid   -\n")) << r.out;
  EXPECT_EQ(r.err, tmp_.join("data") + "/networks/" + kBadID +
                       ".yml: invalid network: Key: 'NetworkManifest.Mode' Error:Field validation for 'Mode' failed "
                       "on the 'oneof' tag\n");
  // Applying everything applies the good ones and names the broken one.
  ASSERT_TRUE(ns_->ip({"link", "set", "dev", "bridge0", "down"}));
  r = kiln({"networks", "apply"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("network " + std::string(kBadID) + " (")) << r.err;
  EXPECT_THAT(link("bridge0")["flags"].get<std::vector<std::string>>(), ::testing::Contains("UP"));
  // Only what names the broken network fails, with its error.
  r = kiln({"networks", "destroy", "broken"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("invalid network: Key: 'NetworkManifest.Mode'")) << r.err;
  r = kiln({"networks", "destroy", "lab"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(link("bridge0").is_null());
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
