// Pulling catalog images from a local HTTP server standing in for a mirror.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "core/context.h"
#include "core/text.h"
#include "core/uuid.h"
#include "support/http_server.h"
#include "image/image.h"
#include "support/testsupport.h"

namespace kiln::image {
namespace {

namespace fs = std::filesystem;

// A qcow2-looking body (magic first) and a raw one (whole sectors).
const std::string kQcow2Body = std::string("QFI\xfb", 4) + std::string(2000, 'q');
// Two whole 512-byte sectors without the qcow2 magic, so only the sector rule can accept it.
// kQcow2Body is the opposite: 4 + 2000 = 2004 bytes is no multiple of 512, so only its magic lets
// it through.
const std::string kRawBody = std::string(1024, '\0');

// Expected digests are worked out from the bodies when the test runs, so a body can change without
// a constant to update.
std::string hexDigest(const std::string& data) { return hexEncode(sha256(data)); }

// The cache directory's files, pull locks left out.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  // A pull may fail before the cache directory is created; that counts as empty here, because
  // directory_iterator would throw on a missing path.
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    // The per-image pull locks stay; they are not images.
    if (name.starts_with(".") && name.ends_with(".lock")) continue;
    out.push_back(name);
  }
  // Directory iteration has no defined order, so the names are sorted before being compared with a
  // literal list.
  std::sort(out.begin(), out.end());
  return out;
}

// gtest builds a new fixture for each test, so no cached file or request log carries over. The
// members are public because the error-text lambdas below reach them through a const
// DownloadTest&, which protected access would not allow even from a derived test class.
class DownloadTest : public ::testing::Test {
 public:
  // Returns a copy, so a test can set SHA256 without touching the catalog. The lookup result is
  // dereferenced unchecked: this id has to stay in the catalog.
  Image debian() const { return *Lookup("debian-12-arm64"); }
  std::string path() const { return URLPath(debian()); }
  // The address a pull asks for when its mirror is server_.base(); the expected error texts are
  // built from it.
  std::string url() const { return server_.base() + path(); }
  std::string cacheDir() const { return dir_.join("images"); }

  test::TempDir dir_;
  test::HttpServer server_;
};

