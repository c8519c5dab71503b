// Inspecting disk images and making VM disks: argument lists with the fake
// runner, results with the real qemu-img.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "image/image.h"
#include "platform/command.h"
#include "platform/fake_runner.h"
#include "qemu/assets.h"
#include "support/testsupport.h"

namespace kiln::image {
namespace {

namespace fs = std::filesystem;

// Checks how a disk image's reported details are judged and how CreateVMDisk makes a qcow2 disk of
// a given size, either from a base image or blank. The fake-runner tests queue answers, run the
// call and read back the recorded commands; the fixture tests use the real qemu-img and are
// skipped when it cannot be located. infoJSON builds both the input for parseDiskInfo and the fake
// inspection answers. After a run, entries() lists the directory in sorted order, so a leftover
// temporary file shows up by name.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Doubled braces are literal ones to fmt. The extra text is spliced in just before the closing
// brace, so it has to begin with a comma to keep the JSON valid.
std::string infoJSON(const std::string& format, int64_t virtualSize, const std::string& extra = "") {
  return fmt::format(R"({{"virtual-size": {}, "filename": "x", "format": "{}", "actual-size": 4096{}}})",
                     virtualSize, format, extra);
}

platform::CommandResult ok(std::string output = "") { return {std::move(output), 0, {}}; }

TEST(ParseDiskInfoTest, AcceptsOnlySelfContainedRawAndQcow2) {
  struct Case {
    const char* name;
    std::string json;
    std::string wantErr;  // empty: accepted
  };
  // The limit is inclusive: an image of exactly this many bytes is accepted, and one byte more is
  // refused. The low end works the same way, with 1 accepted and 0 refused.
  const int64_t max = kMaxCapacityGiB * kGiB;
  // An empty "backing-filename" means no backing file, but a "full-backing-filename" that is
  // present counts even when null. A "data-file" key is refused at any depth, through objects and
  // arrays, and whatever the type of its value.
  const Case cases[] = {
      {"qcow2", infoJSON("qcow2", 10 * kGiB), ""},
      {"raw at the largest size", infoJSON("raw", max), ""},
      {"one byte", infoJSON("raw", 1), ""},
      {"empty backing name is fine", infoJSON("qcow2", kGiB, R"(, "backing-filename": "")"), ""},
      {"vmdk", infoJSON("vmdk", kGiB), "only raw and qcow2 images are supported"},
      {"no format", R"({"virtual-size": 1})", "only raw and qcow2 images are supported"},
      {"zero size", infoJSON("raw", 0), "image capacity must be between 1 byte and 65536 GiB"},
      {"too large", infoJSON("qcow2", max + 1), "image capacity must be between 1 byte and 65536 GiB"},
      {"backing file", infoJSON("qcow2", kGiB, R"(, "backing-filename": "base.qcow2")"),
       "images with backing files or external data files are not supported"},
      {"full backing null", infoJSON("qcow2", kGiB, R"(, "full-backing-filename": null)"),
       "images with backing files or external data files are not supported"},
      {"data file deep inside",
       infoJSON("qcow2", kGiB, R"(, "format-specific": {"data": {"list": [{"data-file": "raw.img"}]}})"),
       "images with backing files or external data files are not supported"},
      {"data file as a number", infoJSON("qcow2", kGiB, R"(, "children": [{"info": {"data-file": 3}}])"),
       "images with backing files or external data files are not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseDiskInfo(c.json);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->actual_size, c.json.find("actual-size") != std::string::npos ? 4096 : 0);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.wantErr);
    }
  }
  // Text that is not JSON, and a size of the wrong type, must come back as errors rather than as
  // exceptions. Only the failure is checked, not its message.
  EXPECT_FALSE(parseDiskInfo("qemu-img: Could not open 'x'"));
  EXPECT_FALSE(parseDiskInfo(R"({"format": "raw", "virtual-size": "big"})"));
}

TEST(ValidateCapacityTest, OneTo65536GiB) {
  for (int64_t good : {1, 20, 65536}) EXPECT_TRUE(ValidateCapacity(good)) << good;
  for (int64_t bad : {-1, 0, 65537}) {
    auto st = ValidateCapacity(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().message(), "disk capacity must be between 1 and 65536 GiB");
  }
}

TEST(CreateVMDiskFakeTest, RunsTheExactCommands) {
  test::TempDir dir;
  const std::string dst = dir.join("disks/vm1/boot.qcow2");
  platform::FakeRunner runner;
  // Only the inspection needs an answer, since its format and size steer what follows. The convert
  // and resize commands succeed with nothing queued for them.
  runner.push(ok(infoJSON("raw", 3 * kGiB)));
  Tools tools{.runner = &runner, .qemuImg = "/opt/q/qemu-img"};
  auto st = CreateVMDisk(Context::background(), "/cache/img.qcow2", dst, 20, tools);
  ASSERT_TRUE(st) << st.error().message();
  auto cmds = runner.commands();
  ASSERT_EQ(cmds.size(), 3u);
  // The temporary name is chosen during the call, so it is read from the convert command and then
  // used to check the resize command. The size assertion above makes these indexes valid.
  const std::string tmp = cmds[1].args.back();
  // Sharing the destination's directory keeps both names on one filesystem, which a rename into
  // place needs.
  EXPECT_EQ(fs::path(tmp).parent_path(), fs::path(dst).parent_path());
  EXPECT_TRUE(fs::path(tmp).filename().string().starts_with(".vm-disk-")) << tmp;
  EXPECT_TRUE(tmp.ends_with(".qcow2")) << tmp;
  using Args = std::vector<std::string>;
  for (const auto& c : cmds) EXPECT_EQ(c.program, "/opt/q/qemu-img");
  EXPECT_EQ(cmds[0].args, (Args{"info", "--output=json", "/cache/img.qcow2"}));
  // The source format comes from the inspection answer and is passed with -f, so qemu-img does not
  // have to probe the image a second time and perhaps reach another result.
  EXPECT_EQ(cmds[1].args, (Args{"convert", "-f", "raw", "-O", "qcow2", "/cache/img.qcow2", tmp}));
  // The size is absolute, not an increment, and it is applied to the temporary file, before the
  // disk appears under its final name.
  EXPECT_EQ(cmds[2].args, (Args{"resize", tmp, "20G"}));
  EXPECT_EQ(entries(dir.join("disks/vm1")), std::vector<std::string>{"boot.qcow2"});
  // The disk is readable and writable by its owner alone (0600), and the directory created for it
  // is closed to everyone else (0700).
  EXPECT_EQ(fs::status(dst).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(dir.join("disks/vm1")).permissions() & fs::perms::all, fs::perms::owner_all);

  platform::FakeRunner blankRunner;
  const std::string blank = dir.join("disks/vm1/data.qcow2");
  // An empty base path asks for a blank disk: there is nothing to inspect or copy, so a single
  // create command with the final size replaces the three above.
  ASSERT_TRUE(CreateVMDisk(Context::background(), "", blank, 7, {.runner = &blankRunner, .qemuImg = "qemu-img"}));
  auto blankCmds = blankRunner.commands();
  ASSERT_EQ(blankCmds.size(), 1u);
  EXPECT_EQ(blankCmds[0].program, "qemu-img");
  ASSERT_EQ(blankCmds[0].args.size(), 5u);
  const std::string blankTmp = blankCmds[0].args[3];
  EXPECT_EQ(blankCmds[0].args, (Args{"create", "-f", "qcow2", blankTmp, "7G"}));
  EXPECT_TRUE(blankTmp.starts_with(dir.join("disks/vm1/.vm-disk-"))) << blankTmp;
  EXPECT_TRUE(blankTmp.ends_with(".qcow2")) << blankTmp;
  EXPECT_NE(blankTmp, tmp);
  EXPECT_EQ(entries(dir.join("disks/vm1")), (std::vector<std::string>{"boot.qcow2", "data.qcow2"}));
}

TEST(CreateVMDiskFakeTest, FailuresStopEarlyAndLeaveNothing) {
  struct Case {
    const char* name;
    std::string base;
    int64_t sizeGiB;
    std::vector<platform::CommandResult> answers;
    std::string wantErr;
    // The command count shows how far the call got: 0 when the capacity is refused first, 1 after
    // the inspection or create, 2 after the convert, 3 after the resize.
    size_t wantCommands;
  };
  // The error text and the output are kept apart here because the expected message joins them:
  // step, "exit status N", then the output without its final newline.
  auto failed = [](int code, std::string out) {
    return platform::CommandResult{std::move(out), code, failf("exit status {}", code)};
  };
  // The suggested size is rounded up to whole GiB: an image of 10 GiB plus one byte does not fit a
  // 10 GiB disk, and 11 is the smallest size that holds it.
  const Case cases[] = {
      {"capacity zero", "", 0, {}, "disk capacity must be between 1 and 65536 GiB", 0},
      {"capacity too large", "/b", 65537, {}, "disk capacity must be between 1 and 65536 GiB", 0},
      {"image one byte larger than the disk", "/b", 10, {ok(infoJSON("qcow2", 10 * kGiB + 1))},
       "disk size is smaller than the image; use at least 11 GiB", 1},
      {"inspection fails", "/b", 10, {failed(1, "qemu-img: Could not open '/b'\n")},
       "inspect disk: exit status 1: qemu-img: Could not open '/b'", 1},
      {"backing file", "/b", 10, {ok(infoJSON("qcow2", kGiB, R"(, "backing-filename": "/x")"))},
       "images with backing files or external data files are not supported", 1},
      {"convert fails", "/b", 10, {ok(infoJSON("qcow2", kGiB)), failed(1, "no space\n")},
       "copy image: exit status 1: no space", 2},
      {"resize fails", "/b", 10, {ok(infoJSON("qcow2", kGiB)), ok(), failed(1, "shrink?")},
       "expand image: exit status 1: shrink?", 3},
      {"create fails", "", 10, {failed(2, "bad")}, "create disk: exit status 2: bad", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    platform::FakeRunner runner;
    // Answers are queued in the order the commands use them: inspect, convert, resize. A failed
    // answer is therefore the last one in its list.
    for (const auto& a : c.answers) runner.push(a);
    const std::string dst = dir.join("vm.qcow2");
    auto st = CreateVMDisk(Context::background(), c.base, dst, c.sizeGiB, {.runner = &runner, .qemuImg = "qemu-img"});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.wantErr);
    EXPECT_EQ(runner.commands().size(), c.wantCommands);
    // The destination sits directly in this directory, so one listing covers both a half-made disk
    // and a temporary file.
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{});
  }
}

TEST(CreateVMDiskFakeTest, ExistingDestinationIsLeftAlone) {
  test::TempDir dir;
  const std::string dst = dir.join("vm.qcow2");
  test::writeText(dst, "existing");
  platform::FakeRunner runner;
  // An existing destination counts as success before anything else happens: the base is not
  // inspected and the 99 GiB are not compared with the file. Calling again for a disk already made
  // therefore cannot overwrite it.
  ASSERT_TRUE(CreateVMDisk(Context::background(), "/b", dst, 99, {.runner = &runner, .qemuImg = "qemu-img"}));
  EXPECT_TRUE(runner.commands().empty());
  EXPECT_EQ(test::readText(dst), "existing");
}

// The real qemu-img.
class CreateVMDiskRealTest : public ::testing::Test {
 protected:
  // Skipping in SetUp also keeps the test body from running, so the bodies can rely on qemuImg_
  // being set.
  void SetUp() override {
    auto found = qemu::Locate("qemu-img");
    if (!found) GTEST_SKIP() << found.error().message();
    qemuImg_ = *found;
  }

