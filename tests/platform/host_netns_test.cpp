// The Linux backend of host interface control against real interfaces,
// each test inside a network namespace of its own (never the host's
// interfaces). What the backend reports is checked against `ip` run
// directly where the backend's own reading could hide a fault.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/text.h"
#include "platform/command.h"
#include "platform/host.h"
#include "support/netns.h"

namespace kiln::host {
namespace {

using Lines = std::vector<std::string>;

const Context ctx = Context::background();

// Gives an empty string on success, so comparing it with an expected error text also fails when
// the call unexpectedly succeeds.
template <class T>
std::string message(const Result<T>& r) {
  return r ? "" : r.error().message();
}

bool contains(const std::vector<std::string>& v, const std::string& s) { return std::ranges::find(v, s) != v.end(); }

// GoogleTest builds a new fixture object for each test, so no test sees interfaces another one
// made and numbering starts from zero again each time.
class HostNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ns = test::NetNamespace::enter("kiln-host");
    // Skipping in SetUp also keeps the test body from running, so no test reaches ns_ or host_
    // while they are still null.
    if (!ns) GTEST_SKIP() << ns.error().message();
    ns_ = std::move(*ns);
    host_ = newIproute(platform::defaultRunner());
  }

  // `ip -o ARGS` run directly, for checking what the backend did.
  std::string ip(const Lines& args) {
    // The -o goes in front of the caller's arguments because ip takes its options before the
    // object: {"-d", "link", "show"} runs as `ip -o -d link show`.
    Lines all{"-o"};
    all.insert(all.end(), args.begin(), args.end());
    auto out = ns_->ip(all);
    // A failed command is recorded here and then read as empty text. A later check that something
    // is absent would pass on that text, but the test has already failed.
    EXPECT_TRUE(out) << out.error().message();
    return out.value_or("");
  }

  // Lists afresh on each call, so the result shows changes made since the last one. An absent name
  // records a failure and yields a default Interface, which lets the caller carry on without
  // touching a bad entry.
  Interface listed(const std::string& name) {
    auto list = host_->List(ctx);
    EXPECT_TRUE(list) << list.error().message();
    if (!list || !list->contains(name)) {
      ADD_FAILURE() << name << " is not listed";
      return {};
    }
    return list->at(name);
  }

  // Declared before host_, so it is destroyed after it: the namespace outlives the backend working
  // in it.
  std::unique_ptr<test::NetNamespace> ns_;
  std::unique_ptr<Interfaces> host_;
};

TEST_F(HostNetns, SystemInterfacesListEveryInterfaceWithFlagAndAddresses) {
  // A new namespace's loopback is down and has no address yet.
  auto lo = listed("lo");
  EXPECT_EQ(lo, (Interface{"lo", false, {}}));
  ip({"link", "set", "dev", "lo", "up"});
  lo = listed("lo");
  EXPECT_TRUE(lo.Up);
  EXPECT_TRUE(contains(lo.Addrs, "127.0.0.1/8")) << fmt::format("{}", fmt::join(lo.Addrs, " "));
  EXPECT_TRUE(contains(lo.Addrs, "::1/128")) << fmt::format("{}", fmt::join(lo.Addrs, " "));
}

