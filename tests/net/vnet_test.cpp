// Network reconciliation and the network operations over a real store
// directory and the in-memory host.
#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <thread>

#include "core/context.h"
#include "net/networks.h"
#include "net/vnet.h"
#include "support/capture_sink.h"
#include "support/fake_host.h"
#include "support/testsupport.h"

namespace kiln::vnet {
namespace {

using model::NetworkManifest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Each test gets its own store directory, fake host and Networks. The callbacks handed to Networks
// read this object's vectors at the time they are called, so a test can change vms_ or reattached_
// halfway through and the next operation sees it.
class NetworksTest : public ::testing::Test {
 protected:
  // Members are built in the order they are declared, so the sink, context and host exist before
  // nets_ takes them. The lambdas hold `this`, which ties nets_ to this one fixture object.
  NetworksTest()
      : sink_(std::make_shared<test::CaptureSink>()),
        ctx_(Context::background().withLogger(Logger(sink_, Level::Debug))),
        host_(std::make_shared<test::FakeHost>()),
        nets_(NetworkDeps{
            .store = NewStore(dir_.join("networks")),
            .host = host_,
            .vms = [this](const Context&) -> Result<std::vector<VMNetworkUse>> { return vms_; },
            .stopBridge = [this](const Context&, const std::string& bridge) -> Status {
              // Only records the name and reports success, so a test can check which bridges were
              // passed to this callback.
              stopped_.push_back(bridge);
              return {};
            },
            .reattachPorts = [this](const Context&) { return std::exchange(reattached_, {}); },
        }) {
    // Set-up helpers such as this one must not write to the host's log: several tests compare the
    // whole log without clearing it first.
    host_->addEther("eth0");
    host_->addEther("eth1");
  }

  // Reads the manifest back from the store, not from an earlier return value, so it shows what was
  // really saved. If the lookup fails, the test is marked failed but runs on with an empty
  // manifest.
  NetworkManifest load(const std::string& ref) {
    auto n = nets_.store().Resolve(ref);
    EXPECT_TRUE(n) << n.error().message();
    return n ? *n : NetworkManifest{};
  }
  // Saves a manifest as if an earlier apply (or a hand edit) had left it.
  void put(const NetworkManifest& n) { ASSERT_TRUE(nets_.store().Save(n)); }

