/*
 * Checks how the UI's static files are answered over HTTP: which file a path leads to, which
 * compressed copy is sent, and when a 304 or a partial answer is given. Requests are built in
 * memory and handed straight to serveStatic, so no socket takes part. The fixture lays out a small
 * UI tree on disk and opens it through directoryFileSystem, while the last test feeds the same
 * function from an in-memory table through embeddedFileSystem. Tables of cases drive much of the
 * checking, and a failing row is named by its path, header or label.
 */
#include "api/static_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/testsupport.h"

namespace kiln::api {
namespace {

using kiln::test::TempDir;
using kiln::test::writeText;

class StaticFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.join("ui/assets"));
    writeText(dir_.join("ui/index.html"), "<html>app</html>");
    writeText(dir_.join("ui/assets/app.js"), "console.log(1)");
    writeText(dir_.join("ui/manifest.webmanifest"), "{\"name\":\"kiln\"}");
    writeText(dir_.join("ui/icon.svg"), "<svg/>");
    // This file lies beside ui, not in it, and the link below points to it from inside. A path
    // that escapes the tree would show up as the body "outside".
    writeText(dir_.join("secret.txt"), "outside");
    ::symlink(dir_.join("secret.txt").c_str(), dir_.join("ui/leak.txt").c_str());
    // Some tests write or remove files under ui after this call, so they count on the file system
    // looking at the disk when a request comes, not on a listing taken here.
    files_ = directoryFileSystem(dir_.join("ui"));
  }

  Response get(const std::string& path, HeaderList headers = {}) {
    Request r;
    r.method = "GET";
    r.path = path;
    r.headers = std::move(headers);
    return serveStatic(*files_, r);
  }

  // Declared before files_, so it is destroyed after it: the directory object outlives the file
  // system rooted in it.
  TempDir dir_;
  std::shared_ptr<StaticFileSystem> files_;
};