// Names are filled from the lowest gap, not counted on from the highest. With bridge0, bridge1 and
// bridge7 present and bridge1 destroyed, the next two creations give bridge1 and bridge2, not
// bridge8.
TEST_F(HostNetns, BridgesTakeTheLowestFreeNames) {
  // The "?" stands in for an error and can't equal the expected name, so a failed creation shows
  // up as a plain mismatch.
  EXPECT_EQ(host_->CreateBridge(ctx).value_or("?"), "bridge0");
  EXPECT_EQ(host_->CreateBridge(ctx).value_or("?"), "bridge1");
  EXPECT_EQ(host_->CreateNamed(ctx, "bridge", "bridge7").value_or("?"), "bridge7");
  EXPECT_EQ(message(host_->CreateNamed(ctx, "bridge", "bridge7")),
            "ip link add bridge7 type bridge: exit status 2: RTNETLINK answers: File exists");
  for (const char* name : {"bridge0", "bridge1", "bridge7"}) {
    EXPECT_TRUE(host_->Exists(ctx, name)) << name;
    EXPECT_TRUE(host_->IsBridge(ctx, name)) << name;
    // The text comes from the details -d prints for the link's kind, so it shows that the kernel
    // holds a bridge, whatever the name says.
    EXPECT_NE(ip({"-d", "link", "show", "dev", name}).find("bridge forward_delay"), std::string::npos) << name;
  }

  ASSERT_TRUE(host_->Destroy(ctx, "bridge1"));
  EXPECT_FALSE(host_->Exists(ctx, "bridge1"));
  EXPECT_FALSE(host_->IsBridge(ctx, "bridge1"));
  EXPECT_EQ(host_->CreateBridge(ctx).value_or("?"), "bridge1");
  EXPECT_EQ(host_->CreateBridge(ctx).value_or("?"), "bridge2");
  EXPECT_EQ(message(host_->Destroy(ctx, "bridge9")),
            "ip link del dev bridge9: exit status 1: Cannot find device \"bridge9\"");
}

TEST_F(HostNetns, ANameTakenAfterListingMovesCreationToTheNext) {
  // A list that misses bridge0 is what a bridge made by someone else
  // between listing and creating looks like.
  ASSERT_TRUE(ns_->ip({"link", "add", "bridge0", "type", "bridge"}));
  // This lister drops bridge0 on each listing, so listing again can't reveal the clash. The
  // backend tries bridge0, the kernel answers that it exists, and the backend has to go on to
  // bridge1 by itself.
  auto stale = newIproute(platform::defaultRunner(), []() -> Result<std::map<std::string, Interface>> {
    auto list = KILN_TRY(systemInterfaces());
    list.erase("bridge0");
    return list;
  });
  EXPECT_EQ(stale->CreateBridge(ctx).value_or("?"), "bridge1");
  EXPECT_TRUE(host_->IsBridge(ctx, "bridge1"));
}

// Covers a pair's whole life: numbering, joining bridges, leaving them, and destruction. The steps
// build on each other, so the ones later steps rely on are ASSERTs.
TEST_F(HostNetns, VethPairJoinsAndLeavesABridge) {
  auto bridge = host_->CreateBridge(ctx);
  ASSERT_TRUE(bridge) << bridge.error().message();
  auto pair = host_->CreatePair(ctx);
  ASSERT_TRUE(pair) << pair.error().message();
  EXPECT_EQ(pair->endpoint, "feth0");
  EXPECT_EQ(pair->peer, "feth1");
  // Really a pair: each end is the other's peer.
  EXPECT_NE(ip({"-d", "link", "show", "dev", "feth0"}).find("feth0@feth1"), std::string::npos);
  EXPECT_NE(ip({"-d", "link", "show", "dev", "feth0"}).find("veth"), std::string::npos);
  EXPECT_FALSE(host_->IsBridge(ctx, "feth0"));

  // A pair takes two names at once, so with feth0 and feth1 in use the second pair is feth2 and
  // feth3.
  auto second = host_->CreatePair(ctx);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->endpoint + " " + second->peer, "feth2 feth3");

  ASSERT_TRUE(host_->AddMember(ctx, "bridge0", "feth1"));
  ASSERT_TRUE(host_->AddMember(ctx, "bridge0", "feth3"));
  EXPECT_EQ(host_->Members(ctx, "bridge0").value_or(Lines{"?"}), (Lines{"feth1", "feth3"}));
  EXPECT_NE(ip({"link", "show", "dev", "feth1"}).find("master bridge0"), std::string::npos);

  // Not a member of this bridge: refused, and the member stays where it is.
  ASSERT_TRUE(host_->CreateNamed(ctx, "bridge", "bridge5"));
  EXPECT_EQ(message(host_->RemoveMember(ctx, "bridge5", "feth1")),
            "remove feth1 from bridge bridge5: it is not a member");
  // This succeeds only because the refused removal above left feth1 in bridge0.
  ASSERT_TRUE(host_->RemoveMember(ctx, "bridge0", "feth1"));
  EXPECT_EQ(host_->Members(ctx, "bridge0").value_or(Lines{"?"}), Lines{"feth3"});
  EXPECT_EQ(ip({"link", "show", "dev", "feth1"}).find("master"), std::string::npos);
  EXPECT_EQ(message(host_->RemoveMember(ctx, "bridge0", "feth1")),
            "remove feth1 from bridge bridge0: it is not a member");
  // A bridge without members gives an empty list, while a bridge that does not exist gives an
  // error.
  EXPECT_EQ(host_->Members(ctx, "bridge5").value_or(Lines{"?"}), Lines{});
  EXPECT_TRUE(hasPrefix(message(host_->Members(ctx, "bridge9")), "ip -j link show master bridge9: exit status "));

  // Destroying one end removes the pair.
  ASSERT_TRUE(host_->Destroy(ctx, "feth0"));
  EXPECT_FALSE(host_->Exists(ctx, "feth0"));
  EXPECT_FALSE(host_->Exists(ctx, "feth1"));
  // The kernel removes both ends of a veth pair together, so feth0 and feth1 are free again
  // although feth2 and feth3 still exist.
  EXPECT_EQ(host_->CreatePair(ctx).value_or(Pair{"?", "?"}).endpoint, "feth0");
}

