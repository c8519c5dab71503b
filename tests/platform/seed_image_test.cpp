// Seed image builders: the exact argument lists of both tools through the
// fake runner (hdiutil cannot exist here), locating hdiutil, replacing an
// old image and the failure messages. The real xorriso is exercised by the
// cloud-init provisioner's tests.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "platform/fake_runner.h"
#include "platform/seed_image.h"
#include "support/testsupport.h"

namespace kiln::platform {
namespace {

using test::TempDir;

// A directory holding an executable file named hdiutil.
struct FakeHdiutilDir {
  FakeHdiutilDir() {
    // The script only has to exist with its execute bit set for the search to accept it. Its exit
    // status of 99 plays no part, because the tests hand the resulting command to a FakeRunner.
    test::writeText(bin.join("hdiutil"), "#!/bin/sh\nexit 99\n");
    ::chmod(bin.join("hdiutil").c_str(), 0755);
  }
  TempDir bin;
};

TEST(SeedImageTest, HdiutilArguments) {
  FakeHdiutilDir fake;
  TempDir out;
  FakeRunner runner;
  const std::string image = out.join("seed.iso");
  // Entries before it that do not hold the program are skipped.
  const std::string searchPath = "/nonexistent-dir:" + out.path() + ":" + fake.bin.path() + ":/usr/bin";
  // The search has to pass a directory that does not exist and one without hdiutil before it
  // reaches the fake one, and it must stop there, ahead of /usr/bin, where macOS keeps the real
  // tool.
  auto st = MakeSeedImageHdiutil(Context::background(), runner, image, "/tmp/kiln-cidata-abc123", searchPath);
  ASSERT_TRUE(st) << st.error().message();
  // An ASSERT, because the next line indexes the first command and must not run on an empty list.
  ASSERT_EQ(runner.commands().size(), 1u);
  const Command cmd = runner.commands()[0];
  // The command carries the full path produced by the search, not the bare program name.
  EXPECT_EQ(cmd.program, fake.bin.join("hdiutil"));
  // The comparison fixes the order too: the image path directly follows -o and the source
  // directory comes last. CIDATA is the volume label by which cloud-init's NoCloud source
  // recognises a seed.
  EXPECT_EQ(cmd.args, (std::vector<std::string>{"makehybrid", "-o", image, "-iso", "-joliet",
                                                "-default-volume-name", "CIDATA", "/tmp/kiln-cidata-abc123"}));
  EXPECT_TRUE(cmd.env.empty());
  EXPECT_TRUE(cmd.input.empty());
}

TEST(SeedImageTest, HdiutilNotFound) {
  TempDir out;
  test::writeText(out.join("hdiutil"), "not executable");  // present but not runnable
  ::chmod(out.join("hdiutil").c_str(), 0644);
  test::writeText(out.join("seed.iso"), "old");
  // Three ways to find nothing: no entries, a directory whose hdiutil lacks the execute bit, and a
  // relative entry ahead of that same directory. All of them must give the same message.
  for (std::string searchPath : {std::string(""), out.path(), "relative/dir:" + out.path()}) {
    FakeRunner runner;
    auto st = MakeSeedImageHdiutil(Context::background(), runner, out.join("seed.iso"), "/src", searchPath);
    ASSERT_FALSE(st) << searchPath;
    EXPECT_EQ(st.error().message(), "hdiutil not found: exec: \"hdiutil\": executable file not found in $PATH");
    // The lookup fails before the runner is used. It also has to come before the old image is
    // removed, or the last check of this test would find the file gone.
    EXPECT_TRUE(runner.commands().empty());
  }
  // Nothing happened to the old image.
  EXPECT_EQ(test::readText(out.join("seed.iso")), "old");
}

TEST(SeedImageTest, HdiutilFailureQuotesOutput) {
  FakeHdiutilDir fake;
  TempDir out;
  FakeRunner runner;
  // The queued output ends with a newline and the expected message does not, so the builder has to
  // trim the output before quoting it after the exit status.
  runner.pushFailure(1, "hdiutil: makehybrid failed - Operation not permitted\n");
  auto st = MakeSeedImageHdiutil(Context::background(), runner, out.join("seed.iso"), "/src", fake.bin.path());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "hdiutil makehybrid: exit status 1: hdiutil: makehybrid failed - Operation not permitted");
}

TEST(SeedImageTest, XorrisoArgumentsAndFailure) {
  TempDir out;
  FakeRunner runner;
  const std::string image = out.join("seed.iso");
  ASSERT_TRUE(MakeSeedImageXorriso(Context::background(), runner, image, "/tmp/kiln-cidata-abc123"));
  // Unlike the hdiutil builder, this one takes no search path and names the program bare. The
  // fake's lines() gives program and arguments as one string joined by spaces.
  ASSERT_EQ(runner.lines(), std::vector<std::string>{"xorriso -as mkisofs -output " + image +
                                                     " -volid CIDATA -joliet -rational-rock /tmp/kiln-cidata-abc123"});

  // The same runner is used again, so the queued failure applies to the second call. The command
  // list was compared before this point, while it held only the first call.
  runner.pushFailure(5, "xorriso : FAILURE : no such file\n");
  auto st = MakeSeedImageXorriso(Context::background(), runner, image, "/missing");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "xorriso: exit status 5: xorriso : FAILURE : no such file");
}

TEST(SeedImageTest, OldImageIsRemovedBeforeTheToolRuns) {
  FakeHdiutilDir fake;
  TempDir out;
  const std::string image = out.join("seed.iso");
  // Gives the three entry points one signature, since only the hdiutil builder needs a search
  // path.
  struct Builder {
    const char* name;
    std::function<Status(FakeRunner&)> run;
  };
  const Builder builders[] = {
      {"hdiutil",
       [&](FakeRunner& r) { return MakeSeedImageHdiutil(Context::background(), r, image, "/src", fake.bin.path()); }},
      {"xorriso", [&](FakeRunner& r) { return MakeSeedImageXorriso(Context::background(), r, image, "/src"); }},
      {"platform choice", [&](FakeRunner& r) { return MakeSeedImage(Context::background(), r, image, "/src"); }},
  };
  for (const auto& b : builders) {
    SCOPED_TRACE(b.name);
    // Written afresh in each round, because the previous builder has already removed the file.
    test::writeText(image, "stale");
    FakeRunner runner;
    // Starts as true so that the final check also fails if the fallback is never called.
    bool existedDuringRun = true;
    // The fallback stands in for the tool, so it sees the disk at the moment the tool would start.
    // It creates no image, yet the builder must report success: the result rests on the exit
    // status, not on a check for the output file.
    runner.setFallback([&](const Command&) {
      existedDuringRun = std::filesystem::exists(image);
      return CommandResult{"", 0, {}};
    });
    ASSERT_TRUE(b.run(runner));
    ASSERT_EQ(runner.commands().size(), 1u);
    EXPECT_FALSE(existedDuringRun);
  }
}

TEST(SeedImageTest, PlatformChoice) {
  TempDir out;
  FakeRunner runner;
  ASSERT_TRUE(MakeSeedImage(Context::background(), runner, out.join("seed.iso"), "/src"));
  ASSERT_EQ(runner.commands().size(), 1u);
#ifdef __APPLE__
  // Here the program is a full path that depends on the machine, so the first argument identifies
  // the tool instead.
  EXPECT_EQ(runner.commands()[0].args.front(), "makehybrid");
#else
  EXPECT_EQ(runner.commands()[0].program, "xorriso");
#endif
}

}  // namespace
}  // namespace kiln::platform
