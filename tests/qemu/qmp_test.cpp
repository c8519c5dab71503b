/*
 * Checks the QMP client against scripted peers: framing, command encoding, error kinds, deadlines,
 * descriptor passing, job polling and block device lookup. A typical test starts a FakeQMP whose
 * script runs on its own thread, dials it, makes calls and compares the results, and often joins
 * that thread with finish() to see what the peer received. Two error kinds recur: a refusal, where
 * the peer answered with an error, and an unknown outcome, where the transport or the decoding
 * failed. Variables captured by a script are shared between both threads; they are read after
 * finish(), or ordered by the exchange of command and reply.
 */
#include "qemu/qmp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qmp_fake.h"
#include "support/testsupport.h"

namespace kiln::qemu {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using test::FakeQMP;
using test::Peer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Bound for operations that should end at once: generous for a loaded
// two-core machine, far below the waits that would otherwise run out.
constexpr auto kPrompt = 5s;
// Timeout for dials that are expected to succeed; the failure cases pass shorter ones.
constexpr auto kDial = 5s;

// Gives a test its own directory and socket path. Create the fake before the client, so that the
// client is destroyed first: the fake's destructor joins a thread whose script often runs until
// the client's side closes, and the reverse order could hold it for the full kFakeWait.
class QMPTest : public ::testing::Test {
 protected:
  // The same path serves the fake and the dial. A fake unlinks it when destroyed, which lets tests
  // that loop bind it again in the next round.
  std::string sock() const { return dir_.join("qmp.sock"); }

  // Starts a fake that performs the handshake and then runs `script`.
  std::unique_ptr<FakeQMP> fake(std::function<void(Peer&)> script) {
    return std::make_unique<FakeQMP>(sock(), [script = std::move(script)](Peer& p) {
      // A failed handshake ends the script, and the fake then closes the connection, so the client
      // sees a close instead of waiting for replies.
      if (!p.handshake()) return;
      script(p);
    });
  }

  // A fake that answers each command with `respond(command)` until the
  // client closes the connection.
  std::unique_ptr<FakeQMP> responder(std::function<std::string(const json&)> respond) {
    // `respond` runs on the fake's thread. The loop ends when readCommand() gives nullopt: the
    // client closed, ten seconds passed without a full command, or a line was not JSON.
    return fake([respond = std::move(respond)](Peer& p) {
      while (auto cmd = p.readCommand()) p.send(respond(*cmd) + "\n");
    });
  }

  QMPClient dial() {
    auto c = QMPClient::dial(sock(), kDial);
    if (!c) ADD_FAILURE() << "dial: " << c.error().message();
    return std::move(c).value();
  }