  // The directory is what rival Networks objects share: the race test opens further stores on the
  // same "networks" path.
  test::TempDir dir_;
  std::shared_ptr<test::CaptureSink> sink_;
  Context ctx_;
  std::shared_ptr<test::FakeHost> host_;
  // Copied out on each call, so an assignment in a test takes effect at the next operation that
  // asks for the VMs.
  std::vector<VMNetworkUse> vms_;
  std::vector<std::string> stopped_;
  // Handed out once: the callback swaps in an empty list, so a reattachment set here is reported
  // to a single caller and not repeated in later rounds.
  std::vector<Reattached> reattached_;
  // Declared last so that it is built after everything it uses and destroyed before it.
  Networks nets_;
};

// The address is computed from the ID alone, so asking twice must give the same text, in the form
// a.b.c.d:port.
TEST(MulticastGroup, IsStablePerIDAndInRange) {
  for (const std::string id : {"0b6f4c52-6a53-4d5e-9a6c-2f0d7f1c1a01", "ffffffff-0000-4000-8000-000000000000"}) {
    const std::string g = multicastGroup(id);
    EXPECT_EQ(g, multicastGroup(id));
    unsigned a, b, c, d, port;
    // sscanf returns the number of fields it filled. Anything below 5 would leave some of the
    // variables unset, so the test has to stop here before they are read.
    ASSERT_EQ(std::sscanf(g.c_str(), "%u.%u.%u.%u:%u", &a, &b, &c, &d, &port), 5) << g;
    EXPECT_EQ(a, 239u);
    // The largest of the three octets is within a byte, so the other two are as well.
    EXPECT_LE(std::max({b, c, d}), 255u);
    EXPECT_GE(port, 20000u);
    EXPECT_LE(port, 39999u);
  }
  // Shows that the ID matters to the result. It holds for these two inputs and does not promise
  // that different IDs can never share a group.
  EXPECT_NE(multicastGroup("a"), multicastGroup("b"));
}

// Messages are compared in full, so the order of the checks inside Create matters too: a case that
// breaks several rules must still report the one listed.
TEST_F(NetworksTest, CreateRefusals) {
  // Gives the duplicate-name case something to collide with; its ID is part of the expected
  // message.
  ASSERT_TRUE(nets_.Create(ctx_, {.Name = "lab"}));
  const std::string labID = load("lab").ID;
  struct Case {
    CreateNetworkParams p;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{.Name = "user"}, "network name \"user\" is reserved"},
      {{.Name = "vmnet-lab"}, "network name \"vmnet-lab\" is reserved"},
      {{.Name = "lab"}, "network lab already exists (" + labID + ")"},
      {{.Name = "up", .Uplink = "eth0"}, "uplink requires vmnet-bridged mode; use members for a native bridge"},
      {{.Name = "v", .Mode = "vlan", .Parent = "eth0"}, "vlan network requires a parent interface and a tag between 1 and 4094"},
      {{.Name = "v", .Mode = "vlan", .Parent = "eth0", .Tag = 4095}, "vlan network requires a parent interface and a tag between 1 and 4094"},
      {{.Name = "b", .Mode = "bridged"}, "vmnet-bridged network requires an uplink (e.g. en0)"},
      {{.Name = "six", .Address = "fd00::1/64"}, "invalid network: bridge address must be an IPv4 CIDR"},
      {{.Name = "bad", .Members = {"en0;rm"}}, "invalid network: invalid interface \"en0;rm\""},
      {{.Name = "long", .Members = {"abcdefghijklmnop"}}, "invalid network: invalid interface \"abcdefghijklmnop\""},
      {{.Name = "dots", .Members = {".."}}, "invalid network: invalid interface \"..\""},
      {{.Name = "space", .Members = {"en 0"}}, "invalid network: invalid interface \"en 0\""},
      {{.Name = "slash", .Device = "bridge0/../x"}, "invalid network: device must name a native bridge"},
      {{.Name = "lab-"},
       "invalid network: Key: 'NetworkManifest.Name' Error:Field validation for 'Name' failed on the "
       "'hostname_rfc1123' tag"},
      {{.Name = "-lab"},
       "invalid network: Key: 'NetworkManifest.Name' Error:Field validation for 'Name' failed on the "
       "'hostname_rfc1123' tag"},
      {{.Name = "lo", .Address = "127.0.0.1/8"},
       "invalid network: bridge address \"127.0.0.1/8\" must be a unicast host address (not loopback, 0.0.0.0/8, "
       "multicast, broadcast or the network's own address)"},
      {{.Name = "net", .Address = "10.9.0.0/16"},
       "invalid network: bridge address \"10.9.0.0/16\" must be a unicast host address (not loopback, "
       "0.0.0.0/8, multicast, broadcast or the network's own address)"},
  };
  for (const auto& tc : cases) {
    auto r = nets_.Create(ctx_, tc.p);
    // Must stop the test on an unexpected success, because the next line reads the error, which
    // only a failed result has.
    ASSERT_FALSE(r) << tc.p.Name;
    EXPECT_EQ(r.error().message(), tc.want);
  }
  // "vmnet" alone is not reserved.
  EXPECT_TRUE(nets_.Create(ctx_, {.Name = "vmnet", .Mode = "switch"}));
  // The two are "lab" and "vmnet", so none of the refused cases left a manifest behind.
  EXPECT_EQ(nets_.List()->records.size(), 2u);
}

// Creations of one name racing each other, each with a store of its own
// as separate processes have: exactly one wins, the others are told it
// exists, and one manifest is left.
TEST_F(NetworksTest, ConcurrentCreationsOfOneNameMakeOneNetwork) {
  constexpr int kRacers = 12;
  // All rounds share one directory, and manifests from earlier rounds stay in it, so each round
  // needs a fresh name: mesh0 to mesh4.
  for (int round = 0; round < 5; ++round) {
    const std::string name = "mesh" + std::to_string(round);
    // Each thread writes only its own slot, so no lock is needed. A slot that was never written
    // keeps "not run" and fails the message comparison below.
    std::vector<Result<NetworkManifest>> results(kRacers, fail("not run"));
    {
      // Holds every thread until all twelve have arrived, so that the Create calls overlap as much
      // as possible.
      std::latch start(kRacers);
      std::vector<std::thread> racers;
      for (int i = 0; i < kRacers; ++i) {
        // `i` is captured by value because the loop goes on changing it. The references stay valid
        // because the threads are joined inside this block.
        racers.emplace_back([&, i] {
          // Built before the latch so that set-up time does not spread the racers out. With a
          // separate object per thread, a lock inside one Networks or one store could not keep
          // them apart; the shared directory has to.
          Networks own(NetworkDeps{.store = NewStore(dir_.join("networks")),
                                   .host = host_,
                                   .vms = [](const Context&) -> Result<std::vector<VMNetworkUse>> { return {}; }});
          start.arrive_and_wait();
          results[i] = own.Create(ctx_, {.Name = name, .Mode = "switch"});
        });
      }
      for (auto& t : racers) t.join();
    }
    // The winner's ID must be known before the losers are checked, since each loser's message
    // names it; hence two passes over the results.
    std::vector<std::string> created;
    for (const auto& r : results) {
      if (r) created.push_back(r->ID);
    }
    // Also guards created[0] below, which would be out of bounds if no creation had won.
    ASSERT_EQ(created.size(), 1u) << name;
    for (const auto& r : results) {
      if (!r) {
        EXPECT_EQ(r.error().message(), "network " + name + " already exists (" + created[0] + ")");
      }
    }
    auto all = nets_.List();
    ASSERT_TRUE(all);
    // Counts by name because the list also holds the winners of earlier rounds: in the third round
    // it has three records, of which one matches.
    EXPECT_EQ(std::count_if(all->records.begin(), all->records.end(),
                            [&](const NetworkManifest& n) { return n.Name == name; }),
              1);
  }
}

TEST_F(NetworksTest, CreateBridgeWithAddressAndMembersRecordsWhatItDid) {
  host_->addBridge("bridge0");  // someone else's bridge, not in any manifest
  auto n = nets_.Create(ctx_, {.Name = "lab", .Address = "10.77.0.1/24", .Members = {"eth1"}});
  ASSERT_TRUE(n) << n.error().message();
  // bridge0 is already taken on the host, so the new network gets the next name and the foreign
  // bridge is left alone.
  EXPECT_EQ(n->Device, "bridge1");
  // Owned marks the bridge as made by apply. Destroy relies on it to decide whether the device
  // itself may go or only what was added to it.
  EXPECT_TRUE(n->Owned);
  EXPECT_EQ(n->AppliedMembers, std::vector<std::string>{"eth1"});
  EXPECT_EQ(n->AppliedAddress, "10.77.0.1/24");
  // What Create returns and what it saved must be the same, applied fields included; later applies
  // and destroys work from the saved copy.
  EXPECT_EQ(load("lab"), *n);
  EXPECT_THAT(host_->at("bridge1").members, ElementsAre("eth1"));
  EXPECT_THAT(host_->at("bridge1").addrs, ElementsAre("10.77.0.1/24"));
  EXPECT_TRUE(host_->at("bridge1").up);
  EXPECT_TRUE(host_->at("eth1").up);

  // A second apply with nothing changed changes nothing on the host.
  host_->clearLog();
  // The last argument is false, so this is a real apply and not a dry run; the empty log shows
  // that it found nothing to do.
  ASSERT_TRUE(nets_.Apply(ctx_, "lab", false));
  EXPECT_TRUE(host_->log().empty()) << fmt::format("{}", fmt::join(host_->log(), ", "));

  // Destroy removes exactly what apply made: the foreign bridge stays.
  ASSERT_TRUE(nets_.Destroy(ctx_, "lab"));
  EXPECT_FALSE(host_->has("bridge1"));
  EXPECT_TRUE(host_->has("bridge0"));
  EXPECT_TRUE(host_->has("eth1"));
  // The stop callback is given the network's own bridge and no other.
  EXPECT_THAT(stopped_, ElementsAre("bridge1"));
  EXPECT_TRUE(nets_.List()->records.empty());
}

// The manifest of "other" claims bridge0 although the host has no such device, as after a reboot.
// A new network must not end up with a name that another manifest holds.
TEST_F(NetworksTest, SetAsideBridgeIsDestroyed) {
  put(NetworkManifest{.ID = "11111111-1111-4111-8111-111111111111", .Name = "other", .Mode = "bridge",
                      .Device = "bridge0", .Owned = true});
  auto n = nets_.Create(ctx_, {.Name = "lab"});
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(n->Device, "bridge1");
  EXPECT_FALSE(host_->has("bridge0"));
  // The order matters: bridge0 is kept until bridge1 exists. Were it destroyed first, its name
  // would be free again and could be picked a second time.
  EXPECT_THAT(host_->log(), ElementsAre("create bridge0", "create bridge1", "destroy bridge0"));
}

TEST_F(NetworksTest, FailedApplyRollsBackAndChangesNothing) {
  auto n = nets_.Create(ctx_, {.Name = "lab", .Members = {"eth1", "en5"}});
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), "apply network: bridge member en5 is missing");
  // eth1 exists and only en5 is missing, yet the log is empty: members are checked before the
  // first change to the host.
  EXPECT_TRUE(host_->log().empty());
  EXPECT_TRUE(nets_.List()->records.empty());

  // A failure after the bridge was made: the bridge goes again.
  host_->failOn("addm bridge0 eth1");
  // Reusing the name "lab" works because the failed attempt above saved nothing. The bridge is
  // bridge0 again, which the failure set on the host relies on.
  n = nets_.Create(ctx_, {.Name = "lab", .Members = {"eth1"}});
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), "apply network: addm bridge0 eth1: refused");
  EXPECT_FALSE(host_->has("bridge0"));
  // The rollback covers the manifest as well as the bridge, so the name stays free for another
  // try.
  EXPECT_TRUE(nets_.List()->records.empty());
}

