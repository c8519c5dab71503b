/*
 * Checks how kiln's settings go between YAML text and the Settings struct, and then between that
 * struct and a file on disk. The first tests work on strings: renderSettings produces text,
 * parseSettings reads it back, and tables of cases pin the exact output and error texts. The
 * SettingsFileTest cases then run LoadSettings and SaveTLSSettings against the config path inside
 * a temporary directory. A save reads the existing file, swaps its tls section and writes the
 * whole document again, so these tests compare complete file contents before and after.
 */
#include "config/settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/testsupport.h"

namespace kiln::config {
namespace {

using test::TempDir;

// Gives a non-empty value to each ACME key that the "everything" case below spells out. A change
// to a value here has to be repeated in that case's expected text.
ACMESettings fullACME() {
  return ACMESettings{
      .directory = "https://acme.example/directory",
      .email = "ops@example.com",
      .domains = {"kiln.example.com", "vm.example.com"},
      .http_addr = ":80",
      .ca = "/etc/kiln/ca.pem",
      .eab_kid = "kid-1",
      .eab_key = "c2VjcmV0",
  };
}

// Runs each case in both directions: the settings must render to exactly the given text, and that
// text must parse back to the settings. A key missing from either side therefore shows up here.
TEST(RenderSettingsTest, WritesKnownKeysInOrderAndLeavesOutEmptyOnes) {
  struct Case {
    const char* name;
    Settings settings;
    std::string want;
  };
  // The expected texts fix the key order: base_mac, image_mirror, tls, and within tls cert, key,
  // acme. Empty strings are left out, and with nothing to write the document is "{}" rather than
  // an empty file. The exception is domains, which is written as [] whenever an acme section
  // exists.
  const Case cases[] = {
      {"nothing set", Settings{}, "{}\n"},
      {"only base_mac", Settings{.base_mac = "52:54:00"}, "base_mac: 52:54:00\n"},
      {"image mirror after base_mac",
       Settings{.base_mac = "52:54:00", .image_mirror = "http://mirror.lan/images",
                .tls = TLSSettings{.cert = "c.pem", .key = "k.pem"}},
       "base_mac: 52:54:00\nimage_mirror: http://mirror.lan/images\ntls:\n  cert: c.pem\n  key: k.pem\n"},
      {"empty tls section left out", Settings{.base_mac = "52:54:00", .tls = TLSSettings{}},
       "base_mac: 52:54:00\n"},
      {"certificate files", Settings{.tls = TLSSettings{.cert = "/srv/tls/a.crt", .key = "/srv/tls/a.key"}},
       "tls:\n"
       "  cert: /srv/tls/a.crt\n"
       "  key: /srv/tls/a.key\n"},
      {"everything",
       Settings{.base_mac = "52:54:00:ab", .tls = TLSSettings{.cert = "c.pem", .key = "k.pem", .acme = fullACME()}},
       "base_mac: 52:54:00:ab\n"
       "tls:\n"
       "  cert: c.pem\n"
       "  key: k.pem\n"
       "  acme:\n"
       "    directory: https://acme.example/directory\n"
       "    email: ops@example.com\n"
       "    domains:\n"
       "      - kiln.example.com\n"
       "      - vm.example.com\n"
       "    http_addr: :80\n"
       "    ca: /etc/kiln/ca.pem\n"
       "    eab_kid: kid-1\n"
       "    eab_key: c2VjcmV0\n"},
      {"acme with nothing set still writes domains", Settings{.tls = TLSSettings{.acme = ACMESettings{}}},
       "tls:\n"
       "  acme:\n"
       "    domains: []\n"},
      {"acme with only an email",
       Settings{.tls = TLSSettings{.acme = ACMESettings{.email = "a@b.c"}}},
       "tls:\n"
       "  acme:\n"
       "    email: a@b.c\n"
       "    domains: []\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(renderSettings(c.settings), c.want);
    auto back = parseSettings(c.want);
    // The assertion has to be fatal, because the comparison below dereferences the result.
    ASSERT_TRUE(back) << back.error().message();
    // An empty tls section is not written, so it reads back as absent.
    Settings expected = c.settings;
    // This matches a section with nothing in it. TLSSettings{.acme = ACMESettings{}} differs from
    // TLSSettings{} because its optional holds a value, so the "acme with nothing set" case keeps
    // its tls section.
    if (expected.tls && *expected.tls == TLSSettings{}) expected.tls.reset();
    EXPECT_EQ(*back, expected);
  }
}

TEST(RenderSettingsTest, AwkwardValuesSurviveARoundTrip) {
  // Written bare, many of these would mean something else in YAML: "~" would read back as an empty
  // string, "a: b" as a mapping, "x #y" would lose its tail to a comment, and " lead" would lose
  // its space. The renderer has to quote or escape wherever the plain form is not faithful.
  const std::string values[] = {
      "~",  "null",      "yes",     "true",      "123",       "0x1f",     ":80",     "a: b",
      "#x", "x #y",      "- item",  "[a",        "{a",        "'single'", "\"dbl\"", " lead",
      "trail ", "multi\nline", "tab\there", "café", "*alias", "&anchor", "!tag", "%dir",
      "@at", "`tick", "|", ">",  "---", "...",
  };
  for (const auto& v : values) {
    SCOPED_TRACE(v);
    // The same value goes in at the top level, two levels down and as a list item, since the
    // indentation and the context differ at each place.
    Settings s{.base_mac = v,
               .tls = TLSSettings{.cert = v, .key = v, .acme = ACMESettings{.directory = v, .domains = {v, v}}}};
    auto back = parseSettings(renderSettings(s));
    ASSERT_TRUE(back) << back.error().message() << "\n" << renderSettings(s);
    EXPECT_EQ(*back, s) << renderSettings(s);
  }
}

TEST(ParseSettingsTest, ReadsWhatAPersonWrites) {
  struct Case {
    const char* name;
    std::string yaml;
    Settings want;
  };
  // Unknown keys fare differently by depth. The top-level "listen: :8443" is kept as text in
  // others, while future under tls and renew under acme leave no trace in the result. Even so, an
  // acme section holding just an unknown key counts as present. A null string reads as empty, and
  // a null tls section as absent.
  const Case cases[] = {
      {"empty file", "", Settings{}},
      {"only comments", "# nothing yet\n", Settings{}},
      {"empty mapping", "{}\n", Settings{}},
      {"unknown keys ignored",
       "base_mac: 52:54:00\nlisten: :8443\ntls:\n  cert: a\n  future: 1\n  acme:\n    renew: 30d\n",
       Settings{.base_mac = "52:54:00", .tls = TLSSettings{.cert = "a", .acme = ACMESettings{}},
                .others = "listen: :8443"}},
      {"nulls read as empty", "base_mac: ~\ntls:\n  cert:\n  acme:\n    domains:\n",
       Settings{.tls = TLSSettings{.acme = ACMESettings{}}}},
      {"null tls is absent", "base_mac: 02:00\ntls: null\n", Settings{.base_mac = "02:00"}},
      {"flow style and quotes",
       "{base_mac: '52:54:00', tls: {key: \"k\", acme: {domains: [a.example, b.example], email: e}}}",
       Settings{.base_mac = "52:54:00",
                .tls = TLSSettings{.key = "k",
                                   .acme = ACMESettings{.email = "e", .domains = {"a.example", "b.example"}}}}},
      {"numbers read as text", "base_mac: 525400\n", Settings{.base_mac = "525400"}},
      {"image mirror", "image_mirror: https://mirror.lan/kiln/\nbase_mac: 02:00\n",
       Settings{.base_mac = "02:00", .image_mirror = "https://mirror.lan/kiln/"}},
      {"null image mirror is empty", "image_mirror: ~\n", Settings{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseSettings(c.yaml);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ParseSettingsTest, RejectsMalformedDocuments) {
  struct Case {
    std::string yaml;
    std::string want;  // the whole error text
  };
  const Case cases[] = {
      {"tls: [a\n", "yaml: line 2, column 1: end of sequence flow not found"},
      {"base_mac: a\n  tls: b\n", "yaml: line 2, column 6: illegal map value"},
      {"- a\n- b\n", "yaml: line 1: the document must be a mapping"},
      {"just text\n", "yaml: line 1: the document must be a mapping"},
      {"base_mac: [1, 2]\n", "yaml: line 1: base_mac must be a string"},
      {"tls: self-signed\n", "yaml: line 1: tls must be a mapping"},
      {"tls:\n  cert: {path: a}\n", "yaml: line 2: tls.cert must be a string"},
      {"tls:\n  acme: [x]\n", "yaml: line 2: tls.acme must be a mapping"},
      {"tls:\n  acme:\n    domains: a.example\n", "yaml: line 3: tls.acme.domains must be a list of strings"},
      {"tls:\n  acme:\n    domains:\n      - [x]\n", "yaml: line 4: tls.acme.domains must be a list of strings"},
      {"tls:\n  acme:\n    eab_key:\n      a: b\n", "yaml: line 4: tls.acme.eab_key must be a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto got = parseSettings(c.yaml);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
  }
}

// Gives each test a fresh data directory with no config file in it, so a test that needs one
// writes it first.
class SettingsFileTest : public ::testing::Test {
 protected:
  // Creates the directory that paths_ points at; joining the name does not make it exist. A
  // failure here keeps the test body from running.
  void SetUp() override { ASSERT_EQ(::mkdir(paths_.Root.c_str(), 0700), 0); }

  // Must stay declared before paths_, whose initializer calls tmp_.join and so needs a constructed
  // tmp_.
  TempDir tmp_;
  Paths paths_{tmp_.join("data")};
};

// A missing file is not an error: it loads the same as an empty one.
TEST_F(SettingsFileTest, MissingFileGivesEmptySettings) {
  auto s = LoadSettings(paths_);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(*s, Settings{});
}

TEST_F(SettingsFileTest, LoadsTheFile) {
  test::writeText(paths_.ConfigPath(), "base_mac: 52:54:00\ntls:\n  cert: /a.crt\n  key: /a.key\n");
  auto s = LoadSettings(paths_);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(*s, (Settings{.base_mac = "52:54:00", .tls = TLSSettings{.cert = "/a.crt", .key = "/a.key"}}));
}

// Covers the two ways a load can fail. A parse error starts directly with "yaml: line ", while a
// read error names the path. Comparing rfind(text, 0) with 0 is a test for a prefix.
TEST_F(SettingsFileTest, LoadFailures) {
  test::writeText(paths_.ConfigPath(), "tls: [\n");
  auto malformed = LoadSettings(paths_);
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().message().rfind("yaml: line ", 0), 0u) << malformed.error().message();

  // Puts a directory where the file was. Reading a directory fails for root too, which a test
  // built on permission bits could not promise.
  ASSERT_EQ(::unlink(paths_.ConfigPath().c_str()), 0);
  ASSERT_EQ(::mkdir(paths_.ConfigPath().c_str(), 0700), 0);
  auto unreadable = LoadSettings(paths_);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(), "read " + paths_.ConfigPath() + ": is a directory");
}

TEST_F(SettingsFileTest, SaveKeepsBaseMacAndReplacesTheTLSSection) {
  test::writeText(paths_.ConfigPath(),
                  "# edited by hand\n"
                  "base_mac: 02:aa:bb\n"
                  "tls:\n"
                  "  cert: /old.crt\n"
                  "  key: /old.key\n"
                  "  acme:\n"
                  "    email: old@example.com\n");
  // Starts from a wider mode, so that the 0600 check further down shows the save setting the mode
  // rather than inheriting it.
  ASSERT_EQ(::chmod(paths_.ConfigPath().c_str(), 0644), 0);

  ACMESettings acme{.email = "ops@example.com", .domains = {"kiln.example.com"}};
  // The empty key means no key. The old key line must vanish along with the old email, because the
  // section is replaced and not merged.
  auto st = SaveTLSSettings(paths_, "/new.crt", "", acme);
  ASSERT_TRUE(st) << st.error().message();

  // The "# edited by hand" line is gone: the file is rendered anew from the parsed settings, and
  // comments are not part of those.
  EXPECT_EQ(test::readText(paths_.ConfigPath()),
            "base_mac: 02:aa:bb\n"
            "tls:\n"
            "  cert: /new.crt\n"
            "  acme:\n"
            "    email: ops@example.com\n"
            "    domains:\n"
            "      - kiln.example.com\n");
  struct stat info {};
  ASSERT_EQ(::stat(paths_.ConfigPath().c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also holds and keeps the permission, set-id and
  // sticky bits.
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  auto loaded = LoadSettings(paths_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, (Settings{.base_mac = "02:aa:bb", .tls = TLSSettings{.cert = "/new.crt", .acme = acme}}));

  // Back to the self-signed certificate: the tls section goes away.
  ASSERT_TRUE(SaveTLSSettings(paths_, "", "", std::nullopt));
  EXPECT_EQ(test::readText(paths_.ConfigPath()), "base_mac: 02:aa:bb\n");
}

TEST_F(SettingsFileTest, SaveKeepsTopLevelKeysItDoesNotKnow) {
  // A key written by hand or by a newer kiln survives a TLS change.
  test::writeText(paths_.ConfigPath(),
                  "base_mac: 02:aa:bb\n"
                  "image_mirror: http://127.0.0.1:8081/images\n"
                  "tls:\n"
                  "  cert: /old.crt\n"
                  "future:\n"
                  "  nested: [1, 2]\n");
  ASSERT_TRUE(SaveTLSSettings(paths_, "/a.crt", "/a.key", std::nullopt));
  // image_mirror is a known key now: it keeps its place after base_mac;
  // the unknown one follows the known keys.
  EXPECT_EQ(test::readText(paths_.ConfigPath()),
            "base_mac: 02:aa:bb\n"
            "image_mirror: http://127.0.0.1:8081/images\n"
            "tls:\n"
            "  cert: /a.crt\n"
            "  key: /a.key\n"
            "future:\n"
            "  nested: [1, 2]\n");
}

// With no file to read, the save starts from empty settings, so the result holds the tls section
// alone.
TEST_F(SettingsFileTest, SaveCreatesAMissingFile) {
  ASSERT_TRUE(SaveTLSSettings(paths_, "/a.crt", "/a.key", std::nullopt));
  EXPECT_EQ(test::readText(paths_.ConfigPath()), "tls:\n  cert: /a.crt\n  key: /a.key\n");
}

// Existing content that does not parse makes the save fail before it writes. Going on from empty
// settings instead would lose the user's base_mac.
TEST_F(SettingsFileTest, SaveLeavesAnUnreadableFileAlone) {
  const std::string broken = "base_mac: 02:aa\ntls: [\n";
  test::writeText(paths_.ConfigPath(), broken);
  auto st = SaveTLSSettings(paths_, "/a.crt", "/a.key", std::nullopt);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("yaml: ", 0), 0u) << st.error().message();
  // The file must match byte for byte, including its unclosed bracket.
  EXPECT_EQ(test::readText(paths_.ConfigPath()), broken);
}

}  // namespace
}  // namespace kiln::config
