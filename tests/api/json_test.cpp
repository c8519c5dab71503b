/*
 * Calls the JSON body, paging, query and header helpers directly, with no server running. Most
 * tests are tables whose loop feeds one row to a helper and compares either its value or its error
 * text. A body first passes readJSON, which checks syntax, size, depth and top-level keys; keys
 * further down need a later rejectUnknownKeys call on the parsed value. Requests are filled by
 * hand, so each test sets just the fields its helper needs.
 */
#include "api/json_io.h"

#include <gtest/gtest.h>

#include "api/errors.h"

namespace kiln::api {
namespace {

// Sets no headers, so readJSON has to judge the body by its own length and text.
Request withBody(std::string body) {
  Request r;
  r.method = "POST";
  r.body = std::move(body);
  return r;
}

// Blank input counts as a syntax error, not as an absent body, and a second value is refused even
// when it would parse by itself.
TEST(ReadJSON, AcceptsExactlyOneObjectWithKnownKeys) {
  struct Case {
    std::string body;
    std::string error;  // empty: accepted; else a part of the error text
  };
  std::vector<Case> cases = {
      {R"({"name":"web1","cpus":2})", ""},
      {"  \n{\"name\":\"a}{\"}\n\t ", ""},  // braces inside strings do not count
      {R"({"name":"a\"}"})", ""},
      {R"({"name":"a"}{"name":"b"})", "request must contain one JSON object"},
      {R"({"name":"a"} 1)", "request must contain one JSON object"},
      {R"({"name":"a","color":"red"})", "unknown field \"color\""},
      {R"([{"name":"a"}])", "must be a JSON object"},
      {R"("text")", "must be a JSON object"},
      {R"({"name":)", "invalid JSON"},
      {R"({"name":"a",})", "invalid JSON"},
      {"", "invalid JSON"},
      {"   ", "invalid JSON"},
  };
  for (const auto& c : cases) {
    auto r = readJSON(withBody(c.body), {"name", "cpus"});
    if (c.error.empty()) {
      // GoogleTest evaluates the streamed text only when the check fails, so error() is not
      // touched while r holds a value.
      EXPECT_TRUE(r.has_value()) << c.body << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value()) << c.body;
      EXPECT_NE(r.error().message().find(c.error), std::string::npos) << c.body << ": " << r.error().message();
      EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument) << c.body;
    }
  }
}

TEST(ReadJSON, BodyOverOneMebibyteIsMalformed) {
  std::string pad(kMaxJSONBody, ' ');
  // The object is 12 bytes long, so dropping 12 spaces makes the body exactly kMaxJSONBody bytes,
  // the largest size accepted.
  auto atLimit = readJSON(withBody(R"({"name":"a"})" + pad.substr(12)));
  EXPECT_TRUE(atLimit.has_value());
  // The full padding makes the body 12 bytes too long; the excess is reported as invalid JSON
  // although the text itself would parse.
  auto over = readJSON(withBody(R"({"name":"a"})" + pad));
  ASSERT_FALSE(over.has_value());
  EXPECT_NE(over.error().message().find("invalid JSON"), std::string::npos);
}

TEST(ReadJSON, NestingIsCappedAt64Levels) {
  struct Case {
    std::string name;
    std::string body;
    bool ok;
  };
  // tags(2) gives {"tags":[[]]}. The outer object is a level too, so 63 arrays reach the limit of
  // 64 and 64 arrays exceed it.
  auto tags = [](size_t depth) {
    return R"({"tags":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  const std::vector<Case> cases = {
      {"object and 63 arrays", tags(63), true},
      {"object and 64 arrays", tags(64), false},
      // The body that overflowed the daemon's stack: ~200 KB, well under
      // the size limit.
      {"100000 arrays", tags(100000), false},
      {"100000 arrays, unterminated", R"({"tags":)" + std::string(100000, '['), false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The cap must hold with and without a key list, and with the same message.
    for (bool withKeys : {false, true}) {
      auto r = withKeys ? readJSON(withBody(tc.body), {"tags"}) : readJSON(withBody(tc.body));
      if (tc.ok) {
        ASSERT_TRUE(r.has_value()) << r.error().message();
        // The body has no whitespace, so the compact dump must reproduce it byte for byte.
        EXPECT_EQ(r->dump(), tc.body);
      } else {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), "invalid JSON: nested deeper than 64 levels");
      }
    }
  }
}

// The key list covers the top level only: "colour" inside "disk" gets through readJSON and is
// caught by the second call.
TEST(ReadJSON, NestedKeysCheckedByTheHandler) {
  auto body = readJSON(withBody(R"({"disk":{"size_gib":1,"colour":2}})"), {"disk"});
  ASSERT_TRUE(body.has_value());
  auto nested = rejectUnknownKeys((*body)["disk"], {"size_gib"});
  ASSERT_FALSE(nested.has_value());
  EXPECT_EQ(nested.error().message(), "unknown field \"colour\"");
}

