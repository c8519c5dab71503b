// The guest agent channel against a scripted agent on a Unix socket: the
// 0xFF handshake, line limits, error replies and deadlines of the client,
// and the Driver's information, freeze, thaw and reboot operations with
// shortened timeouts. A VM counts as running here when its PID files name
// this test process.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "qemu/qmp.h"
#include "qemu/qmp_fake.h"
#include "storage/storage.h"
#include "support/testsupport.h"
#include "vm/driver.h"
#include "vm/guest_agent.h"

namespace kiln::vm {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using qemu::test::FakeQMP;
using qemu::test::Peer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Marks where fresh output begins. The byte does not occur in UTF-8 text, so it cannot be confused
// with part of a reply.
const std::string kDelim = "\xff";

// Reads the client's sync command and answers it with `stale` output first,
// then the agent's delimiter and the ID plus `skew`. False when the first
// command was not a delimited sync that began with a parser reset.
bool answerSync(Peer& p, const std::string& stale = "", long skew = 0) {
  // The name is checked on the parsed command, but the leading 0xFF only on the raw line, since it
  // is not part of the JSON.
  auto cmd = p.readCommand();
  if (!cmd || cmd->value("execute", "") != "guest-sync-delimited") return false;
  if (p.lines().back().rfind(kDelim, 0) != 0) return false;
  auto id = (*cmd)["arguments"]["id"];
  // get<long>() below throws on a value that is not a number, so the type is checked first.
  if (!id.is_number_integer()) return false;
  // The stale text goes before the delimiter, so a correct client drops it. With an ID of 7 and a
  // skew of 1 the agent returns 8, the answer to a sync the client did not send.
  p.send(stale + kDelim + json{{"return", id.get<long>() + skew}}.dump() + "\n");
  return true;
}

// Returns the line without its line feed, which the senders add. Error texts expected in the
// tests, such as "qmp CommandNotFound: The command ...", are built by the client from this class
// and description.
std::string notFound(const std::string& command) {
  return json{{"error", {{"class", "CommandNotFound"}, {"desc", "The command " + command + " has not been found"}}}}
             .dump();
}

// A well-behaved agent: after the handshake, answers each command with its
// line from `replies` (CommandNotFound when it has none) until the client
// closes the connection.
FakeQMP::Script agent(std::map<std::string, std::string> replies) {
  return [replies = std::move(replies)](Peer& p) {
    // A wrong handshake ends the script at once, so the client fails instead of getting answers it
    // should not have.
    if (!answerSync(p)) return;
    while (auto cmd = p.readCommand()) {
      std::string name = cmd->value("execute", "");
      auto it = replies.find(name);
      p.send((it == replies.end() ? notFound(name) : it->second) + "\n");
    }
  };
}

// An agent that takes commands and never answers, until the client leaves.
void silent(Peer& p) { p.waitClosed(); }

// A reply line of exactly `size` bytes (without its line feed).
std::string replyOfSize(std::size_t size) {
  // The fixed parts take 12 and 2 bytes, so a size of 20 is filled up with 6 times "x". The size
  // must be at least 14: below that the unsigned subtraction would wrap around.
  std::string head = R"({"return": ")", tail = R"("})";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

class QGAClientTest : public ::testing::Test {
 protected:
  std::string sock() const { return dir_.join("qga.sock"); }

  // What the client makes of "guest-info" when the agent, once
  // synchronised, answers with `bytes` and then waits for it to leave.
  Result<json> answerTo(const std::string& bytes) {
    // The script borrows `bytes` by reference, which holds because the fake does not outlive this
    // call.
    FakeQMP fake(sock(), [&bytes](Peer& p) {
      if (!answerSync(p)) return;
      p.readCommand();
      p.send(bytes);
      // Keeps the connection open after the answer, so an error of the client can only come from
      // the bytes themselves and not from a closed socket.
      p.waitClosed();
    });
    auto client = QGAClient::dial(sock(), 5s);
    if (!client) {
      // A function that returns a value cannot use ASSERT, so the failure is recorded here. The
      // handshake is not what the callers examine, and they should not mistake its error for the
      // answer's.
      ADD_FAILURE() << "dial: " << client.error().message();
      return fail(client.error());
    }
    auto r = client->execute("guest-info");
    // The client has to leave before finish(): the script is still waiting for the connection to
    // close.
    client->close();
    fake.finish();
    return r;
  }
  test::TempDir dir_;
};

TEST_F(QGAClientTest, HandshakeSkipsStaleOutputBeforeTheDelimiter) {
  FakeQMP fake(sock(), [](Peer& p) {
    // An abandoned conversation left a whole reply and half of another.
    if (!answerSync(p, "{\"return\": {\"version\": \"old\"}}\n{\"return\": 12")) return;
    auto cmd = p.readCommand();
    if (!cmd) return;
    // The reply arrives in small pieces and is followed by the next one.
    p.sendChunked("{\"return\": {\"version\": \"8.2.2\"}}\n{\"return\": {\"host-name\": \"web\"}}\n", 7);
    // The second reply is already on its way; this only takes the second command so that it is
    // recorded for the checks below.
    p.readCommand();
    p.waitClosed();
  });
  auto client = QGAClient::dial(sock(), 5s);
  ASSERT_TRUE(client) << client.error().message();
  auto info = client->execute("guest-info");
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ((*info)["version"], "8.2.2");
  auto host = client->execute("guest-get-host-name", json{{"unused", 1}});
  ASSERT_TRUE(host) << host.error().message();
  EXPECT_EQ((*host)["host-name"], "web");
  client->close();

  auto cmds = fake.finish();
  // The sync that dial() sent counts too, so the two calls to execute() make three commands.
  ASSERT_EQ(cmds.size(), 3u);
  const long id = cmds[0]["arguments"]["id"].get<long>();
  // The ID must fit a non-negative signed 32-bit number.
  EXPECT_GE(id, 0);
  EXPECT_LE(id, 0x7fffffffL);
  EXPECT_EQ(cmds[1], json({{"execute", "guest-info"}}));  // no "arguments" without arguments
  EXPECT_EQ(cmds[2], json({{"execute", "guest-get-host-name"}, {"arguments", {{"unused", 1}}}}));
}

// dial() includes the handshake, so each of these failures has to come out of dial() itself and no
// half-synchronised client is handed to the caller.
TEST_F(QGAClientTest, HandshakeFailures) {
  struct Case {
    const char* name;
    FakeQMP::Script script;
    std::string want;
  };
  const Case cases[] = {
      {"another id", [](Peer& p) { answerSync(p, "", 1); p.waitClosed(); }, "guest agent sync mismatch"},
      {"not a number",
       [](Peer& p) {
         // The answer comes after the delimiter and is valid JSON, but its value is no number.
         // That counts as a mismatch, the same as a wrong number.
         p.readCommand();
         p.send(kDelim + "{\"return\": \"x\"}\n");
         p.waitClosed();
       },
       "guest agent sync mismatch"},
      {"error reply",
       [](Peer& p) {
         // An error reply after the delimiter is passed on as the agent's own error, with its
         // class and description, and not as a mismatch.
         p.readCommand();
         p.send(kDelim + notFound("guest-sync-delimited") + "\n");
         p.waitClosed();
       },
       "qmp CommandNotFound: The command guest-sync-delimited has not been found"},
      {"closed before the delimiter",
       [](Peer& p) {
         p.readCommand();
         // A complete line, but without the delimiter before it, so the client discards it and
         // keeps reading. The script then returns, which closes the connection and ends the wait.
         p.send("{\"return\": 1}\n");
       },
       "guest agent read: connection closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeQMP fake(sock(), c.script);
    auto client = QGAClient::dial(sock(), 5s);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().message(), c.want);
    // The next case listens on the same socket path, so this agent has to be finished first.
    fake.finish();
  }
}

// A refusal is an answer, not a broken connection: two failed commands are followed by a
// successful one on the same client. kQMPRefused lets callers tell such an answer from a transport
// error.
TEST_F(QGAClientTest, ErrorRepliesKeepTheConnectionUsable) {
  FakeQMP fake(sock(), agent({{"guest-info", R"({"return": {"version": "9.0"}})"},
                              {"guest-fsfreeze-thaw", R"({"error": {"class": "GenericError", "desc": "boom"}})"}}));
  auto client = QGAClient::dial(sock(), 5s);
  ASSERT_TRUE(client) << client.error().message();
  auto refused = client->execute("guest-fsfreeze-thaw");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "qmp GenericError: boom");
  EXPECT_TRUE(refused.error().is(&qemu::kQMPRefused));
  auto unknown = client->execute("guest-get-osinfo");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "qmp CommandNotFound: The command guest-get-osinfo has not been found");
  auto ok = client->execute("guest-info");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ((*ok)["version"], "9.0");
  client->close();
  fake.finish();
}