TEST_F(NetworksTest, OnlyMembersApplyAddedAreEverRemoved) {
  host_->addBridge("bridge5");
  host_->addEther("eth2");
  ASSERT_TRUE(nets_.Create(ctx_, {.Name = "lab", .Members = {"eth1", "eth2"}}));
  NetworkManifest n = load("lab");
  // eth0 joins by hand.
  ASSERT_TRUE(host_->AddMember(ctx_, n.Device, "eth0"));

  // Dropping eth2 from the members removes it; eth0 stays.
  ASSERT_TRUE(nets_.Update(ctx_, "lab", {.Name = "lab", .Members = {"eth1"}}));
  // eth2 was in AppliedMembers but no longer wanted, so it goes. eth0 was never recorded there, so
  // apply leaves it, even though the manifest does not list it.
  EXPECT_THAT(host_->at(n.Device).members, ElementsAre("eth1", "eth0"));
  EXPECT_THAT(load("lab").AppliedMembers, ElementsAre("eth1"));

  // The owned bridge is not destroyed while a foreign member is on it.
  auto destroyed = nets_.Destroy(ctx_, "lab");
  ASSERT_FALSE(destroyed);
  EXPECT_EQ(destroyed.error().message(), "bridge " + n.Device + " still has unmanaged or active VM member eth0");

  // A borrowed bridge: destroy takes off only what apply added.
  ASSERT_TRUE(host_->AddMember(ctx_, "bridge5", "eth0"));
  // Naming a device that exists borrows it instead of making one. eth2 is free to join because the
  // update above took it off the first bridge.
  ASSERT_TRUE(nets_.Create(ctx_, {.Name = "borrow", .Address = "10.1.0.1/24", .Device = "bridge5", .Members = {"eth2"}}));
  ASSERT_TRUE(nets_.Destroy(ctx_, "borrow"));
  EXPECT_TRUE(host_->has("bridge5"));
  EXPECT_THAT(host_->at("bridge5").members, ElementsAre("eth0"));
  // The address was put on by apply, so it is taken off again even though the bridge itself is
  // kept.
  EXPECT_TRUE(host_->at("bridge5").addrs.empty());
}

