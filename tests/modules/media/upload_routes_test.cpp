// The upload handlers called directly with request bodies of the test's own
// (api::BodyStream): the declared length against the limit and the free
// space, the multipart form and its first part, success, and a body that
// ends early.
#include <stdlib.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/paths.h"
#include "core/text.h"
#include "core/uuid.h"
#include "engine/engine.h"
#include "modules/media/library.h"
#include "modules/media/routes.h"
#include "platform/files.h"
#include "qemu/assets.h"
#include "support/body_streams.h"
#include "support/fake_runtime.h"
#include "support/testsupport.h"

namespace kiln::modules::media {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::GeneratedStream;
using test::JoinedStream;
using test::PieceStream;

// These must equal the handlers' own limits: 10 * 1073741824 bytes for an ISO and 64 * 1073741824
// for an image. The cases below declare the limit plus one, the smallest length over it, so a
// raised limit in the handler makes them fail.
constexpr uint64_t kISOLimit = 10737418240ULL;
constexpr uint64_t kImageLimit = 68719476736ULL;
// The Content-Type header carries this as it stands, while head() and tail() put two more dashes
// in front of it, as multipart requires. A delimiter line in the body therefore starts with six
// dashes.
const std::string kBoundary = "----kilnTestBoundary9";

// Opens a part: delimiter, headers and the blank line, so whatever is appended next is the file's
// first byte. The names go in unescaped, so a quote in one would break the header.
std::string head(const std::string& name, const std::string& filename) {
  return "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"; filename=\"" + filename +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
}
// The leading CRLF belongs to the delimiter and not to the file, which is why the success test can
// compare the stored bytes and the hash with the content alone. The two dashes at the end mark the
// last part.
std::string tail() { return "\r\n--" + kBoundary + "--\r\n"; }

// Gives each test a Library of its own over a real Engine with a fake runtime, in a temporary
// directory. The handlers are plain functions, so a test builds a request and calls one without
// any server.
class UploadRoutesTest : public ::testing::Test {
 protected:
  using Handler = api::Response (*)(Library&, api::Request&);

  // The order matters: the variable is set before the Engine is built, the directories exist
  // before the Engine gets the paths, and the Library is made last because it takes the Engine.
  void SetUp() override {
    ::setenv("KILN_WORKDIR", dir_.join("run").c_str(), 1);
    paths_.Root = dir_.join("data");
    ASSERT_TRUE(paths_.EnsureDirs());
    engine_ = std::make_unique<engine::Engine>(std::make_unique<test::FakeRuntime>(dir_.join("fake-run")), paths_,
                                               engine::Services{.media = mediaService()});
    lib_ = std::make_unique<Library>(*engine_);
  }
  // The environment belongs to the whole process, so a value left set would point a later test at
  // this test's directory.
  void TearDown() override { ::unsetenv("KILN_WORKDIR"); }

  // Without a length no Content-Length header is added, which is how a test sends a body of
  // undeclared size. The body may be null when the caller fills req.body itself.
  api::Request request(std::shared_ptr<api::BodyStream> body, std::optional<uint64_t> length,
                       std::string contentType = "multipart/form-data; boundary=" + kBoundary) {
    api::Request req;
    req.method = "POST";
    req.headers.emplace_back("Content-Type", std::move(contentType));
    if (length) req.headers.emplace_back("Content-Length", std::to_string(*length));
    req.bodyStream = std::move(body);
    return req;
  }

  // Taking an error_code makes a directory that does not exist an empty range instead of an
  // exception, so an upload that never got as far as creating it counts as leaving nothing.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(lib_->dir(), ec)) out.push_back(e.path().filename().string());
    return out;
  }

  // Parsing with exceptions off yields a discarded value for text that is not JSON. That is no
  // object, so the raw body comes back and shows up in the failed comparison.
  static std::string errorOf(const api::Response& r) {
    auto j = json::parse(r.body, nullptr, false);
    return j.is_object() ? j.value("error", std::string()) : r.body;
  }

  // Members are destroyed in reverse order: the Library goes before the Engine it was given, and
  // the directory goes last.
  test::TempDir dir_;
  config::Paths paths_;
  std::unique_ptr<engine::Engine> engine_;
  std::unique_ptr<Library> lib_;
};