  kiln::test::TempDir dir_;
};

// Asserts both kinds, because an unknown outcome must not also pass for a refusal: a caller may
// conclude from a refusal that the peer answered, but not from this. `text` need only occur
// somewhere in the message.
void expectUnknown(const Error& e, std::string_view text) {
  EXPECT_TRUE(e.is(&kQMPUnknown)) << e.message();
  EXPECT_FALSE(e.is(&kQMPRefused)) << e.message();
  EXPECT_THAT(e.message(), HasSubstr(std::string(text)));
}

// ---------------------------------------------------------------------------
// Waiting for an event after a reply

TEST_F(QMPTest, NextEventSkipsStrayRepliesAndEndsAtTheDeadline) {
  auto f = fake([](Peer& p) {
    if (!p.readCommand()) return;
    // execute() takes the first reply. That leaves {"return": 5} with no command waiting for it,
    // and nextEvent() has to step over it to reach DEVICE_DELETED.
    p.send(R"({"return": {}})" "\n" R"({"return": 5})" "\n"
           R"({"event": "DEVICE_DELETED", "data": {"device": "net1"}})" "\n");
    // Holds the connection open, so that the second nextEvent() ends by its deadline and not
    // because the peer hung up.
    p.waitClosed();
  });
  auto c = dial();
  ASSERT_TRUE(c.execute("device_del", json{{"id", "net1"}}));
  c.setTimeout(kPrompt);
  auto ev = c.nextEvent();
  ASSERT_TRUE(ev) << ev.error().message();
  EXPECT_EQ((*ev)["event"], "DEVICE_DELETED");
  EXPECT_EQ((*ev)["data"]["device"], "net1");
  EXPECT_TRUE(c.events().empty()) << "a waited-for event is not also kept";

  // Nothing more arrives: the deadline ends the wait and the connection.
  c.setTimeout(200ms);
  auto none = c.nextEvent();
  ASSERT_FALSE(none);
  expectUnknown(none.error(), "qmp read: i/o timeout");
  expectUnknown(c.execute("query-status").error(), "closed");
  // Comes before finish(), which joins a thread that may still be sitting in waitClosed().
  c.close();
  f->finish();
}

// ---------------------------------------------------------------------------
// Handshake

TEST_F(QMPTest, DialReadsGreetingAndNegotiatesCapabilities) {
  // The script is empty because fake() has already done the handshake by the time it runs; the
  // connection then closes at once, which dial() must tolerate.
  auto f = fake([](Peer&) {});
  {
    auto c = QMPClient::dial(sock(), kDial);
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_FALSE(c->deadline()) << "the handshake deadline must be cleared";
    EXPECT_TRUE(c->events().empty());
  }
  EXPECT_EQ(f->finishNames(), std::vector<std::string>{"qmp_capabilities"});
}

TEST_F(QMPTest, DialSendsCapabilitiesAsOneLine) {
  std::vector<std::string> lines;
  FakeQMP f(sock(), [&](Peer& p) {
    p.handshake();
    // Takes the raw text, since finish() would return decoded JSON and hide differences in spacing
    // or line breaks. The copy is made on the fake's thread, hence finish() before the comparison.
    lines = p.lines();
  });
  ASSERT_TRUE(QMPClient::dial(sock(), kDial));
  f.finish();
  EXPECT_THAT(lines, ElementsAre(R"({"execute":"qmp_capabilities"})"));
}

// These scripts are given to FakeQMP directly, without fake()'s handshake, because the handshake
// itself is what they break.
struct DialFailureCase {
  std::string name;
  std::function<void(Peer&)> script;  // nullptr: nothing listens
  std::string want;
  // Selects the error kind: true expects kQMPRefused and not kQMPUnknown, false the reverse.
  bool refused;
};

TEST_F(QMPTest, DialFailures) {
  const std::vector<DialFailureCase> cases = {
      {"no listener", nullptr, "dial unix ", false},
      {"greeting never comes", [](Peer& p) { p.waitClosed(); }, "qmp greeting: qmp read: i/o timeout", false},
      {"closed before greeting", [](Peer&) {}, "qmp greeting: qmp read: connection closed", false},
      {"greeting is not an object", [](Peer& p) { p.send("[1]\n"); },
       "qmp greeting: qmp decode: message is not a JSON object", false},
      {"closed after greeting",
       [](Peer& p) {
         // Sent without a line feed: the client has to recognise the end of the greeting from the
         // JSON itself.
         p.send(test::kGreeting);
         // Waits for qmp_capabilities, so that the close falls between the command and its reply
         // and the error is reported under "qmp capabilities", not "qmp greeting".
         p.readCommand();
       },
       "qmp capabilities: qmp read: connection closed", false},
      {"capabilities refused",
       [](Peer& p) {
         p.send(test::kGreeting);
         p.readCommand();
         p.send(R"({"error": {"class": "CommandNotFound", "desc": "no"}})");
       },
       "qmp capabilities: qmp CommandNotFound: no", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::unique_ptr<FakeQMP> f;
    // Destroyed at the end of the round, which joins the script and removes the socket. A case
    // without a script leaves the path absent, so connecting fails.
    if (tc.script) f = std::make_unique<FakeQMP>(sock(), tc.script);
    auto start = Clock::now();
    // Short because the case whose greeting never comes uses up the whole timeout; its script is
    // released when the client gives up.
    auto c = QMPClient::dial(sock(), 300ms);
    EXPECT_LT(Clock::now() - start, kPrompt);
    ASSERT_FALSE(c);
    EXPECT_THAT(c.error().message(), HasSubstr(tc.want));
    EXPECT_EQ(c.error().is(&kQMPRefused), tc.refused);
    EXPECT_EQ(c.error().is(&kQMPUnknown), !tc.refused);
    if (!tc.script) {
      EXPECT_THAT(c.error().message(), HasSubstr(sock()));
    }
  }
}

// ---------------------------------------------------------------------------
// Commands and replies

struct EncodeCase {
  std::string name;
  std::string command;
  // nullopt calls execute() without arguments, while a null json is passed along explicitly. Both
  // must produce a line with no "arguments" key.
  std::optional<json> arguments;
  // Compared as text, so key order matters: nlohmann::json keeps object keys sorted, which puts
  // "arguments" before "execute" and "file" before "node-name".
  std::string wantLine;
};

TEST_F(QMPTest, CommandsAreOneObjectPerLine) {
  const std::vector<EncodeCase> cases = {
      {"no arguments", "query-status", std::nullopt, R"({"execute":"query-status"})"},
      {"null arguments left out", "stop", json(), R"({"execute":"stop"})"},
      {"with arguments", "job-dismiss", json{{"id", "backup-1"}},
       R"({"arguments":{"id":"backup-1"},"execute":"job-dismiss"})"},
      {"nested arguments", "blockdev-add",
       json{{"driver", "qcow2"}, {"node-name", "n"}, {"file", {{"driver", "file"}, {"filename", "/a b\"c"}}}},
       R"({"arguments":{"driver":"qcow2","file":{"driver":"file","filename":"/a b\"c"},"node-name":"n"},"execute":"blockdev-add"})"},
  };
  std::vector<std::string> lines;
  FakeQMP f(sock(), [&](Peer& p) {
    if (!p.handshake()) return;
    while (p.readCommand()) p.send(R"({"return": {}})");
    // Reached once the client has closed and readCommand() has given nullopt, so the copy holds
    // the whole conversation.
    lines = p.lines();
  });
  {
    QMPClient c = dial();
    for (const auto& tc : cases) {
      SCOPED_TRACE(tc.name);
      auto r = tc.arguments ? c.execute(tc.command, *tc.arguments) : c.execute(tc.command);
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, json::object());
    }
  }
  f.finish();
  ASSERT_EQ(lines.size(), cases.size() + 1);
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(lines[i + 1], cases[i].wantLine) << cases[i].name;
}

TEST_F(QMPTest, ArgumentsThatCannotBeEncodedSendNothing) {
  auto f = fake([](Peer& p) { p.waitClosed(); });
  {
    QMPClient c = dial();
    // These two bytes are not valid UTF-8, which nlohmann::json refuses to serialise by default.
    // The error must surface before a byte is written, since half a command would spoil the
    // stream.
    auto r = c.execute("device_add", json{{"id", std::string("\xff\xfe")}});
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), HasSubstr("qmp encode"));
    EXPECT_FALSE(r.error().is(&kQMPRefused));
  }
  EXPECT_EQ(f->finish().size(), 1u);  // only qmp_capabilities
}

struct ReturnCase {
  std::string reply;
  json want;
};

// A reply with no "return" key still counts as success and gives a null value; an extra "id" next
// to "return" is ignored.
TEST_F(QMPTest, ReplyGivesTheReturnValue) {
  const std::vector<ReturnCase> cases = {
      {R"({"return": {}})", json::object()},
      {R"({"return": {"status": "prelaunch", "running": false}})", json{{"status", "prelaunch"}, {"running", false}}},
      {R"({"return": [1, "two", null]})", json{1, "two", nullptr}},
      {R"({"return": 7, "id": "x"})", json(7)},
      {R"({"id": "no return key"})", json()},
  };
  // Advanced on the fake's thread, once per command. The client waits for each reply before
  // sending again, so reply n belongs to case n. It is declared before the fake, so it outlives
  // the thread that uses it.
  std::size_t next = 0;
  auto f = responder([&](const json&) { return cases[next++].reply; });
  QMPClient c = dial();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.reply);
    auto r = c.execute("anything");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, tc.want);
  }
}

