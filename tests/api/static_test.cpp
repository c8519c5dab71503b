/*
 * Checks how serveStatic answers GET requests from two kinds of file system: a real directory tree
 * and a table of files held in memory. Each test fills in a Request by hand and passes it straight
 * to serveStatic, so no server or socket takes part. The fixture builds a fresh tree for every
 * test and keeps the file system in files_, which its get helper uses. The embedded test repeats
 * the main path cases over a table to show that both sources give the same answers.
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
    // This file lies beside ui, not in it, so the paths with ".." and the symbolic link both have
    // a real target outside the served root. Its text would show up in a body if one of them got
    // through.
    writeText(dir_.join("secret.txt"), "outside");
    ::symlink(dir_.join("secret.txt").c_str(), dir_.join("ui/leak.txt").c_str());
    files_ = directoryFileSystem(dir_.join("ui"));
  }

  Response get(const std::string& path, HeaderList headers = {}) {
    Request r;
    r.method = "GET";
    r.path = path;
    r.headers = std::move(headers);
    return serveStatic(*files_, r);
  }

  TempDir dir_;
  std::shared_ptr<StaticFileSystem> files_;
};

TEST_F(StaticFiles, AnswersEachKindOfPath) {
  struct Case {
    std::string path;
    int status;
    std::string body;
    std::string type;
  };
  // A path with no file behind it gets the index page with status 200, so the page's own router
  // can handle it; under /api/ the answer is a JSON 404 instead. In "/assets/../../secret.txt" the
  // first ".." returns to ui and the second would leave it. "%2F" counts as a slash.
  std::vector<Case> cases = {
      {"/", 200, "<html>app</html>", "text/html; charset=utf-8"},
      {"/dashboard", 200, "<html>app</html>", "text/html; charset=utf-8"},  // client-side route
      {"/vms/1234", 200, "<html>app</html>", "text/html; charset=utf-8"},
      {"/assets", 200, "<html>app</html>", "text/html; charset=utf-8"},  // a directory is no file
      {"/assets/app.js", 200, "console.log(1)", "text/javascript; charset=utf-8"},
      {"/assets%2Fapp.js", 200, "console.log(1)", "text/javascript; charset=utf-8"},
      {"/icon.svg", 200, "<svg/>", "image/svg+xml"},
      {"/manifest.webmanifest", 200, "{\"name\":\"kiln\"}", "application/manifest+json"},
      {"/../secret.txt", 200, "<html>app</html>", "text/html; charset=utf-8"},
      {"/assets/../../secret.txt", 200, "<html>app</html>", "text/html; charset=utf-8"},
      {"/leak.txt", 200, "<html>app</html>", "text/html; charset=utf-8"},  // link out of the tree
      {"/api/nothing", 404, "{\"error\":\"API route not found\"}\n", "application/json"},
  };
  for (const auto& c : cases) {
    auto r = get(c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
    EXPECT_EQ(r.header("Content-Type"), c.type) << c.path;
    EXPECT_TRUE(r.header("Cache-Control").empty()) << c.path;
  }
}

TEST_F(StaticFiles, WithoutIndexAnswersPlainNotFound) {
  // files_ was made in SetUp, before this removal, so the directory has to be looked at when a
  // request comes in.
  std::filesystem::remove(dir_.join("ui/index.html"));
  auto r = get("/dashboard");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found\n");
  // Only the fallback depends on index.html; a file that exists is still served.
  EXPECT_EQ(get("/assets/app.js").status, 200);
}

TEST_F(StaticFiles, ConditionalAndRangeRequests) {
  auto full = get("/assets/app.js");
  std::string modified(full.header("Last-Modified"));
  ASSERT_FALSE(modified.empty());
  // Sending back the server's own timestamp means "not changed since", hence 304 in place of the
  // body.
  EXPECT_EQ(get("/assets/app.js", {{"If-Modified-Since", modified}}).status, 304);
  EXPECT_EQ(get("/assets/app.js", {{"If-Modified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}}).status, 200);

  struct Case {
    std::string range;
    int status;
    std::string body, contentRange;
  };
  // The file has 14 bytes, offsets 0 to 13. "bytes=-3" asks for the last three, so it starts at 14
  // - 3 = 11; "bytes=10-99" is cut back to end at 13; "bytes=14-" starts just past the end and
  // cannot be met. A unit other than bytes is ignored and the whole file is sent.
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
  static constexpr std::string_view app = "console.log(2)", index = "<html>built</html>", manifest = "{}";
  // Paths are in sorted order and have no leading slash, although request paths do. Each entry
  // marks its contents by a begin and an end pointer into string literals, which live as long as
  // the program.
  const EmbeddedFile table[] = {
      {"assets/app.js", "", app.data(), app.data() + app.size()},
      {"index.html", "", index.data(), index.data() + index.size()},
      {"manifest.webmanifest", "", manifest.data(), manifest.data() + manifest.size()},
  };
  auto files = embeddedFileSystem(table);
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
  // "/assets" is only the beginning of an entry's path, not an entry, so it gets the index page as
  // a directory would.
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
  // Revalidation works against the time this process started serving.
  std::string modified(get("/assets/app.js").header("Last-Modified"));
  ASSERT_FALSE(modified.empty());
  EXPECT_EQ(get("/assets/app.js", {{"If-Modified-Since", modified}}).status, 304);
  // An executable without UI files serves no UI at all.
  EXPECT_EQ(embeddedFileSystem({}), nullptr);
}

}  // namespace
}  // namespace kiln::api