// What is refused before the body is read: a declared length over the
// limit, or over the free space.
TEST_F(UploadRoutesTest, DeclaredLengthsAreJudgedBeforeAnyRead) {
  auto space = platform::fileSystemSpace(paths_.ImagesDir());
  ASSERT_TRUE(space) << space.error().message();
  // Well over the free space: the machine's other writers may free some
  // meanwhile.
  const uint64_t overFree = space->available + 8 * 1073741824ULL;
  struct Case {
    const char* name;
    Handler handler;
    uint64_t length;
    int status;
    std::string error;
  };
  // On a disk with less than 10 GiB free the first two lengths exceed the space as well, yet 413
  // is still wanted, so the limit has to be judged before the space.
  const std::vector<Case> cases = {
      {"ISO over 10 GiB", uploadISO, kISOLimit + 1, 413, "ISO exceeds the 10 GiB upload limit"},
      {"image over 64 GiB", uploadImage, kImageLimit + 1, 413, "image exceeds the 64 GiB upload limit"},
      {"ISO over the free space", uploadISO, overFree, 507, "not enough free disk space for this ISO"},
      {"image over the free space", uploadImage, overFree, 507,
       "not enough free disk space for this image"},
  };
  int judged = 0;
  for (const auto& c : cases) {
    // Free space beyond the limit cannot be exceeded within it.
    const uint64_t limit = c.handler == uploadISO ? kISOLimit : kImageLimit;
    // With 1 GiB free, overFree is 9 GiB and both 507 cases run. With 20 GiB free it is 28 GiB,
    // over the ISO limit but under the image limit, so just the image case runs. With 100 GiB free
    // neither does.
    if (c.status == 507 && c.length > limit) continue;
    // The form itself is complete and tiny; the declared length alone is too large. A handler that
    // ignored the header would have no other reason to refuse it.
    auto body = std::make_shared<PieceStream>(head("file", "x.iso") + "data" + tail());
    api::Request req = request(body, c.length);
    api::Response res = c.handler(*lib_, req);
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_EQ(errorOf(res), c.error) << c.name;
    EXPECT_EQ(body->reads(), 0) << c.name << ": the body was read";
    ++judged;
  }
  // The two 413 cases run whatever the disk holds, so fewer than two means the skip above has
  // caught too much.
  EXPECT_GE(judged, 2);
  EXPECT_TRUE(files().empty());
}

TEST_F(UploadRoutesTest, TheFormAndItsFirstPartAreChecked) {
  struct Case {
    const char* name;
    Handler handler;
    std::string contentType;
    std::string body;
    std::string error;
  };
  const std::string multipart = "multipart/form-data; boundary=" + kBoundary;
  // The first four cases fail before a part is found and get the "expected multipart" wording;
  // later ones have a readable form but an unsuitable first part. In "first part not file" a
  // proper file part follows second and must not be picked up. The last two have acceptable names
  // and fail just because no closing boundary comes.
  const Case cases[] = {
      {"JSON", uploadISO, "application/json", R"({"file":"x"})", "expected multipart ISO upload"},
      {"no boundary", uploadImage, "multipart/form-data", head("file", "x.img") + "d" + tail(),
       "expected multipart image upload"},
      {"other boundary", uploadISO, "multipart/form-data; boundary=zzz", head("file", "x.iso") + "d" + tail(),
       "expected multipart ISO upload"},
      {"bare line feeds", uploadISO, multipart, "--" + kBoundary + "\nContent-Disposition: form-data\n\nd\n",
       "expected multipart ISO upload"},
      {"first part not file", uploadISO, multipart, head("note", "x.iso") + "d\r\n" + head("file", "x.iso") + "d" + tail(),
       "select an ISO file"},
      {"no file name", uploadISO, multipart,
       "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nd" + tail(), "select an ISO file"},
      {"image for ISO", uploadISO, multipart, head("file", "disk.img") + "d" + tail(), "select an ISO file"},
      {"ISO for image", uploadImage, multipart, head("file", "x.iso") + "d" + tail(),
       "select a .qcow2 or .img disk image"},
      {"extension only in the middle", uploadImage, multipart, head("file", "x.qcow2.iso") + "d" + tail(),
       "select a .qcow2 or .img disk image"},
      {"no part", uploadISO, multipart, "--" + kBoundary + "--\r\n", "select an ISO file"},
      {"ends early", uploadISO, multipart, head("file", "x.iso") + std::string(100000, 'i'),
       "multipart body ends before its closing boundary"},
      {"image ends early", uploadImage, multipart, head("file", "x.qcow2") + std::string(100000, '\0'),
       "multipart body ends before its closing boundary"},
  };
  for (const auto& c : cases) {
    auto body = std::make_shared<PieceStream>(c.body, 1000);
    // The declared length is the body's true size, so the "ends early" cases are refused for the
    // missing boundary and not for a length that disagrees.
    api::Request req = request(body, c.body.size(), c.contentType);
    api::Response res = c.handler(*lib_, req);
    EXPECT_EQ(res.status, 400) << c.name;
    EXPECT_EQ(errorOf(res), c.error) << c.name;
    // Checked inside the loop because the cases share one Library: a leftover is blamed on the
    // case that made it.
    EXPECT_TRUE(files().empty()) << c.name;
  }
}

