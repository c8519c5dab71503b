#include "platform/command.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/fake_runner.h"
#include "support/testsupport.h"

namespace kiln::platform {
namespace {

using namespace std::chrono_literals;

// Names the shell by its full path, so the tests that use it do not depend on the program lookup,
// which has a test of its own.
Command shell(std::string script) { return Command{"/bin/sh", {"-c", std::move(script)}}; }

// True once the process is gone or a zombie; waits up to a few seconds for
// the kernel and the reaper to catch up.
bool processEnded(pid_t pid) {
  // 100 rounds of 30 ms give about three seconds before the process counts as still running.
  for (int i = 0; i < 100; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    // The /proc entry disappears once the process has been reaped.
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    // The process name stands in parentheses and may itself contain spaces or ")", so the search
    // runs from the end. In "123 (sleep) Z 1" the last ")" is at index 10 and the state letter two
    // further on, at index 12.
    auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(30ms);
  }
  return false;
}

// The run helper uses a context that does not end. Tests about deadlines and cancelling call
// runner_ directly with their own.
class ExecRunnerTest : public ::testing::Test {
 protected:
  CommandResult run(const Command& cmd) { return runner_.run(Context::background(), cmd); }
  ExecRunner runner_;
};

TEST_F(ExecRunnerTest, CombinesStandardOutputAndError) {
  // The three pieces must come back in the order they were written, across both streams, and
  // without a newline added at the end.
  auto r = run(shell("echo out; echo err >&2; printf 'no newline'"));
  ASSERT_TRUE(r.status) << r.status.error().message();
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output, "out\nerr\nno newline");
}

// A non-zero exit is a failed status, yet the output written before it is kept for the caller.
TEST_F(ExecRunnerTest, ExitStatus) {
  auto r = run(shell("echo partial; exit 3"));
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(), "exit status 3");
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.output, "partial\n");
}

TEST_F(ExecRunnerTest, KilledBySignal) {
  // $$ is the shell's own process id, so the tool itself dies from the signal. There is no exit
  // status then, and exitCode is -1.
  auto r = run(shell("kill -KILL $$"));
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(), "signal: killed");
  EXPECT_EQ(r.exitCode, -1);
  auto t = run(shell("kill -TERM $$"));
  ASSERT_FALSE(t.status);
  EXPECT_EQ(t.status.error().message(), "signal: terminated");
}

TEST_F(ExecRunnerTest, FeedsInputOnStandardInput) {
  // The braces fill program, args, env and input in that order, hence the empty pair before the
  // text.
  auto r = run(Command{"cat", {}, {}, "hello\nworld"});
  ASSERT_TRUE(r.status) << r.status.error().message();
  EXPECT_EQ(r.output, "hello\nworld");

  // Far more than a pipe holds in either direction: input and output must
  // flow at the same time.
  std::string big;
  // Counts upwards until the text reaches 4 MiB. Because the lines differ, lost or reordered
  // blocks would show in the comparison.
  for (int i = 0; big.size() < 4 * 1024 * 1024; ++i) big += std::to_string(i) + "\n";
  auto b = run(Command{"cat", {}, {}, big});
  ASSERT_TRUE(b.status) << b.status.error().message();
  EXPECT_EQ(b.output.size(), big.size());
  // Compares inside EXPECT_TRUE, since EXPECT_EQ would print both 4 MiB strings on a mismatch.
  EXPECT_TRUE(b.output == big);

  // Without input, standard input is empty rather than the test's own.
  auto e = run(Command{"cat", {}});
  ASSERT_TRUE(e.status);
  EXPECT_EQ(e.output, "");
}

TEST_F(ExecRunnerTest, ToolThatIgnoresItsInputDoesNotKillTheCaller) {
  // 8 MiB does not fit in a pipe, so the runner is still writing when the tool exits. That write
  // raises SIGPIPE, whose default action would end the whole test process.
  std::string big(8 * 1024 * 1024, 'x');
  for (const char* script : {"exit 0", "head -c 1 >/dev/null; echo read-one"}) {
    SCOPED_TRACE(script);
    Command cmd = shell(script);
    cmd.input = big;
    auto r = run(cmd);
    ASSERT_TRUE(r.status) << r.status.error().message();
    EXPECT_EQ(r.exitCode, 0);
  }
  // The broken pipe is not left pending for somebody else either.
  sigset_t pending;
  sigemptyset(&pending);
  ASSERT_EQ(::sigpending(&pending), 0);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

// A tool gets its standard streams and nothing else, not even a descriptor
// of this process that is not close-on-exec.
TEST_F(ExecRunnerTest, ToolInheritsOnlyItsStandardStreams) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);  // without close-on-exec on purpose
  // Not a pipeline: the shell holds the pipe while it starts the stages.
  auto r = run(shell("ls /proc/$$/fd; true"));
  ::close(p[0]);
  ::close(p[1]);
  ASSERT_TRUE(r.status) << r.status.error().message();
  // $$ stays the shell's id, so the listing shows the shell's descriptors and not those of ls,
  // which has the directory itself open. The trailing "true" means ls is not the last command,
  // which some shells would run in their own place.
  EXPECT_EQ(r.output, "0\n1\n2\n");
}