  // ASSERT macros need a void function, so a failed command is only recorded here. Output that is
  // not JSON then makes parse throw, which also fails the test.
  nlohmann::json info(const std::string& path) {
    platform::Command cmd{.program = qemuImg_, .args = {"info", "--output=json", path}};
    auto r = platform::defaultRunner().run(Context::background(), cmd);
    EXPECT_TRUE(r.status) << r.output;
    return nlohmann::json::parse(r.output);
  }

  // A failed assertion leaves only this helper; the calling test carries on with no base image.
  void makeBase(const std::string& path, const std::string& size) {
    platform::Command cmd{.program = qemuImg_, .args = {"create", "-f", "qcow2", path, size}};
    auto r = platform::defaultRunner().run(Context::background(), cmd);
    ASSERT_TRUE(r.status) << r.output;
  }

  test::TempDir dir_;
  std::string qemuImg_;
};

TEST_F(CreateVMDiskRealTest, CopyIsGrownToTheSizeAndIndependentOfTheBase) {
  const std::string base = dir_.join("base.qcow2");
  makeBase(base, "64M");
  auto inspected = InspectStandalone(Context::background(), base);
  ASSERT_TRUE(inspected) << inspected.error().message();
  EXPECT_EQ(inspected->format, "qcow2");
  // 64 << 20 is 67,108,864 bytes, the 64M passed to makeBase. This is the size the guest sees,
  // while actual_size is the space used on the host.
  EXPECT_EQ(inspected->virtual_size, 64 << 20);
  EXPECT_GT(inspected->actual_size, 0);

  const std::string dst = dir_.join("disks/vm/boot.qcow2");
  // No Tools are passed, so the call finds qemu-img by its defaults. The directories disks/vm do
  // not exist yet and have to be created on the way.
  auto st = CreateVMDisk(Context::background(), base, dst, 2);
  ASSERT_TRUE(st) << st.error().message();
  auto got = info(dst);
  EXPECT_EQ(got["format"], "qcow2");
  EXPECT_EQ(got["virtual-size"].get<int64_t>(), 2 * kGiB);
  EXPECT_FALSE(got.contains("backing-filename"));
  EXPECT_EQ(entries(dir_.join("disks/vm")), std::vector<std::string>{"boot.qcow2"});

  // With the base gone, a disk that merely referred to it could no longer be opened, so this shows
  // that the data was copied.
  fs::remove(base);
  EXPECT_EQ(info(dst)["virtual-size"].get<int64_t>(), 2 * kGiB);
}

TEST_F(CreateVMDiskRealTest, BlankDisk) {
  const std::string dst = dir_.join("data.qcow2");
  auto st = CreateVMDisk(Context::background(), "", dst, 3);
  ASSERT_TRUE(st) << st.error().message();
  auto got = info(dst);
  EXPECT_EQ(got["format"], "qcow2");
  EXPECT_EQ(got["virtual-size"].get<int64_t>(), 3 * kGiB);
  EXPECT_EQ(entries(dir_.path()), std::vector<std::string>{"data.qcow2"});
}

TEST_F(CreateVMDiskRealTest, ImageWithABackingFileIsRefusedAndNothingIsLeft) {
  const std::string base = dir_.join("base.qcow2");
  makeBase(base, "64M");
  const std::string overlay = dir_.join("overlay.qcow2");
  // The overlay holds only its differences from the base and records the base's path, which
  // inspection reports as a backing file.
  platform::Command cmd{.program = qemuImg_, .args = {"create", "-f", "qcow2", "-F", "qcow2", "-b", base, overlay}};
  ASSERT_TRUE(platform::defaultRunner().run(Context::background(), cmd).status);

  auto st = CreateVMDisk(Context::background(), overlay, dir_.join("vm.qcow2"), 1);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "images with backing files or external data files are not supported");
  // Both input files stay in place, and neither the destination nor a temporary file has joined
  // them.
  EXPECT_EQ(entries(dir_.path()), (std::vector<std::string>{"base.qcow2", "overlay.qcow2"}));
}

