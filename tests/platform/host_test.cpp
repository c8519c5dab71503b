// Both host-interface backends against a fake runner: the exact argument
// lists they run, how they read the tools' answers, and their errors. The
// Linux backend's real behaviour is tested in host_netns_test.cpp; its VLAN
// paths only here, as this kernel has no 802.1Q.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "platform/fake_runner.h"
#include "platform/host_backend.h"

namespace kiln::host {
namespace {

using platform::CommandResult;
using platform::FakeRunner;
using Lines = std::vector<std::string>;

CommandResult ok(std::string out = "") { return {std::move(out), 0, {}}; }
// The same number goes into the exit code and the status text, so failed(text, 2) shows up in
// messages as "exit status 2".
CommandResult failed(std::string out, int code = 1) {
  return {std::move(out), code, failf("exit status {}", code)};
}

// A runner answering by command line ("program arg1 arg2"); anything not
// scripted succeeds with no output.
struct ScriptedRunner : FakeRunner {
  // Keys must equal the whole displayed command, path included, such as "/sbin/ifconfig bridge0".
  // A key that differs by one character is never used, and the command then succeeds with no
  // output.
  std::map<std::string, CommandResult> answers;
  ScriptedRunner() {
    // The fallback captures this, so a ScriptedRunner must stay where it was built and not be
    // copied or moved. Results queued with push are used up before the fallback is asked.
    setFallback([this](const platform::Command& c) {
      auto it = answers.find(c.display());
      return it == answers.end() ? ok() : it->second;
    });
  }
};

// A lister over a fixed interface list.
struct FakeSystem {
  std::map<std::string, Interface> interfaces;
  // While set, each listing fails, which lets a test break the system after the backend has been
  // built.
  bool broken = false;
  // Counts each listing, failed ones included, because it is raised before broken is checked.
  int calls = 0;