// A body streamed in (of unknown length, generated as it is read), and the
// same form collected whole by the transport.
TEST_F(UploadRoutesTest, UploadsAnswerTheirMedia) {
  if (!qemu::Locate("qemu-img")) GTEST_SKIP() << "qemu-img is needed";
  const uint64_t size = 3 * 1048576 + 5;
  // 31 is odd, so i * 31 runs through all 256 byte values before repeating. The value 13, a
  // carriage return, comes up at i = 83 (2573 = 10 * 256 + 13) and is replaced by 'x', so the
  // content can never contain the CRLF that begins a delimiter.
  auto byteAt = [](uint64_t i) { return static_cast<char>((i * 31) % 256 == 13 ? 'x' : (i * 31) % 256); };
  std::string content(size, '\0');
  for (uint64_t i = 0; i < size; ++i) content[i] = byteAt(i);

  auto prefix = std::make_shared<PieceStream>(head("file", "Install.ISO"));
  auto middle = std::make_shared<GeneratedStream>(size, byteAt);
  auto suffix = std::make_shared<PieceStream>(tail());
  // The joined stream gets raw pointers, so the three shared_ptrs above have to stay in scope
  // until the handler has returned.
  auto body = std::make_shared<JoinedStream>(std::vector<api::BodyStream*>{prefix.get(), middle.get(), suffix.get()});
  api::Request req = request(body, std::nullopt);
  api::Response res = uploadISO(*lib_, req);
  ASSERT_EQ(res.status, 201) << res.body;
  json m = json::parse(res.body);
  // The name is answered in the client's spelling, and the upper-case extension is accepted; the
  // file on disk is named by the ID with a lower-case .iso.
  EXPECT_EQ(m["name"], "Install.ISO");
  EXPECT_EQ(m["kind"], "iso");
  EXPECT_EQ(m["size_gib"], 0);
  EXPECT_EQ(m["in_use"], false);
  EXPECT_EQ(m["sha256"], hexEncode(sha256(content)));
  // Compared inside EXPECT_TRUE so that a mismatch does not print 3 MiB of binary.
  EXPECT_TRUE(test::readText(lib_->dir() + "/" + m["id"].get<std::string>() + ".iso") == content);

  // A raw disk image in a body the transport collected.
  std::string raw(2 * 1048576, '\0');
  // One byte that is not zero makes the hash depend on the content and not just on the size.
  raw[12345] = 'k';
  // No stream here: the form goes into req.body, and the length header is added afterwards because
  // the size is known only once the form is put together.
  api::Request collected = request(nullptr, std::nullopt);
  collected.body = head("file", "disk.IMG") + raw + tail();
  collected.headers.emplace_back("Content-Length", std::to_string(collected.body.size()));
  res = uploadImage(*lib_, collected);
  ASSERT_EQ(res.status, 201) << res.body;
  m = json::parse(res.body);
  EXPECT_EQ(m["kind"], "image");
  // The 2 MiB image is answered as 1 GiB, while the 3 MiB ISO above is answered as 0.
  EXPECT_EQ(m["size_gib"], 1);
  EXPECT_EQ(m["sha256"], hexEncode(sha256(raw)));
  auto listed = lib_->ListMedia();
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 2u);
  EXPECT_EQ(files().size(), 4u);  // two records, an ISO and an image
}

// The client going away part-way leaves nothing, in either upload.
TEST_F(UploadRoutesTest, ABrokenBodyLeavesNothing) {
  for (Handler handler : {uploadISO, uploadImage}) {
    auto prefix = std::make_shared<PieceStream>(head("file", handler == uploadISO ? "x.iso" : "x.img"));
    auto middle = std::make_shared<GeneratedStream>(64 * 1048576, [](uint64_t i) { return static_cast<char>(i); },
                                                    9 * 1048576);
    // No tail is joined on, so this form could not be completed even if the whole content arrived.
    auto body = std::make_shared<JoinedStream>(std::vector<api::BodyStream*>{prefix.get(), middle.get()});
    // About 64 MiB is under both limits, so the request gets past the length check and fails while
    // the body is read. The disk needs that much free space, or the answer would be 507.
    api::Request req = request(body, 64 * 1048576 + 200);
    api::Response res = handler(*lib_, req);
    EXPECT_EQ(res.status, 400);
    // The stream's own error reaches the answer, not the wording for a body that ends before its
    // closing boundary.
    EXPECT_EQ(errorOf(res), "connection reset by peer");
    EXPECT_TRUE(files().empty());
  }
}

}  // namespace
}  // namespace kiln::modules::media
