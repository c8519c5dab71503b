// `kiln image pull` and `kiln image list` against a local mirror.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/http_server.h"
#include "image/image.h"
#include "support/testsupport.h"

namespace kiln::test {
namespace {

namespace fs = std::filesystem;

// Runs the kiln command with a local HTTP server as its image mirror, then compares exit status,
// output and the files left in the data directory. Each test gets a fresh TempDir and server from
// the fixture, and registers any route it needs before calling kiln(), which points the command at
// both. The initializer of data uses tmp, so tmp must stay declared before it.
class ImageCommands : public testing::Test {
 protected:
  TempDir tmp;
  HttpServer server;
  std::string data = tmp.join("data");

  // The option goes in front of the subcommand, which is why args is taken by value. KILN_DATA_DIR
  // is passed empty, leaving the option as the one place that names the data directory.
  RunResult kiln(std::vector<std::string> args, const std::string& mirror) {
    args.insert(args.begin(), {"--data-dir", data});
    return runKiln(args, {"KILN_WORKDIR=" + tmp.join("run"), "KILN_DATA_DIR=", "KILN_IMAGE_MIRROR=" + mirror});
  }
};

TEST_F(ImageCommands, PullCachesTheImageAndLogsPlainLines) {
  const auto img = *image::Lookup("alpine-3.23-arm64");
  // Four bytes plus 4096 make 4100, the count expected in the progress line below.
  const std::string body = std::string("QFI\xfb", 4) + std::string(4096, 'a');
  server.route(image::URLPath(img), {.body = body});

  auto r = kiln({"image", "pull", "alpine-3.23-arm64"}, server.base());
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string cached = data + "/images/alpine-3.23-arm64.qcow2";
  EXPECT_EQ(readText(cached), body);
  EXPECT_EQ(r.out, "");
  // Not a terminal: log lines only, no carriage returns.
  EXPECT_EQ(r.err.find('\r'), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("INF downloading cloud image image=alpine-3.23-arm64 url=" + server.base() +
                       image::URLPath(img)),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("INF download progress image=alpine-3.23-arm64 bytes=4100 total=4100"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("INF image cached path=" + cached), std::string::npos) << r.err;

  // The second pull finds it cached.
  auto again = kiln({"image", "pull", "alpine-3.23-arm64"}, server.base());
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.err.find("INF image already cached"), std::string::npos) << again.err;
  // The count covers both pulls, so the second one must not have contacted the server at all.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(ImageCommands, PullFailuresAreReportedAndLeaveNothing) {
  struct Case {
    const char* name;
    std::string arg;
    std::string wantErr;  // the last line of standard error
  };
  const auto ubuntu = *image::Lookup("ubuntu-24.04-arm64");
  // The first case fails on the name itself. The second names a real image, but no route was
  // registered for it, so the server answers 404.
  const Case cases[] = {
      {"unknown image", "ubuntu", "kiln: unknown image \"ubuntu\"\n"},
      {"missing on the mirror", "ubuntu-24.04-arm64",
       "kiln: download " + server.base() + image::URLPath(ubuntu) + ": unexpected status 404 Not Found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = kiln({"image", "pull", c.arg}, server.base());
    EXPECT_EQ(r.status, 1);
    // Only the end is compared, because log lines may come before the final error.
    EXPECT_TRUE(r.err.ends_with(c.wantErr)) << r.err;
    // Nothing but the per-image pull lock.
    for (const auto& e : fs::directory_iterator(data + "/images")) {
      EXPECT_TRUE(e.path().filename().string().ends_with(".lock")) << e.path();
    }
  }
}

TEST_F(ImageCommands, ListPrintsEveryKeyWithItsDownloadAddress) {
  for (const std::string& mirror : {std::string(), server.base()}) {
    SCOPED_TRACE(mirror);
    auto r = kiln({"image", "list"}, mirror);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string want;
    for (const auto& img : image::Builtin())
      want += fmt::format("{:<22} {}\n", img.Name, image::DownloadURL(img, mirror));
    EXPECT_EQ(r.out, want);
    // The expected text is built with DownloadURL, the function behind the addresses being tested,
    // so this separately checks that the right kind of address was printed.
    EXPECT_NE(r.out.find(mirror.empty() ? "https://" : "http://127.0.0.1:"), std::string::npos);
  }
}

}  // namespace
}  // namespace kiln::test
