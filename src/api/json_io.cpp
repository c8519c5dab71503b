/*
 * Turns request bodies into checked JSON objects, query text into page bounds, and JSON values
 * into answers. A body is first scanned for the end of its object, which also enforces the depth
 * cap, then that slice is parsed, and last the remainder is checked for stray text. Failures
 * travel as Result errors marked InvalidArgument, so handlers can tell bad input from other
 * failures. Paging takes two steps: pageParams rejects bad numbers, and paginate fits the page to
 * the items there are.
 */
#include "api/json_io.h"

#include <algorithm>
#include <charconv>

#include "core/json.h"
#include "core/text.h"

namespace kiln::api {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The end (one past the closing brace) of the object that starts at
// `begin`, or npos when the text ends first. Strings are skipped with their
// escapes, so braces inside them do not count. Fails as soon as the object
// nests deeper than the cap.
Result<size_t> objectEnd(std::string_view s, size_t begin) {
  JSONNesting nesting;
  for (size_t i = begin; i < s.size(); ++i) {
    switch (nesting.feed(s[i])) {
      case JSONNesting::Step::More:
        break;
      case JSONNesting::Step::End:
        // The end counts from the start of s, not from begin: in ` {"a":1} x` the brace at index 7
        // gives 8, and the caller takes 8 - 1 = 7 characters.
        return i + 1;
      case JSONNesting::Step::TooDeep:
        return fail(nesting.tooDeep());
    }
  }
  return std::string_view::npos;
}

Result<int64_t> parseWhole(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character it cannot use, so the end must be checked too: "12x"
  // and "1.5" fail there. Values beyond int64_t fail through ec, and "-3" is accepted, leaving the
  // range to the caller.
  if (ec != std::errc() || p != s.data() + s.size()) return fail("not a whole number");
  return v;
}

Result<nlohmann::json> readObject(const Request& req) {
  if (req.body.size() > kMaxJSONBody) return fail("invalid JSON: request body too large");
  std::string_view body = req.body;
  size_t start = 0;
  while (start < body.size() && isSpace(body[start])) ++start;
  if (start == body.size()) return fail("invalid JSON: request body is empty");
  if (body[start] != '{') {
    // Not an object: report malformed text as such, anything else as the
    // wrong kind of value.
    KILN_TRY(parseJSON(body.substr(start)));
    // Reached by well-formed text such as `[1]`; `[1` has already failed with the parser's own
    // message.
    return fail("invalid JSON: request body must be a JSON object");
  }
  size_t end = KILN_TRY(objectEnd(body, start));
  if (end == std::string_view::npos) return parseJSON(body.substr(start));  // fails: unterminated
  auto value = KILN_TRY(parseJSON(body.substr(start, end - start)));
  // Checked after parsing, so a malformed first object is reported ahead of whatever follows it.
  // `{} {}` fails here.
  for (size_t i = end; i < body.size(); ++i)
    if (!isSpace(body[i])) return fail("request must contain one JSON object");
  return value;
}

}  // namespace

Result<nlohmann::json> readJSON(const Request& req) {
  auto value = readObject(req);
  if (!value) return fail(std::move(value).error().withId(&kinds::kInvalidArgument));
  return value;
}

Result<nlohmann::json> readJSON(const Request& req, std::initializer_list<std::string_view> known) {
  auto value = KILN_TRY(readJSON(req));
  KILN_TRY(rejectUnknownKeys(value, known));
  return value;
}

Status rejectUnknownKeys(const nlohmann::json& object, std::initializer_list<std::string_view> known) {
  // items() also walks arrays, with indexes as keys, so without this check an array would be
  // reported as having an unknown field "0".
  if (!object.is_object()) return fail("invalid JSON: expected an object", &kinds::kInvalidArgument);
  for (const auto& [key, _] : object.items()) {
    // nlohmann::json keeps keys sorted, so with several unknown keys the alphabetically first is
    // named, not the first in the body.
    if (std::ranges::find(known, std::string_view(key)) == known.end())
      return fail("unknown field " + quote(key), &kinds::kInvalidArgument);
  }
  return {};
}

Response writeJSON(int status, const nlohmann::json& value) {
  // Invalid UTF-8 in a string is written as the replacement character; with the default handler
  // dump() would throw.
  return jsonResponse(status, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Response writeOrderedJSON(int status, const nlohmann::ordered_json& value) {
  return jsonResponse(status, value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

Result<PageParams> pageParams(const Request& req) {
  PageParams p;
  // An empty value, as in "page=", keeps the default like an absent parameter.
  if (auto page = req.queryValue("page"); page && !page->empty()) {
    auto v = parseWhole(*page);
    if (!v || *v < 1) return fail("invalid page", &kinds::kInvalidArgument);
    p.page = *v;
  }
  if (auto size = req.queryValue("page_size"); size && !size->empty()) {
    auto v = parseWhole(*size);
    // Sizes above 100 are refused rather than lowered, unlike a page number that is too high,
    // which paginate() lowers.
    if (!v || *v < 1 || *v > 100) return fail("page_size must be between 1 and 100", &kinds::kInvalidArgument);
    p.pageSize = *v;
  }
  return p;
}

nlohmann::json paginate(const nlohmann::json& items, PageParams params) {
  int64_t total = items.is_array() ? static_cast<int64_t>(items.size()) : 0;
  int64_t size = std::max<int64_t>(params.pageSize, 1);
  // Rounds up: 60 items at 25 a page give (60 + 24) / 25 = 3. No items, or a value that is not an
  // array, still give one page.
  int64_t pages = std::max<int64_t>((total + size - 1) / size, 1);
  // Clamping comes before the multiplications below, so a huge requested page cannot overflow
  // them.
  int64_t page = std::clamp<int64_t>(params.page, 1, pages);
  nlohmann::json slice = nlohmann::json::array();
  // Page 3 of those 60 items covers indexes 50 to 59, since min(60, 75) stops the loop at the last
  // item.
  for (int64_t i = (page - 1) * size; i < std::min(total, page * size); ++i) slice.push_back(items[i]);
  return {{"items", std::move(slice)},
          {"page", page},
          {"page_size", size},
          {"total", total},
          {"total_pages", pages}};
}

}  // namespace kiln::api
