/*
 * Builds a small command tree and runs argument lists through it, checking which command ran, what
 * it received and what was printed or refused. The flags write into fields of the Tree, and its
 * leaves record their path and arguments there, so a test reads the outcome from the same object
 * it ran. A counter in the pre-run step shows whether parsing got as far as running a command.
 * Tests that depend on default values or a zero counter start with a new Tree.
 */
#include <gtest/gtest.h>


#include "cli/command.h"
#include "support/run_command.h"

namespace kiln::cli {
namespace {

// A small tree exercising the parser: persistent flags, a group, leaves
// with each argument rule and every flag type.
struct Tree {
  std::unique_ptr<Command> root = std::make_unique<Command>("app", "test app");
  std::string level, name;
  int64_t count = 0;
  bool on = true;
  std::chrono::nanoseconds timeout{};
  std::vector<std::string> items;
  std::vector<std::string> ranArgs;
  std::string ran;
  int preRuns = 0;

  // The flags keep pointers to this object's fields and the callbacks capture `this`, so a Tree
  // has to stay where it was built.
  Tree() {
    root->version = "9.9";
    // The final `true` makes the flag persistent: subcommands accept it too and list it under
    // their global flags.
    root->stringFlag(&level, "log-level", 'v', "info", "level", true);
    root->persistentPreRun = [this](Invocation&) -> Status {
      ++preRuns;
      return {};
    };
    // Shared by all leaves. The path comes from the invocation, so it shows which command the
    // parser really chose.
    auto record = [this](Invocation& inv) -> Status {
      ran = inv.cmd.path();
      ranArgs = inv.args;
      return {};
    };
    // Has no run function of its own, so calling it without a subcommand shows its help.
    auto grp = std::make_unique<Command>("grp", "a group");
    grp->aliases = {"g"};
    auto one = std::make_unique<Command>("one X", "exactly one");
    one->args = ArgRule::exact(1);
    one->run = record;
    one->stringFlag(&name, "name", 'n', "", "name");
    // The 0 stands where other flags give a letter, so --count has no short form.
    one->intFlag(&count, "count", 0, 3, "count");
    one->boolFlag(&on, "on", 0, true, "on");
    one->durationFlag(&timeout, "timeout", std::chrono::seconds(30), "timeout");
    one->listFlag(&items, "item", "items");
    grp->add(std::move(one));
    auto none = std::make_unique<Command>("none", "no args");
    none->args = ArgRule::none();
    none->run = record;
    grp->add(std::move(none));
    auto most = std::make_unique<Command>("most [X]", "at most one");
    most->args = ArgRule::atMost(1);
    most->run = record;
    grp->add(std::move(most));
    auto quiet = std::make_unique<Command>("quiet", "skips the pre-run step");
    // Assigning an empty function replaces the inherited step with nothing. Leaving the member
    // alone, as `none` does, keeps the root's step.
    quiet->persistentPreRun = RunFn{};
    quiet->run = record;
    grp->add(std::move(quiet));
    root->add(std::move(grp));
    addBuiltins(*root);
  }