// Two events arrive ahead of the first reply. execute() must return the reply itself and leave
// both events in events(), oldest first.
TEST_F(QMPTest, EventsBeforeTheReplyAreKeptInOrder) {
  auto f = fake([](Peer& p) {
    p.readCommand();
    p.send(R"({"event": "DEVICE_DELETED", "data": {"device": "nic1"}, "timestamp": {"seconds": 1, "microseconds": 2}})");
    p.send(R"({"event": "UNPLUG_ERROR", "data": {"device": "usb1"}})");
    p.send(R"({"return": {"ok": true}})");
    p.readCommand();
    // Event and reply share one write here, so the client has to split them itself.
    p.send(R"({"event": "RESET"})" "\n" R"({"return": {}})");
  });
  QMPClient c = dial();
  auto r = c.execute("device_del", json{{"id", "nic1"}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (json{{"ok", true}}));
  ASSERT_EQ(c.events().size(), 2u);
  EXPECT_EQ(c.events()[0]["event"], "DEVICE_DELETED");
  EXPECT_EQ(c.events()[0]["data"]["device"], "nic1");
  EXPECT_EQ(c.events()[1]["event"], "UNPLUG_ERROR");

  // Without this the buffer would hold three events after the next command, since execute() adds
  // to what is already there.
  c.clearEvents();
  ASSERT_TRUE(c.execute("system_reset"));
  ASSERT_EQ(c.events().size(), 1u);
  EXPECT_EQ(c.events()[0]["event"], "RESET");
}

// The same conversation delivered in different ways must decode the same.
struct FramingCase {
  std::string name;
  std::string separator;  // between messages
  std::size_t chunk;      // 0: everything up front in one write
};

TEST_F(QMPTest, MessagesAreFoundHoweverTheBytesArrive) {
  // Strings with braces, brackets, quotes and escapes must not confuse the
  // search for a message's end.
  const std::string event1 = R"({"event":"X","data":{"s":"}{\"][\\","n":[{"a":[]},{}]}})";
  const std::string event2 = R"({"event":"Y","data":{"u":"\u007d\\\\"}})";
  const std::string reply = R"({"return":{"text":"a}b\"{c","list":[{"x":[]}],"t":true,"f":1.5e3}})";
  const json wantReply = json::parse(reply)["return"];
  const std::vector<FramingCase> cases = {
      {"line feeds, one message per write", "\n", 4096},
      {"everything in one write, no separators", "", 0},
      {"CR LF and spaces", " \r\n\t ", 4096},
      {"one byte per read, no separators", "", 1},
      {"seven bytes per read, newline", "\n", 7},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string sep = tc.separator;
    // In the order the client consumes them: the greeting, the reply to qmp_capabilities, then two
    // events and the reply for the one command.
    std::vector<std::string> parts = {test::kGreeting, R"({"return": {}})", event1, event2, reply};
    FakeQMP f(sock(), [&](Peer& p) {
      // All five messages are sent before any command is read. While dialling, the client may
      // receive bytes that belong to later calls and must keep them: the events and the final
      // reply are needed by execute().
      if (tc.chunk == 0) {
        std::string all;
        for (const auto& part : parts) all += part + sep;
        p.send(all);
        p.readCommand();
        p.readCommand();
        return;
      }
      // A chunk of 4096 exceeds the length of these messages, so each goes out whole. Chunks of 1
      // and 7 cut through strings and escapes, so the scan for a message's end must carry its
      // state from one read to the next.
      p.sendChunked(parts[0] + sep, tc.chunk);
      if (!p.readCommand()) return;
      p.sendChunked(parts[1] + sep, tc.chunk);
      if (!p.readCommand()) return;
      for (std::size_t i = 2; i < parts.size(); ++i) p.sendChunked(parts[i] + sep, tc.chunk);
    });
    auto c = QMPClient::dial(sock(), kDial);
    ASSERT_TRUE(c) << c.error().message();
    auto r = c->execute("query-something");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, wantReply);
    ASSERT_EQ(c->events().size(), 2u);
    EXPECT_EQ(c->events()[0], json::parse(event1));
    EXPECT_EQ(c->events()[1], json::parse(event2));
    EXPECT_EQ(c->events()[1]["data"]["u"], "}\\\\");
    // The client outlives this statement, so it is closed by hand before the fake is joined.
    c->close();
    f.finish();
  }
}

// ---------------------------------------------------------------------------
// Refused and unknown outcomes

struct RefusedCase {
  // The value of the "error" key alone; the responder wraps it into a reply.
  std::string error;
  std::string want;
};

// Messages are built as "qmp <class>: <desc>". A missing "desc" leaves nothing after the colon,
// and key order or extra keys make no difference.
TEST_F(QMPTest, ErrorRepliesAreRefusalsAndKeepTheConnection) {
  const std::vector<RefusedCase> cases = {
      {R"({"class": "GenericError", "desc": "Bus 'pcie.0' does not support hotplugging"})",
       "qmp GenericError: Bus 'pcie.0' does not support hotplugging"},
      {R"({"class": "CommandNotFound", "desc": "The command nope has not been found"})",
       "qmp CommandNotFound: The command nope has not been found"},
      {R"({"class": "DeviceNotFound"})", "qmp DeviceNotFound: "},
      {R"({"desc": "d", "class": "C", "extra": 1})", "qmp C: d"},
  };
  // Counts the device_add commands only. The query-status sent after each one is answered
  // separately and does not advance it.
  std::size_t next = 0;
  auto f = responder([&](const json& cmd) -> std::string {
    if (cmd["execute"] == "query-status") return R"({"return": {"status": "running"}})";
    return R"({"error": )" + cases[next++].error + "}";
  });
  QMPClient c = dial();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.error);
    auto r = c.execute("device_add", json{{"driver", "scsi-hd"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), tc.want);
    EXPECT_TRUE(r.error().is(&kQMPRefused));
    EXPECT_FALSE(r.error().is(&kQMPUnknown));
    // The connection goes on: the next command gets its own reply.
    auto next = c.execute("query-status");
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ((*next)["status"], "running");
  }
}

