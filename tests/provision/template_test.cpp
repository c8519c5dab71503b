// The [[ ]] template engine: every construct, trim markers, nesting, and
// the errors for bad templates and missing fields.
#include <gtest/gtest.h>

#include "provision/template.h"

namespace kiln::provision {
namespace {

// Most kinds of value appear both filled and empty or zero, so that if and range can be tested
// either way. The second disk has size 0 for the case of an if inside a range.
TemplateValue sampleData() {
  return TemplateValue::map({
      {"Name", "web01"},
      {"Empty", ""},
      {"CPUs", 2},
      {"Zero", 0},
      {"Yes", true},
      {"No", false},
      {"Keys", TemplateValue::list({"ssh-ed25519 AAA a@x", "ssh-rsa BBB b@y"})},
      {"None", TemplateValue::list({})},
      {"Disks", TemplateValue(TemplateValue::List{TemplateValue::map({{"Name", "data"}, {"SizeGiB", 10}}),
                                                  TemplateValue::map({{"Name", "logs"}, {"SizeGiB", 0}})})},
      {"Nested", TemplateValue::map({{"Inner", TemplateValue::map({{"Leaf", "deep"}})}})},
  });
}

// Both texts are C strings and end at the first NUL, so text with a NUL byte needs a test of its
// own further down.
struct RenderCase {
  const char* name;
  const char* text;
  const char* want;
};

TEST(TemplateTest, RendersEachConstruct) {
  // A range moves the dot to the element, while $ stays at the top: that is why $.Name gives
  // "web01" beside "data". The nested case runs 2 disks times 2 keys, giving "kk" per disk. A list
  // prints in square brackets and a record in braces with its values alone. A trim marker removes
  // all white space on its side, line breaks included, but only as part of the marker: in "]] -b"
  // the dash is plain text. Inside a comment, brackets do not end the action.
  const RenderCase cases[] = {
      {"plain text", "hello\n", "hello\n"},
      {"field", "host: [[ .Name ]]\n", "host: web01\n"},
      {"field without spaces", "[[.Name]]", "web01"},
      {"integer field", "cpus=[[ .CPUs ]]", "cpus=2"},
      {"boolean field", "[[ .Yes ]]/[[ .No ]]", "true/false"},
      {"list printed", "[[ .Keys ]]", "[ssh-ed25519 AAA a@x ssh-rsa BBB b@y]"},
      {"record printed", "[[ range .Disks ]][[ . ]];[[ end ]]", "{data 10};{logs 0};"},
      {"nested field", "[[ .Nested.Inner.Leaf ]]", "deep"},
      {"dot at top is the data", "[[ .Nested.Inner ]]", "{deep}"},
      {"range over text list", "[[ range .Keys ]]<[[ . ]]>[[ end ]]", "<ssh-ed25519 AAA a@x><ssh-rsa BBB b@y>"},
      {"range over records", "[[ range .Disks ]][[ .Name ]]=[[ .SizeGiB ]] [[ end ]]", "data=10 logs=0 "},
      {"range empty gives nothing", "a[[ range .None ]]x[[ end ]]b", "ab"},
      {"range else on empty", "[[ range .None ]]x[[ else ]]none[[ end ]]", "none"},
      {"range else not taken", "[[ range .Keys ]]k[[ else ]]none[[ end ]]", "kk"},
      {"root inside range", "[[ range .Disks ]][[ $.Name ]]-[[ .Name ]] [[ end ]]", "web01-data web01-logs "},
      {"if true text", "[[ if .Name ]]yes[[ end ]]", "yes"},
      {"if empty text", "[[ if .Empty ]]yes[[ else ]]no[[ end ]]", "no"},
      {"if zero", "[[ if .Zero ]]yes[[ else ]]no[[ end ]]", "no"},
      {"if nonzero", "[[ if .CPUs ]]yes[[ else ]]no[[ end ]]", "yes"},
      {"if false", "[[ if .No ]]yes[[ else ]]no[[ end ]]", "no"},
      {"if true", "[[ if .Yes ]]yes[[ else ]]no[[ end ]]", "yes"},
      {"if empty list", "[[ if .None ]]yes[[ else ]]no[[ end ]]", "no"},
      {"if list", "[[ if .Keys ]]yes[[ else ]]no[[ end ]]", "yes"},
      {"else if chain", "[[ if .No ]]a[[ else if .Zero ]]b[[ else if .CPUs ]]c[[ else ]]d[[ end ]]", "c"},
      {"else if falls to else", "[[ if .No ]]a[[ else if .Zero ]]b[[ else ]]d[[ end ]]", "d"},
      {"if inside range", "[[ range .Disks ]][[ if .SizeGiB ]][[ .Name ]][[ else ]]-[[ end ]][[ end ]]", "data-"},
      {"range inside if inside range",
       "[[ range .Disks ]][[ .Name ]]:[[ if $.Keys ]][[ range $.Keys ]]k[[ end ]][[ end ]];[[ end ]]", "data:kk;logs:kk;"},
      {"trim left", "a  \n\t [[- .Name ]]", "aweb01"},
      {"trim right", "[[ .Name -]] \n\n b", "web01b"},
      {"trim both", "x \n [[- .Name -]] \n y", "xweb01y"},
      {"dash without space is not a trim", "a [[ .Name ]] -b", "a web01 -b"},
      {"trimmed list under a heading",
       "ssh_authorized_keys:\n[[- range .Keys ]]\n      - [[ . ]]\n[[- end ]]\n",
       "ssh_authorized_keys:\n      - ssh-ed25519 AAA a@x\n      - ssh-rsa BBB b@y\n"},
      {"comment", "a[[/* a note */]]b", "ab"},
      {"comment with trims", "a \n [[- /* note */ -]] \n b", "ab"},
      {"comment may hold brackets", "a[[/* ]] [[ */]]b", "ab"},
      {"curly braces pass through", "{{ .Name }} [[ .Name ]]", "{{ .Name }} web01"},
      {"closing marker in plain text", "]] [[ .Name ]] ]]", "]] web01 ]]"},
      {"multi-line action", "[[\n.Name\n]]", "web01"},
  };
  const TemplateValue data = sampleData();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = RenderTemplate("raw", c.text, data);
    // The render must have succeeded before *got is read; a failure ends the test with the
    // engine's message.
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(TemplateTest, TextWithoutMarkersIsUnchangedByteForByte) {
  std::string text = "#cloud-config\r\n{{ not a template }}\n";
  // The NUL is added separately because a literal turned into a std::string would end at it.
  text.push_back('\0');
  // These bytes are not valid UTF-8, and the brackets come close to a marker without being one: "[
  // [" is split by a space and "[\n[" by a line break. A closing marker with no opening one is
  // ordinary text.
  text += "\xff\xfe ]] [ [ -]] [\n[ \t  \n";
  auto got = RenderTemplate("raw", text, TemplateValue::map({}));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, text);
  // Data is not even looked at.
  got = RenderTemplate("raw", "", TemplateValue(5));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "");
}

struct ErrorCase {
  const char* name;
  const char* text;
  const char* want;
};

TEST(TemplateTest, ReportsErrorsWithTemplateNameAndLine) {
  const ErrorCase cases[] = {
      {"unknown field", "a\nb [[ .Missing ]]",
       "template: raw:2: executing \"raw\" at <.Missing>: can't evaluate field Missing"},
      {"line counted through trimmed text", "a\n\n  [[- .Name ]]\n[[ .Name -]]\n\n[[ .Missing ]]",
       "template: raw:6: executing \"raw\" at <.Missing>: can't evaluate field Missing"},
      {"line counted through comments", "[[/* one\ntwo\n*/]] [[ .Missing ]]",
       "template: raw:3: executing \"raw\" at <.Missing>: can't evaluate field Missing"},
      {"unknown nested field", "[[ .Nested.Inner.Nope ]]",
       "template: raw:1: executing \"raw\" at <.Nested.Inner.Nope>: can't evaluate field Nope"},
      {"field of text", "[[ .Name.First ]]",
       "template: raw:1: executing \"raw\" at <.Name.First>: can't evaluate field First in type text"},
      {"unknown field in range element", "[[ range .Keys ]]\n[[ .Name ]][[ end ]]",
       "template: raw:2: executing \"raw\" at <.Name>: can't evaluate field Name in type text"},
      {"unknown field in if", "[[ if .Nope ]]x[[ end ]]",
       "template: raw:1: executing \"raw\" at <.Nope>: can't evaluate field Nope"},
      {"range over text", "[[ range .Name ]]x[[ end ]]",
       "template: raw:1: executing \"raw\" at <.Name>: range can't iterate over text"},
      {"unclosed action", "line1\nline2 [[ .Name", "template: raw:2: unclosed action"},
      {"unclosed action at end", "[[", "template: raw:1: unclosed action"},
      {"end without block", "a\n[[ end ]]", "template: raw:2: unexpected [[end]]"},
      {"else without block", "[[ else ]]", "template: raw:1: unexpected [[else]]"},
      {"missing end", "[[ range .Keys ]]\nx\n", "template: raw:3: unexpected EOF: missing [[end]] for [[range]] on line 1"},
      {"missing end of inner block", "[[ if .Name ]][[ if .Yes ]]x[[ end ]]",
       "template: raw:1: unexpected EOF: missing [[end]] for [[if]] on line 1"},
      {"two elses", "[[ if .Name ]]a[[ else ]]b[[ else ]]c[[ end ]]",
       "template: raw:1: unexpected [[else]]: only one else per block"},
      {"empty action", "[[ ]]", "template: raw:1: missing value for command"},
      {"if without operand", "[[ if ]]x[[ end ]]", "template: raw:1: missing value for if"},
      {"range without operand", "[[ range ]]x[[ end ]]", "template: raw:1: missing value for range"},
      {"unknown function", "[[ upper .Name ]]", "template: raw:1: function \"upper\" not defined"},
      {"two operands", "[[ .Name .CPUs ]]", "template: raw:1: unexpected \".CPUs\" after \".Name\" in command"},
      {"bad field name", "[[ .Name. ]]", "template: raw:1: bad field name in \".Name.\""},
      {"double dot", "[[ ..Name ]]", "template: raw:1: bad field name in \"..Name\""},
      {"unclosed comment", "[[/* never closed", "template: raw:1: unclosed comment"},
      {"text after comment", "[[/* c */ .Name ]]", "template: raw:1: comment ends before closing delimiter"},
      {"words after end", "[[ if .Name ]]x[[ end .Name ]]", "template: raw:1: unexpected \".Name\" in end"},
      {"else range", "[[ range .Keys ]]x[[ else if .Name ]]y[[ end ]]", "template: raw:1: unexpected \"if\" in else"},
  };
  const TemplateValue data = sampleData();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = RenderTemplate("raw", c.text, data);
    // *got is streamed only when the assertion fails, which is when there is a value to show.
    ASSERT_FALSE(got) << "rendered: " << *got;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(TemplateTest, ErrorsNameTheTemplate) {
  // The name has a space and appears twice in the message. This is the label that guest file
  // rendering passes in, so its error texts depend on this format.
  auto got = RenderTemplate("file user-data", "[[ .X ]]", TemplateValue::map({}));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "template: file user-data:1: executing \"file user-data\" at <.X>: can't evaluate field X");
}

TEST(TemplateTest, RefusesNestingTooDeep) {
  std::string text;
  // The blocks are left open on purpose. The error must be about the depth and not about a missing
  // end, so the limit has to act while blocks are being opened, before the end of the text.
  for (int i = 0; i < 500; ++i) text += "[[ if .Yes ]]";
  auto got = RenderTemplate("raw", text, sampleData());
  ASSERT_FALSE(got);
  // Only part of the message is compared, so the exact limit can change as long as 500 levels
  // exceed it.
  EXPECT_NE(got.error().message().find("nesting too deep"), std::string::npos) << got.error().message();
}

// Ranges inside ranges multiply work and output: a text of a few hundred
// bytes must not render gigabytes or spin for hours. Below the bounds the
// same nesting renders in full.
TEST(TemplateTest, WorkAndOutputAreBounded) {
  // Keys has two entries, so every level doubles the work and the body runs 2^depth times. The
  // ranges need $.Keys because inside the first one the dot is a text, which has no fields.
  auto nested = [](int depth, const std::string& body) {
    std::string t;
    for (int i = 0; i < depth; ++i) t += "[[ range $.Keys ]]";
    t += body;
    for (int i = 0; i < depth; ++i) t += "[[ end ]]";
    return t;
  };
  const std::string kilobyte(1024, 'k');
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // empty: renders
    size_t size;       // of the output when it renders
  };
  // 2^14 times 1024 bytes is 16777216, exactly kMaxTemplateOutput, so reaching the limit is
  // allowed and passing it is not. One level more would give 32 MiB and fails on output, far below
  // the step limit. The last case writes nothing, so only the step count can stop it: 21 levels
  // would run 2^21 - 1 = 2097151 ranges, more than 1000000.
  const Case cases[] = {
      {"2^14 outputs of 1 KiB: 16 MiB", nested(14, kilobyte), "", kMaxTemplateOutput},
      {"2^15 outputs of 1 KiB", nested(15, kilobyte), "template: t:1: output larger than 16 MiB", 0},
      {"2^21 ranges without output", nested(21, ""), "template: t:1: more than 1000000 steps", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = RenderTemplate("t", c.text, sampleData());
    // An empty want marks a case that must render. Only the size is compared, which keeps 16 MiB
    // of text out of a failure message.
    if (c.want.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->size(), c.size);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
}

TEST(TemplateTest, ValueTruthinessAndText) {
  struct Case {
    TemplateValue v;
    bool truthy;
    const char* text;
  };
  // Zero, false and anything empty count as false, and a negative number is true. The first two
  // cases also guard the constructors: a string literal is a pointer and converts to bool by
  // itself, so if it were taken that way "" would be truthy and print "true". Empty containers
  // still print their brackets, though they are false.
  const Case cases[] = {
      {TemplateValue(""), false, ""},
      {TemplateValue("x"), true, "x"},
      {TemplateValue(0), false, "0"},
      {TemplateValue(-3), true, "-3"},
      {TemplateValue(false), false, "false"},
      {TemplateValue(true), true, "true"},
      {TemplateValue::list({}), false, "[]"},
      {TemplateValue::list({"a", "b"}), true, "[a b]"},
      {TemplateValue::map({}), false, "{}"},
      {TemplateValue::map({{"A", 1}, {"B", "two"}}), true, "{1 two}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.v.truthy(), c.truthy);
    EXPECT_EQ(c.v.toString(), c.text);
  }
}

}  // namespace
}  // namespace kiln::provision
