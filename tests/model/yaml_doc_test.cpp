// The YAML document tree the manifest decoder reads: node kinds, tags and
// text for every scalar style, marks, anchors and aliases (and their
// limits), only the first document, raw control characters, and the
// wording of syntax errors; then the same through vmFromYAML.
#include "model/yaml_doc.h"

#include <gtest/gtest.h>

#include "model/yaml.h"

namespace kiln::model {
namespace {

using yamldoc::Kind;
using yamldoc::Node;

// A scalar without an explicit tag carries one of these two tags. They keep `2` and `"2"` apart
// although both have the text 2, and the decoder relies on that to refuse quoted text for an
// integer.
constexpr std::string_view kPlain = yamldoc::kPlainTag;
// Block scalars (`|` and `>`) and scalars marked with a bare `!` carry this tag too, not just
// those in quotation marks.
constexpr std::string_view kQuoted = yamldoc::kQuotedTag;

// The check is an EXPECT because GoogleTest's ASSERT macros need a function returning void. After
// a failed parse the caller gets a default Node and goes on, so tests assert the kind or size
// before they index into the result.
Node parseOK(std::string_view text) {
  auto r = yamldoc::parse(text);
  EXPECT_TRUE(r.has_value()) << text << "\n" << (r ? "" : r.error().message());
  return r ? std::move(*r) : Node{};
}

// The value under `key` of a mapping root.
const Node& at(const Node& map, std::string_view key) {
  // Static because it is returned by reference and has to outlive the call. A missing key records
  // a failure and yields this default node, so the caller's remaining checks still run.
  static const Node missing;
  // The first match wins, so a repeated key can be reached by index but not through this function.
  // Keys that are collections have no text to look up and also need an index.
  for (size_t i = 0; i < map.size(); ++i) {
    if (map.key(i).text == key) return map.value(i);
  }
  ADD_FAILURE() << "no key " << key;
  return missing;
}

struct ScalarCase {
  const char* name;
  const char* text;  // a one-key mapping "v: ..."
  Kind kind;
  std::string_view tag;
  // A std::string and not a C string, so that a wanted text can hold a NUL: "x\0y" is built with
  // an explicit length of 3.
  std::string want;
};

void PrintTo(const ScalarCase& c, std::ostream* os) { *os << c.name; }

class YamlDocScalars : public testing::TestWithParam<ScalarCase> {};

TEST_P(YamlDocScalars, KindTagAndText) {
  const auto& c = GetParam();
  Node root = parseOK(c.text);
  // Fatal on purpose: at() walks key and value pairs, which make sense on a mapping alone.
  ASSERT_TRUE(root.isMapping()) << c.text;
  const Node& v = at(root, "v");
  EXPECT_EQ(v.kind, c.kind);
  EXPECT_EQ(v.tag, c.tag);
  EXPECT_EQ(v.text, c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, YamlDocScalars,
    testing::Values(
        ScalarCase{"plain", "v: web server\n", Kind::Scalar, kPlain, "web server"},
        ScalarCase{"plain_number", "v: 0x1F\n", Kind::Scalar, kPlain, "0x1F"},
        ScalarCase{"plain_multiline", "v: one\n  two\n\n  three\n", Kind::Scalar, kPlain, "one two\nthree"},
        ScalarCase{"plain_with_comment", "v: a # note\n", Kind::Scalar, kPlain, "a"},
        ScalarCase{"single_quoted", "v: 'it''s # not a comment'\n", Kind::Scalar, kQuoted, "it's # not a comment"},
        ScalarCase{"double_quoted_escapes", R"(v: "a\tb\n\x41\u00e9\\\"")", Kind::Scalar, kQuoted,
                   "a\tb\nA\xc3\xa9\\\""},
        ScalarCase{"double_quoted_nul", R"(v: "x\0y")", Kind::Scalar, kQuoted, std::string("x\0y", 3)},
        ScalarCase{"literal_clip", "v: |\n  line 1\n   line 2\n\n", Kind::Scalar, kQuoted, "line 1\n line 2\n"},
        ScalarCase{"literal_strip", "v: |-\n  a\n  b\n", Kind::Scalar, kQuoted, "a\nb"},
        ScalarCase{"literal_keep", "v: |+\n  a\n\n", Kind::Scalar, kQuoted, "a\n\n"},
        ScalarCase{"folded", "v: >\n  a\n  b\n\n  c\n", Kind::Scalar, kQuoted, "a b\nc\n"},
        ScalarCase{"quoted_null_word_is_text", "v: \"null\"\n", Kind::Scalar, kQuoted, "null"},
        ScalarCase{"tilde_is_null", "v: ~\n", Kind::Null, "?", ""},
        ScalarCase{"null_word", "v: NULL\n", Kind::Null, "?", ""},
        ScalarCase{"empty_is_null", "v:\n", Kind::Null, "?", ""},
        ScalarCase{"str_tag", "v: !!str 2\n", Kind::Scalar, "tag:yaml.org,2002:str", "2"},
        ScalarCase{"int_tag_on_quoted", "v: !!int \"2\"\n", Kind::Scalar, "tag:yaml.org,2002:int", "2"},
        ScalarCase{"binary_tag", "v: !!binary |\n  aGk=\n", Kind::Scalar, "tag:yaml.org,2002:binary", "aGk=\n"},
        ScalarCase{"verbatim_tag", "v: !<tag:yaml.org,2002:bool> yes\n", Kind::Scalar, "tag:yaml.org,2002:bool",
                   "yes"},
        ScalarCase{"non_specific_tag", "v: ! 12\n", Kind::Scalar, kQuoted, "12"},
        ScalarCase{"local_tag", "v: !thing x\n", Kind::Scalar, "!thing", "x"},
        ScalarCase{"tagged_null_word_is_text", "v: !!str null\n", Kind::Scalar, "tag:yaml.org,2002:str", "null"},
        ScalarCase{"tagged_empty_is_text", "v: !!str\nw: 1\n", Kind::Scalar, "tag:yaml.org,2002:str", ""},
        // Characters YAML does not allow raw, as yaml-cpp writes them.
        ScalarCase{"raw_controls", "v: \"a\x7f\xc2\x80\xef\xbf\xbf\x01z\"\n", Kind::Scalar, kQuoted,
                   "a\x7f\xc2\x80\xef\xbf\xbf\x01z"},
        // YAML 1.1 line breaks and lone CRs, written raw by yaml-cpp, are text;
        // CR LF still ends a line.
        ScalarCase{"raw_breaks", "v: a\xe2\x80\xa8" "b\xe2\x80\xa9" "c\xc2\x85" "d\re\n", Kind::Scalar, kPlain,
                   "a\xe2\x80\xa8" "b\xe2\x80\xa9" "c\xc2\x85" "d\re"},
        ScalarCase{"crlf", "v: a\r\nw: b\r\n", Kind::Scalar, kPlain, "a"},
        // A block whose first line starts with a tab after the indentation.
        ScalarCase{"literal_leading_tab", "v: |\n    \tx\n    y\n", Kind::Scalar, kQuoted, "\tx\ny\n"},
        ScalarCase{"literal_leading_tab_after_blank", "v: |- # note\n\n  \t\ta\n", Kind::Scalar, kQuoted,
                   "\n\t\ta"},
        ScalarCase{"tab_separator_is_not_text", "v:\n  [a,\n  \tb]\n", Kind::Sequence, "", ""},
        // Private-use characters are kept as written, with or without the above
        // (the shield then uses the other private-use plane).
        ScalarCase{"private_use", "v: \"\xf3\xb0\x80\x81\"\n", Kind::Scalar, kQuoted, "\xf3\xb0\x80\x81"},
        ScalarCase{"controls_and_one_plane", "v: \"\x7f \xf3\xb0\x80\x81\"\n", Kind::Scalar, kQuoted,
                   "\x7f \xf3\xb0\x80\x81"}),
    [](const auto& info) { return std::string(info.param.name); });

// One document mixes the collection forms so that each is also checked next to the others: a wrong
// end of one collection would shift or swallow the keys that follow.
TEST(YamlDoc, BlockAndFlowCollections) {
  Node root = parseOK(
      "# leading comment\n"
      "---\n"
      "list:\n"
      "  - a\n"
      "  - [b, 'c', {d: e}]\n"
      "indentless:\n"
      "- x\n"
      "flow: {k: v, empty: , other: [1, 2]}\n"
      "? complex key\n"
      ": complex value\n"
      "[1, 2]: skipped by the decoder\n"
      "pairs: [p: q]\n");
  ASSERT_TRUE(root.isMapping());
  // The six keys include the sequence `[1, 2]`. It is the fifth entry and is read below as key(4),
  // since at() finds keys by their text.
  ASSERT_EQ(root.size(), 6u);

  const Node& list = at(root, "list");
  ASSERT_TRUE(list.isSequence());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list.item(0).text, "a");
  const Node& inner = list.item(1);
  ASSERT_TRUE(inner.isSequence());
  ASSERT_EQ(inner.size(), 3u);
  // Quoting is remembered inside flow collections as well: 'c' keeps the quoted tag.
  EXPECT_EQ(inner.item(1).tag, kQuoted);
  ASSERT_TRUE(inner.item(2).isMapping());
  EXPECT_EQ(at(inner.item(2), "d").text, "e");