TEST_F(StaticFiles, AnswersEachKindOfPath) {
  // The build's hashed assets are kept for a year; everything else, the
  // page the client routes in above all, is revalidated before each use.
  const std::string page = "no-cache", hashed = "public, max-age=31536000, immutable";
  struct Case {
    std::string path;
    int status;
    std::string body;
    std::string type;
    std::string cache;
  };
  // A path that names no servable file gets index.html with status 200, so for the escape attempts
  // it is the body, not the status, that proves nothing leaked. Paths under /api are the
  // exception: a caller of a missing route gets a JSON 404 instead of a page it can't parse. The
  // %2F row expects the asset's long cache time too, so the path has to be decoded before it is
  // sorted into hashed or not.
  std::vector<Case> cases = {
      {"/", 200, "<html>app</html>", "text/html; charset=utf-8", page},
      {"/dashboard", 200, "<html>app</html>", "text/html; charset=utf-8", page},  // client-side route
      {"/vms/1234", 200, "<html>app</html>", "text/html; charset=utf-8", page},
      {"/assets", 200, "<html>app</html>", "text/html; charset=utf-8", page},  // a directory is no file
      {"/assets/app.js", 200, "console.log(1)", "text/javascript; charset=utf-8", hashed},
      {"/assets%2Fapp.js", 200, "console.log(1)", "text/javascript; charset=utf-8", hashed},
      {"/icon.svg", 200, "<svg/>", "image/svg+xml", page},
      {"/manifest.webmanifest", 200, "{\"name\":\"kiln\"}", "application/manifest+json", page},
      {"/../secret.txt", 200, "<html>app</html>", "text/html; charset=utf-8", page},
      {"/assets/../../secret.txt", 200, "<html>app</html>", "text/html; charset=utf-8", page},
      {"/leak.txt", 200, "<html>app</html>", "text/html; charset=utf-8", page},  // link out of the tree
      {"/api/nothing", 404, "{\"error\":\"API route not found\"}\n", "application/json", ""},
  };
  for (const auto& c : cases) {
    auto r = get(c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
    EXPECT_EQ(r.header("Content-Type"), c.type) << c.path;
    EXPECT_EQ(r.header("Cache-Control"), c.cache) << c.path;
    EXPECT_EQ(r.header("ETag"), c.status == 200 ? entityTag(c.body) : "") << c.path;
    EXPECT_TRUE(r.header("Content-Encoding").empty()) << c.path;
  }
}

// The build writes compressed copies beside the text files; the one the
// client takes best is served in the file's place.
TEST_F(StaticFiles, ServesTheCompressedCopyTheClientTakes) {
  // The copies are plain text markers, not real compressed data. They are expected back byte for
  // byte, and the marker tells which file was picked.
  writeText(dir_.join("ui/assets/app.js.br"), "BR(console.log(1))");
  writeText(dir_.join("ui/assets/app.js.gz"), "GZ(console.log(1))");
  writeText(dir_.join("ui/index.html.br"), "BR(<html>app</html>)");
  writeText(dir_.join("ui/icon.svg.gz"), "GZ(<svg/>)");  // no Brotli copy of this one
  struct Case {
    std::string path, acceptEncoding;
    std::string body, encoding;
  };
  // A coding without a quality counts as 1, so "br;q=0.5, gzip" picks gzip by 1 to 0.5. A coding
  // named outright overrides the wildcard: in "*;q=0.2, br;q=0" Brotli is refused and gzip is left
  // with 0.2. When no acceptable copy exists, the file itself is sent with no Content-Encoding.
  const std::vector<Case> cases = {
      {"/assets/app.js", "", "console.log(1)", ""},
      {"/assets/app.js", "gzip", "GZ(console.log(1))", "gzip"},
      {"/assets/app.js", "gzip, deflate, br, zstd", "BR(console.log(1))", "br"},
      {"/assets/app.js", "GZIP", "GZ(console.log(1))", "gzip"},
      {"/assets/app.js", "x-gzip", "GZ(console.log(1))", "gzip"},
      {"/assets/app.js", "br;q=0.5, gzip", "GZ(console.log(1))", "gzip"},  // the client prefers gzip
      {"/assets/app.js", "gzip;q=0.5, br;q=0.5", "BR(console.log(1))", "br"},  // a tie: the smaller
      {"/assets/app.js", "br;q=0, gzip;q=0", "console.log(1)", ""},
      {"/assets/app.js", "*", "BR(console.log(1))", "br"},
      {"/assets/app.js", "*;q=0.2, br;q=0", "GZ(console.log(1))", "gzip"},
      {"/assets/app.js", "identity, deflate", "console.log(1)", ""},
      {"/assets/app.js", "br;q=high", "console.log(1)", ""},  // an unreadable quality counts for nothing
      {"/icon.svg", "br, gzip", "GZ(<svg/>)", "gzip"},
      {"/icon.svg", "br", "<svg/>", ""},
      {"/vms/1234", "br", "BR(<html>app</html>)", "br"},  // the page the client routes in
      {"/manifest.webmanifest", "br, gzip", "{\"name\":\"kiln\"}", ""},  // no copies of it
  };
  for (const auto& c : cases) {
    HeaderList headers;
    // An empty string in the table stands for a request without the header, not for one with an
    // empty value.
    if (!c.acceptEncoding.empty()) headers.emplace_back("Accept-Encoding", c.acceptEncoding);
    auto r = get(c.path, headers);
    const std::string what = c.path + " [" + c.acceptEncoding + "]";
    EXPECT_EQ(r.status, 200) << what;
    EXPECT_EQ(r.body, c.body) << what;
    EXPECT_EQ(r.header("Content-Encoding"), c.encoding) << what;
    // Expected even when the plain file is sent, and for files without copies. Otherwise a shared
    // cache could keep one variant and hand it to a client that asked for another.
    EXPECT_EQ(r.header("Vary"), "Accept-Encoding") << what;
    EXPECT_EQ(r.header("ETag"), entityTag(c.body)) << what;  // each copy is a version of its own
    // The type is the file's, whichever copy carries it.
    EXPECT_EQ(r.header("Content-Type"), contentTypeFor(c.path == "/vms/1234" ? "index.html" : c.path)) << what;
  }
  // A byte range is one of the file itself.
  auto part = get("/assets/app.js", {{"Accept-Encoding", "br"}, {"Range", "bytes=0-6"}});
  // The request accepts Brotli and a copy exists, yet the seven bytes come from the plain file.
  // Cut from the copy, they would read "BR(cons".
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "console");
  EXPECT_TRUE(part.header("Content-Encoding").empty());
}