struct UnknownCase {
  std::string name;
  // Runs after the handshake and after one command has been read, so its bytes are the answer to
  // that command.
  std::function<void(Peer&)> afterCommand;
  std::string want;
};

TEST_F(QMPTest, TransportAndDecodingFailuresAreUnknownAndCloseTheConnection) {
  // The two closes during reading differ in where they fall: inside a started reply the error adds
  // "mid-message", while after a complete event nothing is pending. The deeply nested case leaves
  // its brackets open, so the depth error has to come while the message is still incomplete
  // instead of waiting for an end.
  const std::vector<UnknownCase> cases = {
      {"closed before the reply", [](Peer& p) { p.close(); }, "qmp read: connection closed"},
      {"closed mid-reply",
       [](Peer& p) {
         p.send(R"({"return": {"status": "runn)");
         p.close();
       },
       "qmp read: connection closed mid-message"},
      {"closed after an event",
       [](Peer& p) {
         p.send(R"({"event": "STOP"})");
         p.close();
       },
       "qmp read: connection closed"},
      {"not an object", [](Peer& p) { p.send("[1, 2]\n"); }, "qmp decode: message is not a JSON object"},
      {"bare word", [](Peer& p) { p.send("true\n"); }, "qmp decode: message is not a JSON object"},
      {"malformed JSON", [](Peer& p) { p.send(R"({"return": tru})"); }, "qmp decode: "},
      {"error that is not an object", [](Peer& p) { p.send(R"({"error": "boom"})"); },
       "qmp decode: error is not an object"},
      {"event that is not a string", [](Peer& p) { p.send(R"({"event": 3})"); },
       "qmp decode: event is not a string"},
      {"nested too deeply",
       [](Peer& p) { p.send(R"({"return": )" + std::string(kMaxJSONDepth + 5, '[')); },
       "qmp decode: invalid JSON: nested deeper than 64 levels"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeQMP f(sock(), [&](Peer& p) {
      if (!p.handshake() || !p.readCommand()) return;
      tc.afterCommand(p);
      // Keeps the connection open for the malformed messages, so their errors come from decoding
      // and not from a hang-up. Where the script has already closed its end, this returns at once.
      p.waitClosed();
    });
    auto c = QMPClient::dial(sock(), kDial);
    ASSERT_TRUE(c) << c.error().message();
    auto start = Clock::now();
    auto r = c->execute("device_add", json{{"id", "d1"}});
    EXPECT_LT(Clock::now() - start, kPrompt);
    ASSERT_FALSE(r);
    expectUnknown(r.error(), tc.want);
    // The connection is gone; nothing more is sent on it.
    auto again = c->execute("query-status");
    ASSERT_FALSE(again);
    expectUnknown(again.error(), "qmp connection is closed");
    // `c` is still alive here, so a quick return relies on the client having closed its socket
    // when the call failed. Otherwise waitClosed() would run to its ten-second limit.
    f.finish();
  }
}

// Replies are outside text: their nesting is capped like that of every
// JSON the daemon reads, before anything copies or serialises them.
TEST_F(QMPTest, RepliesNestedDeeperThan64LevelsAreRefused) {
  struct Case {
    std::string name;
    // The reply object is itself one level: 63 arrays plus the object make 64, the deepest
    // accepted, and 64 arrays make 65.
    std::size_t arrays;  // inside the reply object
    bool ok;
  };
  const std::vector<Case> cases = {
      {"64 levels", 63, true},
      {"65 levels", 64, false},
      {"100000 levels", 100000, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Opening brackets followed by as many closing ones: two arrays give [[]]. The text is well
    // formed, so depth is the one thing wrong with it.
    const std::string value = std::string(tc.arrays, '[') + std::string(tc.arrays, ']');
    FakeQMP f(sock(), [&](Peer& p) {
      if (!p.handshake() || !p.readCommand()) return;
      p.send(R"({"return": )" + value + "}\n");
      p.waitClosed();
    });
    auto c = QMPClient::dial(sock(), kDial);
    ASSERT_TRUE(c) << c.error().message();
    auto r = c->execute("query-deep");
    if (tc.ok) {
      ASSERT_TRUE(r) << r.error().message();
      // dump() writes compact JSON, so the accepted value must come back exactly as it was sent.
      EXPECT_EQ(r->dump(), value);
    } else {
      ASSERT_FALSE(r);
      expectUnknown(r.error(), "qmp decode: invalid JSON: nested deeper than 64 levels");
    }
    c->close();
    f.finish();
  }
}

TEST_F(QMPTest, DeadlineEndsTheWaitForASilentPeer) {
  auto f = fake([](Peer& p) { p.waitClosed(); });
  QMPClient c = dial();
  c.setTimeout(200ms);
  auto start = Clock::now();
  auto r = c.execute("query-status");
  auto took = Clock::now() - start;
  ASSERT_FALSE(r);
  expectUnknown(r.error(), "qmp read: i/o timeout");
  // Shows that the call really waited. The bound sits 50 ms under the timeout to leave room for
  // timer rounding.
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, kPrompt);
}

TEST_F(QMPTest, DeadlineAlreadyPastFailsWithoutWaiting) {
  auto f = fake([](Peer& p) { p.waitClosed(); });
  QMPClient c = dial();
  // A deadline one second in the past must count as expired, not as an unlimited wait. The
  // expected text leaves out "qmp read", so the timeout may show up while sending as well as while
  // reading.
  c.setDeadline(Clock::now() - 1s);
  auto start = Clock::now();
  auto r = c.execute("query-status");
  ASSERT_FALSE(r);
  expectUnknown(r.error(), "i/o timeout");
  EXPECT_LT(Clock::now() - start, kPrompt);
}

TEST_F(QMPTest, InterruptEndsABlockedReadFromAnotherThread) {
  auto f = fake([](Peer& p) { p.waitClosed(); });
  QMPClient c = dial();
  std::thread t([&] {
    // Gives the main thread time to send its command and block in the read before it is
    // interrupted.
    std::this_thread::sleep_for(200ms);
    c.interrupt();
  });
  auto start = Clock::now();
  auto r = c.execute("query-block-jobs");  // no deadline: only interrupt ends it
  // Joined before the assertions: ASSERT_FALSE returns from the test on failure, and destroying a
  // thread that is still joinable ends the process.
  t.join();
  ASSERT_FALSE(r);
  expectUnknown(r.error(), "qmp connection interrupted");
  EXPECT_LT(Clock::now() - start, kPrompt);
  // The interruption lasts: a later command fails with the same text and does not wait for the
  // silent peer.
  expectUnknown(c.execute("query-status").error(), "qmp connection interrupted");
}

TEST_F(QMPTest, CloseEndsTheClient) {
  auto f = fake([](Peer& p) { p.waitClosed(); });
  QMPClient c = dial();
  c.close();
  c.close();  // harmless twice
  expectUnknown(c.execute("query-status").error(), "qmp connection is closed");
  // The closed connection is reported before the descriptor matters, so passing 0 here sends
  // nothing.
  expectUnknown(c.sendFile("x", 0).error(), "qmp connection is closed");
  f->finish();  // the fake saw the connection close
}

TEST_F(QMPTest, EventBufferKeepsTheFirst256) {
  auto f = fake([](Peer& p) {
    p.readCommand();
    std::string burst;
    // Events numbered 0 to 299, joined without separators and sent in one go with the reply behind
    // them. The client has to read through all 300 to find it, although it keeps fewer.
    for (int i = 0; i < 300; ++i) burst += json{{"event", "E"}, {"data", {{"n", i}}}}.dump();
    p.send(burst + R"({"return": {"first": true}})");
    p.readCommand();
    p.send(R"({"event": "LATE"})" R"({"return": {"second": true}})");
  });
  QMPClient c = dial();
  auto r = c.execute("one");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (json{{"first", true}}));
  // Events 0 to 255 stay and 256 to 299 are dropped, so a full buffer discards the newest and not
  // the oldest.
  ASSERT_EQ(c.events().size(), kQMPMaxEvents);
  EXPECT_EQ(c.events().front()["data"]["n"], 0);
  EXPECT_EQ(c.events().back()["data"]["n"], 255);
  // Replies keep coming through once the buffer is full.
  r = c.execute("two");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (json{{"second", true}}));
  // The buffer was not cleared, so it is still full and LATE is dropped while its reply gets
  // through.
  EXPECT_EQ(c.events().size(), kQMPMaxEvents);
  EXPECT_EQ(c.events().back()["data"]["n"], 255);
}