// Reply lines are limited in length (refused as soon as the limit is
// passed, not when the line ends) and, being outside text, in nesting:
// deep JSON is refused before anything copies or serialises it.
TEST_F(QGAClientTest, ReplyLinesAreLimitedInLengthAndNesting) {
  // The object around the arrays is a level of its own, so 63 arrays make 64 levels and pass,
  // while 64 arrays make 65 and are refused.
  auto nested = [](std::size_t arrays) {
    return R"({"return": )" + std::string(arrays, '[') + std::string(arrays, ']') + "}\n";
  };
  const std::string tooLong = "guest agent response exceeds 1 MiB";
  const std::string tooDeep = "guest agent decode: invalid JSON: nested deeper than 64 levels";
  struct Case {
    const char* name;
    std::string bytes;  // sent after the handshake
    std::string want;   // the error; empty: the reply's value comes back
  };
  const Case cases[] = {
      {"exactly 1 MiB", replyOfSize(kGuestAgentMaxLine) + "\n", ""},
      {"one byte more", replyOfSize(kGuestAgentMaxLine + 1) + "\n", tooLong},
      // The line never ends here; waiting for it would run into the deadline.
      {"endless line", std::string(kGuestAgentMaxLine + 4096, 'x'), tooLong},
      {"64 levels", nested(63), ""},
      {"65 levels", nested(64), tooDeep},
      {"100000 levels", nested(100000), tooDeep},  // ~200 KB: within the line limit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t0 = std::chrono::steady_clock::now();
    auto r = answerTo(c.bytes);
    // The client's deadline in answerTo() is 5 s. Staying under 4 s shows that the endless line
    // was refused for its length and did not merely time out.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
    if (c.want.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      // execute() hands back the value of "return" without the object around it.
      EXPECT_EQ(*r, json::parse(c.bytes)["return"]);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
}

TEST_F(QGAClientTest, SilentAgentTimesOut) {
  // Connecting succeeds because something listens; it is the wait for the sync's answer that runs
  // out. The 300 ms given to dial() therefore have to cover the handshake as well.
  FakeQMP fake(sock(), silent);
  auto t0 = std::chrono::steady_clock::now();
  auto client = QGAClient::dial(sock(), 300ms);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().message(), "guest agent read: i/o timeout");
  // The bound lies slightly under the 300 ms asked for, to leave room for timer tolerance, and
  // still rules out an immediate failure.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 2s);
  fake.finish();

  // The deadline covers the whole conversation, and can be replaced.
  const std::string other = dir_.join("qga2.sock");
  FakeQMP slow(other, [](Peer& p) {
    if (!answerSync(p)) return;
    p.waitClosed();
  });
  auto c2 = QGAClient::dial(other, 5s);
  ASSERT_TRUE(c2) << c2.error().message();
  // Without this, execute() would keep to the 5 s given to dial() and miss the 2 s bound below.
  c2->setTimeout(200ms);
  t0 = std::chrono::steady_clock::now();
  auto r = c2->execute("guest-info");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "guest agent read: i/o timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  c2->close();
  slow.finish();
}

TEST(GuestAgentDecode, AgentRecordsMapOneToOne) {
  auto os = decodeGuestOSInfo(json::parse(R"j({"id": "debian", "name": "Debian GNU/Linux",
      "pretty-name": "Debian GNU/Linux 13 (trixie)", "version": "13 (trixie)", "version-id": "13",
      "kernel-release": "6.12.0-cloud-arm64", "kernel-version": "#1 SMP", "machine": "aarch64"})j"));
  ASSERT_TRUE(os) << os.error().message();
  // The fields are given by position, in the order of the keys in the record above, so a change to
  // the order of the struct's fields changes what is compared here.
  EXPECT_EQ(*os, (GuestOSInfo{"debian", "Debian GNU/Linux", "Debian GNU/Linux 13 (trixie)", "13 (trixie)", "13",
                              "6.12.0-cloud-arm64", "#1 SMP", "aarch64"}));

  // Keys the decoder does not know, such as "statistics", are ignored. Missing ones give empty
  // values: lo has no hardware address, and eth1 has no addresses either.
  auto ifaces = decodeGuestInterfaces(json::parse(R"([
      {"name": "lo", "ip-addresses": [{"ip-address": "127.0.0.1", "ip-address-type": "ipv4", "prefix": 8}]},
      {"name": "eth0", "hardware-address": "02:00:00:aa:bb:cc", "ip-addresses": [
        {"ip-address": "10.0.2.15", "ip-address-type": "ipv4", "prefix": 24},
        {"ip-address": "fec0::1", "ip-address-type": "ipv6", "prefix": 64}], "statistics": {}},
      {"name": "eth1"}])"));
  ASSERT_TRUE(ifaces) << ifaces.error().message();
  EXPECT_THAT(*ifaces,
              ElementsAre(GuestInterface{"lo", "", {{"127.0.0.1", "ipv4", 8}}},
                          GuestInterface{"eth0", "02:00:00:aa:bb:cc", {{"10.0.2.15", "ipv4", 24}, {"fec0::1", "ipv6", 64}}},
                          GuestInterface{"eth1", "", {}}));

  auto fs = decodeGuestFilesystems(json::parse(R"([{"name": "vda2", "mountpoint": "/", "type": "ext4",
      "total-bytes": 8589934592, "used-bytes": 1073741824, "disk": []}])"));
  ASSERT_TRUE(fs) << fs.error().message();
  EXPECT_THAT(*fs, ElementsAre(GuestFilesystem{"vda2", "/", "ext4", 8589934592ull, 1073741824ull}));

  // Wrong types are errors, never silently misread.
  EXPECT_FALSE(decodeGuestOSInfo(json::array()));
  // A number as the name, a prefix given as text, a negative size and an object in place of the
  // list all have to fail. The sizes are unsigned, so a -1 that was merely converted would turn
  // into an enormous file system.
  EXPECT_FALSE(decodeGuestInterfaces(json::parse(R"([{"name": 3}])")));
  EXPECT_FALSE(decodeGuestInterfaces(json::parse(R"([{"name": "a", "ip-addresses": [{"prefix": "24"}]}])")));
  EXPECT_FALSE(decodeGuestFilesystems(json::parse(R"([{"total-bytes": -1}])")));
  EXPECT_FALSE(decodeGuestFilesystems(json::object()));
}

