// The Ignition provisioner: the generated Butane document (exact text and
// its translation) and delivery of config.ign.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "provision/butane.h"
#include "provision/ignition.h"
#include "support/testsupport.h"

namespace kiln::provision {
namespace {

// The build must define KILN_SOURCE_DIR as a string. The golden files come in pairs with one base
// name: .bu for the generated document and .ign.json for its translation.
std::string testdata(const std::string& name) {
  return test::readText(std::string(KILN_SOURCE_DIR) + "/tests/provision/testdata/ignition/" + name);
}

mode_t modeOf(const std::string& path) {
  struct stat st{};
  // EXPECT is used because ASSERT returns without a value and would not compile in a function that
  // returns one. If stat fails, st stays zeroed and the result is 0, which matches none of the
  // modes expected below.
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask drops the file type and keeps the permissions with the setuid, setgid and sticky
  // bits, so an unexpected special bit fails the comparison too.
  return st.st_mode & 07777;
}

TEST(IgnitionTest, Name) { EXPECT_EQ(IgnitionProvisioner().Name(), "ignition"); }

// The generated document for each kind of VM: its exact text, and the
// configuration the guest finally gets from it.
TEST(IgnitionTest, RenderGeneratesTheDocument) {
  struct Case {
    const char* name;
    Params params;
    // The base name of the golden pair. Two cases share "generated_plain", since addresses without
    // a MAC must give the same document as no values at all.
    const char* golden;
  };
  // The designated initialisers must follow the declaration order of Params; fields left out keep
  // their defaults. A static network needs both the MAC and the addresses, while gateway and name
  // servers are optional additions.
  const Case cases[] = {
      {"nothing known", {}, "generated_plain"},
      // Addresses without a MAC cannot be matched to an interface.
      {"addresses without MAC", {.Addresses = {"10.0.0.2/24"}, .Gateway = "10.0.0.1"}, "generated_plain"},
      // DHCP: a MAC alone gives no network file.
      {"host name, DHCP",
       {.Hostname = "web1", .MAC = "02:00:00:12:34:56", .Nameservers = {"1.1.1.1"},
        .NetworkConfig = "version: 2\n"},
       "generated_hostname"},
      {"host name, static network",
       {.Hostname = "db-1.lab.example",
        .MAC = "02:00:00:12:34:56",
        .Addresses = {"192.168.64.10/24", "fd00:64::10/64"},
        .Gateway = "192.168.64.1",
        .Nameservers = {"192.168.64.1", "9.9.9.9"}},
       "generated_static"},
      {"static network without gateway or DNS",
       {.MAC = "02:00:00:ab:cd:ef", .Addresses = {"10.1.2.3/16"}},
       "generated_static_only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<File> files = IgnitionProvisioner().Render(c.params);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].Name, "config.bu");
    EXPECT_EQ(files[0].Content, testdata(std::string(c.golden) + ".bu"));
    // Translating the generated text proves that it is valid Butane, which the comparison of the
    // text alone would not show.
    auto translated = TranslateButane(files[0].Content);
    ASSERT_TRUE(translated) << translated.error().message();
    // The empty report means no warnings either: a key the translator does not know would be
    // listed here.
    EXPECT_EQ(translated->report.toString(), "");
    EXPECT_EQ(translated->config, testdata(std::string(c.golden) + ".ign.json"));
  }
}

// Values that mean something in YAML still reach the guest intact.
TEST(IgnitionTest, RenderQuotesValuesSafely) {
  // Unquoted, this host name would break the document: "- " starts a list item, ": " a mapping,
  // "[" a flow list, and " #" a comment that swallows the rest.
  Params p{.Hostname = "- yes: [no] # x", .MAC = "02:00:00:00:00:01", .Addresses = {"10.0.0.5/8"}, .Gateway = "10.0.0.1"};
  auto files = IgnitionProvisioner().Render(p);
  ASSERT_EQ(files.size(), 1u);
  auto translated = TranslateButane(files[0].Content);
  ASSERT_TRUE(translated) << translated.error().message();
  // File contents sit in the configuration as data URLs, so the test encodes the expected text the
  // same way and searches for that. The host name file ends with a line break.
  EXPECT_NE(translated->config.find(DataURL("- yes: [no] # x\n")), std::string::npos) << translated->config;
  EXPECT_NE(translated->config.find(DataURL("[Match]\nMACAddress=02:00:00:00:00:01\n\n[Network]\n"
                                            "Address=10.0.0.5/8\nGateway=10.0.0.1\n")),
            std::string::npos)
      << translated->config;
}

TEST(IgnitionTest, DeliverWritesThePrivateConfig) {
  test::TempDir tmp;
  // None of these directories exists yet, so Deliver has to create the parents as well.
  std::string dir = tmp.join("vms/a/disk");
  const std::string generated = testdata("generated_hostname.bu");
  // Version 9.9.9 is not the supported 1.1.0, so translating the first entry would fail. The
  // delivery succeeds only if the last config.bu is the one that counts.
  std::vector<File> files = {
      {"config.bu", "variant: flatcar\nversion: 9.9.9\n"},  // replaced by the later one
      {"notes.txt", "not a Butane document"},
      {"config.bu", generated},
  };
  auto d = IgnitionProvisioner().Deliver(Context::background(), dir, files);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->IgnitionPath, dir + "/config.ign");
  EXPECT_EQ(d->SeedPath, "");
  EXPECT_EQ(test::readText(d->IgnitionPath), testdata("generated_hostname.ign.json"));
  // The configuration and its directory are open to the owner alone.
  EXPECT_EQ(modeOf(d->IgnitionPath), 0600u);
  EXPECT_EQ(modeOf(dir), 0700u);
  // Only the configuration is written.
  std::vector<std::string> names;
  // Listing the directory also catches a temporary file left behind, not just notes.txt or
  // config.bu being written.
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"config.ign"});