TEST_F(QMPTest, MessageSizeIsBounded) {
  // {"return":"xxx...x"} of exactly the limit is accepted; one byte more is
  // refused before it is all buffered.
  const std::string head = R"({"return":")";
  const std::string tail = R"("})";
  // The limit counts the whole message, quotes and braces included. The head is 11 bytes and the
  // tail 2, so the string may be the limit minus 13 bytes long.
  const std::size_t fill = kQMPMaxMessage - head.size() - tail.size();
  for (std::size_t extra : {std::size_t{0}, std::size_t{1}}) {
    SCOPED_TRACE(extra);
    FakeQMP f(sock(), [&](Peer& p) {
      if (!p.handshake() || !p.readCommand()) return;
      // In the oversized round the client may give up and close while this is still writing.
      // Peer::send() ignores that error, so the script carries on to waitClosed().
      p.send(head + std::string(fill + extra, 'x') + tail);
      p.waitClosed();
    });
    auto c = QMPClient::dial(sock(), kDial);
    ASSERT_TRUE(c) << c.error().message();
    auto r = c->execute("big");
    if (extra == 0) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->get_ref<const std::string&>().size(), fill);
    } else {
      ASSERT_FALSE(r);
      // Tells the size limit apart from a timeout or a close: the peer has sent a complete message
      // and still holds the connection open.
      expectUnknown(r.error(), "qmp decode: message larger than 16 MiB");
    }
    c->close();
    f.finish();
  }
}

// ---------------------------------------------------------------------------
// Passing descriptors

TEST_F(QMPTest, SendFilePassesTheDescriptor) {
  std::string received;
  auto f = fake([&](Peer& p) {
    auto cmd = p.readCommand();
    // Returning here closes the connection without a reply, so a client that sent no descriptor,
    // or more than one, fails in sendFile().
    if (!cmd || p.receivedFds().size() != 1) return;
    // Read what the client wrote into the pipe, through the passed end.
    char buf[256];
    ssize_t n = ::read(p.receivedFds()[0].get(), buf, sizeof buf);
    if (n > 0) received.assign(buf, static_cast<std::size_t>(n));
    p.send(R"({"return": {}})");
    p.waitClosed();
  });
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  ASSERT_TRUE(writeAll(writeEnd.get(), "through the socket"));
  // The text is short enough to wait in the pipe, so the write end can go before anyone reads. The
  // fake's single read() then finds all of it.
  writeEnd.reset();
  {
    QMPClient c = dial();
    // sendFile() is given the bare descriptor while `readEnd` keeps ownership. The peer receives
    // its own duplicate, which the fake holds in receivedFds().
    auto st = c.sendFile("net-nic1", readEnd.get());
    ASSERT_TRUE(st) << st.error().message();
  }
  auto cmds = f->finish();
  ASSERT_EQ(cmds.size(), 2u);
  // Index 0 is qmp_capabilities. The descriptor travels with the getfd command that names it, so
  // there is no separate message for it.
  EXPECT_EQ(cmds[1], (json{{"execute", "getfd"}, {"arguments", {{"fdname", "net-nic1"}}}}));
  EXPECT_EQ(received, "through the socket");
}

TEST_F(QMPTest, SendFileRefusedByQEMU) {
  // The descriptor does reach the fake; the refusal comes purely from this reply. It shows that
  // sendFile() passes the peer's error on unchanged, as execute() does.
  auto f = responder([](const json&) {
    return R"({"error": {"class": "GenericError", "desc": "No file descriptor supplied via SCM_RIGHTS"}})";
  });
  QMPClient c = dial();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd a(fds[0]), b(fds[1]);
  auto st = c.sendFile("x", a.get());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "qmp GenericError: No file descriptor supplied via SCM_RIGHTS");
  EXPECT_TRUE(st.error().is(&kQMPRefused));
}