TEST_F(NetworksTest, AddressChangesReplaceTheAppliedAlias) {
  ASSERT_TRUE(nets_.Create(ctx_, {.Name = "lab", .Address = "10.0.0.1/24"}));
  const std::string dev = load("lab").Device;
  // Update takes the complete wanted state, not a patch. The old address is removed because
  // AppliedAddress remembers it; otherwise both would stay on the bridge.
  ASSERT_TRUE(nets_.Update(ctx_, "lab", {.Name = "lab", .Address = "10.0.0.2/24"}));
  EXPECT_THAT(host_->at(dev).addrs, ElementsAre("10.0.0.2/24"));
  EXPECT_EQ(load("lab").AppliedAddress, "10.0.0.2/24");
  // With no address given, the one applied earlier is removed and its record cleared.
  ASSERT_TRUE(nets_.Update(ctx_, "lab", {.Name = "lab"}));
  EXPECT_TRUE(host_->at(dev).addrs.empty());
  EXPECT_EQ(load("lab").AppliedAddress, "");
}

TEST_F(NetworksTest, DestroyRefusesVMPortsRunningVMsAndUnfinishedChanges) {
  ASSERT_TRUE(nets_.Create(ctx_, {.Name = "lab"}));
  NetworkManifest n = load("lab");

  // The VM refers to the network by name here; the cases below use its ID. Both forms have to be
  // recognised.
  vms_ = {{.Name = "web", .Running = true, .Networks = {"lab"}}};
  auto r = nets_.Destroy(ctx_, "lab");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "network lab is used by running VM web; stop it first");

  // The VM's current networks no longer include this one, but a pending change still names it,
  // which is enough to block the destroy.
  vms_ = {{.Name = "web", .Running = true, .Networks = {"user"}, .Pending = {n.ID}}};
  r = nets_.Destroy(ctx_, "lab");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "network lab is involved in an unfinished change on VM web; stop it first");

  // A stopped VM does not block; a VM port still on the bridge does.
  vms_ = {{.Name = "web", .Running = false, .Networks = {n.ID}}};
  host_->addEther("feth1");
  ASSERT_TRUE(host_->AddMember(ctx_, n.Device, "feth1"));
  r = nets_.Destroy(ctx_, "lab");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "bridge " + n.Device + " still has unmanaged or active VM member feth1");
  // A refused destroy must leave both the device and the manifest, so that it can be tried again
  // once the port is gone, as below.
  EXPECT_TRUE(host_->has(n.Device));
  EXPECT_EQ(nets_.List()->records.size(), 1u);

  ASSERT_TRUE(host_->RemoveMember(ctx_, n.Device, "feth1"));
  ASSERT_TRUE(nets_.Destroy(ctx_, "lab"));
  EXPECT_FALSE(host_->has(n.Device));
}

