// What qemu-img info prints, decoded: a real image's document (qemu-img on
// a file of the test's own) and the documents it must refuse.
#include <sys/wait.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "qemu/assets.h"
#include "qemu/image_info.h"
#include "support/testsupport.h"

namespace kiln::qemu {
namespace {

// Names need not be unique: "with-ram" appears twice and both entries must survive, in document
// order, so a caller can't treat the name as a key.
TEST(ImageInfo, DecodesFormatAndSnapshotsInOrder) {
  auto info = parseImageInfo(R"({"format":"qcow2","virtual-size":1073741824,"snapshots":[
      {"id":"1","name":"with-ram","vm-state-size":28620553,"date-sec":1798874346,"date-nsec":5},
      {"id":"2","name":"disk-only","vm-state-size":0,"date-sec":0},
      {"id":"3","name":"with-ram"}]})");
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->format, "qcow2");
  // The last two numbers are the state size and the date in seconds. The third entry gives
  // neither, and both must come back as 0, not as an error.
  EXPECT_EQ(info->snapshots, (std::vector<ImageSnapshot>{{"with-ram", 28620553, 1798874346},
                                                          {"disk-only", 0, 0},
                                                          {"with-ram", 0, 0}}));
  // A document with no "snapshots" key is valid and yields an empty list.
  info = parseImageInfo(R"({"format":"raw","virtual-size":16})");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->format, "raw");
  EXPECT_TRUE(info->snapshots.empty());
}

// Wrong types are refused, not coerced: 1.5 must not become 1. Several cases leave out "format"
// and still expect the snapshot's error, so a missing format must not be reported ahead of it.
TEST(ImageInfo, RefusesDocumentsItCannotRead) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"qemu-img: Could not open", "decode image info: invalid JSON: "},
      {"[]", "decode image info: not an object"},
      {R"({"format":7})", "decode image info: format is not a string"},
      {R"({"snapshots":{}})", "decode image info: snapshots is not a list"},
      {R"({"snapshots":[1]})", "decode image info: a snapshot is not an object"},
      {R"({"snapshots":[{"vm-state-size":1}]})", "decode image info: a snapshot has no name"},
      {R"({"snapshots":[{"name":"a","vm-state-size":1.5}]})", "decode image info: vm-state-size is not an integer"},
      {R"({"snapshots":[{"name":"a","date-sec":"today"}]})", "decode image info: date-sec is not an integer"},
  };
  for (const auto& c : cases) {
    auto info = parseImageInfo(c.text);
    ASSERT_FALSE(info) << c.text;
    // rfind with position 0 matches only at the start, so this compares a prefix. The invalid JSON
    // case needs that, since the parser's own detail follows the colon.
    EXPECT_EQ(info.error().message().rfind(c.error, 0), 0u) << c.text << ": " << info.error().message();
  }
}

TEST(ImageInfo, ReadsARealImageWithSharedAccess) {
  auto img = Locate("qemu-img");
  if (!img) GTEST_SKIP() << "qemu-img is needed";
  test::TempDir dir;
  const std::string disk = dir.join("disk.qcow2");
  // Order matters: the snapshot is taken in the image that the first command creates.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"create", "-q", "-f", "qcow2", disk, "64M"},
                                               std::vector<std::string>{"snapshot", "-c", "first", disk}}) {
    auto pid = platform::spawn({.program = *img, .args = args});
    ASSERT_TRUE(pid);
    int status = 0;
    ::waitpid(*pid, &status, 0);
    // The raw wait status is 0 only for a normal exit with code 0, so death by a signal fails here
    // too.
    ASSERT_EQ(status, 0);
  }
  auto info = ReadImageInfo(Context::background(), disk);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->format, "qcow2");
  // Must be an assertion that stops the test, because the lines below index element 0.
  ASSERT_EQ(info->snapshots.size(), 1u);
  EXPECT_EQ(info->snapshots[0].name, "first");
  // qemu-img snapshots a disk with no running guest, so there is no memory state to store.
  EXPECT_EQ(info->snapshots[0].vmStateSize, 0);
  EXPECT_GT(info->snapshots[0].dateSec, 0);

  auto missing = ReadImageInfo(Context::background(), dir.join("missing.qcow2"));
  ASSERT_FALSE(missing);
  // The tool's exit status and its own message both reach the caller.
  EXPECT_EQ(missing.error().message().rfind("exit status 1: qemu-img: Could not open", 0), 0u)
      << missing.error().message();
}

}  // namespace
}  // namespace kiln::qemu