TEST_F(QMPTest, SendFileNeedsAUnixSocket) {
  // A QMP peer over TCP: commands work, descriptors cannot travel.
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(listener.valid());
  // The port stays 0, so the kernel picks a free one and getsockname() below reads it back for the
  // connect.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Completes against the listen backlog before accept4() is called, so one thread can set up both
  // ends.
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  UniqueFd server(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(server.valid());

  FakeQMP f(std::move(server), [](Peer& p) {
    if (!p.handshake()) return;
    while (p.readCommand()) p.send(R"({"return": {"status": "running"}})");
  });
  {
    auto c = QMPClient::open(std::move(client), kDial);
    ASSERT_TRUE(c) << c.error().message();
    auto st = c->sendFile("x", STDIN_FILENO);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "qmp connection cannot pass file descriptors");
    // The failure is found locally and the peer was not asked, so it must not look like a refusal.
    EXPECT_FALSE(st.error().is(&kQMPRefused));
    auto r = c->execute("query-status");
    ASSERT_TRUE(r) << r.error().message();
  }
  auto cmds = f.finish();
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_EQ(cmds[1]["execute"], "query-status");  // no getfd went out
}

// ---------------------------------------------------------------------------
// Job polling

struct JobCase {
  std::string name;
  std::string query;
  // Chooses the extractor: blockJobStatuses identifies a row by "device", jobStatuses by "id".
  bool blockJobs;
  // The word that opens the failure messages, as in "backup job snap-1 vanished before
  // completing".
  std::string noun;
  Clock::duration timeout;
  std::vector<std::string> queryReplies;  // one per poll; the last repeats
  std::string dismissReply;
  std::string wantError;  // empty: success
  // Whether the error is the peer's own refusal. A job that failed, vanished or ran out of time is
  // not one, even though the peer answered properly.
  bool wantRefused;
  // In sending order, without the handshake's qmp_capabilities.
  std::vector<std::string> wantCommands;
};