TEST(PageParams, DefaultsAndLimits) {
  struct Case {
    std::string query;
    // Refused rows carry 0 here; the loop does not read these fields when an error is expected.
    int64_t page, size;
    std::string error;
  };
  std::vector<Case> cases = {
      {"", 1, 25, ""},
      {"page=3&page_size=100", 3, 100, ""},
      {"page_size=1", 1, 1, ""},
      {"page=0", 0, 0, "invalid page"},
      {"page=-1", 0, 0, "invalid page"},
      {"page=1.5", 0, 0, "invalid page"},
      {"page=x", 0, 0, "invalid page"},
      {"page_size=0", 0, 0, "page_size must be between 1 and 100"},
      {"page_size=101", 0, 0, "page_size must be between 1 and 100"},
      {"page_size=ten", 0, 0, "page_size must be between 1 and 100"},
  };
  for (const auto& c : cases) {
    Request r;
    r.query = c.query;
    auto p = pageParams(r);
    if (c.error.empty()) {
      ASSERT_TRUE(p.has_value()) << c.query;
      EXPECT_EQ(p->page, c.page) << c.query;
      EXPECT_EQ(p->pageSize, c.size) << c.query;
    } else {
      ASSERT_FALSE(p.has_value()) << c.query;
      EXPECT_EQ(p.error().message(), c.error);
      // The same message must reach the client unchanged, in a 400 answer under the "error" key.
      auto res = errorResponse(r, p.error());
      EXPECT_EQ(res.status, 400);
      EXPECT_EQ(nlohmann::json::parse(res.body)["error"], c.error);
    }
  }
}

TEST(Paginate, ClampsToTheLastPage) {
  nlohmann::json items = nlohmann::json::array();
  for (int i = 0; i < 7; ++i) items.push_back(i);
  struct Case {
    int64_t page, size;
    nlohmann::json want;
    int64_t gotPage, pages;
  };
  std::vector<Case> cases = {
      {1, 3, {0, 1, 2}, 1, 3},
      {3, 3, {6}, 3, 3},
      {9, 3, {6}, 3, 3},  // beyond the last page
      {2, 25, {0, 1, 2, 3, 4, 5, 6}, 1, 1},
  };
  for (const auto& c : cases) {
    // Seven items at size 3 make 3 pages. Page 9 is clamped to 3, which starts at index 6 and
    // holds one item.
    auto page = paginate(items, {c.page, c.size});
    EXPECT_EQ(page["items"], c.want);
    EXPECT_EQ(page["page"], c.gotPage);
    EXPECT_EQ(page["page_size"], c.size);
    EXPECT_EQ(page["total"], 7);
    EXPECT_EQ(page["total_pages"], c.pages);
  }
  // An empty list still has one page, so page 4 becomes page 1 and clients never see a page number
  // of 0.
  auto empty = paginate(nlohmann::json::array(), {4, 25});
  EXPECT_EQ(empty["total_pages"], 1);
  EXPECT_EQ(empty["page"], 1);
  EXPECT_TRUE(empty["items"].empty());
}

}  // namespace
}  // namespace kiln::api

namespace kiln::api {
namespace {

TEST(RequestHelpers, QueryHeadersAndBodyPresence) {
  Request r;
  // The first "state" wins over the later one. A bare "flag" reads as empty, while the bad escape
  // in "bad" gives nullopt, just like a missing key.
  r.query = "state=running&search=web+1%2Fa&empty=&flag&bad=%zz&state=failed";
  r.headers = {{"content-length", "0"}, {"X-Thing", "a"}};
  EXPECT_EQ(r.queryValue("state"), "running");
  EXPECT_EQ(r.queryValue("search"), "web 1/a");
  EXPECT_EQ(r.queryValue("empty"), "");
  EXPECT_EQ(r.queryValue("flag"), "");
  EXPECT_EQ(r.queryValue("bad"), std::nullopt);
  EXPECT_EQ(r.queryValue("missing"), std::nullopt);
  EXPECT_EQ(r.header("x-thing"), "a");
  EXPECT_EQ(r.header("Content-Length"), "0");
  EXPECT_FALSE(r.hasBody());
  r.headers = {{"Content-Length", "12"}};
  EXPECT_TRUE(r.hasBody());
  r.headers = {{"Transfer-Encoding", "chunked"}};
  EXPECT_TRUE(r.hasBody());

  EXPECT_EQ(percentDecode("a%2Fb%20c"), "a/b c");
  // A plus sign stays as it is unless the second argument asks for query-style decoding.
  EXPECT_EQ(percentDecode("a+b"), "a+b");
  EXPECT_EQ(percentDecode("a+b", true), "a b");
  EXPECT_EQ(percentDecode("50%"), std::nullopt);
  EXPECT_EQ(percentDecode("%4"), std::nullopt);

  Response res;
  res.setHeader("Content-Type", "a");
  res.setHeader("content-type", "b");
  // Names match in any letter case: the second set replaces the first, and a default does not
  // override a value already present.
  res.setDefaultHeader("CONTENT-TYPE", "c");
  EXPECT_EQ(res.headers.size(), 1u);
  EXPECT_EQ(res.header("Content-Type"), "b");
}

}  // namespace
}  // namespace kiln::api