// ---------------------------------------------------------------------------
// Driver operations

GuestAgentTimeouts shortTimeouts() {
  // Each single step may take 500 ms and a new thaw attempt follows after 50 ms, so several
  // attempts fit into the 3 s before the thaw gives up.
  GuestAgentTimeouts t;
  t.dial = 500ms;
  t.freeze = 500ms;
  t.thawDial = 500ms;
  t.thaw = 500ms;
  t.thawRetry = 50ms;
  t.thawGiveUp = 3s;
  return t;
}

class GuestAgentDriverTest : public ::testing::Test {
 protected:
  explicit GuestAgentDriverTest(GuestAgentTimeouts t = shortTimeouts())
      : driver_(std::make_unique<Driver>(dir_.join("run"), DriverOptions{nullptr, "", t})) {
    // These are EXPECTs because ASSERT cannot be used in a constructor. The VM's directory is made
    // here because the fake agents open their socket in it, and no start has created it.
    EXPECT_TRUE(storage::EnsurePrivateDir(dir_.join("run")));
    EXPECT_TRUE(storage::EnsurePrivateDir(driver_->vmDir("vm1")));
  }

  // The timeouts are given at construction, so changing them takes a new Driver. It works over the
  // same run directory, so PID files written earlier and the socket path stay valid.
  void useTimeouts(GuestAgentTimeouts t) {
    driver_ = std::make_unique<Driver>(dir_.join("run"), DriverOptions{nullptr, "", t});
  }