  // A second delivery replaces the file.
  files.push_back({"config.bu", "variant: flatcar\nversion: 1.1.0\n"});
  d = IgnitionProvisioner().Deliver(Context::background(), dir, files);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(test::readText(d->IgnitionPath), "{\n  \"ignition\": {\n    \"version\": \"3.4.0\"\n  }\n}\n");
  EXPECT_EQ(modeOf(d->IgnitionPath), 0600u);
}

TEST(IgnitionTest, DeliverIgnoresWarnings) {
  test::TempDir tmp;
  auto d = IgnitionProvisioner().Deliver(Context::background(), tmp.join("disk"),
                                         {{"config.bu", "variant: flatcar\nversion: 1.1.0\ncolour: blue\n"}});
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(test::readText(d->IgnitionPath), "{\n  \"ignition\": {\n    \"version\": \"3.4.0\"\n  }\n}\n");
}

// Failures name the cause and write nothing: neither the directory nor a
// new config.ign appears, and an earlier config.ign is kept.
TEST(IgnitionTest, DeliverFailuresWriteNothing) {
  struct Case {
    const char* name;
    std::vector<File> files;
    std::string error;
  };
  const Case cases[] = {
      {"no document", {{"user-data", "#cloud-config\n"}}, "butane: variant must be given (supported: flatcar)"},
      {"unknown variant", {{"config.bu", "variant: fcos\nversion: 1.5.0\n"}},
       "butane: unknown variant \"fcos\" (supported: flatcar)"},
      {"unknown version", {{"config.bu", "variant: flatcar\nversion: 1.0.0\n"}},
       "butane: unsupported version \"1.0.0\" of variant flatcar (supported: 1.1.0)"},
      {"fatal report",
       {{"config.bu",
         "variant: flatcar\nversion: 1.1.0\nstorage:\n  files:\n    - path: /a\n      contents:\n        local: a\n"
         "    - path: /b\n      mode: rw\n      size: 1\n"}},
       "butane: error: storage.files.0.contents.local: local file references are not supported: there is no "
       "directory to embed files from (line 7, column 16)\n"
       "error: storage.files.1.mode: expected an integer (line 9, column 13)\n"
       "warning: storage.files.1.size: unknown key, ignored (line 10, column 7)"},
      {"slash in a name", {{"config.bu", "variant: flatcar\nversion: 1.1.0\n"}, {"../config.ign", "x"}},
       "invalid guest file name \"../config.ign\""},
      {"nested name", {{"a/config.bu", "variant: flatcar\nversion: 1.1.0\n"}}, "invalid guest file name \"a/config.bu\""},
      {"empty name", {{"", "x"}}, "invalid guest file name \"\""},
      {"dot", {{".", "x"}}, "invalid guest file name \".\""},
      {"dot dot", {{"..", "x"}}, "invalid guest file name \"..\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A directory per case keeps the files of one case from affecting the next.
    test::TempDir tmp;
    std::string fresh = tmp.join("disk");
    auto d = IgnitionProvisioner().Deliver(Context::background(), fresh, c.files);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), c.error);
    // The names and the translation must be settled before the directory is made; otherwise a
    // failed delivery would leave an empty one.
    EXPECT_FALSE(std::filesystem::exists(fresh));

    // The second round starts from an earlier delivery. The old content must survive, and the
    // count of 1 shows that no partial file was left beside it.
    std::string existing = tmp.join("old");
    ASSERT_TRUE(std::filesystem::create_directory(existing));
    test::writeText(existing + "/config.ign", "previous");
    d = IgnitionProvisioner().Deliver(Context::background(), existing, c.files);
    ASSERT_FALSE(d);
    EXPECT_EQ(test::readText(existing + "/config.ign"), "previous");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(existing), std::filesystem::directory_iterator()), 1);
  }
}

TEST(IgnitionTest, DeliverStopsWhenCancelled) {
  test::TempDir tmp;
  auto [ctx, cancel] = Context::background().withCancel();
  // Cancelling before the call makes the outcome independent of timing.
  cancel();
  // Render with default Params gives a document that translates, so the failure can only come from
  // the cancelled context.
  auto d = IgnitionProvisioner().Deliver(ctx, tmp.join("disk"), IgnitionProvisioner().Render({}));
  ASSERT_FALSE(d);
  EXPECT_FALSE(std::filesystem::exists(tmp.join("disk")));
}

}  // namespace
}  // namespace kiln::provision
