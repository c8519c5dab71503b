/*
 * Pins how cleanPath shortens a path and how joinPath and dirName treat empty parts and the root.
 */
#include <gtest/gtest.h>

#include "core/path.h"

namespace kiln {
namespace {

// A `..` with nothing left to cancel stays in a relative path but vanishes at the root:
// `a/../../b` gives `../b`, `/../a` gives `/a`.
TEST(CleanPath, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"a/b/", "a/b"},
      {"a//b/./c", "a/b/c"},
      {"a/../b", "b"},
      {"a/..", "."},
      {"../a", "../a"},
      {"a/../../b", "../b"},
      {"/../a", "/a"},
      {"/usr/local/bin/../lib/kiln/qemu", "/usr/local/lib/kiln/qemu"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanPath(in), want) << in;
}

TEST(JoinAndDirName, Table) {
  EXPECT_EQ(joinPath("/data/", "vms"), "/data/vms");
  EXPECT_EQ(joinPath("", "a/./b"), "a/b");
  EXPECT_EQ(joinPath("/tmp", ""), "/tmp");
  EXPECT_EQ(joinPath("/a/b", "../c"), "/a/c");
  EXPECT_EQ(dirName("/usr/local/bin/kiln"), "/usr/local/bin");
  EXPECT_EQ(dirName("kiln"), ".");
  EXPECT_EQ(dirName("/kiln"), "/");
}

}  // namespace
}  // namespace kiln