TEST_F(HostNetns, UpAndAddresses) {
  ASSERT_TRUE(host_->CreateNamed(ctx, "bridge", "bridge3"));
  EXPECT_FALSE(listed("bridge3").Up);
  ASSERT_TRUE(host_->Up(ctx, "bridge3"));
  EXPECT_TRUE(listed("bridge3").Up);
  EXPECT_NE(ip({"link", "show", "dev", "bridge3"}).find("UP"), std::string::npos);

  ASSERT_TRUE(host_->SetAddress(ctx, "bridge3", "10.0.0.1/24"));
  EXPECT_TRUE(host_->SetAddress(ctx, "bridge3", "10.0.0.1/24")) << "an address already there is success";
  EXPECT_NE(ip({"addr", "show", "dev", "bridge3"}).find("inet 10.0.0.1/24"), std::string::npos);
  EXPECT_TRUE(host_->HasAddress(ctx, "bridge3", "10.0.0.1/24"));
  EXPECT_FALSE(host_->HasAddress(ctx, "bridge3", "10.0.0.1/16"));
  EXPECT_FALSE(host_->HasAddress(ctx, "bridge3", "10.0.0.2/24"));
  // An address given by its host part keeps it (not the network).
  ASSERT_TRUE(host_->SetAddress(ctx, "bridge3", "192.168.7.9/30"));
  EXPECT_TRUE(host_->HasAddress(ctx, "bridge3", "192.168.7.9/30"));
  // Added with ip directly because SetAddress refuses IPv6. nodad skips duplicate address
  // detection, so the address is usable at once instead of staying tentative.
  ASSERT_TRUE(ns_->ip({"addr", "add", "fd00::1/64", "dev", "bridge3", "nodad"}));
  EXPECT_TRUE(host_->HasAddress(ctx, "bridge3", "fd00::1/64"));
  EXPECT_EQ(message(host_->SetAddress(ctx, "bridge3", "fd00::2/64")),
            R"(address "fd00::2/64": only IPv4 is supported)");

  ASSERT_TRUE(host_->RemoveAddress(ctx, "bridge3", "10.0.0.1/24"));
  EXPECT_FALSE(host_->HasAddress(ctx, "bridge3", "10.0.0.1/24"));
  EXPECT_EQ(ip({"addr", "show", "dev", "bridge3"}).find("10.0.0.1"), std::string::npos);
  EXPECT_TRUE(host_->RemoveAddress(ctx, "bridge3", "10.0.0.1/24")) << "nothing to do";
  // Removal accepts IPv6 even though SetAddress does not.
  ASSERT_TRUE(host_->RemoveAddress(ctx, "bridge3", "fd00::1/64"));
  EXPECT_FALSE(host_->HasAddress(ctx, "bridge3", "fd00::1/64"));
  // Looks only for the one address, not for an exact list, since the kernel can give an interface
  // that is up a link-local IPv6 address too.
  auto left = listed("bridge3").Addrs;
  EXPECT_TRUE(contains(left, "192.168.7.9/30"));

  EXPECT_EQ(message(host_->SetAddress(ctx, "nosuch0", "10.0.0.1/24")),
            "ip addr add 10.0.0.1/24 dev nosuch0: exit status 1: Cannot find device \"nosuch0\"");
}