  // The dash stands in the same column as the key, and the sequence still belongs to that key.
  ASSERT_EQ(at(root, "indentless").size(), 1u);
  EXPECT_EQ(at(root, "indentless").item(0).text, "x");

  const Node& flow = at(root, "flow");
  ASSERT_TRUE(flow.isMapping());
  EXPECT_EQ(at(flow, "k").text, "v");
  // Nothing between the colon and the comma gives a null node, not an empty text.
  EXPECT_TRUE(at(flow, "empty").isNull());
  EXPECT_EQ(at(flow, "other").size(), 2u);

  // The explicit `? key` form ends up as an ordinary pair, no different from `key: value`.
  EXPECT_EQ(at(root, "complex key").text, "complex value");
  EXPECT_TRUE(root.key(4).isSequence());
  const Node& pairs = at(root, "pairs");
  ASSERT_EQ(pairs.size(), 1u);
  // A lone `p: q` inside a flow sequence forms a mapping of one pair, so the single item of the
  // list is a mapping.
  EXPECT_EQ(at(pairs.item(0), "p").text, "q");
}

TEST(YamlDoc, DuplicateKeysAreKeptInOrder) {
  Node root = parseOK("id: a\nname: b\nid: c\n");
  ASSERT_EQ(root.size(), 3u);
  EXPECT_EQ(root.key(2).text, "id");
  EXPECT_EQ(root.value(2).text, "c");
  EXPECT_EQ(root.key(2).mark.line, 2u);
}

TEST(YamlDoc, MarksCountFromZeroAndIncludeProperties) {
  Node root = parseOK("a: x\nb:\n  c: 1\nd: &anchor\n  - y\ne:   !!str z\n");
  EXPECT_EQ(root.mark.line, 0u);
  EXPECT_EQ(root.key(0).mark.column, 0u);
  EXPECT_EQ(at(root, "a").mark.line, 0u);
  EXPECT_EQ(at(root, "a").mark.column, 3u);
  // A block mapping starts at its first key.
  EXPECT_EQ(at(root, "b").mark.line, 2u);
  EXPECT_EQ(at(root, "b").mark.column, 2u);
  // Anchors and tags belong to the node they precede.
  EXPECT_EQ(at(root, "d").mark.line, 3u);
  EXPECT_EQ(at(root, "d").mark.column, 3u);
  EXPECT_EQ(at(root, "e").mark.line, 5u);
  // Three spaces follow the colon, so `!!str` starts in column 5; the text z comes later and does
  // not set the mark.
  EXPECT_EQ(at(root, "e").mark.column, 5u);
}

TEST(YamlDoc, EmptyDocumentsAreNull) {
  // Among these are an explicit null and a lone UTF-8 byte order mark. None is a syntax error,
  // which lets a manifest with nothing but comments decode as an empty one.
  for (const char* text : {"", "\n", "# comment\n", "---\n", "--- # c\n...\n", "~\n", "\xef\xbb\xbf"}) {
    Node root = parseOK(text);
    EXPECT_TRUE(root.isNull()) << text;
  }
}

TEST(YamlDoc, OnlyTheFirstDocumentIsRead) {
  // The third document has an unclosed bracket on purpose: reading that far would make the parse
  // fail.
  Node root = parseOK("a: 1\n---\nb: 2\n--- [unclosed\n");
  ASSERT_TRUE(root.isMapping());
  ASSERT_EQ(root.size(), 1u);
  EXPECT_EQ(root.key(0).text, "a");
  // After the root only the next token is looked at: text that cannot
  // continue the root ends it...
  EXPECT_TRUE(parseOK("[a]\nb: c\n").isSequence());
  // ...but a token that is itself malformed is an error.
  auto bad = yamldoc::parse("x\ny: z\n");
  ASSERT_FALSE(bad.has_value());
  // A plain scalar may run on to the next line, so y is taken as more of the text x, and the colon
  // after it, in column 2 counted from one, cannot start a value. In the case above, the closing
  // bracket had already ended the root.
  EXPECT_EQ(bad.error().message(), "yaml: line 2, column 2: illegal map value");
  // The `...` marker ends the first document just as a further `---` does.
  EXPECT_EQ(parseOK("--- x\n...\n--- y\n").text, "x");
}

TEST(YamlDoc, AliasesCopyTheAnchoredNode) {
  // The anchor &t sits inside the mapping of &b and is still usable outside it. &w is defined
  // twice, and an alias takes the latest definition before it: `again` gets hello and `latest`
  // gets bye.
  Node root = parseOK(
      "base: &b {cpus: 2, tags: &t [x, y]}\n"
      "copy: *b\n"
      "tags: *t\n"
      "word: &w hello\n"
      "again: *w\n"
      "redefined: &w bye\n"
      "latest: *w\n");
  const Node& copy = at(root, "copy");
  ASSERT_TRUE(copy.isMapping());
  EXPECT_EQ(at(copy, "cpus").text, "2");
  // The copy keeps the marks of the anchored node.
  EXPECT_EQ(copy.mark.line, 0u);
  // Column 6 is where `&b` starts, as an anchor counts as part of its node.
  EXPECT_EQ(copy.mark.column, 6u);
  ASSERT_EQ(at(root, "tags").size(), 2u);
  EXPECT_EQ(at(root, "tags").item(1).text, "y");
  EXPECT_EQ(at(root, "again").text, "hello");
  EXPECT_EQ(at(root, "latest").text, "bye");
}

struct BadDoc {
  const char* name;
  // Owned strings, because some documents are built at run time: the alias bomb and the 300 nested
  // brackets.
  std::string text;
  std::string want;
};

void PrintTo(const BadDoc& c, std::ostream* os) { *os << c.name; }

// Nine aliases per level, nine levels: 9^9 nodes if expanded.
std::string aliasBomb() {
  std::string text = "l0: &l0 [x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= 9; ++i) {
    std::string prev = "*l" + std::to_string(i - 1);
    text += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [" + prev;
    // Eight more after the one already written make nine aliases.
    for (int k = 0; k < 8; ++k) text += ", " + prev;
    text += "]\n";
  }
  return text;
}

class YamlDocErrors : public testing::TestWithParam<BadDoc> {};

TEST_P(YamlDocErrors, Message) {
  auto r = yamldoc::parse(GetParam().text);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), GetParam().want);
}

