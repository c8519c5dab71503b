// The cloud-init provisioner: generated files, and seed images built with the
// real xorriso and read back (volume label, Joliet names, file contents).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "config/env_guard.h"
#include "core/text.h"
#include "platform/command.h"
#include "platform/fake_runner.h"
#include "provision/cloudinit.h"
#include "provision/guest.h"
#include "support/iso.h"
#include "support/testsupport.h"

namespace kiln::provision {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

// Sorted because directory_iterator gives entries in no particular order. It throws if the
// directory does not exist, so an expected empty list also proves that the directory is there.
std::vector<std::string> dirEntries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The mask removes the file type bits and keeps the permissions with the set-id and sticky bits.
// If stat fails, the zeroed struct gives mode 0, so the caller's comparison fails as well.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(CloudInitTest, NameAndRender) {
  const auto& p = CloudInitProvisioner();
  EXPECT_EQ(p.Name(), "cloud-init");

  Params params;
  params.Hostname = "web01";
  // An empty interface list still gives a document, the one with "ethernets: {}", so
  // network-config is rendered.
  params.NetworkConfig = guestInterfacesConfig({});
  EXPECT_EQ(p.Render(params), (std::vector<File>{
                                  {"meta-data", "instance-id: web01\nlocal-hostname: web01\n"},
                                  {"network-config", "version: 2\nrenderer: networkd\nethernets: {}\n"},
                              }));

  // No network document: meta-data alone. Never a user-data.
  params.Hostname = "app.example.com";
  // An empty string means that there is no network document. The file is then left out altogether
  // and not written empty.
  params.NetworkConfig.clear();
  EXPECT_EQ(p.Render(params), (std::vector<File>{
                                  {"meta-data", "instance-id: app.example.com\nlocal-hostname: app.example.com\n"},
                              }));
}

TEST(CloudInitTest, MetaDataQuotesNamesYamlWouldMisread) {
  struct Case {
    const char* host;
    const char* value;
  };
  // Plain YAML would read 1234 as an integer, yes as a boolean, Null as null and 1e3 as a float,
  // so these get double quotes. on-prem only begins with such a word and stays plain.
  const Case cases[] = {
      {"web-01", "web-01"}, {"1234", "\"1234\""}, {"yes", "\"yes\""},       {"Null", "\"Null\""},
      {"1e3", "\"1e3\""},   {"on-prem", "on-prem"}, {"db_2.local", "db_2.local"},
  };
  for (const auto& c : cases) {
    Params params;
    params.Hostname = c.host;
    auto files = CloudInitProvisioner().Render(params);
    ASSERT_EQ(files.size(), 1u);
    // Both keys carry the same value, so the quoting has to be applied to each of them.
    EXPECT_EQ(files[0].Content, fmt::format("instance-id: {}\nlocal-hostname: {}\n", c.value, c.value)) << c.host;
  }
}

class CloudInitDeliverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the temporary directory is made here, since listing it requires that it exists. disks_
    // is left missing on purpose for Deliver to create.
    fs::create_directory(tmp_);
  }

  // Everything temporary goes under scratch/tmp, so leftovers can be seen.
  TempDir scratch_;
  // Members are initialised in the order of declaration, so scratch_ must stay above the paths
  // built from it, and tmp_ above env_, which puts its value into TMPDIR.
  std::string tmp_ = scratch_.join("tmp");
  // Two levels that do not exist yet, so Deliver has to create the parent as well.
  std::string disks_ = scratch_.join("vm/disks");
  ScopedEnv env_{"TMPDIR", tmp_};
};

TEST_F(CloudInitDeliverTest, BuildsSeedImageWithXorriso) {
  const std::vector<File> files = {
      {"user-data", "#cloud-config\nhostname: web01\nssh_authorized_keys:\n  - ssh-ed25519 AAAA a@b\n"},
      {"meta-data", "instance-id: web01\nlocal-hostname: web01\n"},
      {"network-config", guestInterfacesConfig({{"net0", "user", "02:00:00:00:00:01", {}, "", {}}})},
  };
  auto d = CloudInitProvisioner().Deliver(Context::background(), disks_, files);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->SeedPath, disks_ + "/seed.iso");
  EXPECT_EQ(d->IgnitionPath, "");
  EXPECT_EQ(modeOf(disks_), 0700u);
  // The image is the only thing left in the disks directory; the guest files themselves were
  // written elsewhere.
  EXPECT_EQ(dirEntries(disks_), std::vector<std::string>{"seed.iso"});
  EXPECT_EQ(dirEntries(tmp_), std::vector<std::string>{}) << "temporary directory left behind";

  EXPECT_EQ(test::isoVolumeId(d->SeedPath), "CIDATA");
  const std::string out = scratch_.join("out");
  // Names are read from the Joliet tree because it keeps long lower-case names such as
  // network-config, which basic ISO 9660 names do not allow.
  test::extractJoliet(d->SeedPath, out);
  EXPECT_EQ(dirEntries(out), (std::vector<std::string>{"meta-data", "network-config", "user-data"}));
  for (const auto& f : files) EXPECT_EQ(test::readText(out + "/" + f.Name), f.Content) << f.Name;

  // The next delivery replaces the image.
  auto again = CloudInitProvisioner().Deliver(Context::background(), disks_, {{"meta-data", "instance-id: x\n"}});
  ASSERT_TRUE(again) << again.error().message();
  // A fresh directory, as files from the first extraction would otherwise mix with those of the
  // second.
  const std::string out2 = scratch_.join("out2");
  test::extractJoliet(again->SeedPath, out2);
  // Only the new file is present, so the second image was built from scratch and not added to the
  // first.
  EXPECT_EQ(dirEntries(out2), std::vector<std::string>{"meta-data"});
  EXPECT_EQ(test::readText(out2 + "/meta-data"), "instance-id: x\n");
  EXPECT_EQ(dirEntries(tmp_), std::vector<std::string>{});
}