  // Makes "vm1" running: its PID files name this process.
  void markRunning() {
    std::string identity = platform::processIdentity(::getpid()).value();
    ASSERT_TRUE(storage::WriteFile(driver_->identityPath("vm1"), identity, 0600));
    ASSERT_TRUE(storage::WriteFile(driver_->pidPath("vm1"), std::to_string(::getpid()), 0600));
    // Checks the set-up itself, so that a mistake in the files shows up here and not as an agent
    // that seems to be missing.
    ASSERT_TRUE(driver_->Status("vm1").running());
  }

  std::string sock() const { return driver_->qgaPath("vm1"); }

  test::TempDir dir_;
  std::unique_ptr<Driver> driver_;
};

// One usable reply for each query that GuestAgentInfo() makes. Tests take copies and remove or
// replace single entries.
const std::map<std::string, std::string> kFullAgent = {
    {"guest-info", R"({"return": {"version": "8.2.2", "supported_commands": []}})"},
    {"guest-get-host-name", R"({"return": {"host-name": "web"}})"},
    {"guest-get-osinfo",
     R"j({"return": {"id": "debian", "pretty-name": "Debian GNU/Linux 13 (trixie)", "kernel-release": "6.12.0", "machine": "aarch64"}})j"},
    {"guest-network-get-interfaces",
     R"({"return": [{"name": "eth0", "hardware-address": "02:00:00:00:00:01", "ip-addresses": [{"ip-address": "10.0.2.15", "ip-address-type": "ipv4", "prefix": 24}]}]})"},
    {"guest-get-fsinfo",
     R"({"return": [{"name": "vda1", "mountpoint": "/", "type": "ext4", "total-bytes": 2048, "used-bytes": 1024}]})"},
};