TEST_F(NetworksTest, VLANNetworksAreCreatedAdoptedAndGuarded) {
  // A matching VLAN that exists already is adopted, not owned.
  host_->addVLAN("vlan3", "eth0", 10);
  // Parent and tag decide the match: vlan3 already carries tag 10 on eth0, so no second interface
  // is made for the same pair.
  auto adopted = nets_.Create(ctx_, {.Name = "ten", .Mode = "vlan", .Parent = "eth0", .Tag = 10});
  ASSERT_TRUE(adopted) << adopted.error().message();
  EXPECT_EQ(adopted->Device, "vlan3");
  EXPECT_FALSE(adopted->Owned);
  // Giving vlan3 another tag would change an interface that this network did not make.
  auto retag = nets_.Update(ctx_, "ten", {.Name = "ten", .Mode = "vlan", .Parent = "eth0", .Tag = 11});
  ASSERT_FALSE(retag);
  EXPECT_EQ(retag.error().message(), "cannot retag a borrowed VLAN interface");

  // None exists: one is made and owned; a bridge takes it as a member.
  auto made = nets_.Create(ctx_, {.Name = "twenty", .Mode = "vlan", .Parent = "eth1", .Tag = 20});
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->Device, "vlan0");
  EXPECT_TRUE(made->Owned);
  EXPECT_EQ(host_->at("vlan0").parent, "eth1");
  // From here on vlan0 is in use by a second network, and destroying "twenty" would pull a member
  // out of that bridge.
  ASSERT_TRUE(nets_.Create(ctx_, {.Name = "br", .Members = {"vlan0"}}));
  auto r = nets_.Destroy(ctx_, "twenty");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "VLAN twenty is attached to bridge br; remove it from the bridge first");

  // Parent, tag and mode are unchanged, so the new name alone causes the refusal.
  auto rename = nets_.Update(ctx_, "twenty", {.Name = "twenty2", .Mode = "vlan", .Parent = "eth1", .Tag = 20});
  ASSERT_FALSE(rename);
  EXPECT_EQ(rename.error().message(), "network name and mode must not change");

  // Destroying the adopted VLAN's network leaves the interface.
  ASSERT_TRUE(nets_.Destroy(ctx_, "ten"));
  EXPECT_TRUE(host_->has("vlan3"));
}