TEST_F(StaticFiles, RevalidatesByEntityTag) {
  writeText(dir_.join("ui/assets/app.js.br"), "BR(console.log(1))");
  const std::string identity = entityTag("console.log(1)"), br = entityTag("BR(console.log(1))");
  // If both tags were equal, the last two cases below could not tell the copy from the plain file.
  ASSERT_NE(identity, br);
  auto plain = get("/assets/app.js");
  const std::string modified(plain.header("Last-Modified"));
  ASSERT_EQ(plain.header("ETag"), identity);
  struct Case {
    std::string name;
    HeaderList headers;
    int status;
  };
  // The tag is compared with that of the variant this request would get. The Brotli tag therefore
  // gives 304 while the client still accepts br, and 200 once it does not, since the plain file is
  // now the answer.
  const std::vector<Case> cases = {
      {"the tag held", {{"If-None-Match", identity}}, 304},
      {"a weak form of it", {{"If-None-Match", "W/" + identity}}, 304},
      {"one of several", {{"If-None-Match", "\"other\", " + identity}}, 304},
      {"any", {{"If-None-Match", "*"}}, 304},
      {"another version", {{"If-None-Match", "\"other\""}}, 200},
      // A tag that does not match outweighs a date that would.
      {"another version, a date that matches", {{"If-None-Match", "\"other\""}, {"If-Modified-Since", modified}}, 200},
      {"the compressed copy's tag, taken again", {{"If-None-Match", br}, {"Accept-Encoding", "br"}}, 304},
      {"the compressed copy's tag, now without Brotli", {{"If-None-Match", br}}, 200},
  };
  for (const auto& c : cases) {
    auto r = get("/assets/app.js", c.headers);
    EXPECT_EQ(r.status, c.status) << c.name;
    // A 304 carries no body but repeats the caching headers, so a cache can refresh the entry it
    // already holds.
    if (c.status == 304) {
      EXPECT_TRUE(r.body.empty()) << c.name;
      EXPECT_FALSE(r.header("ETag").empty()) << c.name;
      EXPECT_EQ(r.header("Vary"), "Accept-Encoding") << c.name;
      EXPECT_EQ(r.header("Cache-Control"), "public, max-age=31536000, immutable") << c.name;
    } else {
      EXPECT_FALSE(r.body.empty()) << c.name;
    }
  }
  // The page the client routes in revalidates the same way.
  auto page = get("/jobs/42");
  EXPECT_EQ(get("/jobs/42", {{"If-None-Match", std::string(page.header("ETag"))}}).status, 304);
}

TEST_F(StaticFiles, WithoutIndexAnswersPlainNotFound) {
  // With no page to fall back on, a client route becomes a plain text 404, unlike the JSON one for
  // /api. Files that do exist are still served.
  std::filesystem::remove(dir_.join("ui/index.html"));
  auto r = get("/dashboard");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found\n");
  EXPECT_EQ(get("/assets/app.js").status, 200);
}