TEST_F(HostNetns, PortsSortedWithEmptyHardwareLabels) {
  ASSERT_TRUE(host_->CreateNamed(ctx, "bridge", "bridge10"));
  ASSERT_TRUE(host_->CreateNamed(ctx, "bridge", "bridge2"));
  ASSERT_TRUE(host_->CreatePair(ctx));
  ASSERT_TRUE(host_->Up(ctx, "bridge2"));
  ASSERT_TRUE(host_->SetAddress(ctx, "bridge2", "10.1.0.1/16"));
  auto ports = host_->Ports(ctx);
  ASSERT_TRUE(ports) << ports.error().message();
  Lines names;
  for (const auto& p : *ports) {
    names.push_back(p.Device);
    EXPECT_EQ(p.HardwarePort, "") << p.Device;
    EXPECT_EQ(p.Up, p.Device == "bridge2") << p.Device;
  }
  // The order is by bytes, not by number: bridge10 sorts before bridge2 because '1' is less than
  // '2'. The indexes 0 and 1 used below depend on it.
  EXPECT_EQ(names, (Lines{"bridge10", "bridge2", "feth0", "feth1", "lo"}));
  EXPECT_TRUE(contains(ports->at(1).Addrs, "10.1.0.1/16"));
  EXPECT_TRUE(ports->at(0).Addrs.empty());
}

// This kernel may have no 802.1Q; then the test says so and stops.
TEST_F(HostNetns, VLANOnAVethParent) {
  auto pair = host_->CreatePair(ctx);
  ASSERT_TRUE(pair) << pair.error().message();
  auto vlan = host_->CreateVLAN(ctx, "", "feth0", 12);
  // Only this one refusal skips the test. A creation that fails for another reason falls through
  // to the ASSERT below.
  if (!vlan && vlan.error().message().find("Unknown device type") != std::string::npos) {
    GTEST_SKIP() << "the kernel refuses VLAN interfaces: " << vlan.error().message();
  }
  ASSERT_TRUE(vlan) << vlan.error().message();
  // An empty name lets the backend pick the lowest free one, here vlan0; the call after it passes
  // vlan10 and gets exactly that.
  EXPECT_EQ(*vlan, "vlan0");
  EXPECT_EQ(host_->CreateVLAN(ctx, "vlan10", "feth0", 13).value_or("?"), "vlan10");
  EXPECT_EQ(host_->FindVLAN(ctx, "feth0", 12).value_or("?"), "vlan0");
  EXPECT_EQ(host_->FindVLAN(ctx, "feth0", 13).value_or("?"), "vlan10");
  // Finding no VLAN is a success with an empty name. Tag 12 sits on feth0, so asking for it on the
  // peer feth1 finds none.
  EXPECT_EQ(host_->FindVLAN(ctx, "feth1", 12).value_or("?"), "");
  // Asking for the parent and tag the VLAN already has succeeds; another tag is refused, not
  // applied.
  EXPECT_TRUE(host_->ConfigureVLAN(ctx, "vlan0", "feth0", 12));
  EXPECT_EQ(message(host_->ConfigureVLAN(ctx, "vlan0", "feth0", 14)),
            "VLAN vlan0 already has different configuration; recreate it to change its parent or tag");
  EXPECT_EQ(message(host_->ConfigureVLAN(ctx, "feth1", "feth0", 14)), "feth1 is not a VLAN interface");
  ASSERT_TRUE(host_->Destroy(ctx, "vlan0"));
  EXPECT_FALSE(host_->Exists(ctx, "vlan0"));
}

}  // namespace
}  // namespace kiln::host
