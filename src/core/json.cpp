#include "core/json.h"

#include <nlohmann/json.hpp>

namespace kiln {

namespace {

// Longest description of a parse failure passed on; the parser may quote
// a whole number token, which outside text can make huge.
constexpr std::string_view::size_type kMaxDescription = 200;

// nlohmann's message without its exception tag and without the bytes it
// read last (outside text, possibly most of a megabyte):
// "[json.exception.parse_error.101] parse error at line 1, column 4: syntax
// error while parsing value - invalid literal; last read: 'tru'" gives
// "line 1, column 4: syntax error while parsing value - invalid literal".
Error parseFailure(const nlohmann::json::exception& e) {
  std::string_view what = e.what();
  if (what.starts_with("[json.exception.")) {
    if (auto close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  if (what.starts_with("parse error at ")) what.remove_prefix(std::string_view("parse error at ").size());
  if (auto last = what.find("; last read:"); last != std::string_view::npos) what = what.substr(0, last);
  std::string text(what.substr(0, kMaxDescription));
  if (what.size() > kMaxDescription) text += "...";
  return Error("invalid JSON: " + text);
}

template <class J>
Result<J> parseCapped(std::string_view text, int maxDepth) {
  JSONNesting nesting(maxDepth);
  for (char c : text) {
    if (nesting.feed(c) == JSONNesting::Step::TooDeep) return fail(nesting.tooDeep());
  }
  try {
    return J::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return fail(parseFailure(e));
  }
}

}  // namespace

Result<nlohmann::json> parseJSON(std::string_view text, int maxDepth) {
  return parseCapped<nlohmann::json>(text, maxDepth);
}

Result<nlohmann::ordered_json> parseOrderedJSON(std::string_view text, int maxDepth) {
  return parseCapped<nlohmann::ordered_json>(text, maxDepth);
}

JSONNesting::Step JSONNesting::feed(char c) {
  if (inString_) {
    if (escaped_)
      escaped_ = false;
    else if (c == '\\')
      escaped_ = true;
    else if (c == '"')
      inString_ = false;
    return Step::More;
  }
  switch (c) {
    case '"':
      inString_ = true;
      return Step::More;
    case '[':
    case '{':
      return ++depth_ > maxDepth_ ? Step::TooDeep : Step::More;
    case ']':
    case '}':
      // A closer with nothing open is not JSON; the parser reports it.
      if (depth_ == 0) return Step::More;
      return --depth_ == 0 ? Step::End : Step::More;
    default:
      return Step::More;
  }
}

Error JSONNesting::tooDeep() const {
  return Error(fmt::format("invalid JSON: nested deeper than {} levels", maxDepth_));
}

}  // namespace kiln
