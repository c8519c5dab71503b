// Files carried in the executable by cmake/embed.cmake (see
// tests/core/CMakeLists.txt for what is embedded here).
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/embedded.h"
#include "core/text.h"
#include "core/uuid.h"
#include "embeddedTestFiles.h"
#include "embeddedTestTree.h"
#include "support/testsupport.h"

namespace kiln {
namespace {

// The files on disk, which the embedded copies are compared with.
const std::string kData = std::string(KILN_SOURCE_DIR) + "/tests/core/embed_data/";

// Keeps the order of the entries, so that callers can check the order as well as the names.
std::vector<std::string> paths(std::span<const EmbeddedFile> files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.emplace_back(f.path);
  return out;
}

// Each entry holds the bytes of its file and their digest, aligned for any
// use of the bytes.
void expectContents(std::span<const EmbeddedFile> files) {
  for (const auto& f : files) {
    SCOPED_TRACE(std::string(f.path));
    // Reads the file when the test runs, so an embedded copy that has fallen behind its source is
    // noticed too.
    const std::string want = test::readText(kData + std::string(f.path));
    EXPECT_EQ(std::string(f.bytes().data(), f.bytes().size()), want);
    EXPECT_EQ(f.sha256, hexEncode(sha256(want)));
    // The start address must be a multiple of 16.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(f.begin) % 16, 0u);
  }
}

TEST(Embed, DirectoryEntriesByRelativePathInByteOrder) {
  auto files = test::embeddedTestTree();
  // "a.b" < "a/c" < "assets/...": '.' < '/' < 's'.
  EXPECT_EQ(paths(files), (std::vector<std::string>{"a.b", "a/c", "assets/app.js", "assets/empty.txt", "index.html",
                                                    "z/deep/nested.bin"}));
  expectContents(files);
  // An empty file still has an entry: the lookup gives a pointer whose bytes are empty, which is
  // different from the null of a missing path.
  const EmbeddedFile* empty = findEmbedded(files, "assets/empty.txt");
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(empty->bytes().empty());
  const EmbeddedFile* binary = findEmbedded(files, "z/deep/nested.bin");
  ASSERT_NE(binary, nullptr);
  constexpr char kBinary[] = "bytes\0with a NUL and \xff\n";
  // The length is passed explicitly, because a string built from the bare array would stop at the
  // NUL after "bytes". The "- 1" drops the terminator that the literal adds.
  EXPECT_EQ(std::string(binary->bytes().data(), binary->bytes().size()), std::string(kBinary, sizeof kBinary - 1));
}

TEST(Embed, FilesRelativeToTheirBaseDirectory) {
  auto files = test::embeddedTestFiles();
  EXPECT_EQ(paths(files), (std::vector<std::string>{"index.html", "z/deep/nested.bin"}));
  expectContents(files);
}

// Near misses matter here: a lookup that accepted the closest entry, or matched by prefix, would
// wrongly find "assets/app.j" or "zz".
TEST(Embed, FindByExactPath) {
  auto files = test::embeddedTestTree();
  struct Case {
    std::string_view path;
    bool found;
  };
  const Case cases[] = {
      {"a.b", true},
      {"a/c", true},
      {"index.html", true},
      {"z/deep/nested.bin", true},
      {"assets", false},          // a directory
      {"assets/", false},
      {"assets/app.j", false},    // a prefix of an entry
      {"assets/app.js.map", false},
      {"/index.html", false},     // paths are relative
      {"INDEX.html", false},
      {"", false},
      {"zz", false},              // past the last entry
  };
  for (const auto& c : cases) {
    const EmbeddedFile* f = findEmbedded(files, c.path);
    EXPECT_EQ(f != nullptr, c.found) << c.path;
    if (f != nullptr) {
      EXPECT_EQ(f->path, c.path);
    }
  }
  // An empty list has no entry to compare with, and the lookup must still return null.
  EXPECT_EQ(findEmbedded({}, "index.html"), nullptr);
}

}  // namespace
}  // namespace kiln