TEST_F(GuestAgentDriverTest, InformationFromAFullAgent) {
  markRunning();
  FakeQMP fake(sock(), agent(kFullAgent));
  auto info = driver_->GuestAgentInfo(Context::background(), "vm1");
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->Version, "8.2.2");
  EXPECT_EQ(info->Hostname, "web");
  ASSERT_TRUE(info->OS);
  // The name, version, version ID and kernel version are missing from the reply and come out as
  // empty strings.
  EXPECT_EQ(*info->OS, (GuestOSInfo{"debian", "", "Debian GNU/Linux 13 (trixie)", "", "", "6.12.0", "", "aarch64"}));
  EXPECT_THAT(info->Interfaces,
              ElementsAre(GuestInterface{"eth0", "02:00:00:00:00:01", {{"10.0.2.15", "ipv4", 24}}}));
  EXPECT_THAT(info->Filesystems, ElementsAre(GuestFilesystem{"vda1", "/", "ext4", 2048, 1024}));
  // One sync followed by all the queries shows that they share a single connection.
  EXPECT_THAT(fake.finishNames(), ElementsAre("guest-sync-delimited", "guest-info", "guest-get-host-name",
                                              "guest-get-osinfo", "guest-network-get-interfaces",
                                              "guest-get-fsinfo"));
}