TEST_F(DownloadTest, PullFetchesFromTheMirrorChecksTheDigestAndCaches) {
  Image img = debian();
  img.SHA256 = hexDigest(kQcow2Body);
  server_.route(path(), {.body = kQcow2Body});
  uint64_t lastReceived = 0, lastTotal = 0;
  // The trailing slash is deliberate: the request log checked below must hold exactly path(), with
  // no doubled slash.
  PullOptions opts{.mirror = server_.base() + "/",
                   .progress = [&](uint64_t received, uint64_t total) {
                     // Reports may repeat a count but must not go backwards.
                     EXPECT_GE(received, lastReceived);
                     lastReceived = received;
                     lastTotal = total;
                   }};

  auto got = PullContext(Context::background(), cacheDir(), img, opts);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, cacheDir() + "/debian-12-arm64.qcow2");
  EXPECT_EQ(test::readText(*got), kQcow2Body);
  EXPECT_EQ(entries(cacheDir()), std::vector<std::string>{"debian-12-arm64.qcow2"});
  // Masking with perms::all drops the file type and special bits' influence, leaving rwx for the
  // owner alone, that is 0700.
  EXPECT_EQ(fs::status(cacheDir()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(lastReceived, kQcow2Body.size());
  EXPECT_EQ(lastTotal, kQcow2Body.size());
  EXPECT_EQ(server_.requests(), std::vector<std::string>{path()});

  // Cached: the next pull does not download again.
  auto again = PullContext(Context::background(), cacheDir(), img, opts);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, *got);
  // Still the one request from the first pull, so the second was answered from disk.
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(DownloadTest, EmptyCachedFileAndLeftoverPartFileAreReplaced) {
  server_.route(path(), {.body = kRawBody});
  fs::create_directories(cacheDir());
  const std::string target = CachePath(cacheDir(), debian());
  // A file at the cache path normally counts as a hit, as the test above shows; one of zero length
  // must not.
  test::writeText(target, "");
  test::writeText(target + ".part", "left from an interrupted run, longer than the new body? no");
  auto got = PullContext(Context::background(), cacheDir(), debian(), {.mirror = server_.base()});
  ASSERT_TRUE(got) << got.error().message();
  // An exact match also proves the old part file was not appended to or resumed from, as its text
  // would then sit in front of the new bytes.
  EXPECT_EQ(test::readText(target), kRawBody);
  EXPECT_EQ(entries(cacheDir()), std::vector<std::string>{"debian-12-arm64.qcow2"});
  EXPECT_EQ(server_.requests().size(), 1u);
}

// A partial image holds guest data as much as a whole one: the part file
// (new, or left over with a loose mode) and the image are 0600 whatever
// the umask.
TEST_F(DownloadTest, PartFileAndImageArePrivateWhateverTheUmask) {
  // With a umask of 0 nothing is masked off, so a 0600 result can only come from the mode the pull
  // itself sets.
  test::ScopedUmask permissive(0);
  const std::string target = CachePath(cacheDir(), debian());
  const std::string part = target + ".part";

  // Seen while the body is still arriving.
  server_.route(path(), {.body = std::string(100000, 'x'), .slow = true});
  auto [ctx, cancel] = Context::background().withCancel();
  // Written by the watcher and read here only after join(), so it needs no lock. A value of -1 at
  // the end means the part file was never seen with data in it.
  int partMode = -1;
  std::thread watcher([&, cancel = cancel] {
    // At most 500 waits of 10 ms, about 5 seconds. cancel() runs after the loop either way, so the
    // slow pull ends even if the part file never shows up.
    for (int i = 0; i < 500 && partMode <= 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::error_code ec;
      // The error_code overload matters: the file may not exist yet, and an exception leaving a
      // thread function would terminate the whole test program.
      const auto size = fs::file_size(part, ec);
      if (!ec && size > 0) partMode = test::fileMode(part);
    }
    cancel();
  });
  auto got = PullContext(ctx, cacheDir(), debian(), {.mirror = server_.base()});
  watcher.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(partMode, 0600) << std::oct << partMode;

  // A leftover part file readable by everyone is truncated and made private.
  test::writeText(part, "left from a run of an older version");
  // Passing a mode when opening applies only to a file being created, so an existing 0666 file
  // stays loose unless its mode is changed explicitly.
  ASSERT_EQ(::chmod(part.c_str(), 0666), 0);
  server_.route(path(), {.body = kQcow2Body});
  got = PullContext(Context::background(), cacheDir(), debian(), {.mirror = server_.base()});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(test::readText(target), kQcow2Body);
  EXPECT_EQ(test::fileMode(target), 0600) << std::oct << test::fileMode(target);
  EXPECT_EQ(entries(cacheDir()), std::vector<std::string>{"debian-12-arm64.qcow2"});
}

TEST_F(DownloadTest, RedirectsAreFollowed) {
  // The location has no host, so it must be resolved against the server that sent it.
  server_.route(path(), {.status = "302 Found", .location = "/elsewhere/disk.qcow2"});
  server_.route("/elsewhere/disk.qcow2", {.body = kQcow2Body});
  ASSERT_TRUE(Download(Context::background(), url(), dir_.join("disk.qcow2")));
  EXPECT_EQ(test::readText(dir_.join("disk.qcow2")), kQcow2Body);
  EXPECT_EQ(server_.requests(), (std::vector<std::string>{path(), "/elsewhere/disk.qcow2"}));
}

// The cases share one cache directory, so each must leave it empty or the next one's check would
// fail too.
TEST_F(DownloadTest, FailuresLeaveNeitherTheImageNorAPartFile) {
  struct Case {
    const char* name;
    test::Route route;
    std::string sha256;
    // A function rather than a string, because the server's address and the temporary directory
    // are known only once the fixture exists.
    std::function<std::string(const DownloadTest&)> want;  // the whole error text
  };
  const std::string target = "debian-12-arm64.qcow2";
  const std::string html = "<html><body>Welcome to the hotel Wi-Fi</body></html>\n";
  std::string upperDigest = hexDigest(kRawBody);
  // The cast to unsigned char keeps toupper defined, as a negative char value is not a valid
  // argument.
  for (auto& ch : upperDigest) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const Case cases[] = {
      {"not found", {.status = "404 Not Found", .body = "no such file\n"}, "",
       [](const DownloadTest& t) { return "download " + t.url() + ": unexpected status 404 Not Found"; }},
      {"server error without a body", {.status = "503 Service Unavailable"}, "",
       [](const DownloadTest& t) { return "download " + t.url() + ": unexpected status 503 Service Unavailable"; }},
      {"digest mismatch", {.body = kQcow2Body}, hexDigest("something else"),
       [&](const DownloadTest& t) {
         // The message names the final image path, although the file refused at this point never
         // gets that name.
         return "checksum mismatch for " + t.cacheDir() + "/" + target + ": got " + hexDigest(kQcow2Body) +
                " want " + hexDigest("something else");
       }},
      {"upper-case digest is not the same text", {.body = kRawBody}, upperDigest,
       [&](const DownloadTest& t) {
         return "checksum mismatch for " + t.cacheDir() + "/" + target + ": got " + hexDigest(kRawBody) +
                " want " + upperDigest;
       }},
      {"truncated body", {.body = kQcow2Body, .contentLength = 100000}, "",
       [&](const DownloadTest& t) {
         // 100000 bytes are promised and 2004 sent, so the text must say 97996 bytes remain.
         return "write " + t.cacheDir() + "/" + target + ".part: transfer closed with " +
                std::to_string(100000 - kQcow2Body.size()) + " bytes remaining to read";
       }},
      {"html page instead of an image", {.body = html}, "",
       [&](const DownloadTest& t) {
         // The page is 53 bytes long: no magic and no whole sector. A captive portal answering 200
         // is caught by content, not by status.
         return "download " + t.url() + ": not a disk image (" + std::to_string(html.size()) +
                " bytes, neither qcow2 nor whole 512-byte sectors)";
       }},
      {"empty body", {.body = ""}, "",
       [](const DownloadTest& t) {
         // Zero is a multiple of 512, so a bare remainder test would accept an empty body; it has
         // to be refused separately.
         return "download " + t.url() + ": not a disk image (0 bytes, neither qcow2 nor whole 512-byte sectors)";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.route(path(), c.route);
    Image img = debian();
    img.SHA256 = c.sha256;
    auto got = PullContext(Context::background(), cacheDir(), img, {.mirror = server_.base()});
    ASSERT_FALSE(got) << *got;
    EXPECT_EQ(got.error().message(), c.want(*this));
    EXPECT_EQ(entries(cacheDir()), std::vector<std::string>{});
    EXPECT_EQ(CachedSize(cacheDir(), img), (std::pair<uint64_t, bool>{0, false}));
  }
}

TEST_F(DownloadTest, ConnectionRefusedNamesTheURL) {
  // A port that was listening a moment ago and is closed now.
  std::string closedBase;
  {
    // The inner scope destroys the server and so closes its port before the pull; the address is
    // copied out first.
    test::HttpServer gone;
    closedBase = gone.base();
  }
  auto got = PullContext(Context::background(), cacheDir(), debian(), {.mirror = closedBase});
  ASSERT_FALSE(got);
  // Only the start is compared, since the rest is the transport's own wording of the refusal.
  EXPECT_TRUE(got.error().message().starts_with("download " + closedBase + path() + ": "))
      << got.error().message();
  EXPECT_EQ(entries(cacheDir()), std::vector<std::string>{});
}

TEST_F(DownloadTest, CancellingStopsTheTransferAndLeavesNothing) {
  server_.route(path(), {.body = std::string(100000, 'x'), .slow = true});
  auto [ctx, cancel] = Context::background().withCancel();
  // The wait is bounded at 200 x 10 ms, about 2 seconds, after which cancel() is called
  // regardless.
  std::thread canceller([&, cancel = cancel] {
    // Let the body start flowing, so the part file exists, then cancel.
    for (int i = 0; i < 200 && !fs::exists(CachePath(cacheDir(), debian()) + ".part"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto got = PullContext(ctx, cacheDir(), debian(), {.mirror = server_.base()});
  canceller.join();
  ASSERT_FALSE(got);
  // The cause must still be recognisable by identity under the "write ...: " prefix, so callers
  // need not compare text.
  EXPECT_TRUE(got.error().is(&kCanceled)) << got.error().message();
  EXPECT_EQ(got.error().message(), "write " + CachePath(cacheDir(), debian()) + ".part: context canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(entries(cacheDir()), std::vector<std::string>{});
}

TEST_F(DownloadTest, AnAlreadyCancelledContextDownloadsNothing) {
  // The route would serve a good image, so a pull that ignored the cancelled context would succeed
  // and fail the assertion below.
  server_.route(path(), {.body = kQcow2Body});
  auto [ctx, cancel] = Context::background().withCancel();
  cancel();
  auto got = PullContext(ctx, cacheDir(), debian(), {.mirror = server_.base()});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(&kCanceled)) << got.error().message();
  EXPECT_EQ(entries(cacheDir()), std::vector<std::string>{});
}

TEST(VerifySHA256Test, ComparesLowerCaseHex) {
  test::TempDir dir;
  const std::string file = dir.join("f");
  test::writeText(file, "abc");
  // The published SHA-256 test vector for "abc", independent of the project's own hashing code.
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_TRUE(VerifySHA256(file, abc));
  // 64 digits is the right length for a digest, so the refusal comes from the comparison and not
  // from the shape of the text.
  auto bad = VerifySHA256(file, std::string(64, '0'));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "checksum mismatch for " + file + ": got " + abc + " want " + std::string(64, '0'));
  auto missing = VerifySHA256(dir.join("missing"), abc);
  ASSERT_FALSE(missing);
  // The system error number survives, so a missing file can be told from a mismatch.
  EXPECT_EQ(missing.error().sysErrno(), ENOENT);
}

}  // namespace
}  // namespace kiln::image