  // By default the interface is down and has no addresses. Adding a name again replaces its entry.
  void add(const std::string& name, std::vector<std::string> addrs = {}, bool up = false) {
    interfaces[name] = Interface{name, up, std::move(addrs)};
  }
  Lister lister() {
    // Captures this, so the FakeSystem must outlive each backend that holds the lister. Each call
    // returns the state at that moment, so edits made after the backend was built show at its next
    // listing.
    return [this]() -> Result<std::map<std::string, Interface>> {
      ++calls;
      if (broken) return fail("list host interfaces: out of memory");
      return interfaces;
    };
  }
};

const Context ctx = Context::background();

std::string message(const Status& st) { return st ? "" : st.error().message(); }
template <class T>
std::string message(const Result<T>& r) {
  return r ? "" : r.error().message();
}

// A result as a status, handing its value to `check` when there is one.
template <class T, class F>
Status then(Result<T> r, F check) {
  // On failure the check is never called. The error comes back as the status, so the caller has to
  // test that status for the expectation inside the check to mean anything.
  if (!r) return fail(std::move(r).error());
  check(*r);
  return {};
}
template <class T>
Status then(Result<T> r) {
  return then(std::move(r), [](const T&) {});
}

// ---------------------------------------------------------------- shared

TEST(ParseCIDR, AcceptsAddressesAndRefusesEverythingElse) {
  // Rows giving only text leave ip empty and expect a refusal. Accepted addresses come back
  // normalised: "FD00:0::1/128" gives "fd00::1". The prefix limit depends on the family, 32 or
  // 128, and a prefix with a leading zero is refused, so "/0" passes but "/00" does not. The row
  // with an explicit length of 12 keeps the bytes after its NUL, which a plain C string would
  // drop.
  struct Case {
    std::string text;
    std::string ip;  // empty: refused
    int prefix = 0;
    bool v4 = false;
  } cases[] = {
      {"10.0.0.1/24", "10.0.0.1", 24, true},
      {"10.0.0.5/30", "10.0.0.5", 30, true},
      {"0.0.0.0/0", "0.0.0.0", 0, true},
      {"fd00::1/64", "fd00::1", 64, false},
      {"FD00:0::1/128", "fd00::1", 128, false},
      {"::ffff:10.0.0.1/120", "::ffff:10.0.0.1", 120, false},
      {"10.0.0.1"}, {"10.0.0.1/"}, {"10.0.0.1/33"}, {"fd00::1/129"}, {"10.0.0.1/+4"}, {"10.0.0.1/-1"},
      {"10.0.0.1/2 4"}, {"010.0.0.1/24"}, {"10.0.0/24"}, {"/24"}, {""}, {"10.0.0.1/24/1"},
      {std::string("10.0.0.1\0/24", 12)}, {"10.0.0.1/0024"}, {"10.0.0.1/024"}, {"10.0.0.1/00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = detail::parseCIDR(c.text);
    if (c.ip.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(),
                fmt::format("parse address {}: invalid CIDR address: {}", quote(c.text), c.text));
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->ip, c.ip);
    EXPECT_EQ(got->prefix, c.prefix);
    EXPECT_EQ(got->v4, c.v4);
  }
}

TEST(PortJSON, KeysInOrderAndAddressesAlwaysAList) {
  // Comparing the dumped text pins the key order as well as the values. The library's default
  // object type would sort the keys and put "addresses" first.
  EXPECT_EQ(toJSON(Port{"en0", "Wi-Fi", true, {"192.168.1.10/24", "fe80::1/64"}}).dump(),
            R"({"device":"en0","hardware_port":"Wi-Fi","up":true,"addresses":["192.168.1.10/24","fe80::1/64"]})");
  EXPECT_EQ(toJSON(Port{"bridge0", "", false, {}}).dump(),
            R"({"device":"bridge0","hardware_port":"","up":false,"addresses":[]})");
}

// The operations over the interface list behave alike in both backends.
class ListedOperations : public ::testing::TestWithParam<bool> {
 protected:
  // True picks the ip backend and false the ifconfig one, matching the names given where the suite
  // is instantiated. The backend uses the runner and the system by reference, so tests declare
  // both before it.
  std::unique_ptr<Interfaces> make(FakeRunner& runner, FakeSystem& sys) {
    return GetParam() ? newIproute(runner, sys.lister()) : newIfconfig(runner, sys.lister());
  }
};

TEST_P(ListedOperations, ExistsAndHasAddressAnswerFromTheListAndNeverFail) {
  FakeRunner runner;
  FakeSystem sys;
  sys.add("en0", {"10.0.0.1/24", "fd00::1/64"}, true);
  sys.add("bridge0");
  auto host = make(runner, sys);

  EXPECT_TRUE(host->Exists(ctx, "en0"));
  EXPECT_TRUE(host->Exists(ctx, "bridge0"));
  EXPECT_FALSE(host->Exists(ctx, "en1"));
  EXPECT_TRUE(host->HasAddress(ctx, "en0", "10.0.0.1/24"));
  EXPECT_TRUE(host->HasAddress(ctx, "en0", "fd00::1/64"));
  EXPECT_FALSE(host->HasAddress(ctx, "en0", "10.0.0.1/16"));  // exact text, not the same address
  EXPECT_FALSE(host->HasAddress(ctx, "en0", "10.0.0.1"));
  EXPECT_FALSE(host->HasAddress(ctx, "bridge0", "10.0.0.1/24"));
  EXPECT_FALSE(host->HasAddress(ctx, "en9", "10.0.0.1/24"));

  // The backend already exists, but its lister reads this flag on each call. Exists and HasAddress
  // have no way to report an error and answer false; only List passes the failure on.
  sys.broken = true;
  EXPECT_FALSE(host->Exists(ctx, "en0"));
  EXPECT_FALSE(host->HasAddress(ctx, "en0", "10.0.0.1/24"));
  EXPECT_EQ(message(host->List(ctx)), "list host interfaces: out of memory");
  EXPECT_TRUE(runner.lines().empty());
}

TEST_P(ListedOperations, RemoveAddressOfAnAbsentAddressRunsNothing) {
  FakeRunner runner;
  FakeSystem sys;
  sys.add("bridge0", {"10.0.0.1/24"});
  auto host = make(runner, sys);
  // The listed address has prefix 24, so the same address with /16 counts as absent and its
  // removal succeeds without a command.
  EXPECT_TRUE(host->RemoveAddress(ctx, "bridge0", "10.0.0.1/16"));
  EXPECT_TRUE(host->RemoveAddress(ctx, "bridge1", "10.0.0.1/24"));
  sys.broken = true;
  // When the listing fails the address counts as absent too, so the call succeeds and runs
  // nothing.
  EXPECT_TRUE(host->RemoveAddress(ctx, "bridge0", "10.0.0.1/24"));
  EXPECT_TRUE(runner.lines().empty());
}

TEST_P(ListedOperations, SetAddressRefusesBadTextAndIPv6BeforeRunningAnything) {
  FakeRunner runner;
  FakeSystem sys;
  auto host = make(runner, sys);
  // This text parses as an address and is turned down for its family, while the two below fail in
  // parsing. The system lists no interfaces at all, so the refusals do not depend on whether
  // bridge0 exists.
  EXPECT_EQ(message(host->SetAddress(ctx, "bridge0", "fd00::1/64")), R"(address "fd00::1/64": only IPv4 is supported)");
  EXPECT_EQ(message(host->SetAddress(ctx, "bridge0", "10.0.0.1/33")),
            R"(parse address "10.0.0.1/33": invalid CIDR address: 10.0.0.1/33)");
  EXPECT_EQ(message(host->SetAddress(ctx, "bridge0", "bridge")),
            R"(parse address "bridge": invalid CIDR address: bridge)");
  EXPECT_TRUE(runner.lines().empty());
}

TEST_P(ListedOperations, SetAddressTakesFileExistsAsSuccessAndReportsOtherFailures) {
  FakeRunner runner;
  FakeSystem sys;
  auto host = make(runner, sys);
  // A pushed failure answers one command only. ip exits with 2 and ifconfig with 1, and their
  // wording differs, so what both answers share is the "File exists" text.
  runner.pushFailure(GetParam() ? 2 : 1, GetParam() ? "RTNETLINK answers: File exists\n"
                                                    : "ifconfig: ioctl (SIOCAIFADDR): File exists\n");
  EXPECT_TRUE(host->SetAddress(ctx, "bridge0", "10.0.0.1/24"));
  if (GetParam()) {
    // The same answer from a kernel that explains its errors.
    runner.pushFailure(2, "Error: ipv4: Address already assigned.\n");
    EXPECT_TRUE(host->SetAddress(ctx, "bridge0", "10.0.0.1/24"));
  }
  // The leading spaces and the newline are there to be trimmed: the message quotes the output
  // without them.
  runner.pushFailure(1, "  Cannot find device \"bridge0\"\n");
  auto st = host->SetAddress(ctx, "bridge0", "10.0.0.1/24");
  ASSERT_FALSE(st);
  // Only the end is compared, because the command line in front of it differs between the two
  // backends.
  EXPECT_TRUE(hasSuffix(st.error().message(), ": exit status 1: Cannot find device \"bridge0\"")) << message(st);
}

TEST_P(ListedOperations, PortsAreSortedByteWiseWithTheirState) {
  FakeRunner runner;
  // Makes each command fail, networksetup included. Ports still succeeds for the ifconfig backend,
  // with empty hardware labels instead of an error.
  runner.setFallback([](const platform::Command&) { return failed("networksetup: not found", 127); });
  FakeSystem sys;
  sys.add("lo0", {"127.0.0.1/8"}, true);
  sys.add("bridge10");
  sys.add("bridge2", {"10.0.0.1/24"}, true);
  sys.add("Zeta0");
  auto host = make(runner, sys);
  auto ports = host->Ports(ctx);
  ASSERT_TRUE(ports) << ports.error().message();
  // Capital letters come before small ones in byte order, so Zeta0 leads, and bridge10 comes
  // before bridge2.
  EXPECT_EQ(*ports, (std::vector<Port>{{"Zeta0", "", false, {}},
                                       {"bridge10", "", false, {}},
                                       {"bridge2", "", true, {"10.0.0.1/24"}},
                                       {"lo0", "", true, {"127.0.0.1/8"}}}));
  sys.broken = true;
  EXPECT_EQ(message(host->Ports(ctx)), "list host interfaces: out of memory");
}

// Runs each ListedOperations test once per backend. The name function must agree with make(), or a
// failure would be reported under the wrong backend.
INSTANTIATE_TEST_SUITE_P(Backends, ListedOperations, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Iproute" : "Ifconfig"; });

// ---------------------------------------------------------------- ifconfig (macOS)

class IfconfigTest : public ::testing::Test {
 protected:
  // The runner and the system are declared before the backend that refers to them, so they are
  // built first and destroyed last.
  ScriptedRunner runner;
  FakeSystem sys;
  detail::Ifconfig host{runner, sys.lister()};
};

TEST_F(IfconfigTest, OperationsRunTheirArgumentLists) {
  sys.add("bridge0", {"10.0.0.1/24"});
  // Each case names one operation and the exact commands it may add. The netmask comes from the
  // prefix: /24 gives 0xffffff00 and /30 gives 0xfffffffc. /0 is the edge case, since shifting a
  // 32-bit value by 32 is undefined in C++. Configuring a VLAN inspects it first; the empty answer
  // shows no VLAN settings, so the second command sets them.
  struct Case {
    const char* what;
    std::function<Status()> op;
    Lines want;
  } cases[] = {
      {"up", [&] { return host.Up(ctx, "bridge0"); }, {"/sbin/ifconfig bridge0 up"}},
      {"addm", [&] { return host.AddMember(ctx, "bridge0", "en5"); }, {"/sbin/ifconfig bridge0 addm en5"}},
      {"deletem", [&] { return host.RemoveMember(ctx, "bridge0", "en5"); }, {"/sbin/ifconfig bridge0 deletem en5"}},
      {"destroy", [&] { return host.Destroy(ctx, "vlan3"); }, {"/sbin/ifconfig vlan3 destroy"}},
      {"named", [&] { return then(host.CreateNamed(ctx, "vlan", "vlan7"), [](auto n) { EXPECT_EQ(n, "vlan7"); }); },
       {"/sbin/ifconfig vlan7 create"}},
      {"set /24", [&] { return host.SetAddress(ctx, "bridge0", "10.0.0.1/24"); },
       {"/sbin/ifconfig bridge0 inet 10.0.0.1 netmask 0xffffff00 alias"}},
      {"set /30", [&] { return host.SetAddress(ctx, "bridge0", "10.0.0.5/30"); },
       {"/sbin/ifconfig bridge0 inet 10.0.0.5 netmask 0xfffffffc alias"}},
      {"set /0", [&] { return host.SetAddress(ctx, "bridge0", "10.0.0.5/0"); },
       {"/sbin/ifconfig bridge0 inet 10.0.0.5 netmask 0x00000000 alias"}},
      {"remove", [&] { return host.RemoveAddress(ctx, "bridge0", "10.0.0.1/24"); },
       {"/sbin/ifconfig bridge0 inet 10.0.0.1 -alias"}},
      {"configure", [&] { return host.ConfigureVLAN(ctx, "vlan3", "en0", 12); },
       {"/sbin/ifconfig vlan3", "/sbin/ifconfig vlan3 vlan 12 vlandev en0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    runner.answers.clear();
    // The runner keeps its lines across cases, so the count taken here marks where this case's own
    // commands begin.
    size_t before = runner.lines().size();
    auto st = c.op();
    EXPECT_TRUE(st) << st.error().message();
    auto lines = runner.lines();
    EXPECT_EQ(Lines(lines.begin() + static_cast<long>(before), lines.end()), c.want);
  }
}

TEST_F(IfconfigTest, ToolFailuresNameTheArgumentsAndQuoteTheOutput) {
  // The message drops the /sbin/ path from the command and trims the blank space around the
  // output, but keeps the exit status.
  runner.answers["/sbin/ifconfig bridge0 addm en5"] = failed("\n ifconfig: BRDGADD en5: File exists \n");
  EXPECT_EQ(message(host.AddMember(ctx, "bridge0", "en5")),
            "ifconfig bridge0 addm en5: exit status 1: ifconfig: BRDGADD en5: File exists");
  // Inspecting keeps the output as it came.
  runner.answers["/sbin/ifconfig bridge9"] = failed("ifconfig: interface bridge9 does not exist\n");
  // Unlike the failure above, the trailing newline stays in the message.
  EXPECT_EQ(message(host.inspect(ctx, "bridge9")),
            "inspect interface bridge9: exit status 1: ifconfig: interface bridge9 does not exist\n");
  // Members inspects the bridge and passes that error on unchanged.
  EXPECT_EQ(message(host.Members(ctx, "bridge9")), message(host.inspect(ctx, "bridge9")));
}

TEST_F(IfconfigTest, CreateTakesTheKernelsNameAndOnlyFethOrVlan) {
  runner.answers["/sbin/ifconfig bridge create"] = ok("bridge1\n");
  // Two entry points differ here: create accepts "bridge", while Create refuses each kind but feth
  // and vlan. The refusals run nothing, as the command list at the end of the test shows.
  EXPECT_EQ(host.create(ctx, "bridge").value_or("?"), "bridge1");
  EXPECT_EQ(host.CreateBridge(ctx).value_or("?"), "bridge1");
  EXPECT_EQ(message(host.Create(ctx, "bridge")), R"(unsupported interface kind "bridge")");
  EXPECT_EQ(message(host.Create(ctx, "tap")), R"(unsupported interface kind "tap")");
  // A command that succeeds but prints only blanks has named no device, and that is reported as an
  // error, not as an empty name.
  runner.answers["/sbin/ifconfig feth create"] = ok("  \n");
  EXPECT_EQ(message(host.Create(ctx, "feth")), "ifconfig feth create returned no device");
  runner.answers["/sbin/ifconfig vlan create"] = failed("ifconfig: SIOCIFCREATE2: Operation not permitted");
  EXPECT_EQ(message(host.Create(ctx, "vlan")),
            "ifconfig vlan create: exit status 1: ifconfig: SIOCIFCREATE2: Operation not permitted");
  EXPECT_EQ(runner.lines(), (Lines{"/sbin/ifconfig bridge create", "/sbin/ifconfig bridge create",
                                   "/sbin/ifconfig feth create", "/sbin/ifconfig vlan create"}));
}

TEST(CreateNames, OnlyTheKindFollowedByDigits) {
  // A valid name is a known kind followed by at least one digit and nothing else. "vlan" has no
  // digits, "vlan0x" has a letter after them, and "tap0" fits the pattern but not the known kinds.
  struct Case {
    std::string kind, name;
    bool ok;
  } cases[] = {
      {"vlan", "vlan7", true},     {"bridge", "bridge12", true}, {"feth", "feth0", true},
      {"vlan", "vlan0x", false},   {"vlan", "bridge3", false},   {"vlan", "vlan", false},
      {"vlan", "vlan-1", false},   {"vlan", "xvlan1", false},    {"tap", "tap0", false},
      {"bridge", "bridge 1", false}, {"feth", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.name);
    ScriptedRunner runner;
    FakeSystem sys;
    detail::Ifconfig mac(runner, sys.lister());
    auto iproute = newIproute(runner, sys.lister());
    auto got = mac.CreateNamed(ctx, c.kind, c.name);
    // Accepted names are tried on the ifconfig backend only, because the ip backend refuses to
    // create a vlan or feth by itself even under a good name.
    if (c.ok) {
      EXPECT_EQ(got.value_or("?"), c.name);
      continue;
    }
    auto want = fmt::format("cannot create {} interface named {}", c.kind, quote(c.name));
    EXPECT_EQ(message(got), want);
    EXPECT_EQ(message(iproute->CreateNamed(ctx, c.kind, c.name)), want);
    // The name is checked before a command is built, so neither backend has run anything. The
    // runner is new for each case, so nothing from earlier rows can show up here.
    EXPECT_TRUE(runner.lines().empty());
  }
}

TEST_F(IfconfigTest, IsBridgeNeedsTheNameTheConfigurationAndASuccessfulInspect) {
  // Each negative case breaks one condition: en0 has the "Configuration:" text but not the name,
  // bridge1 has the name but not the text, and bridge2 has both but its command fails.
  const std::string bridgeOut = "bridge0: flags=8863<UP,BROADCAST>\n\tConfiguration:\n\t\tid 0:0:0:0:0:0\n";
  runner.answers["/sbin/ifconfig en0"] = ok("en0: flags=8863\n\tConfiguration:\n");
  runner.answers["/sbin/ifconfig bridge0"] = ok(bridgeOut);
  runner.answers["/sbin/ifconfig bridge1"] = ok("bridge1: flags=8863<UP,BROADCAST>\n\tether 1:2:3:4:5:6\n");
  runner.answers["/sbin/ifconfig bridge2"] = failed(bridgeOut);
  EXPECT_FALSE(host.IsBridge(ctx, "en0"));
  EXPECT_TRUE(host.IsBridge(ctx, "bridge0"));
  EXPECT_FALSE(host.IsBridge(ctx, "bridge1"));
  EXPECT_FALSE(host.IsBridge(ctx, "bridge2"));
}

TEST_F(IfconfigTest, MembersInOutputOrder) {
  // The search is for "member: " anywhere in a line, so "notmember: x" yields x as well. A name
  // that starts with a dash is passed over.
  runner.answers["/sbin/ifconfig bridge0"] = ok(
      "bridge0: flags=8863\n\tConfiguration:\n\tmember: en5 flags=3<LEARNING,DISCOVER>\n"
      "\tmember: feth12 flags=3\n\tmember: -odd\n\tmember: vlan3\n\tnotmember: x\n");
  EXPECT_EQ(host.Members(ctx, "bridge0").value_or(Lines{"?"}), (Lines{"en5", "feth12", "vlan3", "x"}));
  runner.answers["/sbin/ifconfig bridge1"] = ok("bridge1: flags=8863\n\tConfiguration:\n");
  EXPECT_EQ(host.Members(ctx, "bridge1").value_or(Lines{"?"}), Lines{});
}

TEST(IfconfigVLANText, FirstMatchOfTagAndParent) {
  struct Case {
    std::string out;
    std::optional<detail::VLANConfig> want;
  } cases[] = {
      {"vlan3: flags=8843\n\tvlan: 12 parent interface: en0\n", detail::VLANConfig{"en0", "12"}},
      {"\tvlan: 12 parent interface: <none>\n\tvlan: 7 parent interface: en1\n", detail::VLANConfig{"en1", "7"}},
      {"\tvlan: 0012 parent interface: en0\n", detail::VLANConfig{"en0", "0012"}},
      {"\tvlan: x parent interface: en0\n", std::nullopt},
      {"\tvlan:  12 parent interface: en0\n", std::nullopt},
      {"vlan3: flags=8842\n\tether 0:0:0:0:0:0\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    auto got = detail::parseIfconfigVLAN(c.out);
    // Must hold before the fields are read: once both sides agree, testing got alone also protects
    // the access to want.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->parent, c.want->parent);
      EXPECT_EQ(got->tag, c.want->tag);
    }
  }
  // The tag is compared as the tool wrote it.
  EXPECT_TRUE((detail::VLANConfig{"en0", "12"}.matches("en0", 12)));
  // "0012" and "12" are the same number but different text, so this does not match.
  EXPECT_FALSE((detail::VLANConfig{"en0", "0012"}.matches("en0", 12)));
  EXPECT_FALSE((detail::VLANConfig{"en0", "12"}.matches("en1", 12)));
}

TEST_F(IfconfigTest, ConfigureVLANLeavesAMatchingOneAndRefusesADifferentOne) {
  runner.answers["/sbin/ifconfig vlan3"] = ok("vlan3: flags=8843\n\tvlan: 12 parent interface: en0\n");
  EXPECT_TRUE(host.ConfigureVLAN(ctx, "vlan3", "en0", 12));
  const std::string refused =
      "VLAN vlan3 already has different configuration; recreate it to change its parent or tag";
  EXPECT_EQ(message(host.ConfigureVLAN(ctx, "vlan3", "en0", 13)), refused);
  EXPECT_EQ(message(host.ConfigureVLAN(ctx, "vlan3", "en1", 12)), refused);
  // Three calls gave three inspections and no change, for the match as well as for both refusals.
  EXPECT_EQ(runner.lines(), (Lines(3, "/sbin/ifconfig vlan3")));

  runner.answers["/sbin/ifconfig vlan4"] = failed("ifconfig: interface vlan4 does not exist");
  EXPECT_EQ(message(host.ConfigureVLAN(ctx, "vlan4", "en0", 12)),
            "inspect interface vlan4: exit status 1: ifconfig: interface vlan4 does not exist");
  // Only one more line: a failed inspection ends the call before it tries to set the VLAN.
  EXPECT_EQ(runner.lines().size(), 4u);
}

TEST_F(IfconfigTest, FindVLANInspectsVlanNamesInByteOrder) {
  // en0 and bridge0 are listed so that the command check below can show they are never inspected.
  sys.add("en0");
  sys.add("vlan2");
  sys.add("vlan10");
  sys.add("bridge0");
  runner.answers["/sbin/ifconfig vlan10"] = ok("\tvlan: 5 parent interface: en0\n");
  runner.answers["/sbin/ifconfig vlan2"] = ok("\tvlan: 12 parent interface: en0\n");
  EXPECT_EQ(host.FindVLAN(ctx, "en0", 12).value_or("?"), "vlan2");
  // vlan10 comes first in byte order and has tag 5, so the search for tag 12 goes on to vlan2.
  EXPECT_EQ(runner.lines(), (Lines{"/sbin/ifconfig vlan10", "/sbin/ifconfig vlan2"}));
  EXPECT_EQ(host.FindVLAN(ctx, "en0", 5).value_or("?"), "vlan10");
  EXPECT_EQ(host.FindVLAN(ctx, "en1", 5).value_or("?"), "");

  // A failed inspection ends the search with an error. vlan2 would still match tag 12, but it
  // comes after vlan10 and is not reached.
  runner.answers["/sbin/ifconfig vlan10"] = failed("gone");
  EXPECT_EQ(message(host.FindVLAN(ctx, "en0", 12)), "inspect interface vlan10: exit status 1: gone");
  sys.broken = true;
  EXPECT_EQ(message(host.FindVLAN(ctx, "en0", 12)), "list host interfaces: out of memory");
}

TEST_F(IfconfigTest, CreateVLANConfiguresTheNewInterfaceOrDestroysIt) {
  runner.answers["/sbin/ifconfig vlan create"] = ok("vlan3\n");
  EXPECT_EQ(host.CreateVLAN(ctx, "", "en0", 12).value_or("?"), "vlan3");
  EXPECT_EQ(host.CreateVLAN(ctx, "vlan9", "en0", 12).value_or("?"), "vlan9");
  // Both ways of creating lead into the same configure step: create, inspect, then set tag and
  // parent. The inspections have no scripted answer, so they come back empty and the new VLAN
  // counts as not yet configured.
  EXPECT_EQ(runner.lines(), (Lines{"/sbin/ifconfig vlan create", "/sbin/ifconfig vlan3",
                                   "/sbin/ifconfig vlan3 vlan 12 vlandev en0", "/sbin/ifconfig vlan9 create",
                                   "/sbin/ifconfig vlan9", "/sbin/ifconfig vlan9 vlan 12 vlandev en0"}));

  ScriptedRunner r2;
  detail::Ifconfig h2(r2, sys.lister());
  r2.answers["/sbin/ifconfig vlan create"] = ok("vlan4\n");
  r2.answers["/sbin/ifconfig vlan4 vlan 12 vlandev en9"] = failed("ifconfig: SIOCSIFVLAN: No such device");
  // The cleanup fails too, yet the caller gets the error from configuring: the first failure is
  // the one that explains what went wrong.
  r2.answers["/sbin/ifconfig vlan4 destroy"] = failed("busy");
  EXPECT_EQ(message(h2.CreateVLAN(ctx, "", "en9", 12)),
            "ifconfig vlan4 vlan 12 vlandev en9: exit status 1: ifconfig: SIOCSIFVLAN: No such device");
  EXPECT_EQ(r2.lines().back(), "/sbin/ifconfig vlan4 destroy");

  ScriptedRunner r3;
  detail::Ifconfig h3(r3, sys.lister());
  // The name is refused before creation, so there is nothing to destroy either.
  EXPECT_EQ(message(h3.CreateVLAN(ctx, "vlanx", "en0", 12)), R"(cannot create vlan interface named "vlanx")");
  EXPECT_TRUE(r3.lines().empty());
}

TEST_F(IfconfigTest, CreatePairCreatesTwoFethsAndPairsThem) {
  // Queued instead of scripted by command text, because the same command runs twice and must give
  // a different name each time.
  runner.push(ok("feth0\n"));
  runner.push(ok("feth1\n"));
  auto pair = host.CreatePair(ctx);
  ASSERT_TRUE(pair) << pair.error().message();
  EXPECT_EQ(pair->endpoint, "feth0");
  EXPECT_EQ(pair->peer, "feth1");
  EXPECT_EQ(runner.lines(), (Lines{"/sbin/ifconfig feth create", "/sbin/ifconfig feth create",
                                   "/sbin/ifconfig feth0 peer feth1"}));
}

TEST(IfconfigPair, EveryFailureDestroysWhatWasCreated) {
  // The answers are handed out in command order and want is the complete command list, cleanup
  // included. A second creation that prints no name counts as a failure and destroys feth0. When
  // pairing fails, both ends exist and are destroyed newest first: feth1, then feth0.
  struct Case {
    const char* what;
    std::vector<CommandResult> answers;
    std::string error;
    Lines want;
  } cases[] = {
      {"first fails", {failed("no more")}, "ifconfig feth create: exit status 1: no more",
       {"/sbin/ifconfig feth create"}},
      {"second fails", {ok("feth0\n"), failed("no more")}, "ifconfig feth create: exit status 1: no more",
       {"/sbin/ifconfig feth create", "/sbin/ifconfig feth create", "/sbin/ifconfig feth0 destroy"}},
      {"second empty", {ok("feth0\n"), ok("")}, "ifconfig feth create returned no device",
       {"/sbin/ifconfig feth create", "/sbin/ifconfig feth create", "/sbin/ifconfig feth0 destroy"}},
      {"pairing fails", {ok("feth0\n"), ok("feth1\n"), failed("ifconfig: SIOCSDRVSPEC: Device busy")},
       "ifconfig feth0 peer feth1: exit status 1: ifconfig: SIOCSDRVSPEC: Device busy",
       {"/sbin/ifconfig feth create", "/sbin/ifconfig feth create", "/sbin/ifconfig feth0 peer feth1",
        "/sbin/ifconfig feth1 destroy", "/sbin/ifconfig feth0 destroy"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeRunner runner;
    FakeSystem sys;
    for (auto& a : c.answers) runner.push(a);
    auto host = newIfconfig(runner, sys.lister());
    EXPECT_EQ(message(host->CreatePair(ctx)), c.error);
    EXPECT_EQ(runner.lines(), c.want);
  }
}

TEST(HardwarePorts, LabelsFollowTheirHardwarePortLine) {
  // A label holds for each Device line until the next label. "Hardware Port:NoSpace" and the
  // lower-case line are not labels, so en7 and en8 keep "Thunderbolt Bridge". The blank Device
  // line and the indented one for en9 are skipped, and carriage returns and outer spaces are
  // trimmed.
  const std::string out =
      "\nHardware Port: Ethernet\nDevice: en0\nEthernet Address: 00:11:22:33:44:55\n\n"
      "Hardware Port:   Wi-Fi  \r\nDevice: en1\r\nEthernet Address: N/A\n\n"
      "Hardware Port: Thunderbolt Bridge\nDevice: bridge0\nDevice:   \nDevice: en0\n"
      "Hardware Port:NoSpace\nDevice: en7\n"
      "hardware port: lower\nDevice: en8\n"
      " Device: en9\n"
      "VLAN Configurations\n===================\n";
  EXPECT_EQ(detail::parseHardwarePorts(out), (std::map<std::string, std::string>{
                                                 {"en0", "Thunderbolt Bridge"},  // listed again: the last label
                                                 {"en1", "Wi-Fi"},
                                                 {"bridge0", "Thunderbolt Bridge"},
                                                 {"en7", "Thunderbolt Bridge"},
                                                 {"en8", "Thunderbolt Bridge"},
                                             }));
  EXPECT_TRUE(detail::parseHardwarePorts("").empty());
  // A device that comes before any label is still recorded, with an empty one.
  EXPECT_EQ(detail::parseHardwarePorts("Device: en0\n"), (std::map<std::string, std::string>{{"en0", ""}}));
}

TEST_F(IfconfigTest, PortsCarryTheHardwareLabels) {
  // The interface list decides which ports appear, and networksetup only adds labels. lo0 has no
  // label and stays with an empty one; en1 has a label but is not listed, so it is left out.
  sys.add("en0", {"192.168.1.10/24"}, true);
  sys.add("bridge0");
  sys.add("lo0", {}, true);
  runner.answers["/usr/sbin/networksetup -listallhardwareports"] =
      ok("Hardware Port: Ethernet\nDevice: en0\n\nHardware Port: Thunderbolt Bridge\nDevice: bridge0\n"
         "Hardware Port: Wi-Fi\nDevice: en1\n");
  auto ports = host.Ports(ctx);
  ASSERT_TRUE(ports) << ports.error().message();
  EXPECT_EQ(*ports, (std::vector<Port>{{"bridge0", "Thunderbolt Bridge", false, {}},
                                       {"en0", "Ethernet", true, {"192.168.1.10/24"}},
                                       {"lo0", "", true, {}}}));
  // One run of the tool serves all the ports.
  EXPECT_EQ(runner.lines(), Lines{"/usr/sbin/networksetup -listallhardwareports"});
}

// ---------------------------------------------------------------- ip (Linux)

std::string linkJSON(const std::string& name, const std::string& kind, const std::string& extra = "") {
  // Doubled braces are literal ones in a fmt format string. The kind sits in "linkinfo", as in the
  // output of ip -d -j.
  std::string info = kind.empty() ? "" : fmt::format(R"(,"linkinfo":{{"info_kind":"{}"{}}})", kind, extra);
  return fmt::format(R"([{{"ifindex":4,"ifname":"{}","flags":["BROADCAST","MULTICAST"]{}}}])", name, info) + "\n";
}
std::string vlanJSON(const std::string& name, const std::string& parent, int id) {
  // The parent is in the top-level "link" and the tag in "info_data", the two values that FindVLAN
  // and ConfigureVLAN compare with what was asked.
  return fmt::format(
             R"([{{"ifindex":5,"link":"{}","ifname":"{}","linkinfo":{{"info_kind":"vlan","info_data":{{"protocol":"802.1Q","id":{},"flags":["REORDER_HDR"]}}}}}}])",
             parent, name, id) +
         "\n";
}

class IprouteTest : public ::testing::Test {
 protected:
  // The same order rule as in IfconfigTest: host is initialised from runner and sys, so it has to
  // come after them.
  ScriptedRunner runner;
  FakeSystem sys;
  std::unique_ptr<Interfaces> host = newIproute(runner, sys.lister());
};

TEST_F(IprouteTest, OperationsRunTheirArgumentLists) {
  // These names decide what the unnamed creations pick. bridge0 and bridge2 are in use, so a new
  // bridge is bridge1; with feth0 in use a pair is feth1 and feth2; with vlan0 in use a VLAN is
  // vlan1. The fake list does not grow as commands run, so no case changes the next one's names.
  sys.add("bridge0", {"10.0.0.1/24"});
  sys.add("bridge2");
  sys.add("feth0");
  sys.add("vlan0");
  // Reports bridge0 as the master, which RemoveMember checks before it detaches feth3.
  runner.answers["/sbin/ip -d -j link show dev feth3"] = ok(R"([{"ifname":"feth3","master":"bridge0"}])");
  struct Case {
    const char* what;
    std::function<Status()> op;
    Lines want;
  } cases[] = {
      {"up", [&] { return host->Up(ctx, "bridge0"); }, {"/sbin/ip link set dev bridge0 up"}},
      {"add member",
       [&] { return host->AddMember(ctx, "bridge0", "feth3"); },
       {"/sbin/ip link set dev feth3 master bridge0"}},
      {"remove member",
       [&] { return host->RemoveMember(ctx, "bridge0", "feth3"); },
       {"/sbin/ip -d -j link show dev feth3", "/sbin/ip link set dev feth3 nomaster"}},
      {"destroy", [&] { return host->Destroy(ctx, "feth3"); }, {"/sbin/ip link del dev feth3"}},
      {"set address",
       [&] { return host->SetAddress(ctx, "bridge0", "10.0.0.5/30"); },
       {"/sbin/ip addr add 10.0.0.5/30 dev bridge0"}},
      {"remove address",
       [&] { return host->RemoveAddress(ctx, "bridge0", "10.0.0.1/24"); },
       {"/sbin/ip addr del 10.0.0.1/24 dev bridge0"}},
      {"named bridge",
       [&] { return then(host->CreateNamed(ctx, "bridge", "bridge7"), [](auto n) { EXPECT_EQ(n, "bridge7"); }); },
       {"/sbin/ip link add bridge7 type bridge"}},
      {"bridge",
       [&] { return then(host->CreateBridge(ctx), [](auto n) { EXPECT_EQ(n, "bridge1"); }); },
       {"/sbin/ip link add bridge1 type bridge"}},
      {"pair",
       [&] {
         return then(host->CreatePair(ctx), [](Pair p) {
           EXPECT_EQ(p.endpoint, "feth1");
           EXPECT_EQ(p.peer, "feth2");
         });
       },
       {"/sbin/ip link add feth1 type veth peer name feth2"}},
      {"vlan",
       [&] { return then(host->CreateVLAN(ctx, "", "eth0", 12), [](auto n) { EXPECT_EQ(n, "vlan1"); }); },
       {"/sbin/ip link add link eth0 name vlan1 type vlan id 12"}},
      {"named vlan",
       [&] { return then(host->CreateVLAN(ctx, "vlan0", "eth0", 4094), [](auto n) { EXPECT_EQ(n, "vlan0"); }); },
       {"/sbin/ip link add link eth0 name vlan0 type vlan id 4094"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Marks the start of this case's commands in the log that all cases share.
    size_t before = runner.lines().size();
    auto st = c.op();
    EXPECT_TRUE(st) << st.error().message();
    auto lines = runner.lines();
    EXPECT_EQ(Lines(lines.begin() + static_cast<long>(before), lines.end()), c.want);
  }
}

TEST_F(IprouteTest, FreeNamesMoveOnWhenTakenMeanwhileAndOtherFailuresStop) {
  sys.add("bridge0");
  // bridge0 is listed, so the attempts begin at bridge1. Two clashes move them on to bridge2 and
  // then bridge3, although the list never shows the names that clashed.
  runner.push(failed("RTNETLINK answers: File exists\n", 2));
  runner.push(failed("RTNETLINK answers: File exists\n", 2));
  EXPECT_EQ(host->CreateBridge(ctx).value_or("?"), "bridge3");
  EXPECT_EQ(runner.lines(), (Lines{"/sbin/ip link add bridge1 type bridge", "/sbin/ip link add bridge2 type bridge",
                                   "/sbin/ip link add bridge3 type bridge"}));
  EXPECT_EQ(sys.calls, 3);  // listed again before every attempt

  // Only "File exists" leads to another attempt. This failure is returned from the first one.
  runner.push(failed("RTNETLINK answers: Operation not permitted\n", 2));
  EXPECT_EQ(message(host->CreateBridge(ctx)),
            "ip link add bridge1 type bridge: exit status 2: RTNETLINK answers: Operation not permitted");

  // A clash gives up both names of the pair, so feth0 and feth1 are followed by feth2 and feth3,
  // not by feth1 and feth2.
  runner.push(failed("RTNETLINK answers: File exists\n", 2));
  auto pair = host->CreatePair(ctx);
  ASSERT_TRUE(pair) << pair.error().message();
  EXPECT_EQ(pair->endpoint + "/" + pair->peer, "feth2/feth3");
  auto lines = runner.lines();
  EXPECT_EQ(Lines(lines.end() - 2, lines.end()), (Lines{"/sbin/ip link add feth0 type veth peer name feth1",
                                                        "/sbin/ip link add feth2 type veth peer name feth3"}));

  // Replaces the fallback that ScriptedRunner installed, so each creation now clashes. The
  // attempts run from bridge1 to bridge64, and the message carries the last one's error.
  runner.setFallback([](const platform::Command&) { return failed("RTNETLINK answers: File exists", 2); });
  EXPECT_EQ(message(host->CreateBridge(ctx)),
            "no free bridge name after 64 attempts: ip link add bridge64 type bridge: exit status 2: RTNETLINK "
            "answers: File exists");
  // A failed listing ends the call with the list's own error, without counting as an attempt.
  sys.broken = true;
  EXPECT_EQ(message(host->CreatePair(ctx)), "list host interfaces: out of memory");
}

TEST_F(IprouteTest, VLANCreationFailuresQuoteTheKernel) {
  runner.answers["/sbin/ip link add link eth0 name vlan0 type vlan id 12"] = failed("Error: Unknown device type.\n", 2);
  EXPECT_EQ(message(host->CreateVLAN(ctx, "", "eth0", 12)),
            "ip link add link eth0 name vlan0 type vlan id 12: exit status 2: Error: Unknown device type.");
  EXPECT_EQ(message(host->CreateVLAN(ctx, "vlanx", "eth0", 12)), R"(cannot create vlan interface named "vlanx")");
  // The name is valid here. The refusal is about the kind: with ip, a VLAN needs a parent and a
  // feth needs a peer, and CreateNamed is given neither.
  EXPECT_EQ(message(host->CreateNamed(ctx, "vlan", "vlan3")),
            "cannot create vlan interface vlan3 on its own on this system");
  EXPECT_EQ(message(host->CreateNamed(ctx, "feth", "feth3")),
            "cannot create feth interface feth3 on its own on this system");
  // Only the first call ran a command; the three refusals were decided before that.
  EXPECT_EQ(runner.lines().size(), 1u);
}

TEST_F(IprouteTest, ConfigureVLANReadsTheLinkAndNeverChangesIt) {
  runner.answers["/sbin/ip -d -j link show dev vlan3"] = ok(vlanJSON("vlan3", "eth0", 12));
  runner.answers["/sbin/ip -d -j link show dev bridge0"] = ok(linkJSON("bridge0", "bridge"));
  runner.answers["/sbin/ip -d -j link show dev vlan9"] =
      failed("Device \"vlan9\" does not exist.\n", 1);
  EXPECT_TRUE(host->ConfigureVLAN(ctx, "vlan3", "eth0", 12));
  const std::string refused =
      "VLAN vlan3 already has different configuration; recreate it to change its parent or tag";
  EXPECT_EQ(message(host->ConfigureVLAN(ctx, "vlan3", "eth0", 13)), refused);
  EXPECT_EQ(message(host->ConfigureVLAN(ctx, "vlan3", "eth1", 12)), refused);
  // The link is read without trouble but its kind is not vlan, which gets a message of its own
  // instead of the one about a different configuration.
  EXPECT_EQ(message(host->ConfigureVLAN(ctx, "bridge0", "eth0", 12)), "bridge0 is not a VLAN interface");
  // As with ifconfig, an inspection error keeps the output's trailing newline.
  EXPECT_EQ(message(host->ConfigureVLAN(ctx, "vlan9", "eth0", 12)),
            "inspect interface vlan9: exit status 1: Device \"vlan9\" does not exist.\n");
  // The ifconfig backend sets the tag and parent on a VLAN that has none. This one issues nothing
  // but show commands, whatever the outcome.
  for (const auto& line : runner.lines()) EXPECT_TRUE(hasPrefix(line, "/sbin/ip -d -j link show dev ")) << line;
}

TEST_F(IprouteTest, FindVLANInspectsVlanNamesInByteOrder) {
  sys.add("eth0");
  sys.add("vlan2");
  sys.add("vlan10");
  sys.add("vlanx");
  runner.answers["/sbin/ip -d -j link show dev vlan10"] = ok(vlanJSON("vlan10", "eth0", 5));
  runner.answers["/sbin/ip -d -j link show dev vlan2"] = ok(vlanJSON("vlan2", "eth0", 12));
  runner.answers["/sbin/ip -d -j link show dev vlanx"] = ok(linkJSON("vlanx", "dummy"));
  EXPECT_EQ(host->FindVLAN(ctx, "eth0", 12).value_or("?"), "vlan2");
  // The search stops at its first match: vlanx sorts after vlan2 and was not inspected.
  EXPECT_EQ(runner.lines(), (Lines{"/sbin/ip -d -j link show dev vlan10", "/sbin/ip -d -j link show dev vlan2"}));
  EXPECT_EQ(host->FindVLAN(ctx, "eth0", 5).value_or("?"), "vlan10");
  // No VLAN has tag 7, and vlanx, whose kind is dummy, does not turn the empty result into an
  // error.
  EXPECT_EQ(host->FindVLAN(ctx, "eth0", 7).value_or("?"), "");
  // Cut-off JSON from a command that succeeded is an error naming the interface. Only the start is
  // compared, since the rest is the parser's own wording.
  runner.answers["/sbin/ip -d -j link show dev vlan2"] = ok("[{\"ifname\":");
  EXPECT_TRUE(hasPrefix(message(host->FindVLAN(ctx, "eth0", 12)), "inspect interface vlan2: invalid JSON"));
}

TEST_F(IprouteTest, BridgesAndMembersFromTheLinkJSON) {
  runner.answers["/sbin/ip -d -j link show dev bridge0"] = ok(linkJSON("bridge0", "bridge"));
  // IsBridge needs both the name and the reported kind. bridge1 has the name but is a veth, while
  // br0 is a real bridge under another name; both are false. An empty array or a failed command
  // also means false.
  runner.answers["/sbin/ip -d -j link show dev bridge1"] = ok(linkJSON("bridge1", "veth"));
  runner.answers["/sbin/ip -d -j link show dev bridge2"] = ok("[]\n");
  runner.answers["/sbin/ip -d -j link show dev bridge3"] = failed("Device \"bridge3\" does not exist.", 1);
  runner.answers["/sbin/ip -d -j link show dev br0"] = ok(linkJSON("br0", "bridge"));
  EXPECT_TRUE(host->IsBridge(ctx, "bridge0"));
  EXPECT_FALSE(host->IsBridge(ctx, "bridge1"));
  EXPECT_FALSE(host->IsBridge(ctx, "bridge2"));
  EXPECT_FALSE(host->IsBridge(ctx, "bridge3"));
  EXPECT_FALSE(host->IsBridge(ctx, "br0"));

  runner.answers["/sbin/ip -j link show master bridge0"] =
      ok(R"([{"ifindex":7,"ifname":"feth1","master":"bridge0"},{"ifindex":3,"ifname":"eth5","master":"bridge0"}])");
  // The order is the one ip printed, neither by name nor by index.
  EXPECT_EQ(host->Members(ctx, "bridge0").value_or(Lines{"?"}), (Lines{"feth1", "eth5"}));
  runner.answers["/sbin/ip -j link show master bridge0"] = ok("[ ]\n");
  EXPECT_EQ(host->Members(ctx, "bridge0").value_or(Lines{"?"}), Lines{});
  // Valid JSON that is not an array is an error, so it can't be mistaken for a bridge without
  // members.
  runner.answers["/sbin/ip -j link show master bridge0"] = ok(R"({"ifname":"x"})");
  EXPECT_EQ(message(host->Members(ctx, "bridge0")), "members of bridge bridge0: ip printed no list");
  runner.answers["/sbin/ip -j link show master bridge9"] = failed("Device \"bridge9\" does not exist.\n", 255);
  EXPECT_EQ(message(host->Members(ctx, "bridge9")),
            "ip -j link show master bridge9: exit status 255: Device \"bridge9\" does not exist.");
}

TEST_F(IprouteTest, RemoveMemberOnlyFromTheNamedBridge) {
  // eth5 belongs to another bridge and eth6 to none; both get the same refusal.
  runner.answers["/sbin/ip -d -j link show dev eth5"] = ok(R"([{"ifname":"eth5","master":"bridge1"}])");
  runner.answers["/sbin/ip -d -j link show dev eth6"] = ok(R"([{"ifname":"eth6"}])");
  EXPECT_EQ(message(host->RemoveMember(ctx, "bridge0", "eth5")), "remove eth5 from bridge bridge0: it is not a member");
  EXPECT_EQ(message(host->RemoveMember(ctx, "bridge0", "eth6")), "remove eth6 from bridge bridge0: it is not a member");
  // nomaster names no bridge and detaches the link from whichever one it is in. The check
  // therefore has to come first, or eth5 would be taken out of bridge1.
  for (const auto& line : runner.lines()) EXPECT_EQ(line.find("nomaster"), std::string::npos) << line;
}

}  // namespace
}  // namespace kiln::host