TEST_F(GuestAgentDriverTest, OptionalDetailsNeverFailTheInformation) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> replies;
    bool hostname, os, interfaces, filesystems;
  };
  // Both helpers change a copy of kFullAgent, so each case differs from the full agent in one
  // reply and does not affect the others.
  auto without = [](std::string command) {
    auto r = kFullAgent;
    r.erase(command);
    return r;
  };
  auto with = [](std::string command, std::string reply) {
    auto r = kFullAgent;
    r[command] = std::move(reply);
    return r;
  };
  // The four flags say which details survive: host name, operating system, interfaces, file
  // systems. A command that is unknown, one that is refused and a reply of the wrong shape (an
  // object where a list belongs) have the same effect: that one detail is missing and the others
  // are still read.
  const Case cases[] = {
      {"osinfo unsupported", without("guest-get-osinfo"), true, false, true, true},
      {"host name unsupported", without("guest-get-host-name"), false, true, true, true},
      {"interfaces garbled", with("guest-network-get-interfaces", R"({"return": {"name": "eth0"}})"), true, true,
       false, true},
      {"file systems refused", with("guest-get-fsinfo", R"({"error": {"class": "GenericError", "desc": "no"}})"),
       true, true, true, false},
      {"only guest-info", {{"guest-info", R"({"return": {"version": "1.0"}})"}}, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    markRunning();
    FakeQMP fake(sock(), agent(c.replies));
    auto info = driver_->GuestAgentInfo(Context::background(), "vm1");
    // guest-info is the one reply that has to be there; UnavailableAgent shows what happens
    // without it.
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_FALSE(info->Version.empty());
    EXPECT_EQ(!info->Hostname.empty(), c.hostname);
    EXPECT_EQ(info->OS.has_value(), c.os);
    EXPECT_EQ(!info->Interfaces.empty(), c.interfaces);
    EXPECT_EQ(!info->Filesystems.empty(), c.filesystems);
    fake.finish();
  }
}

TEST_F(GuestAgentDriverTest, UnavailableAgent) {
  // A stopped VM: the plain error.
  auto stopped = driver_->GuestAgentInfo(Context::background(), "vm1");
  ASSERT_FALSE(stopped);
  // An exact comparison: for a stopped VM no cause is added, unlike in the cases below.
  EXPECT_EQ(stopped.error().message(), "qemu guest agent is not responding");
  EXPECT_TRUE(stopped.error().is(&kGuestAgentUnavailable));

  markRunning();
  // Running without an agent socket: the error and the cause.
  auto absent = driver_->GuestAgentInfo(Context::background(), "vm1");
  ASSERT_FALSE(absent);
  EXPECT_THAT(absent.error().message(), StartsWith("qemu guest agent is not responding: dial unix " + sock()));
  // The added cause changes the text only, so callers can still recognise the error by
  // kGuestAgentUnavailable.
  EXPECT_TRUE(absent.error().is(&kGuestAgentUnavailable));

  // An agent that refuses guest-info.
  {
    // This agent completes the handshake but knows no command. It has a block of its own so that
    // the socket path is free again for the next fake.
    FakeQMP fake(sock(), agent({}));
    auto refused = driver_->GuestAgentInfo(Context::background(), "vm1");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "qemu guest agent is not responding: qmp CommandNotFound: The command guest-info has not been found");
    EXPECT_TRUE(refused.error().is(&kGuestAgentUnavailable));
    fake.finish();
  }

  // A silent agent: bounded by the connection timeout.
  {
    FakeQMP fake(sock(), silent);
    auto t0 = std::chrono::steady_clock::now();
    auto timedOut = driver_->GuestAgentInfo(Context::background(), "vm1");
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(timedOut);
    EXPECT_EQ(timedOut.error().message(), "qemu guest agent is not responding: guest agent read: i/o timeout");
    EXPECT_TRUE(timedOut.error().is(&kGuestAgentUnavailable));
    // The dial timeout is 500 ms; the bound leaves room for a slow machine but not for waiting
    // without a limit.
    EXPECT_LT(took, 2s);
    fake.finish();
  }
}

