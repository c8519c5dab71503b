// Request framing as the listener reads it, over bytes at hand.
#include <gtest/gtest.h>

#include "api/http_parse.h"

namespace kiln::api {
namespace {

using Outcome = ParsedRequest::Outcome;

// Parses whole byte strings with a body limit of 4096. NeedMore stands for a good start that lacks
// bytes, Malformed for bytes that are wrong as they stand.
TEST(ParseRequest, Outcomes) {
  const std::string get = "GET /api/vms/a%20b?page=2&x=%41 HTTP/1.1\r\nHost: h\r\nX-Two: 1\r\nX-Two: 2\r\n\r\n";
  const std::string post = "POST /api/vms HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello";
  struct Case {
    const char* name;
    std::string bytes;
    Outcome outcome;
  };
  // Cut by three bytes, the head ends in a lone CR; cut by one, the body has 4 of its 5 declared
  // bytes. The length of 100000 is refused from the head alone, as no body follows it. In the
  // chunked case the sum counts: 0x1000 is 4096, so the first chunk only reaches the limit and the
  // second brings the body to 8192.
  const Case cases[] = {
      {"a head", get, Outcome::Complete},
      {"a body", post, Outcome::Complete},
      {"chunked", "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nhel\r\n2\r\nlo\r\n0\r\n\r\n",
       Outcome::Complete},
      {"head cut short", get.substr(0, get.size() - 3), Outcome::NeedMore},
      {"body cut short", post.substr(0, post.size() - 1), Outcome::NeedMore},
      {"nothing", "", Outcome::NeedMore},
      {"declared too large", "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\n", Outcome::TooLarge},
      {"sent too large",
       "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n1000\r\n" + std::string(4096, 'a') +
           "\r\n1000\r\n" + std::string(4096, 'a') + "\r\n0\r\n\r\n",
       Outcome::TooLarge},
      {"not HTTP", "NOT HTTP AT ALL\r\n\r\n", Outcome::Malformed},
      {"bad length", "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: five\r\n\r\n", Outcome::Malformed},
      {"head over 64 KiB", "GET /x HTTP/1.1\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n", Outcome::Malformed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseRequest(c.bytes, 4096).outcome, c.outcome) << c.name;
  }

  auto p = parseRequest(get, 4096);
  ASSERT_EQ(p.outcome, Outcome::Complete);
  EXPECT_EQ(p.request.method, "GET");
  // The path keeps its percent-encoding, while queryValue decodes: %41 comes back as A.
  EXPECT_EQ(p.request.path, "/api/vms/a%20b");
  EXPECT_EQ(p.request.query, "page=2&x=%41");
  EXPECT_EQ(p.request.queryValue("x"), "A");
  EXPECT_EQ(p.request.version, 11);
  // Of the two X-Two lines the first one's value is returned.
  EXPECT_EQ(p.request.header("x-two"), "1");
  EXPECT_TRUE(p.keepAlive);
  EXPECT_FALSE(p.request.hasBody());
}

// Heads whose framing or form HTTP/1.1 forbids are refused with their
// status, whatever follows them.
TEST(ParseRequest, HeadRules) {
  // A valid request, put behind some of the refused heads: the bytes that follow must not change
  // the refusal.
  const std::string next = "GET /next HTTP/1.1\r\nHost: h\r\n\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    int status;  // 0: complete
  };
  // Gzip before chunked still leaves the body with a readable end and gets 501; gzip alone or last
  // leaves that end unknown and gets 400. The asterisk passes with OPTIONS but not GET, a bare
  // authority with CONNECT but not GET.
  const Case cases[] = {
      {"chunked", "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: Chunked\r\n\r\n0\r\n\r\n", 0},
      {"unknown coding", "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n" + next, 400},
      {"identity", "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: identity\r\nContent-Length: 2\r\n\r\nhi", 400},
      {"chunked not last", "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, gzip\r\n\r\n" + next, 400},
      {"a coding before chunked", "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       501},
      {"codings in HTTP/1.0", "POST /x HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"two Hosts", "GET /x HTTP/1.1\r\nHost: h\r\nHost: i\r\n\r\n", 400},
      {"a Host with a space", "GET /x HTTP/1.1\r\nHost: h i\r\n\r\n", 400},
      {"an IPv6 Host with a port", "GET /x HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", 0},
      {"absolute form", "GET http://h:80/x?y=1 HTTP/1.1\r\nHost: h\r\n\r\n", 0},
      {"another scheme", "GET ftp://h/x HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"asterisk for OPTIONS", "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", 0},
      {"asterisk for GET", "GET * HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"authority for CONNECT", "CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\n\r\n", 0},
      {"authority for GET", "GET h:443 HTTP/1.1\r\nHost: h\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    auto p = parseRequest(c.bytes, 4096);
    if (c.status == 0) {
      EXPECT_EQ(p.outcome, Outcome::Complete) << c.name;
    } else {
      EXPECT_EQ(p.outcome, Outcome::Refused) << c.name;
      EXPECT_EQ(p.refusal, c.status) << c.name;
    }
  }
  // The absolute form becomes the path it names, its authority the Host.
  auto abs = parseRequest("GET http://kiln.test:8080/api/vms?page=2 HTTP/1.1\r\nHost: other\r\n\r\n", 4096);
  ASSERT_EQ(abs.outcome, Outcome::Complete);
  EXPECT_EQ(abs.request.target, "/api/vms?page=2");
  EXPECT_EQ(abs.request.path, "/api/vms");
  EXPECT_EQ(abs.request.query, "page=2");
  // The Host line said "other"; the target's authority replaces it, port included.
  EXPECT_EQ(abs.request.header("Host"), "kiln.test:8080");
  auto bare = parseRequest("GET http://kiln.test HTTP/1.1\r\nHost: kiln.test\r\n\r\n", 4096);
  ASSERT_EQ(bare.outcome, Outcome::Complete);
  EXPECT_EQ(bare.request.path, "/");
}

TEST(ParseRequest, PipelinedRequestsOneAtATime) {
  // The body "hi" runs straight into the next GET, so only Content-Length tells where the first
  // request ends.
  const std::string two = "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nhiGET /b HTTP/1.0\r\n\r\n";
  auto first = parseRequest(two, 4096);
  ASSERT_EQ(first.outcome, Outcome::Complete);
  EXPECT_EQ(first.request.body, "hi");
  // The bytes consumed by the first request are the offset of the second.
  auto second = parseRequest(std::string_view(two).substr(first.consumed), 4096);
  ASSERT_EQ(second.outcome, Outcome::Complete);
  EXPECT_EQ(second.request.path, "/b");
  EXPECT_EQ(second.request.version, 10);
  // Without a Connection header, HTTP/1.0 means close and HTTP/1.1 means keep open.
  EXPECT_FALSE(second.keepAlive);
  // Together the counts must cover the input exactly: one too low would parse a byte twice, one
  // too high would lose it.
  EXPECT_EQ(first.consumed + second.consumed, two.size());
}

}  // namespace
}  // namespace kiln::api