TEST_F(QMPTest, AwaitJobStatus) {
  // Another job stands first and is already concluded, so code that looked at the first row
  // instead of matching the id would finish too early.
  const std::string running = R"({"return": [{"id": "other", "status": "concluded"}, {"id": "snap-1", "status": "running"}]})";
  const std::string done = R"({"return": [{"id": "snap-1", "status": "concluded"}]})";
  const std::string ok = R"({"return": {}})";
  const std::string refused = R"({"error": {"class": "GenericError", "desc": "nope"}})";
  // A concluded job is dismissed even when it carries an error, and the error is returned
  // afterwards. A job that is missing from the list, still running at the limit or undecodable is
  // not dismissed. With a limit of 0s one query still goes out before the time limit is reported.
  const std::vector<JobCase> cases = {
      {"concludes after polling", "query-jobs", false, "snapshot", 1h, {running, running, done}, ok, "", false,
       {"query-jobs", "query-jobs", "query-jobs", "job-dismiss"}},
      {"concluded with an error is dismissed then fails", "query-jobs", false, "snapshot", 1h,
       {R"({"return": [{"id": "snap-1", "status": "concluded", "error": "No space left on device"}]})"}, ok,
       "snapshot job failed: No space left on device", false, {"query-jobs", "job-dismiss"}},
      {"vanished", "query-jobs", false, "snapshot", 1h, {R"({"return": [{"id": "other", "status": "running"}]})"},
       ok, "snapshot job snap-1 vanished before completing", false, {"query-jobs"}},
      {"empty list", "query-jobs", false, "snapshot", 1h, {R"({"return": []})"}, ok,
       "snapshot job snap-1 vanished before completing", false, {"query-jobs"}},
      {"block jobs are keyed by device", "query-block-jobs", true, "backup", 1h,
       {R"({"return": [{"device": "snap-1", "status": "running", "len": 10, "offset": 1}]})",
        R"({"return": [{"device": "snap-1", "status": "concluded", "len": 10, "offset": 10}]})"},
       ok, "", false, {"query-block-jobs", "query-block-jobs", "job-dismiss"}},
      {"block job rows are not matched by id", "query-block-jobs", true, "backup", 1h,
       {R"({"return": [{"id": "snap-1", "device": "drive0", "status": "concluded"}]})"}, ok,
       "backup job snap-1 vanished before completing", false, {"query-block-jobs"}},
      {"time limit", "query-block-jobs", true, "backup", 0s,
       {R"({"return": [{"device": "snap-1", "status": "running"}]})"}, ok, "backup did not finish within 0s", false,
       {"query-block-jobs"}},
      {"query refused", "query-jobs", false, "snapshot", 1h, {refused}, ok, "qmp GenericError: nope", true,
       {"query-jobs"}},
      {"dismiss refused", "query-jobs", false, "snapshot", 1h, {done}, refused, "qmp GenericError: nope", true,
       {"query-jobs", "job-dismiss"}},
      {"undecodable rows", "query-jobs", false, "snapshot", 1h, {R"({"return": {"id": "snap-1"}})"}, ok,
       "qmp decode query-jobs: reply is not a list", false, {"query-jobs"}},
      {"status of the wrong type", "query-jobs", false, "snapshot", 1h,
       {R"({"return": [{"id": "snap-1", "status": 4}]})"}, ok, "qmp decode query-jobs: status is not a string", false,
       {"query-jobs"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::size_t polls = 0;
    // Stays null unless a job-dismiss arrives, which is how the check at the end knows whether
    // there is anything to compare.
    json dismissArgs;
    auto f = responder([&](const json& cmd) {
      if (cmd["execute"] == "job-dismiss") {
        dismissArgs = cmd.value("arguments", json());
        return tc.dismissReply;
      }
      // Three replies are served as 0, 1, 2, and any further poll gets number 2 again. With a
      // single reply the index is 0 throughout.
      return tc.queryReplies[std::min(polls++, tc.queryReplies.size() - 1)];
    });
    {
      QMPClient c = dial();
      auto start = Clock::now();
      auto st = c.awaitJobStatus(Context::background(), tc.query, "snap-1", tc.noun, tc.timeout,
                                 tc.blockJobs ? QMPJobExtractor(blockJobStatuses) : QMPJobExtractor(jobStatuses));
      auto took = Clock::now() - start;
      if (tc.wantError.empty()) {
        EXPECT_TRUE(st) << st.error().message();
      } else {
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message(), tc.wantError);
        EXPECT_EQ(st.error().is(&kQMPRefused), tc.wantRefused);
      }
      // Polls are 500 ms apart.
      std::size_t queries = std::count(tc.wantCommands.begin(), tc.wantCommands.end(), tc.query);
      // The first query goes out at once, so n queries have n - 1 pauses: three queries mean two
      // pauses, at least 900 ms here and less than 1 s plus kPrompt.
      const int waits = static_cast<int>(queries) - 1;
      EXPECT_GE(took, waits * 450ms);
      EXPECT_LT(took, waits * 500ms + kPrompt);
      // Each poll has its own 10-second deadline.
      ASSERT_TRUE(c.deadline());
      // The lower bound allows up to two seconds between setting the deadline and this check; the
      // upper one shows that the job's own limit, often 1h, was not used as the deadline.
      EXPECT_GT(*c.deadline(), Clock::now() + 8s);
      EXPECT_LE(*c.deadline(), Clock::now() + 10s);
    }
    auto names = f->finishNames();
    ASSERT_FALSE(names.empty());
    names.erase(names.begin());  // qmp_capabilities
    EXPECT_EQ(names, tc.wantCommands);
    if (!dismissArgs.is_null()) {
      // The dismissal uses the "id" key for block jobs too, although their rows are keyed by
      // "device".
      EXPECT_EQ(dismissArgs, (json{{"id", "snap-1"}}));
    }
  }
}

TEST_F(QMPTest, AwaitJobStatusStopsWhenTheContextEnds) {
  const std::string running = R"({"return": [{"id": "j", "status": "running"}]})";
  {
    // Already ended: nothing is sent.
    auto f = responder([&](const json&) { return running; });
    {
      QMPClient c = dial();
      auto [ctx, cancel] = Context::background().withCancel();
      // Cancelled before the call, so not even the first query may go out; the size check below
      // then finds qmp_capabilities alone.
      cancel();
      auto st = c.awaitJobStatus(ctx, "query-jobs", "j", "snapshot", 1h, jobStatuses);
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().is(&kCanceled)) << st.error().message();
    }
    EXPECT_EQ(f->finish().size(), 1u);
  }
  {
    // Ended while waiting between polls: returns at once.
    auto f = responder([&](const json&) { return running; });
    QMPClient c = dial();
    auto [ctx, cancel] = Context::background().withCancel();
    // `cancel` is copied by an init-capture because lambdas could not capture structured bindings
    // before C++20.
    std::thread t([&, cancel = cancel] {
      // With polls at about 0, 500 and 1000 ms, 700 ms falls in the pause after the second one, so
      // the wait itself has to notice the cancellation.
      std::this_thread::sleep_for(700ms);
      cancel();
    });
    auto start = Clock::now();
    auto st = c.awaitJobStatus(ctx, "query-jobs", "j", "snapshot", 1h, jobStatuses);
    t.join();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(&kCanceled)) << st.error().message();
    EXPECT_EQ(st.error().message(), "context canceled");
    EXPECT_LT(Clock::now() - start, kPrompt);
  }
  {
    // A context deadline gives its own error.
    auto f = responder([&](const json&) { return running; });
    QMPClient c = dial();
    // Expires in the first 500 ms pause. It must be reported as kDeadlineExceeded, not as the "did
    // not finish within" text that belongs to the job's own limit.
    auto [ctx, cancel] = Context::background().withTimeout(300ms);
    auto st = c.awaitJobStatus(ctx, "query-jobs", "j", "snapshot", 1h, jobStatuses);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(&kDeadlineExceeded)) << st.error().message();
  }
}

TEST_F(QMPTest, AwaitJobStatusTimeLimitIsWrittenAsADuration) {
  const std::string running = R"({"return": [{"id": "j", "status": "running"}]})";
  auto f = responder([&](const json&) { return running; });
  QMPClient c = dial();
  // The limit appears in the message in seconds with a fraction: 1500ms is written as 1.5s.
  auto st = c.awaitJobStatus(Context::background(), "query-jobs", "j", "backup", 1500ms, jobStatuses);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "backup did not finish within 1.5s");
}

// Works on parsed JSON without a connection. A row without "error" gives an empty failure, which
// is how a job that succeeded is told from one that failed.
TEST(QMPJobRows, ExtractorsReadTheirKeys) {
  auto jobs = jobStatuses(json::parse(
      R"([{"id": "a", "status": "running", "type": "snapshot-save"}, {"id": "b", "status": "concluded", "error": "e"}])"));
  ASSERT_TRUE(jobs) << jobs.error().message();
  ASSERT_EQ(jobs->size(), 2u);
  EXPECT_EQ((*jobs)[0].id, "a");
  EXPECT_EQ((*jobs)[0].status, "running");
  EXPECT_EQ((*jobs)[0].failure, "");
  EXPECT_EQ((*jobs)[1].failure, "e");

  auto block = blockJobStatuses(json::parse(
      R"([{"device": "backup-1", "status": "concluded", "len": 5, "offset": 5, "error": "Input/output error"}])"));
  ASSERT_TRUE(block) << block.error().message();
  ASSERT_EQ(block->size(), 1u);
  EXPECT_EQ((*block)[0].id, "backup-1");
  EXPECT_EQ((*block)[0].failure, "Input/output error");

  // In turn: not a list, a row that is not an object, a status that is not a string, and an error
  // that is not a string. The last row has both id keys, so it suits either extractor and fails on
  // "error" alone.
  for (const char* bad : {R"({})", R"([1])", R"([{"status": 1}])", R"([{"device": "d", "id": "d", "error": false}])"}) {
    SCOPED_TRACE(bad);
    auto a = jobStatuses(json::parse(bad));
    auto b = blockJobStatuses(json::parse(bad));
    ASSERT_FALSE(a);
    ASSERT_FALSE(b);
    EXPECT_TRUE(a.error().is(&kQMPUnknown));
    EXPECT_TRUE(b.error().is(&kQMPUnknown));
  }
  // Each reads only its own id key.
  EXPECT_FALSE(jobStatuses(json::parse(R"([{"id": 1}])")));
  // A wrongly typed "id" does not disturb this extractor, and the row is accepted even though it
  // has no "device".
  EXPECT_TRUE(blockJobStatuses(json::parse(R"([{"id": 1}])")));
  EXPECT_FALSE(blockJobStatuses(json::parse(R"([{"device": 1}])")));
  EXPECT_TRUE(jobStatuses(json::parse(R"([{"device": 1}])")));
}