TEST_F(ExecRunnerTest, EnvironmentAndWorkingDirectory) {
  test::TempDir tmp;
  // Resolves symbolic links, as pwd may print the resolved path when the temporary directory is
  // reached through one.
  const std::string dir = std::filesystem::canonical(tmp.path()).string();
  ::setenv("KILN_TEST_INHERITED", "kept", 1);
  Command cmd = shell("echo \"$KILN_TEST_EXTRA $HOME $KILN_TEST_INHERITED\"; pwd");
  // These entries are added to the inherited environment: HOME is overridden here, while
  // KILN_TEST_INHERITED still reaches the script.
  cmd.env = {"KILN_TEST_EXTRA=extra value", "HOME=/nowhere"};
  cmd.dir = dir;
  auto r = run(cmd);
  ::unsetenv("KILN_TEST_INHERITED");
  ASSERT_TRUE(r.status) << r.status.error().message();
  EXPECT_EQ(r.output, "extra value /nowhere kept\n" + dir + "\n");
}

// A full path and a bare name that cannot be found give the same form of error, with the name as
// the caller wrote it.
TEST_F(ExecRunnerTest, MissingProgram) {
  for (const std::string program : {"/nonexistent/kiln-tool", "kiln-no-such-tool"}) {
    SCOPED_TRACE(program);
    auto r = run(Command{program, {"--version"}});
    ASSERT_FALSE(r.status);
    EXPECT_EQ(r.status.error().message(), "exec \"" + program + "\": no such file or directory");
    EXPECT_EQ(r.exitCode, -1);
  }
}

// A program name is looked up as execvp would, on the PATH of the tool's
// environment: a candidate that may not be run is passed over, an empty
// element is the working directory, and an executable file without "#!"
// is run by /bin/sh.
TEST_F(ExecRunnerTest, ProgramLookupOnTheToolsSearchPath) {
  test::TempDir tmp;
  const std::string locked = tmp.join("locked"), tools = tmp.join("tools"), scripts = tmp.join("scripts");
  for (const auto& dir : {locked, tools, scripts}) std::filesystem::create_directory(dir);
  // A failed assertion in here leaves the lambda only, not the test around it.
  auto install = [](const std::string& path, const std::string& text, mode_t mode) {
    test::writeText(path, text);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  };
  // Mode 0644 has no execute bit, so this candidate is found but cannot be run.
  install(locked + "/tool", "#!/bin/sh\necho locked\n", 0644);
  install(tools + "/tool", "#!/bin/sh\necho \"tools $1\"\n", 0755);
  install(scripts + "/plain", "echo \"plain $1\"\n", 0755);
  // With locked ahead of tools on the PATH, the search moves on and prints "tools x". With locked
  // alone, it reports "permission denied" rather than a missing file. In "/nonexistent:" the empty
  // element after the colon stands for dir. A program given with a slash ignores the PATH.
  struct Case {
    std::string program;
    std::string path;  // the tool's PATH
    std::string dir;
    std::string want;  // output, or the error
  } cases[] = {
      {"tool", locked + ":" + tools, "", "tools x\n"},
      {"tool", tools, "", "tools x\n"},
      {"tool", locked, "", "exec \"tool\": permission denied"},
      {"plain", scripts, "", "plain x\n"},
      {"tool", "", tools, "tools x\n"},
      {"tool", "/nonexistent:", tools, "tools x\n"},
      {tools + "/tool", "/nonexistent", "", "tools x\n"},
      {"tool", "/nonexistent", "", "exec \"tool\": no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program + " on PATH=" + c.path + " in " + c.dir);
    Command cmd{c.program, {"x"}};
    cmd.env = {"PATH=" + c.path};
    cmd.dir = c.dir;
    auto r = run(cmd);
    EXPECT_EQ(r.status ? r.output : r.status.error().message(), c.want);
  }
}

TEST_F(ExecRunnerTest, DeadlineKillsTheWholeProcessGroup) {
  auto [ctx, cancel] = Context::background().withTimeout(300ms);
  // The shell waits for a background sleep: both must die.
  auto r = runner_.run(ctx, shell("sleep 30 & echo $!; wait"));
  // Measured from the deadline and not from the start, so a slow start of the shell does not count
  // against the limit.
  auto late = Clock::now() - *ctx.deadline();
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(), "context deadline exceeded");
  EXPECT_TRUE(r.status.error().is(&kDeadlineExceeded));
  EXPECT_LT(late, Clock::duration(1s)) << "the tool outlived the deadline";
  EXPECT_EQ(r.exitCode, -1);
  // The output written before the kill is still returned; it holds the process id that "echo $!"
  // printed.
  pid_t sleeper = std::stoi(r.output);
  ASSERT_GT(sleeper, 0);
  EXPECT_TRUE(processEnded(sleeper)) << "background sleep " << sleeper << " still runs";
}