// Positions count from one and tell where the parser gave up, which may be after the mistake: in
// unclosed_flow_sequence `name` still continues the list, and the colon behind it in column 5 is
// what fails. An unterminated quote is reported at the end of the input. too_deep stops at the
// 257th bracket, as 256 levels are allowed. Columns count characters and not bytes: in
// controls_and_both_planes two four-byte characters fill columns 5 and 6, which puts the control
// character in column 7.
INSTANTIATE_TEST_SUITE_P(
    Cases, YamlDocErrors,
    testing::Values(
        BadDoc{"unclosed_flow_sequence", "tags: [a, b\nname: x\n",
               "yaml: line 2, column 5: end of sequence flow not found"},
        BadDoc{"unclosed_flow_mapping", "m: {a: 1\nb: 2\n", "yaml: line 2, column 2: end of map flow not found"},
        BadDoc{"value_in_plain_continuation", "id: a\n  name: b\n", "yaml: line 2, column 7: illegal map value"},
        BadDoc{"entry_after_mapping", "a: 1\n- b\n", "yaml: line 2, column 1: end of map not found"},
        BadDoc{"unknown_escape", "a: \"x\\qy\"\n", "yaml: line 1, column 8: unknown escape character: q"},
        BadDoc{"unterminated_quote", "a: \"open\n", "yaml: line 2, column 1: illegal EOF in scalar"},
        BadDoc{"undefined_alias", "a: *nope\n", "yaml: line 1, column 4: the referenced anchor is not defined"},
        BadDoc{"alias_inside_its_anchor", "a: &s [1, *s]\n",
               "yaml: line 1, column 11: alias refers to a node that contains it: s"},
        BadDoc{"alias_bomb", aliasBomb(),
               "yaml: line 6, column 10: document too large: more than 100000 nodes with aliases expanded"},
        BadDoc{"too_deep", std::string(300, '[') + std::string(300, ']'),
               "yaml: line 1, column 257: collections nested deeper than 256 levels"},
        // With both private-use planes in use the characters cannot be shielded.
        BadDoc{"controls_and_both_planes", "v: \"\xf3\xb0\x80\x81\xf4\x80\x80\x81\x01\"\n",
               "yaml: line 1, column 7: control characters are not allowed"},
        BadDoc{"invalid_utf8", "a: b\nc: \xff\n", "yaml: line 2, column 4: invalid leading UTF-8 octet"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(YamlDoc, LimitsAreAdjustable) {
  // The root and the keys count as nodes too. `a: [1]` has four: the root mapping, the key, the
  // list and the item. It also uses both allowed levels, the mapping and the list.
  yamldoc::Limits small{.maxNodes = 5, .maxDepth = 2};
  EXPECT_TRUE(yamldoc::parse("a: [1]\n", small).has_value());
  auto wide = yamldoc::parse("a: [1, 2, 3]\n", small);
  ASSERT_FALSE(wide.has_value());
  // Root, key, list, 1 and 2 make five nodes; the 3 in column 11 is the sixth and is refused.
  EXPECT_EQ(wide.error().message(), "yaml: line 1, column 11: document too large: more than 5 nodes with aliases expanded");
  // The node count is still within bounds here, at five; the inner list is a third level and
  // exceeds maxDepth.
  EXPECT_FALSE(yamldoc::parse("a: [[1]]\n", small).has_value());
}

// Text yaml-cpp's emitter writes raw (tabs opening a literal block, YAML
// 1.1 line breaks, lone CRs, DEL) reads back, so the literal form is kept.
TEST(VMYamlHandEdited, EmitterOutputReadsBack) {
  VMManifest m;
  // The literals are split because a hex escape takes in every hex digit that follows: without the
  // gap, the b after \xa8 would become part of the escape.
  m.Tags = {"a\xe2\x80\xa8" "b", "c\xc2\x85" "d", "x\ry", "del\x7f"};
  m.GuestSetup = GuestSetup{};
  m.GuestSetup->Files = {GuestFile{"Makefile", "\tmake all\n\tmake install\n"},
                         GuestFile{"x", "line\rwith CR\n"}};
  std::string text = toYAML(m);
  // Eight spaces of indentation come before the tab that belongs to the content. The check makes
  // sure the Makefile is written as a literal block; a quoted form could pass the round trip as
  // well.
  EXPECT_NE(text.find("content: |\n        \tmake all\n"), std::string::npos) << text;
  auto back = vmFromYAML(text);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, m);
}

// The decoder over the tree: what a hand-edited manifest may contain.
TEST(VMYamlHandEdited, ReadsAnchorsTagsAndDocumentMarkers) {
  // The directive, the comment after `---` and the `...` marker are all accepted around the
  // mapping. The second document is left unclosed to show that the decoder does not reach it.
  auto m = vmFromYAML(
      "%YAML 1.1\n"
      "--- # a hand-written manifest\n"
      "id: a\n"
      "name: 'web'\n"
      "nameservers: &dns [1.1.1.1, 9.9.9.9]\n"
      "interfaces:\n"
      "  - id: net0\n"
      "    nameservers: *dns\n"
      "cpus: !!int \"4\"\n"
      "memory_mib: !!int 0x800\n"
      "autostart: !!bool \"on\"\n"
      "image: !!binary ZGViaWFu\n"
      "tags: [\"x\\ty\", !!str 12]\n"
      "...\n"
      "--- {ignored: [\n");
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->Name, "web");
  ASSERT_TRUE(m->Interfaces.has_value());
  ASSERT_EQ(m->Interfaces->size(), 1u);
  // The alias inside the interface yields the same list as the top-level key that carries the
  // anchor.
  EXPECT_EQ((*m->Interfaces)[0].Nameservers, m->Nameservers);
  EXPECT_EQ(m->Nameservers, (std::vector<std::string>{"1.1.1.1", "9.9.9.9"}));
  // An explicit `!!int` makes a quoted number acceptable, whereas `cpus: "2"` without the tag is
  // refused. `!!bool "on"` works the same way.
  EXPECT_EQ(m->CPUs, 4);
  // Hexadecimal 0x800 is 2048.
  EXPECT_EQ(m->MemoryMiB, 2048);
  EXPECT_TRUE(m->Autostart);
  // `!!binary` text is base64 and is decoded before it is stored in the field.
  EXPECT_EQ(m->Image, "debian");
  // The \t escape in double quotes becomes a real tab, and `!!str 12` stays the text 12.
  EXPECT_EQ(m->Tags, (std::vector<std::string>{"x\ty", "12"}));
}

TEST(VMYamlHandEdited, ErrorsNameTheLine) {
  struct Case {
    const char* text;
    const char* want;
  };
  // Errors about a value or a key name the line; syntax errors and undefined aliases come from the
  // parser and add a column. An explicit `!!str` makes 2 unfit for an integer, and the bare `!`
  // turns yes into quoted text, as the message says.
  const Case cases[] = {
      {"cpus: !!str 2\n", "yaml: line 1: cpus: expected an integer, got \"2\""},
      {"autostart: ! yes\n", "yaml: line 1: autostart: expected a boolean, got quoted text \"yes\""},
      // An alias reports the line of the node it copies.
      {"x: &n many\nid: a\ncpus: *n\n", "yaml: line 1: cpus: expected an integer, got \"many\""},
      {"guest_setup:\n  mode: a\n  mode: b\n", "yaml: line 3: mapping key \"mode\" already defined at line 2"},
      {"a: \"\\z\"\n", "yaml: line 1, column 7: unknown escape character: z"},
      {"tags: *missing\n", "yaml: line 1, column 7: the referenced anchor is not defined"},
  };
  for (const auto& c : cases) {
    auto m = vmFromYAML(c.text);
    ASSERT_FALSE(m.has_value()) << c.text;
    EXPECT_EQ(m.error().message(), c.want) << c.text;
  }
  // Null keys cannot name a field and are not duplicates of each other.
  auto nulls = vmFromYAML("~: a\nnull: b\nid: x\n");
  ASSERT_TRUE(nulls.has_value()) << nulls.error().message();
  EXPECT_EQ(nulls->ID, "x");
}

}  // namespace
}  // namespace kiln::model
