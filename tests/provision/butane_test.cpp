// Butane (flatcar 1.1.0) to Ignition (3.4.0) translation: hand-written
// documents against expected configurations, fatal errors with their
// messages and positions, and warnings for unknown keys.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "provision/butane.h"
#include "support/testsupport.h"

namespace kiln::provision {
namespace {

using Json = nlohmann::ordered_json;

// Takes a name relative to the testdata directory, such as "butane/minimal.bu". KILN_SOURCE_DIR
// has to be defined by the build as a string.
std::string testdata(const std::string& name) {
  return test::readText(std::string(KILN_SOURCE_DIR) + "/tests/provision/testdata/" + name);
}

constexpr std::string_view kHeader = "variant: flatcar\nversion: 1.1.0\n";

// Success here means only that the call returned a result. A document with invalid content still
// gets through, with a fatal report inside the result, so callers must check the report
// themselves. If the call fails, the test is marked as failed and an empty result lets the caller
// carry on.
TranslateResult translateOK(const std::string& yaml) {
  auto r = TranslateButane(yaml);
  // The streamed message is evaluated only when the check fails, so error() is not called on a
  // result that holds a value.
  EXPECT_TRUE(r) << r.error().message();
  if (!r) return {};
  return *r;
}

// The configuration of a translation that must succeed, parsed with its key
// order kept.
Json configOf(const std::string& yaml) {
  TranslateResult r = translateOK(yaml);
  EXPECT_FALSE(r.report.isFatal()) << r.report.toString();
  // Json::parse throws on empty text. Returning null instead lets the caller's comparison fail in
  // the normal way, after the report has been printed above.
  if (r.config.empty()) return nullptr;
  return Json::parse(r.config);
}

// The error entries of a translation that must fail through its report.
std::vector<std::string> fatalEntries(const std::string& yaml) {
  TranslateResult r = translateOK(yaml);
  EXPECT_TRUE(r.report.isFatal()) << yaml;
  // Callers can rely on this pairing: no partial configuration accompanies a fatal report.
  EXPECT_EQ(r.config, "") << "a fatal report comes without a configuration";
  std::vector<std::string> out;
  // Warnings are dropped and positions left out, so an entry reads like "storage.files.0.mode:
  // expected an integer". Entries keep the order of the report, which the callers compare as well.
  for (const auto& e : r.report.entries)
    if (e.kind == ButaneEntry::Kind::Error) out.push_back(e.path + ": " + e.message);
  return out;
}

// Each supported section, written by hand, against the configuration
// Ignition expects (key order included).
TEST(ButaneTest, DocumentsTranslateToTheExpectedConfiguration) {
  // Each name stands for a pair of files, the input in name.bu and the expected result in
  // name.ign.json. A new section needs both files and an entry in this list.
  for (const char* name :
       {"minimal", "passwd", "storage_files", "storage_disks", "systemd", "kernel_arguments", "ignition", "replace"}) {
    SCOPED_TRACE(name);
    std::string input = testdata(std::string("butane/") + name + ".bu");
    Json want = Json::parse(testdata(std::string("butane/") + name + ".ign.json"));
    TranslateResult r = translateOK(input);
    // Stricter than asking whether the report is fatal, since a single warning also makes the text
    // non-empty.
    EXPECT_EQ(r.report.toString(), "") << "no warnings expected";
    // Guards the parse below, which would throw on an empty configuration.
    ASSERT_FALSE(r.config.empty());
    Json got = Json::parse(r.config);
    // ordered_json stores an object as a sequence of pairs, so == also fails when the same keys
    // come in a different order. Both documents are dumped with the same indentation to make such
    // a difference visible.
    EXPECT_EQ(got, want) << "got:\n" << got.dump(2) << "\nwant:\n" << want.dump(2);
  }
}

TEST(ButaneTest, OutputIsPrettyByDefaultAndCompactOnRequest) {
  // One document serves both halves, so the two outputs may differ only in their layout.
  std::string doc = std::string(kHeader) + "kernel_arguments:\n  should_exist: [quiet]\n";
  auto pretty = TranslateButane(doc);
  ASSERT_TRUE(pretty) << pretty.error().message();
  // The default layout indents by two spaces, puts list items on their own lines and ends with a
  // newline.
  EXPECT_EQ(pretty->config,
            "{\n  \"ignition\": {\n    \"version\": \"3.4.0\"\n  },\n  \"kernelArguments\": {\n"
            "    \"shouldExist\": [\n      \"quiet\"\n    ]\n  }\n}\n");
  auto compact = TranslateButane(doc, TranslateOptions{.pretty = false});
  ASSERT_TRUE(compact) << compact.error().message();
  // The compact form has no spaces between tokens and no newline at the end, so the comparison is
  // on the text rather than on parsed JSON.
  EXPECT_EQ(compact->config, R"({"ignition":{"version":"3.4.0"},"kernelArguments":{"shouldExist":["quiet"]}})");
}

// These documents fail through the returned error, not through a report, because without a known
// variant and version there are no rules to check the rest against. The messages carry no
// position.
TEST(ButaneTest, DocumentsThatCannotBeReadFail) {
  struct Case {
    std::string yaml;
    std::string error;
  };
  // The variant is checked before the version, so a document holding only a version is told about
  // the variant. Empty text, a lone comment and a null variant all count as not given, while a
  // list or plain text at the top is a different error. Both values must match exactly: "Flatcar"
  // fails on its capital letter and "1.1.0-experimental" on its suffix.
  const Case cases[] = {
      {"", "variant must be given (supported: flatcar)"},
      {"# nothing but a comment\n", "variant must be given (supported: flatcar)"},
      {"version: 1.1.0\n", "variant must be given (supported: flatcar)"},
      {"variant: ~\nversion: 1.1.0\n", "variant must be given (supported: flatcar)"},
      {"variant: flatcar\n", "version must be given (supported: 1.1.0)"},
      {"variant: fcos\nversion: 1.5.0\n", "unknown variant \"fcos\" (supported: flatcar)"},
      {"variant: Flatcar\nversion: 1.1.0\n", "unknown variant \"Flatcar\" (supported: flatcar)"},
      {"variant: flatcar\nversion: 1.0.0\n", "unsupported version \"1.0.0\" of variant flatcar (supported: 1.1.0)"},
      {"variant: flatcar\nversion: 1.1.0-experimental\n",
       "unsupported version \"1.1.0-experimental\" of variant flatcar (supported: 1.1.0)"},
      {"variant: [flatcar]\nversion: 1.1.0\n", "variant must be text (supported: flatcar)"},
      {"- variant: flatcar\n", "expected a mapping at the top of the document"},
      {"just text\n", "expected a mapping at the top of the document"},
      {"variant: flatcar\nversion: 1.1.0\nstorage:\n  files:\n    - path: /a\xff\n",
       "the document holds text that is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    auto r = TranslateButane(c.yaml);
    ASSERT_FALSE(r) << c.yaml;
    // The whole message is compared, including the supported values in parentheses, so supporting
    // another variant or version means changing these texts too.
    EXPECT_EQ(r.error().message(), c.error) << c.yaml;
  }
}

// Syntax errors also come back as the returned error and not as a report, since there is no
// document tree to which paths could refer.
TEST(ButaneTest, MalformedYAMLFailsWithItsPosition) {
  // In order: a flow list that is never closed, a line indented to no open level, a second mapping
  // on one line, one closing brace too many, and the deep nesting. The last must come back as an
  // ordinary error without using up the stack.
  const std::string cases[] = {
      "variant: flatcar\nversion: 1.1.0\nstorage:\n  files: [\n",
      "variant: flatcar\nversion: 1.1.0\nsystemd:\n  units:\n    - name: a\n   bad indent: x\n",
      "variant: flatcar\nversion: 1.1.0\npasswd: users: x\n",
      "variant: flatcar\nversion: 1.1.0\nstorage: {files: []}}\n",
      // nesting deep enough to exhaust a recursive reader
      "variant: flatcar\nversion: 1.1.0\nstorage: " + std::string(100000, '[') + "\n",
  };
  for (const auto& yaml : cases) {
    auto r = TranslateButane(yaml);
    ASSERT_FALSE(r) << yaml;
    // Only the start is fixed. The line number and the wording after it may differ from case to
    // case.
    EXPECT_TRUE(r.error().message().starts_with("yaml: line ")) << r.error().message();
  }
}

// Wrong types, invalid values and local references: the report is fatal
// and names the place of each mistake.
TEST(ButaneTest, InvalidDocumentsGiveFatalReports) {
  struct Case {
    std::string body;  // after the variant and version
    // The complete list of expected errors in report order. The comparison is for equality, so an
    // additional error fails the case just as a missing one does.
    std::vector<std::string> errors;
  };
  // A well-formed value: the prefix and 64 hex digits. The case that uses it appends one more 0,
  // which makes 65 digits, so the hash is refused for its length alone.
  const std::string sha256 = "sha256-" + std::string(64, 'a');
  // Path segments are the Butane keys as written, and list items count from 0. Quoting decides the
  // type, so "420" and "true" in quotes are text. 08 is no integer because a leading 0 means
  // octal, which has no digit 8. 0o10000 is 4096, one above the largest mode, 4095. A duplicate is
  // reported at the later entry and names the earlier one; paths are compared across sections, so
  // a directory clashes with a file of the same path.
  const Case cases[] = {
      // types
      {"storage:\n  files:\n    - path: /a\n      mode: \"420\"\n", {"storage.files.0.mode: expected an integer"}},
      {"storage:\n  files:\n    - path: /a\n      mode: 08\n", {"storage.files.0.mode: expected an integer"}},
      {"storage:\n  files:\n    - path: /a\n      mode: 4.2\n", {"storage.files.0.mode: expected an integer"}},
      {"storage:\n  files:\n    path: /a\n", {"storage.files: expected a list"}},
      {"storage:\n  files:\n    - /a\n", {"storage.files.0: expected a mapping"}},
      {"storage: [files]\n", {"storage: expected a mapping"}},
      {"storage:\n  files:\n    - path: /a\n      overwrite: maybe\n",
       {"storage.files.0.overwrite: expected true or false"}},
      {"storage:\n  files:\n    - path: /a\n      overwrite: \"true\"\n",
       {"storage.files.0.overwrite: expected true or false"}},
      {"passwd:\n  users:\n    - name: core\n      uid: [1]\n", {"passwd.users.0.uid: expected an integer"}},
      {"passwd:\n  users:\n    - name: {first: core}\n",
       {"passwd.users.0.name: expected a string"}},
      {"passwd:\n  users:\n    - name: core\n      ssh_authorized_keys: ssh-ed25519 AAAA\n",
       {"passwd.users.0.ssh_authorized_keys: expected a list"}},
      {"passwd:\n  users:\n    - name: core\n      groups: [[wheel]]\n", {"passwd.users.0.groups.0: expected a string"}},
      {"kernel_arguments:\n  should_exist: [a, {b: c}]\n", {"kernel_arguments.should_exist.1: expected a string"}},
      // local file references
      {"storage:\n  files:\n    - path: /a\n      contents:\n        local: a.txt\n",
       {"storage.files.0.contents.local: local file references are not supported: there is no directory to embed "
        "files from"}},
      {"storage:\n  trees:\n    - local: tree\n",
       {"storage.trees: local file references are not supported: there is no directory to embed files from"}},
      {"systemd:\n  units:\n    - name: a.service\n      contents_local: a.service\n",
       {"systemd.units.0.contents_local: local file references are not supported: there is no directory to embed "
        "files from"}},
      {"systemd:\n  units:\n    - name: a.service\n      dropins:\n        - name: x.conf\n          contents_local: x\n",
       {"systemd.units.0.dropins.0.contents_local: local file references are not supported: there is no directory "
        "to embed files from"}},
      {"passwd:\n  users:\n    - name: core\n      ssh_authorized_keys_local: [id.pub]\n",
       {"passwd.users.0.ssh_authorized_keys_local: local file references are not supported: there is no directory "
        "to embed files from"}},
      // values Ignition rejects
      {"storage:\n  files:\n    - mode: 420\n", {"storage.files.0.path: required"}},
      {"storage:\n  files:\n    - path: etc/motd\n", {"storage.files.0.path: \"etc/motd\" is not an absolute path"}},
      {"storage:\n  files:\n    - path: /a\n      mode: 0o10000\n",
       {"storage.files.0.mode: invalid mode 4096: must be between 0 and 4095 (07777 octal)"}},
      {"storage:\n  directories:\n    - path: /a\n      mode: -1\n",
       {"storage.directories.0.mode: invalid mode -1: must be between 0 and 4095 (07777 octal)"}},
      {"storage:\n  files:\n    - path: /a\n  directories:\n    - path: /a\n",
       {"storage.directories.0.path: duplicate path \"/a\" (also at storage.files.0)"}},
      {"storage:\n  links:\n    - path: /a\n      target: /b\n    - path: /a\n      target: /c\n",
       {"storage.links.1.path: duplicate path \"/a\" (also at storage.links.0)"}},
      {"storage:\n  links:\n    - path: /a\n", {"storage.links.0.target: required"}},
      {"storage:\n  files:\n    - path: /a\n      user: {id: 0, name: root}\n",
       {"storage.files.0.user: only one of id and name may be given"}},
      {"storage:\n  files:\n    - path: /a\n      contents:\n        inline: x\n        source: https://e.com/x\n",
       {"storage.files.0.contents: only one of source, inline and local may be given"}},
      {"storage:\n  files:\n    - path: /a\n      contents:\n        inline: x\n        compression: gzip\n",
       {"storage.files.0.contents.compression: compression can only be given with source"}},
      {"storage:\n  files:\n    - path: /a\n      contents:\n        source: https://e.com/x.xz\n        compression: xz\n",
       {"storage.files.0.contents.compression: unsupported compression \"xz\" (supported: gzip)"}},
      {"storage:\n  files:\n    - path: /a\n      append:\n        - source: ftp://e.com/x\n",
       {"storage.files.0.append.0.source: unsupported URL \"ftp://e.com/x\" (schemes: http, https, tftp, s3, gs, "
        "arn, data)"}},
      {"storage:\n  files:\n    - path: /a\n      contents:\n        source: /etc/passwd\n",
       {"storage.files.0.contents.source: unsupported URL \"/etc/passwd\" (schemes: http, https, tftp, s3, gs, arn, "
        "data)"}},
      {"storage:\n  files:\n    - path: /a\n      contents:\n        source: https://e.com/x\n        verification:\n"
       "          hash: md5-abc\n",
       {"storage.files.0.contents.verification.hash: expected sha512-<128 hex digits> or sha256-<64 hex digits>"}},
      {"storage:\n  files:\n    - path: /a\n      contents:\n        source: https://e.com/x\n        verification:\n"
       "          hash: " + sha256 + "0\n",
       {"storage.files.0.contents.verification.hash: expected sha512-<128 hex digits> or sha256-<64 hex digits>"}},
      {"storage:\n  files:\n    - path: /a\n      contents:\n        source: https://e.com/x\n        http_headers:\n"
       "          - value: v\n",
       {"storage.files.0.contents.http_headers.0.name: required"}},
      {"storage:\n  filesystems:\n    - device: /dev/vdb\n      path: /srv\n      with_mount_unit: true\n",
       {"storage.filesystems.0.with_mount_unit: not supported by this translator"}},
      {"storage:\n  filesystems:\n    - device: /dev/vdb\n      path: srv\n",
       {"storage.filesystems.0.path: \"srv\" is not an absolute path"}},
      {"storage:\n  disks:\n    - wipe_table: true\n", {"storage.disks.0.device: required"}},
      {"storage:\n  disks:\n    - device: /dev/vdb\n    - device: /dev/vdb\n",
       {"storage.disks.1.device: duplicate device \"/dev/vdb\" (also at storage.disks.0)"}},
      {"systemd:\n  units:\n    - enabled: true\n", {"systemd.units.0.name: required"}},
      {"systemd:\n  units:\n    - name: hello\n",
       {"systemd.units.0.name: \"hello\" is not a systemd unit name (service, socket, timer, mount, ...)"}},
      {"systemd:\n  units:\n    - name: a.service\n    - name: a.service\n      mask: true\n",
       {"systemd.units.1.name: duplicate name \"a.service\" (also at systemd.units.0)"}},
      {"systemd:\n  units:\n    - name: a.service\n      dropins:\n        - name: override\n",
       {"systemd.units.0.dropins.0.name: drop-in name \"override\" must end in .conf"}},
      {"passwd:\n  users:\n    - uid: 1000\n", {"passwd.users.0.name: required"}},
      {"passwd:\n  groups:\n    - name: g\n    - name: g\n",
       {"passwd.groups.1.name: duplicate name \"g\" (also at passwd.groups.0)"}},
      {"storage:\n  files:\n    - path: /a\n      path: /b\n", {"storage.files.0.path: duplicate key"}},
      // several mistakes are all reported, in document order
      {"storage:\n  files:\n    - path: a\n      mode: x\nsystemd:\n  units:\n    - name: b\n",
       {"storage.files.0.mode: expected an integer", "storage.files.0.path: \"a\" is not an absolute path",
        "systemd.units.0.name: \"b\" is not a systemd unit name (service, socket, timer, mount, ...)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Order counts here. In the last case the mode of files.0 is reported ahead of its path,
    // although the path is written first: a value of the wrong type comes before a value that is
    // read but then refused.
    EXPECT_EQ(fatalEntries(std::string(kHeader) + c.body), c.errors);
  }
}

TEST(ButaneTest, ReportEntriesCarryTheirPosition) {
  std::string doc = std::string(kHeader) +
                    "storage:\n"
                    "  files:\n"
                    "    - path: /etc/a\n"
                    "      mode: \"644\"\n"
                    "      colour: blue\n";
  auto r = TranslateButane(doc);
  ASSERT_TRUE(r) << r.error().message();
  // Mistakes of both kinds are collected in one pass: the error in mode does not keep the unknown
  // key after it from being reported.
  ASSERT_EQ(r->report.entries.size(), 2u);
  const ButaneEntry& e = r->report.entries[0];
  EXPECT_EQ(e.kind, ButaneEntry::Kind::Error);
  EXPECT_EQ(e.line, 6);
  // The position is that of the value, not the key: six spaces, "mode:" in columns 7 to 11, a
  // space, then the opening quote in column 13. For an unknown key the position is the key itself,
  // hence column 7 for colour below.
  EXPECT_EQ(e.column, 13);
  // One entry per line in the form kind, path, message, position, with no newline after the last.
  EXPECT_EQ(r->report.toString(),
            "error: storage.files.0.mode: expected an integer (line 6, column 13)\n"
            "warning: storage.files.0.colour: unknown key, ignored (line 7, column 7)");
}

// Unknown keys are reported as warnings and left out; everything else
// still translates.
TEST(ButaneTest, UnknownKeysWarnAndAreIgnored) {
  // The unknown keys sit at different depths: the top level, a section, a list item and a nested
  // mapping. Two of them, permissions and enable, resemble real keys, to show that they are not
  // taken as mode or enabled.
  std::string doc = std::string(kHeader) +
                    "hostname: web1\n"
                    "storage:\n"
                    "  files:\n"
                    "    - path: /etc/motd\n"
                    "      permissions: 0644\n"
                    "      contents:\n"
                    "        inline: hi\n"
                    "        encoding: none\n"
                    "systemd:\n"
                    "  units:\n"
                    "    - name: a.service\n"
                    "      enable: true\n"
                    "      enabled: true\n"
                    "  target: multi-user.target\n";
  TranslateResult r = translateOK(doc);
  EXPECT_FALSE(r.report.isFatal());
  std::vector<std::string> warnings;
  for (const auto& e : r.report.entries) {
    EXPECT_EQ(e.kind, ButaneEntry::Kind::Warning) << e.toString();
    EXPECT_EQ(e.message, "unknown key, ignored");
    warnings.push_back(e.path);
  }
  // The warnings follow the order of the document, from the outermost hostname to target at the
  // end.
  EXPECT_EQ(warnings, (std::vector<std::string>{"hostname", "storage.files.0.permissions",
                                                "storage.files.0.contents.encoding", "systemd.units.0.enable",
                                                "systemd.target"}));
  // The file has no mode, since permissions was ignored, and its inline text has become a data
  // URL. Key order matters in the comparison: enabled stands before name although the document
  // gives the name first, so the order comes from the translator and not from the input.
  Json want = Json::parse(R"({"ignition": {"version": "3.4.0"},
    "storage": {"files": [{"path": "/etc/motd", "contents": {"source": "data:,hi"}}]},
    "systemd": {"units": [{"enabled": true, "name": "a.service"}]}})");
  EXPECT_EQ(Json::parse(r.config), want);
}

// Integers are read the way Butane's own YAML reader reads them; modes are
// written in octal by habit.
TEST(ButaneTest, IntegerAndBooleanSpellings) {
  struct Case {
    const char* text;
    int64_t mode;
  };
  // Every spelling but the last two stands for 420: 0644 is 6*64 + 4*8 + 4, 0x1a4 is 256 + 160 +
  // 4, and 0b110100100 is 256 + 128 + 32 + 4. A leading 0 means octal with or without the letter
  // o, and an underscore between digits is skipped. 07777 is the largest mode accepted.
  const Case ints[] = {{"420", 420},   {"0644", 420},       {"0o644", 420},  {"0O644", 420}, {"0x1a4", 420},
                       {"0X1A4", 420}, {"0b110100100", 420}, {"4_20", 420},   {"+420", 420},  {"0", 0},
                       {"07777", 4095}};
  for (const auto& c : ints) {
    SCOPED_TRACE(c.text);
    Json got = configOf(std::string(kHeader) + "storage:\n  directories:\n    - path: /d\n      mode: " + c.text + "\n");
    // On a non-const Json, [] adds a null for a missing key, so a mode that was left out fails the
    // comparison instead of stopping the test. This is what proves that mode 0 is written out and
    // not treated as absent.
    EXPECT_EQ(got["storage"]["directories"][0]["mode"], c.mode);
  }
  struct BoolCase {
    const char* text;
    bool value;
  };
  // Besides true and false, the older YAML words yes, no, on and off count as booleans, and
  // capitals are accepted in the spellings listed.
  const BoolCase bools[] = {{"true", true}, {"True", true}, {"yes", true},   {"on", true},
                            {"false", false}, {"FALSE", false}, {"no", false}, {"off", false}};
  for (const auto& c : bools) {
    SCOPED_TRACE(c.text);
    Json got = configOf(std::string(kHeader) + "storage:\n  directories:\n    - path: /d\n      overwrite: " + c.text +
                        "\n");
    // As with mode 0, an explicit false has to appear in the output; only a missing or null value
    // is left out.
    EXPECT_EQ(got["storage"]["directories"][0]["overwrite"], c.value);
  }
  // Integers too large for Ignition's int.
  EXPECT_EQ(fatalEntries(std::string(kHeader) + "passwd:\n  users:\n    - name: a\n      uid: 9223372036854775808\n"),
            (std::vector<std::string>{"passwd.users.0.uid: expected an integer"}));
}

// Absent, null and empty values are left out of the configuration.
TEST(ButaneTest, EmptyValuesAreLeftOut) {
  // Covers a section without a value, empty lists, an explicit null and empty mappings.
  // kernel_arguments goes one step further: it holds a key, but once the empty list is dropped
  // nothing remains, so the section itself disappears too.
  Json got = configOf(std::string(kHeader) +
                      "passwd:\n"
                      "storage:\n"
                      "  files: []\n"
                      "  directories:\n"
                      "    - path: /d\n"
                      "      mode: ~\n"
                      "      user: {}\n"
                      "systemd: {}\n"
                      "kernel_arguments:\n"
                      "  should_exist: []\n");
  // Comparing the whole document catches any leftover null, {} or []. The ignition version stays
  // whatever the input holds, and the directory keeps its path.
  EXPECT_EQ(got, Json::parse(R"({"ignition": {"version": "3.4.0"}, "storage": {"directories": [{"path": "/d"}]}})"));
}

TEST(ButaneTest, DataURLsEncodeTheShorterWay) {
  struct Case {
    // A std::string and not a C string, because one case starts with a zero byte and needs its
    // explicit length of 3.
    std::string data;
    std::string url;
  };
  // Escaping turns a byte into three characters, while base64 adds ";base64" and four characters
  // for each started group of three bytes. Three escaped bytes take 9 characters against 7 + 4 =
  // 11, so they stay escaped. Seven bytes of 0xff would take 21 against 7 + 12 = 19, so base64
  // wins. Letters, digits and -_.!~*'() stay as they are; other characters, such as / and +,
  // become % and two upper-case hex digits.
  const Case cases[] = {
      {"", "data:,"},
      {"hello world\n", "data:,hello%20world%0A"},
      {"-_.!~*'()", "data:,-_.!~*'()"},
      {"path/to/file?x=1#y%z+w", "data:,path%2Fto%2Ffile%3Fx%3D1%23y%25z%2Bw"},
      {std::string("\x00\x01\xff", 3), "data:,%00%01%FF"},
      // mostly binary: base64, with each padding length
      {std::string(7, '\xff'), "data:;base64,/////////w=="},
      {std::string(8, '\xff'), "data:;base64,//////////8="},
      {std::string(9, '\xff'), "data:;base64,////////////"},
  };
  for (const auto& c : cases) EXPECT_EQ(DataURL(c.data), c.url) << c.url;
}

}  // namespace
}  // namespace kiln::provision