TEST_F(GuestAgentDriverTest, FreezeIsOnlyAttemptedWithAnAgent) {
  // No agent: not attempted, no error (the backup goes on unfrozen).
  auto none = driver_->freezeGuest("vm1");
  // `attempted` tells the caller whether the guest may be frozen and needs a thaw; `result` is a
  // success as long as nothing was tried. No test step here calls markRunning(), so the freeze
  // depends on the agent's socket and not on the PID files.
  EXPECT_FALSE(none.attempted);
  EXPECT_TRUE(none.result);

  {
    FakeQMP fake(sock(), silent);  // connects but never synchronises
    auto mute = driver_->freezeGuest("vm1");
    // Without the handshake no freeze command was sent, so there is nothing to thaw afterwards.
    EXPECT_FALSE(mute.attempted);
    EXPECT_TRUE(mute.result);
    fake.finish();
  }
  {
    FakeQMP fake(sock(), agent({{"guest-fsfreeze-freeze", R"({"return": 2})"}}));
    auto frozen = driver_->freezeGuest("vm1");
    EXPECT_TRUE(frozen.attempted);
    EXPECT_TRUE(frozen.result) << frozen.result.error().message();
    EXPECT_THAT(fake.finishNames(), ElementsAre("guest-sync-delimited", "guest-fsfreeze-freeze"));
  }
  {
    // A failed freeze still counts as attempted, so that the caller thaws.
    FakeQMP fake(sock(), agent({}));
    auto failed = driver_->freezeGuest("vm1");
    // The client cannot know in what state a failed freeze left the guest, and a thaw too many
    // costs less than a guest that stays frozen.
    EXPECT_TRUE(failed.attempted);
    ASSERT_FALSE(failed.result);
    EXPECT_EQ(failed.result.error().message(),
              "qmp CommandNotFound: The command guest-fsfreeze-freeze has not been found");
    fake.finish();
  }
  {
    // The freeze has its own deadline once connected.
    FakeQMP fake(sock(), [](Peer& p) {
      // The handshake succeeds and the freeze command is then left without an answer. The guest
      // may have acted on it all the same, so the timeout still counts as attempted.
      if (!answerSync(p)) return;
      p.waitClosed();
    });
    auto slow = driver_->freezeGuest("vm1");
    EXPECT_TRUE(slow.attempted);
    ASSERT_FALSE(slow.result);
    EXPECT_EQ(slow.result.error().message(), "guest agent read: i/o timeout");
    fake.finish();
  }
}

TEST_F(GuestAgentDriverTest, ThawRetriesUntilTheAgentRecovers) {
  // Filled in by the other thread and used here only after the join, so the two threads do not
  // touch it at the same time.
  std::unique_ptr<FakeQMP> fake;
  std::thread recover([&] {
    // For the first 400 ms there is no socket at all, so the early attempts fail while connecting
    // and are repeated.
    std::this_thread::sleep_for(400ms);
    fake = std::make_unique<FakeQMP>(sock(), agent({{"guest-fsfreeze-thaw", R"({"return": 2})"}}));
  });
  auto t0 = std::chrono::steady_clock::now();
  auto st = driver_->thawGuest("vm1");
  auto took = std::chrono::steady_clock::now() - t0;
  recover.join();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_GE(took, 350ms);
  // Below the 3 s give-up time, so the success came from a retry soon after the agent appeared.
  EXPECT_LT(took, 2500ms);
  // The fake saw one handshake and one thaw: the retries end with the first success.
  EXPECT_THAT(fake->finishNames(), ElementsAre("guest-sync-delimited", "guest-fsfreeze-thaw"));
}