TEST_F(NetworksTest, BridgeVLANsAreResolvedJoinedAndCleanedUp) {
  host_->addVLAN("vlan9", "eth0", 30);  // found and borrowed
  auto n = nets_.Create(ctx_, {.Name = "trunk",
                               .VLANs = {{.Parent = "eth0", .Tag = 30}, {.Parent = "eth1", .Tag = 40}}});
  ASSERT_TRUE(n) << n.error().message();
  // Must hold before the two entries are indexed below.
  ASSERT_EQ(n->AppliedVLANs.size(), 2u);
  // Applied entries keep the order of the request. Borrowed is recorded per VLAN, so one bridge
  // can mix interfaces it found with ones it made.
  EXPECT_EQ(n->AppliedVLANs[0], (model::VLAN{.Borrowed = true, .Parent = "eth0", .Tag = 30, .Device = "vlan9"}));
  EXPECT_EQ(n->AppliedVLANs[1], (model::VLAN{.Borrowed = false, .Parent = "eth1", .Tag = 40, .Device = "vlan0"}));
  EXPECT_THAT(host_->at(n->Device).members, ElementsAre("vlan9", "vlan0"));

  // The owned VLAN is recreated under its recorded name when it vanished.
  host_->remove("vlan0");
  ASSERT_TRUE(nets_.Apply(ctx_, "trunk", false));
  EXPECT_EQ(host_->at("vlan0").tag, 40);
  // The recreated VLAN must also be joined to the bridge again; making the interface alone would
  // not be enough.
  EXPECT_THAT(host_->at(n->Device).members, ElementsAre("vlan9", "vlan0"));

  // Dropping both VLANs: the owned one is destroyed, the borrowed one kept.
  ASSERT_TRUE(nets_.Update(ctx_, "trunk", {.Name = "trunk"}));
  EXPECT_FALSE(host_->has("vlan0"));
  EXPECT_TRUE(host_->has("vlan9"));
  // The borrowed vlan9 survives as an interface but still leaves the bridge, since apply had added
  // it there.
  EXPECT_TRUE(host_->at(n->Device).members.empty());
  EXPECT_TRUE(load("trunk").AppliedVLANs.empty());
}

// The arguments after the host are the recorded device, whether it was owned, and the wanted
// parent and tag. Each call below changes just what decides between keeping, borrowing, recreating
// and failing.
TEST(ResolveVLAN, ExistingDeviceOfAnotherTagFallsBackToAMatchOrFails) {
  test::FakeHost host;
  Context ctx = Context::background();
  host.addEther("eth0");
  host.addVLAN("vlan4", "eth0", 5);
  // The recorded device carries another tag and nothing else matches.
  auto r = resolveVLAN(ctx, host, "vlan4", true, "eth0", 6);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("already has different configuration"));
  // Another interface matches: it is used, not owned.
  host.addVLAN("vlan7", "eth0", 6);
  r = resolveVLAN(ctx, host, "vlan4", true, "eth0", 6);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->device, "vlan7");
  // Owned was passed as true, but that was about vlan4. It must not carry over to vlan7, or a
  // later cleanup could destroy an interface that was only found.
  EXPECT_FALSE(r->owned);
  // The recorded, matching device keeps its ownership.
  r = resolveVLAN(ctx, host, "vlan4", true, "eth0", 5);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->device, "vlan4");
  EXPECT_TRUE(r->owned);
  // A recorded owned name that vanished is recreated under that name.
  r = resolveVLAN(ctx, host, "vlan12", true, "eth0", 8);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->device, "vlan12");
  EXPECT_TRUE(r->owned);
}