TEST_F(ExecRunnerTest, CancelStopsTheTool) {
  auto [ctx, cancel] = Context::background().withCancel();
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto start = Clock::now();
  auto r = runner_.run(ctx, shell("sleep 30"));
  auto took = Clock::now() - start;
  // Joined before the assertions: a fatal one returns from the test, and destroying a thread that
  // is still joinable ends the program.
  canceller.join();
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(), "context canceled");
  EXPECT_LT(took, Clock::duration(5s));
}

TEST_F(ExecRunnerTest, EndedContextRunsNothing) {
  test::TempDir tmp;
  auto [ctx, cancel] = Context::background().withCancel();
  cancel();
  auto r = runner_.run(ctx, Command{"touch", {tmp.join("ran")}});
  ASSERT_FALSE(r.status);
  EXPECT_TRUE(r.status.error().is(&kCanceled));
  // The missing file proves that touch was not started at all, rather than started and then
  // killed.
  EXPECT_FALSE(std::filesystem::exists(tmp.join("ran")));
}

// Arguments are quoted where they contain a space or "=" or are empty, so an empty one stays
// visible; plain ones such as -f stay bare.
TEST(CommandTest, Display) {
  EXPECT_EQ((Command{"qemu-img", {"create", "-f", "qcow2", "/a b/disk.qcow2", "", "x=y"}}).display(),
            "qemu-img create -f qcow2 \"/a b/disk.qcow2\" \"\" \"x=y\"");
  EXPECT_EQ(Command{"true"}.display(), "true");
}

// Queued answers are used up in the order they were pushed: the first two commands take them, and
// the third falls through to the fallback. pushFailure(2, ...) yields the same "exit status 2"
// text that ExecRunner gives for a real exit.
TEST(FakeRunnerTest, RecordsCommandsAndAnswersFromItsScript) {
  FakeRunner fake;
  fake.push(CommandResult{"first output", 0, {}});
  fake.pushFailure(2, "bad argument");
  fake.setFallback([](const Command& cmd) { return CommandResult{"fallback " + cmd.program, 0, {}}; });
  CommandRunner& runner = fake;
  auto ctx = Context::background();

  auto a = runner.run(ctx, Command{"ip", {"link", "add", "br0", "type", "bridge"}});
  auto b = runner.run(ctx, Command{"ip", {"link", "set", "dev", "br0", "up"}, {"LC_ALL=C"}, "stdin"});
  auto c = runner.run(ctx, Command{"xorriso", {"-as", "mkisofs"}});

  EXPECT_EQ(a.output, "first output");
  ASSERT_TRUE(a.status);
  EXPECT_EQ(b.exitCode, 2);
  EXPECT_EQ(b.output, "bad argument");
  ASSERT_FALSE(b.status);
  EXPECT_EQ(b.status.error().message(), "exit status 2");
  EXPECT_EQ(c.output, "fallback xorriso");

  EXPECT_EQ(fake.lines(), (std::vector<std::string>{"ip link add br0 type bridge", "ip link set dev br0 up",
                                                    "xorriso -as mkisofs"}));
  auto cmds = fake.commands();
  ASSERT_EQ(cmds.size(), 3u);
  EXPECT_EQ(cmds[1].args, (std::vector<std::string>{"link", "set", "dev", "br0", "up"}));
  EXPECT_EQ(cmds[1].env, (std::vector<std::string>{"LC_ALL=C"}));
  EXPECT_EQ(cmds[1].input, "stdin");
}

// With nothing scripted, a command succeeds. Under an ended context the command is still recorded,
// but it fails without taking an answer from the queue.
TEST(FakeRunnerTest, DefaultsToSuccessAndHonoursAnEndedContext) {
  FakeRunner fake;
  auto ok = fake.run(Context::background(), Command{"true"});
  EXPECT_TRUE(ok.status);
  EXPECT_EQ(ok.exitCode, 0);

  fake.push(CommandResult{"unused", 0, {}});
  auto [ctx, cancel] = Context::background().withCancel();
  cancel();
  auto r = fake.run(ctx, Command{"ip", {"link"}});
  ASSERT_FALSE(r.status);
  EXPECT_TRUE(r.status.error().is(&kCanceled));
  EXPECT_EQ(fake.lines().back(), "ip link");
  // The queued answer is still there for the next command.
  EXPECT_EQ(fake.run(Context::background(), Command{"ip"}).output, "unused");
}

}  // namespace
}  // namespace kiln::platform
