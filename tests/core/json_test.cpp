#include "core/json.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kiln {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// `depth` arrays inside each other around `core`.
std::string nestedArrays(int depth, const std::string& core = "") {
  return std::string(static_cast<size_t>(depth), '[') + core + std::string(static_cast<size_t>(depth), ']');
}

// `depth` objects inside each other: {"a":{"a":...{}...}}.
std::string nestedObjects(int depth) {
  std::string s;
  for (int i = 1; i < depth; ++i) s += R"({"a":)";
  s += "{}";
  s += std::string(static_cast<size_t>(depth - 1), '}');
  return s;
}

constexpr const char* kTooDeep = "invalid JSON: nested deeper than 64 levels";

TEST(ParseJSON, NestingUpToTheCapIsAcceptedBeyondItRefused) {
  struct Case {
    std::string name;
    std::string text;
    bool ok;
  };
  // A body like the one that overflowed the daemon's stack: ~200 KB.
  const std::string hundredThousand = R"({"tags":)" + nestedArrays(100000) + "}";
  const std::vector<Case> cases = {
      {"scalar", "42", true},
      {"empty object", "{}", true},
      {"63 arrays", nestedArrays(63), true},
      {"64 arrays", nestedArrays(64), true},
      {"65 arrays", nestedArrays(65), false},
      {"64 objects", nestedObjects(64), true},
      {"65 objects", nestedObjects(65), false},
      {"object holding 63 arrays", R"({"tags":)" + nestedArrays(63) + "}", true},
      {"object holding 64 arrays", R"({"tags":)" + nestedArrays(64) + "}", false},
      {"100000 arrays in an object", hundredThousand, false},
      // Deep but unterminated: refused for its depth before parsing.
      {"100000 open arrays", std::string(100000, '['), false},
      // Brackets inside strings, escaped quotes included, are text.
      {"brackets in strings", nestedArrays(64, R"("[[[[{{{{\"[[[[\\")"), true},
      {"siblings do not add up", "[" + nestedArrays(63) + "," + nestedArrays(63) + "]", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto j = parseJSON(tc.text);
    auto o = parseOrderedJSON(tc.text);
    if (tc.ok) {
      ASSERT_TRUE(j) << j.error().message();
      ASSERT_TRUE(o) << o.error().message();
      // The value is usable: copying and serialising it are recursive.
      nlohmann::json copy = *j;
      EXPECT_EQ(copy.dump(), o->dump());
    } else {
      ASSERT_FALSE(j);
      ASSERT_FALSE(o);
      EXPECT_EQ(j.error().message(), kTooDeep);
      EXPECT_EQ(o.error().message(), kTooDeep);
    }
  }
}

TEST(ParseJSON, CapIsAParameter) {
  EXPECT_TRUE(parseJSON("[[1]]", 2));
  auto r = parseJSON("[[[1]]]", 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid JSON: nested deeper than 2 levels");
  EXPECT_TRUE(parseJSON("\"[[[\"", 0));
  EXPECT_FALSE(parseJSON("[]", 0));
}

TEST(ParseJSON, MalformedTextSaysWhatIsWrong) {
  struct Case {
    std::string text;
    std::string want;  // a part of the message
  };
  const std::vector<Case> cases = {
      {"", "unexpected end of input"},
      {R"({"a":)", "unexpected end of input"},
      {R"({"a":1,})", "syntax error"},
      {"tru", "invalid literal"},
      {R"({"a":1} x)", "syntax error"},
      {"\"\xff\"", "invalid string"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    auto r = parseJSON(tc.text);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), StartsWith("invalid JSON: "));
    EXPECT_THAT(r.error().message(), HasSubstr(tc.want));
    // nlohmann's exception tag stays out of the text, and so do the bytes
    // the parser read last (they can be most of a megabyte).
    EXPECT_THAT(r.error().message(), ::testing::Not(HasSubstr("json.exception")));
    EXPECT_THAT(r.error().message(), ::testing::Not(HasSubstr("last read")));
  }
}

TEST(ParseJSON, OrderedKeepsKeyOrder) {
  auto o = parseOrderedJSON(R"({"b":1,"a":2,"c":3})");
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(o->dump(), R"({"b":1,"a":2,"c":3})");
  auto j = parseJSON(R"({"b":1,"a":2})");
  ASSERT_TRUE(j) << j.error().message();
  EXPECT_EQ((*j)["a"], 2);
}

// The scanner behind the cap also finds where a value ends in a stream.
TEST(JSONNesting, FindsTheEndOfTheOutermostValue) {
  struct Case {
    std::string text;
    size_t end;  // one past the closing byte; npos: not closed
  };
  const std::vector<Case> cases = {
      {R"({"a":[1,{"b":"}]"}]} tail)", 20},
      {R"(["\"]", "\\"] x)", 13},
      {R"({"a":"\u007d"}x)", 14},
      {R"({"a":[)", std::string::npos},
      {R"({"a":"}"})", 9},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    JSONNesting n;
    size_t end = std::string::npos;
    for (size_t i = 0; i < tc.text.size(); ++i) {
      auto step = n.feed(tc.text[i]);
      ASSERT_NE(step, JSONNesting::Step::TooDeep);
      if (step == JSONNesting::Step::End) {
        end = i + 1;
        break;
      }
    }
    EXPECT_EQ(end, tc.end);
  }
}

TEST(JSONNesting, StopsAtTheFirstLevelPastTheCap) {
  JSONNesting n(3);
  EXPECT_EQ(n.feed('['), JSONNesting::Step::More);
  EXPECT_EQ(n.feed('{'), JSONNesting::Step::More);
  EXPECT_EQ(n.feed('"'), JSONNesting::Step::More);
  EXPECT_EQ(n.feed('['), JSONNesting::Step::More);  // in a string
  EXPECT_EQ(n.feed('"'), JSONNesting::Step::More);
  EXPECT_EQ(n.feed('['), JSONNesting::Step::More);
  EXPECT_EQ(n.depth(), 3);
  EXPECT_EQ(n.feed('['), JSONNesting::Step::TooDeep);
  EXPECT_EQ(n.tooDeep().message(), "invalid JSON: nested deeper than 3 levels");
}

}  // namespace
}  // namespace kiln