// Two manifests can name the same bridge. The members recorded as applied, compared with those
// really on the bridge, settle whose it is.
TEST_F(NetworksTest, LostBridgeGoesToWhoeverHasMembersOnIt) {
  ASSERT_TRUE(nets_.Create(ctx_, {.Name = "a", .Members = {"eth0"}}));
  NetworkManifest a = load("a");
  // Another network was given the same bridge (say, after renumbering) and
  // its member is the one on it now.
  NetworkManifest b{.ID = "22222222-2222-4222-8222-222222222222", .Name = "b", .Mode = "bridge",
                    .Device = a.Device, .Owned = true, .AppliedMembers = {"eth1"}};
  put(b);
  // Swapping the ports leaves none of a's recorded members on the bridge and one of b's, so a has
  // to give way.
  ASSERT_TRUE(host_->RemoveMember(ctx_, a.Device, "eth0"));
  ASSERT_TRUE(host_->AddMember(ctx_, a.Device, "eth1"));
  ASSERT_TRUE(nets_.Apply(ctx_, "a", false));
  NetworkManifest after = load("a");
  EXPECT_NE(after.Device, a.Device);
  // eth0 moves with its network: a gets a new bridge and its member is joined there.
  EXPECT_THAT(host_->at(after.Device).members, ElementsAre("eth0"));
  EXPECT_TRUE(sink_->find("bridge device now belongs to another network; creating a new one", "owner", "b"));

  // Both have members there: nobody may take it.
  put(NetworkManifest{.ID = b.ID, .Name = "b", .Mode = "bridge", .Device = after.Device, .Owned = true,
                      .AppliedMembers = {"eth1"}});
  // Now eth0, recorded by a, and eth1, recorded by b, are on the same bridge, so neither claim
  // outweighs the other and apply refuses instead of guessing.
  ASSERT_TRUE(host_->AddMember(ctx_, after.Device, "eth1"));
  auto r = nets_.Apply(ctx_, "a", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "bridge " + after.Device + " is also claimed by network b");
}

TEST_F(NetworksTest, ReconcileGoesOnPastFailuresAndDryRunChangesNothing) {
  ASSERT_TRUE(nets_.Create(ctx_, {.Name = "good"}));
  ASSERT_TRUE(nets_.Create(ctx_, {.Name = "bad", .Members = {"eth1"}}));
  // A bridged network with an uplink sits among the others to show that it adds no error of its
  // own: the message expected below names only "bad".
  ASSERT_TRUE(nets_.Create(ctx_, {.Name = "up", .Mode = "bridged", .Uplink = "eth0"}));
  host_->remove("eth1");
  const std::string good = load("good").Device;
  host_->remove(good);
  host_->clearLog();

  // The dry run succeeds even though eth1 is gone; the missing member is reported only by the real
  // pass.
  ASSERT_TRUE(nets_.ApplyAll(ctx_, true));
  EXPECT_TRUE(host_->log().empty());
  EXPECT_TRUE(sink_->find("would reconcile native bridge", "network", "good"));

  auto r = nets_.ApplyAll(ctx_, false);
  ASSERT_FALSE(r);
  // The whole message is compared, so exactly one failure is reported, prefixed with the network's
  // name.
  EXPECT_EQ(r.error().message(), "network bad: bridge member eth1 is missing");
  EXPECT_TRUE(host_->has(good));  // recreated under its recorded name
}

TEST_F(NetworksTest, WatcherLogsOnlyChanges) {
  ASSERT_TRUE(nets_.Create(ctx_, {.Name = "lab", .Members = {"eth1"}}));
  const std::string dev = load("lab").Device;
  // Drops what Create logged, so that the final comparison sees the rounds alone.
  sink_->clear();
  // Carries the outcome of one round to the next, which is how a repeated failure is recognised.
  // The same string must be passed to each round.
  std::string last;
  nets_.watchRound(ctx_, last);  // healthy: nothing to say
  host_->remove(dev);            // someone deletes the bridge by hand
  nets_.watchRound(ctx_, last);  // put back quietly
  EXPECT_TRUE(host_->has(dev));
  host_->remove("eth1");
  for (int i = 0; i < 3; ++i) nets_.watchRound(ctx_, last);
  host_->addEther("eth1");
  // The first good round after the failures logs the recovery; the second has nothing new to
  // report and must add no line.
  nets_.watchRound(ctx_, last);
  nets_.watchRound(ctx_, last);
  // One round takes this entry and empties the list, giving a single line in the log.
  reattached_ = {{.Bridge = dev, .Peer = "feth1", .Err = {}}};
  nets_.watchRound(ctx_, last);
  // Eight rounds give three lines: three failing rounds share one warning, the recovery adds one
  // notice and the reattached port another. The bridge put back earlier has no line at all.
  EXPECT_THAT(sink_->lines(true),
              ElementsAre("WRN reconcile host networks error=network lab: bridge member eth1 is missing",
                          "INF host networks reconciled",
                          "INF reattached VM switch to bridge bridge=" + dev + " member=feth1"));
}

}  // namespace
}  // namespace kiln::vnet