TEST_F(GuestAgentDriverTest, ThawGivesUpWithTheLastFailure) {
  auto t = shortTimeouts();
  // Shorter than in the other tests, because no agent will appear here and the whole time is
  // waited out.
  t.thawGiveUp = 400ms;
  useTimeouts(t);
  auto t0 = std::chrono::steady_clock::now();
  auto st = driver_->thawGuest("vm1");
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(st);
  // The error is the one from the last attempt, with nothing put in front of it to say that the
  // thaw gave up.
  EXPECT_THAT(st.error().message(), StartsWith("dial unix " + sock()));
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 1500ms);

  // With no time left for retries, a refused thaw gives the agent's error.
  t.thawGiveUp = 0ms;
  useTimeouts(t);
  FakeQMP refusing(sock(), agent({}));
  // Even with a give-up time of 0 one attempt is made, since the agent's own refusal comes back.
  st = driver_->thawGuest("vm1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "qmp CommandNotFound: The command guest-fsfreeze-thaw has not been found");
  refusing.finish();
}

// A listening socket that records whether anyone connected.
UniqueFd listenAt(const std::string& path) {
  // Nobody has to accept: the kernel completes a connection as soon as the socket listens, and it
  // then waits in the queue. If binding or listening fails the result is an invalid descriptor,
  // which the caller has to check.
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 4) != 0)
    return UniqueFd();
  return fd;
}

bool connectionPending(int listener) {
  // A listening socket becomes readable when a connection waits in its queue. The timeout of 0
  // makes this a look without waiting, and the connection is not taken out.
  pollfd p{listener, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

TEST_F(GuestAgentDriverTest, GuestRebootOfAStoppedVMDoesNothing) {
  // The socket is really there, so a connection attempt would succeed and be seen. An empty queue
  // afterwards shows that the stopped VM was noticed before anything was sent.
  UniqueFd listener = listenAt(sock());
  ASSERT_TRUE(listener.valid());
  EXPECT_TRUE(driver_->GuestReboot(Context::background(), "vm1"));
  EXPECT_FALSE(connectionPending(listener.get()));
  ::unlink(sock().c_str());
}

TEST_F(GuestAgentDriverTest, GuestRebootAsksTheAgentWithoutWaiting) {
  auto t = shortTimeouts();
  t.dial = 5s;  // waiting for a reply would take this long
  useTimeouts(t);
  markRunning();
  {
    // The agent goes down with the guest and never answers.
    FakeQMP fake(sock(), [](Peer& p) {
      // The handshake is still answered, since the Driver has to know that an agent is listening;
      // only the reboot command goes without a reply.
      if (!answerSync(p)) return;
      p.readCommand();
      p.waitClosed();
    });
    auto t0 = std::chrono::steady_clock::now();
    auto st = driver_->GuestReboot(Context::background(), "vm1");
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms);
    auto cmds = fake.finish();
    ASSERT_EQ(cmds.size(), 2u);
    // A reboot is the agent's shutdown command with the mode "reboot".
    EXPECT_EQ(cmds[1], json({{"execute", "guest-shutdown"}, {"arguments", {{"mode", "reboot"}}}}));
  }
  // Without an agent the caller is told to force the reboot.
  auto st = driver_->GuestReboot(Context::background(), "vm1");
  // The PID files still say that the VM is running, so with the agent gone the request cannot be
  // met and is an error. For a stopped VM the same call succeeds.
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(),
              StartsWith("guest agent is not responding; force the reboot instead: dial unix " + sock()));
}

}  // namespace
}  // namespace kiln::vm