TEST_F(CreateVMDiskRealTest, FailuresLeaveNoTemporaryFile) {
  const std::string missing = dir_.join("missing.qcow2");
  auto st = CreateVMDisk(Context::background(), missing, dir_.join("out/vm.qcow2"), 1);
  ASSERT_FALSE(st);
  // Only the start is compared, since the rest is qemu-img's own wording.
  EXPECT_TRUE(st.error().message().starts_with("inspect disk: exit status 1: ")) << st.error().message();

  const std::string big = dir_.join("big.qcow2");
  makeBase(big, "2G");
  // The base is exactly 2 GiB, so the suggestion is 2 and not 3: rounding up adds nothing to a
  // whole number.
  auto small = CreateVMDisk(Context::background(), big, dir_.join("out/vm.qcow2"), 1);
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().message(), "disk size is smaller than the image; use at least 2 GiB");
  // The listing has no "out" entry either, so both refusals came before the destination's
  // directory was left behind.
  EXPECT_EQ(entries(dir_.path()), std::vector<std::string>{"big.qcow2"});
}

TEST_F(CreateVMDiskRealTest, CancelledContextKillsTheCopyAndLeavesNothing) {
  const std::string base = dir_.join("base.qcow2");
  makeBase(base, "64M");
  auto [ctx, cancel] = Context::background().withCancel();
  // The context is already cancelled when CreateVMDisk is called. The error must still be
  // recognizable as a cancellation, so that callers can tell it from a failed command.
  cancel();
  auto st = CreateVMDisk(ctx, base, dir_.join("vm.qcow2"), 1);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(&kCanceled)) << st.error().message();
  EXPECT_EQ(entries(dir_.path()), std::vector<std::string>{"base.qcow2"});
}

}  // namespace
}  // namespace kiln::image
