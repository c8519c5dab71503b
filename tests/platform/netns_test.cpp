// The test namespace helper itself: the thread is inside while the helper
// lives and back where it was afterwards, what a test creates inside stays
// inside, and nothing of the namespace outlives the helper.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "support/netns.h"

namespace kiln::test {
namespace {

ino_t threadNamespace() {
  struct stat st {};
  if (::stat("/proc/thread-self/ns/net", &st) != 0) return 0;
  return st.st_ino;
}

TEST(NetNamespace, IsolatesTheThreadAndRemovesEverythingOnExit) {
  const ino_t original = threadNamespace();
  ASSERT_NE(original, 0u);
  std::string name;
  {
    auto ns = NetNamespace::enter("kiln-nstest");
    if (!ns) GTEST_SKIP() << ns.error().message();
    name = (*ns)->name();
    EXPECT_NE(threadNamespace(), original);
    ASSERT_TRUE(std::filesystem::exists("/var/run/netns/" + name));

    // A new namespace holds only its loopback; what the test adds is seen
    // by the tools the thread starts.
    auto fresh = (*ns)->ip({"-o", "link", "show"});
    ASSERT_TRUE(fresh) << fresh.error().message();
    EXPECT_EQ(std::count(fresh->begin(), fresh->end(), '\n'), 1) << *fresh;
    ASSERT_TRUE((*ns)->ip({"link", "add", "kilnnstest0", "type", "bridge"}));
    auto inside = (*ns)->ip({"-o", "link", "show"});
    ASSERT_TRUE(inside);
    EXPECT_NE(inside->find("kilnnstest0"), std::string::npos) << *inside;
  }
  EXPECT_EQ(threadNamespace(), original);
  EXPECT_FALSE(std::filesystem::exists("/var/run/netns/" + name));
  EXPECT_FALSE(std::filesystem::exists("/sys/class/net/kilnnstest0"));
}

}  // namespace
}  // namespace kiln::test