  test::CommandRun exec(const std::vector<std::string>& args) { return test::runTree(*root, args); }
};

TEST(Command, ArgumentRulesAndTheirMessages) {
  struct Case {
    std::vector<std::string> args;
    std::string wantError;  // empty: success
  } cases[] = {
      {{"grp", "one"}, "accepts 1 arg(s), received 0"},
      {{"grp", "one", "a", "b"}, "accepts 1 arg(s), received 2"},
      {{"grp", "one", "a"}, ""},
      {{"grp", "none", "x"}, "unknown command \"x\" for \"app grp none\""},
      {{"grp", "none"}, ""},
      {{"grp", "most"}, ""},
      {{"grp", "most", "a"}, ""},
      {{"grp", "most", "a", "b"}, "accepts at most 1 arg(s), received 2"},
      {{"grp", "nope"}, "unknown command \"nope\" for \"app grp\""},
      {{"nope"}, "unknown command \"nope\" for \"app\""},
      {{"grp", "one", "a", "--bogus"}, "unknown flag: --bogus"},
      {{"grp", "one", "a", "-z"}, "unknown shorthand flag: 'z' in -z"},
      {{"grp", "one", "a", "--name"}, "flag needs an argument: --name"},
      {{"grp", "one", "a", "--count", "x"}, "invalid argument \"x\" for \"--count\" flag: not an integer"},
  };
  for (const auto& c : cases) {
    // A new tree for each case, so the counter starts at 0 and no flag value carries over from the
    // case before.
    Tree t;
    auto r = t.exec(c.args);
    if (c.wantError.empty()) {
      EXPECT_TRUE(r.status) << testing::PrintToString(c.args) << ": " << r.status.error().message();
    } else {
      ASSERT_FALSE(r.status) << testing::PrintToString(c.args);
      EXPECT_EQ(r.status.error().message(), c.wantError);
      EXPECT_EQ(t.preRuns, 0) << "argument errors come before the pre-run step";
    }
  }
}

TEST(Command, OnlyTheFirstPositionalWordNamesASubcommand) {
  Tree t;
  // "grp" after a positional is an argument, not the group.
  ASSERT_TRUE(t.exec({"g", "one", "grp"}).status);
  // The path has the full name "grp" although the command was reached by its alias.
  EXPECT_EQ(t.ran, "app grp one");
  EXPECT_EQ(t.ranArgs, std::vector<std::string>{"grp"});
  // "--" makes everything after it positional, even flags.
  Tree t2;
  ASSERT_TRUE(t2.exec({"grp", "one", "--", "--name"}).status);
  // Without the "--", the same word would fail with "flag needs an argument: --name".
  EXPECT_EQ(t2.ranArgs, std::vector<std::string>{"--name"});
}

TEST(Command, FlagForms) {
  Tree t;
  // Covers each way to give a value: joined to the short letter, as the next word, and after an
  // equals sign.
  ASSERT_TRUE(t.exec({"-vdebug", "grp", "one", "x", "-n", "a", "--count=7", "--on=false", "--timeout", "1m30s",
                      "--item", "a,b", "--item=c"})
                  .status);
  EXPECT_EQ(t.level, "debug");
  EXPECT_EQ(t.name, "a");
  EXPECT_EQ(t.count, 7);
  EXPECT_FALSE(t.on);
  // 1m30s is 60 + 30 seconds.
  EXPECT_EQ(t.timeout, std::chrono::seconds(90));
  // A comma splits one value into two items, and a repeated flag adds to the list instead of
  // replacing it.
  EXPECT_EQ(t.items, (std::vector<std::string>{"a", "b", "c"}));

  // Persistent flags work after the subcommand too; defaults hold when a
  // flag is absent; a bool flag does not swallow the next word.
  Tree d;
  // "x" must stay the positional argument that `one` requires. This is why turning a bool flag off
  // takes the --on=false form.
  ASSERT_TRUE(d.exec({"grp", "one", "--log-level", "warn", "--on", "x"}).status);
  EXPECT_EQ(d.level, "warn");
  EXPECT_EQ(d.count, 3);
  EXPECT_TRUE(d.on);
  EXPECT_EQ(d.timeout, std::chrono::seconds(30));
  EXPECT_TRUE(d.items.empty());
  EXPECT_EQ(d.ranArgs, std::vector<std::string>{"x"});
  // A bare number is refused, so "5" is never silently read as seconds or nanoseconds.
  EXPECT_EQ(d.exec({"grp", "one", "x", "--timeout", "5"}).status.error().message(),
            "invalid argument \"5\" for \"--timeout\" flag: time: missing unit in duration \"5\"");
}

TEST(Command, PreRunIsInheritedAndCanBeReplaced) {
  Tree t;
  ASSERT_TRUE(t.exec({"grp", "none"}).status);
  EXPECT_EQ(t.preRuns, 1);
  ASSERT_TRUE(t.exec({"grp", "quiet"}).status);
  // Still 1 from the run before; the recorded path below proves that `quiet` did run.
  EXPECT_EQ(t.preRuns, 1);
  EXPECT_EQ(t.ran, "app grp quiet");
}

TEST(Command, HelpVersionAndGroups) {
  Tree t;
  auto v = t.exec({"--version"});
  ASSERT_TRUE(v.status);
  EXPECT_EQ(v.out, "app version 9.9\n");

  auto h = t.exec({"grp", "one", "--help"});
  ASSERT_TRUE(h.status);
  // Help comes before both the pre-run step and the argument rule: `one` needs an argument and got
  // none, yet the call succeeds.
  EXPECT_EQ(t.preRuns, 0);
  EXPECT_NE(h.out.find("Usage:\n  app grp one X [flags]"), std::string::npos) << h.out;
  // The space before the name is where a short letter would stand, which keeps the long names
  // aligned.
  EXPECT_NE(h.out.find("      --count int          count (default 3)"), std::string::npos) << h.out;
  EXPECT_NE(h.out.find("      --timeout duration   timeout (default 30s)"), std::string::npos) << h.out;
  EXPECT_NE(h.out.find("Global Flags:\n  -v, --log-level string   level (default \"info\")"), std::string::npos)
      << h.out;

  // A group without a subcommand shows its help; `help` walks the tree.
  auto g = t.exec({"g"});
  ASSERT_TRUE(g.status);
  EXPECT_NE(g.out.find("Aliases:\n  grp, g"), std::string::npos) << g.out;
  // `help` with the full name gives the same text as calling the group by its alias.
  EXPECT_EQ(t.exec({"help", "grp"}).out, g.out);
  EXPECT_EQ(t.exec({"help", "zzz"}).status.error().message(), "unknown help topic \"zzz\"");
}

TEST(Command, CompletionOffersSubcommandsAndFlags) {
  Tree t;
  // The alias "g" matches too, but only the full name is offered.
  EXPECT_EQ(t.exec({"__complete", "g"}).out, "grp\n");
  // An empty last word matches everything. The names come out sorted, not in the order they were
  // added (one, none, most, quiet).
  EXPECT_EQ(t.exec({"__complete", "grp", ""}).out, "most\nnone\none\nquiet\n");
  EXPECT_EQ(t.exec({"__complete", "grp", "one", "--c"}).out, "--count\n");
  // After a flag that takes a value, the next word is that value.
  EXPECT_EQ(t.exec({"__complete", "-v", "grp", "g"}).out, "grp\n");
  // Once a positional word is given, no subcommands are offered any more.
  EXPECT_EQ(t.exec({"__complete", "grp", "one", "x", ""}).out, "");
  auto bash = t.exec({"completion", "bash"});
  ASSERT_TRUE(bash.status);
  // The name of the shell function is built from the root command's name, here "app".
  EXPECT_NE(bash.out.find("complete -o default -F _app_complete app"), std::string::npos);
  // Completion must not run the pre-run step, since a shell may ask for it at every key press.
  EXPECT_EQ(t.preRuns, 0);
}

}  // namespace
}  // namespace kiln::cli