TEST_F(StaticFiles, ConditionalAndRangeRequests) {
  auto full = get("/assets/app.js");
  std::string modified(full.header("Last-Modified"));
  ASSERT_FALSE(modified.empty());
  // Sending the server's own date back must count as unchanged, though an HTTP date holds whole
  // seconds and the file's time may be finer.
  EXPECT_EQ(get("/assets/app.js", {{"If-Modified-Since", modified}}).status, 304);
  EXPECT_EQ(get("/assets/app.js", {{"If-Modified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}}).status, 200);

  struct Case {
    std::string range;
    int status;
    std::string body, contentRange;
  };
  // The file has 14 bytes, so valid offsets run from 0 to 13. "bytes=-3" means the last three, 11
  // to 13; an end of 99 is cut back to 13; a start of 14 is past the end and gives 416 with just
  // the size. Forms that are not served as a range are ignored, and the whole file goes out with
  // 200.
  std::vector<Case> cases = {
      {"bytes=0-6", 206, "console", "bytes 0-6/14"},
      {"bytes=8-", 206, "log(1)", "bytes 8-13/14"},
      {"bytes=-3", 206, "(1)", "bytes 11-13/14"},
      {"bytes=10-99", 206, "g(1)", "bytes 10-13/14"},
      {"bytes=14-", 416, "", "bytes */14"},
      {"bytes=0-1,3-4", 200, "console.log(1)", ""},  // several ranges: whole file
      {"items=0-1", 200, "console.log(1)", ""},
  };
  for (const auto& c : cases) {
    auto r = get("/assets/app.js", {{"Range", c.range}});
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_EQ(r.body, c.body) << c.range;
    EXPECT_EQ(r.header("Content-Range"), c.contentRange) << c.range;
  }
}

// The UI built into the executable: the same answers from a sorted table of
// embedded files.
TEST(EmbeddedStaticFiles, ServesTheTableLikeADirectory) {
  // The table below stores bare begin and end pointers into these texts, so they need to outlive
  // it; static storage sees to that.
  static constexpr std::string_view app = "console.log(2)", index = "<html>built</html>", manifest = "{}";
  // Rows must stay ordered by path, as the table is expected to be sorted. The second field is the
  // content's digest in hex, and empty means none was recorded.
  const EmbeddedFile table[] = {
      {"assets/app.js", "f2ae6bd066f7a15fb70ce6dfa7f67818e5e01dc415cbf7a3c47f0c80f70fc532", app.data(),
       app.data() + app.size()},
      {"index.html", "", index.data(), index.data() + index.size()},
      {"manifest.webmanifest", "", manifest.data(), manifest.data() + manifest.size()},
  };
  auto files = embeddedFileSystem(table);
  // Stops the test here on null, because the lambda below dereferences the pointer.
  ASSERT_NE(files, nullptr);
  auto get = [&](std::string path, HeaderList headers = {}) {
    Request r;
    r.method = "GET";
    r.path = std::move(path);
    r.headers = std::move(headers);
    return serveStatic(*files, r);
  };
  struct Case {
    std::string path;
    std::string body, type;
  };
  for (const auto& c : std::vector<Case>{
           {"/", "<html>built</html>", "text/html; charset=utf-8"},
           {"/vms/abc", "<html>built</html>", "text/html; charset=utf-8"},
           {"/assets", "<html>built</html>", "text/html; charset=utf-8"},
           {"/assets/app.js", "console.log(2)", "text/javascript; charset=utf-8"},
           {"/manifest.webmanifest", "{}", "application/manifest+json"},
       }) {
    auto r = get(c.path);
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
    EXPECT_EQ(r.header("Content-Type"), c.type) << c.path;
  }
  // Revalidation works against the time this process started serving, and
  // against the digest the build recorded: the same tag a directory gives
  // the same bytes.
  auto script = get("/assets/app.js");
  std::string modified(script.header("Last-Modified"));
  ASSERT_FALSE(modified.empty());
  EXPECT_EQ(get("/assets/app.js", {{"If-Modified-Since", modified}}).status, 304);
  // The tag is the first 32 of the digest's 64 hex digits, in quotes. The next check ties it to
  // entityTag, which works from the bytes, so both sources must keep the same form.
  EXPECT_EQ(script.header("ETag"), "\"f2ae6bd066f7a15fb70ce6dfa7f67818\"");
  EXPECT_EQ(script.header("ETag"), entityTag("console.log(2)"));
  EXPECT_EQ(get("/assets/app.js", {{"If-None-Match", std::string(script.header("ETag"))}}).status, 304);
  // A file without a recorded digest goes without a tag.
  EXPECT_TRUE(get("/").header("ETag").empty());
  // No digest, one too short, and one of full length but in capitals. The last would otherwise
  // yield a tag that differs from the lowercase one entityTag gives for the same bytes.
  for (std::string_view bad : {"", "f2ae6bd0", "F2AE6BD066F7A15FB70CE6DFA7F67818E5E01DC415CBF7A3C47F0C80F70FC532"}) {
    EXPECT_EQ(entityTagOfDigest(bad), "") << bad;
  }
  // An executable without UI files serves no UI at all.
  EXPECT_EQ(embeddedFileSystem({}), nullptr);
}

}  // namespace
}  // namespace kiln::api