TEST_F(CloudInitDeliverTest, WritesFilesPrivatelyAndRunsTheToolOnThem) {
  platform::FakeRunner runner;
  std::string seenDir;
  std::vector<std::string> seenFiles;
  std::string seenContent;
  // The guest files exist only while the tool runs, so everything about them is checked or copied
  // out inside this callback. The source directory is the last argument of the xorriso command.
  runner.setFallback([&](const platform::Command& cmd) {
    seenDir = cmd.args.back();
    seenFiles = dirEntries(seenDir);
    seenContent = test::readText(seenDir + "/user-data");
    EXPECT_EQ(modeOf(seenDir), 0700u);
    for (const auto& name : seenFiles) EXPECT_EQ(modeOf(seenDir + "/" + name), 0600u) << name;
    return platform::CommandResult{"", 0, {}};
  });
  CloudInit provisioner(runner);
  auto d = provisioner.Deliver(Context::background(), disks_, {{"user-data", "u"}, {"meta-data", "m"}});
  ASSERT_TRUE(d) << d.error().message();
  // The fake wrote no image, so the path is the one Deliver asked for and not proof of a file.
  EXPECT_EQ(d->SeedPath, disks_ + "/seed.iso");
  ASSERT_EQ(runner.commands().size(), 1u);
  EXPECT_EQ(runner.commands()[0].program, "xorriso");
  EXPECT_EQ(fs::path(seenDir).parent_path().string(), tmp_);
  EXPECT_TRUE(fs::path(seenDir).filename().string().starts_with("kiln-cidata-")) << seenDir;
  // Only the length is compared, because the six characters after the prefix differ from run to
  // run.
  EXPECT_EQ(fs::path(seenDir).filename().string().size(), std::string("kiln-cidata-XXXXXX").size());
  // Sorted by dirEntries, although user-data was passed first.
  EXPECT_EQ(seenFiles, (std::vector<std::string>{"meta-data", "user-data"}));
  EXPECT_EQ(seenContent, "u");
  // The directory was there during the callback, so this shows that Deliver removed it before
  // returning.
  EXPECT_FALSE(fs::exists(seenDir));
}

TEST_F(CloudInitDeliverTest, FailingToolLeavesNoTemporaryDirectory) {
  platform::FakeRunner runner;
  runner.pushFailure(32, "xorriso : FAILURE : cannot write\n");
  CloudInit provisioner(runner);
  auto d = provisioner.Deliver(Context::background(), disks_, {{"meta-data", "m"}});
  ASSERT_FALSE(d);
  // The message of the image builder comes through unchanged, with no prefix added by the
  // provisioner.
  EXPECT_EQ(d.error().message(), "xorriso: exit status 32: xorriso : FAILURE : cannot write");
  EXPECT_EQ(dirEntries(tmp_), std::vector<std::string>{});
}

TEST_F(CloudInitDeliverTest, MissingToolLeavesNoTemporaryDirectory) {
  // The real runner with a search path where xorriso does not exist.
  ScopedEnv path("PATH", scratch_.join("empty-bin"));
  auto d = CloudInitProvisioner().Deliver(Context::background(), disks_, {{"meta-data", "m"}});
  ASSERT_FALSE(d);
  // The program never started, so the message speaks of exec and not of an exit status. Only its
  // start is compared, as the system's reason follows.
  EXPECT_TRUE(d.error().message().starts_with("xorriso: exec \"xorriso\": ")) << d.error().message();
  EXPECT_EQ(dirEntries(tmp_), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(disks_ + "/seed.iso"));
}

TEST_F(CloudInitDeliverTest, RefusesUnsafeNamesBeforeWritingAnything) {
  for (const char* bad : {"../escape", "a/b", "..", ".", ""}) {
    platform::FakeRunner runner;
    CloudInit provisioner(runner);
    // The bad name comes second, after a valid one. All names therefore have to be checked before
    // the first file is written, or meta-data would already be on disk.
    auto d = provisioner.Deliver(Context::background(), disks_, {{"meta-data", "m"}, {bad, "x"}});
    ASSERT_FALSE(d) << bad;
    EXPECT_EQ(d.error().message(),
              fmt::format("cloud-init seed: invalid guest file name {}: must be a single plain file name", quote(bad)));
    EXPECT_TRUE(runner.commands().empty());
    // Even the disks directory must not have been created, so the check comes before every other
    // step of the delivery.
    EXPECT_FALSE(fs::exists(disks_)) << bad;
    // A file written as ../escape from inside the temporary directory would land right here, so
    // the empty list rules that out too.
    EXPECT_EQ(dirEntries(tmp_), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(scratch_.join("escape")));
  }
}

}  // namespace
}  // namespace kiln::provision