// ---------------------------------------------------------------------------
// Block devices

TEST_F(QMPTest, BlockNodeForFileMatchesTheFileNameExactly) {
  // The first row is a drive without a medium, so it has no "inserted" object. Rows two and four
  // share a file name but not a node name, which makes the choice between them visible.
  const std::string reply = R"({"return": [
    {"device": "cd0", "locked": false, "removable": true},
    {"device": "", "inserted": {"node-name": "#block123", "image": {"filename": "/vm/disk.qcow2", "virtual-size": 10737418240}}},
    {"device": "", "inserted": {"node-name": "disk-data1", "image": {"filename": "/vm/link/../data.qcow2", "virtual-size": 1}}},
    {"device": "", "inserted": {"node-name": "later", "image": {"filename": "/vm/disk.qcow2"}}}
  ]})";
  auto f = responder([&](const json&) { return reply; });
  QMPClient c = dial();

  struct Case {
    std::string path;
    std::string want;  // node name, or the error text
    bool found;
  };
  const std::vector<Case> cases = {
      {"/vm/disk.qcow2", "#block123", true},  // the first match wins
      {"/vm/link/../data.qcow2", "disk-data1", true},
      {"/vm/data.qcow2", "no attached disk for /vm/data.qcow2", false},  // another spelling
      {"/vm/disk.qcow2/", "no attached disk for /vm/disk.qcow2/", false},
      {"", "no attached disk for ", false},  // the empty drive does not match
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    auto r = c.blockNodeForFile(tc.path);
    if (tc.found) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, tc.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), tc.want);
      // Finding no match is neither kind of QMP error: the peer answered and its reply was
      // decoded.
      EXPECT_FALSE(r.error().is(&kQMPRefused));
      EXPECT_FALSE(r.error().is(&kQMPUnknown));
    }
  }

  auto devices = c.queryBlock();
  ASSERT_TRUE(devices) << devices.error().message();
  ASSERT_EQ(devices->size(), 4u);
  EXPECT_EQ((*devices)[0].device, "cd0");
  EXPECT_FALSE((*devices)[0].inserted);
  EXPECT_TRUE((*devices)[1].inserted);
  // 10 GiB, more than 32 bits can hold, so a narrower size field would show here.
  EXPECT_EQ((*devices)[1].virtualSize, 10737418240u);
  // The fourth row has an image without "virtual-size", which reads as 0 and is not an error.
  EXPECT_EQ((*devices)[3].virtualSize, 0u);
}

TEST_F(QMPTest, QueryBlockRejectsMalformedReplies) {
  const std::vector<std::string> replies = {
      R"({"return": {}})",
      R"({"return": ["x"]})",
      R"({"return": [{"inserted": "yes"}]})",
      R"({"return": [{"inserted": {"node-name": 5}}]})",
      R"({"return": [{"inserted": {"image": {"filename": "/a", "virtual-size": -1}}}]})",
      R"({"return": [{"inserted": {"image": {"filename": "/a", "virtual-size": "big"}}}]})",
  };
  std::size_t next = 0;
  auto f = responder([&](const json&) { return replies[next++]; });
  QMPClient c = dial();
  for (const auto& reply : replies) {
    SCOPED_TRACE(reply);
    // "/a" is the file name in the rows with a bad size, so these must fail on the size even
    // though the name matches.
    auto r = c.blockNodeForFile("/a");
    ASSERT_FALSE(r);
    // The rounds share one connection. Had the first bad list closed it, later rounds would report
    // a closed connection instead of this text.
    expectUnknown(r.error(), "qmp decode query-block: ");
  }
}

// ---------------------------------------------------------------------------
// Power commands

TEST_F(QMPTest, PowerCommandsSendTheirCommandAndClearTheDeadline) {
  struct Case {
    std::string command;
    std::function<Status(QMPClient&)> call;
  };
  const std::vector<Case> cases = {
      {"system_powerdown", [](QMPClient& c) { return c.powerdown(); }},
      {"system_reset", [](QMPClient& c) { return c.reset(); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.command);
    // Written by the test and read on the fake's thread, hence atomic. It changes between two
    // calls, when no command is under way.
    std::atomic<bool> refuse = false;
    auto f = responder([&](const json&) {
      return refuse ? R"({"error": {"class": "GenericError", "desc": "no"}})" : R"({"return": {}})";
    });
    {
      QMPClient c = dial();
      // Sets a deadline far enough off not to expire, so that finding none after the call proves
      // the call removed it. The refused call below must leave none either.
      c.setTimeout(1h);
      auto st = tc.call(c);
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_FALSE(c.deadline());
      refuse = true;
      st = tc.call(c);
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().is(&kQMPRefused));
      EXPECT_FALSE(c.deadline());
    }
    auto cmds = f->finish();
    ASSERT_EQ(cmds.size(), 3u);
    // Compares the whole object, so an "arguments" key would fail the test too. Index 0 is
    // qmp_capabilities, and the refused attempt was also sent just once.
    EXPECT_EQ(cmds[1], (json{{"execute", tc.command}}));
    EXPECT_EQ(cmds[2], (json{{"execute", tc.command}}));
  }
}

}  // namespace
}  // namespace kiln::qemu
