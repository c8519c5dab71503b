// Installing the embedded kiln-net-helper beside an executable.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "core/text.h"
#include "core/uuid.h"
#include "helper/install.h"
#include "support/testsupport.h"

namespace kiln::test {
namespace {

// Directory iteration has no defined order, so the names are sorted to compare equal to a fixed
// list. A leftover temporary file would show up as an extra name.
std::vector<std::string> dirEntries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

const EmbeddedFile& embedded() {
  // Throws because ASSERT macros work only in functions returning void; the test framework reports
  // the exception as a failure of the calling test.
  const EmbeddedFile* f = findEmbedded(helper::embeddedFiles(), "assets/kiln-net-helper");
  if (f == nullptr) throw std::runtime_error("no embedded helper");
  return *f;
}

// Compares the embedded bytes with the helper binary on disk, and the recorded hash with one
// computed afresh from that binary.
TEST(HelperInstallTest, TheBuildCarriesTheHelperItBuilt) {
  const EmbeddedFile& f = embedded();
  std::string built = readText(KILN_NET_HELPER);
  // Without this, an unreadable or empty binary could match an equally empty embedded copy.
  ASSERT_FALSE(built.empty());
  EXPECT_EQ(std::string(f.begin, f.end), built);
  EXPECT_EQ(f.sha256, hexEncode(sha256(built)));
}

TEST(HelperInstallTest, InstallsIntoANewDirectoryWithMode0755) {
  TempDir dir;
  ScopedUmask mask(077);  // the modes must not depend on it
  std::string dest = dir.join("bin/sub/kiln-net-helper");
  ASSERT_TRUE(helper::Install(dest)) << "install";
  EXPECT_EQ(readText(dest), readText(KILN_NET_HELPER));
  // A file merely created with 0755 under umask 077 would end up as 0700, so this holds only if
  // the mode is set explicitly.
  EXPECT_EQ(fileMode(dest), 0755);
  // Directories do follow the umask: 0777 without 077 is 0700.
  EXPECT_EQ(fileMode(dir.join("bin")), 0700) << "umask applies to created directories";
  EXPECT_EQ(dirEntries(dir.join("bin/sub")), std::vector<std::string>{"kiln-net-helper"});
}

TEST(HelperInstallTest, IdenticalHelperIsLeftUntouchedAndADifferentOneReplaced) {
  TempDir dir;
  std::string dest = dir.join("kiln-net-helper");
  ASSERT_TRUE(helper::Install(dest));
  // Make it look old and read-only: an identical file is still not written.
  ASSERT_EQ(::chmod(dest.c_str(), 0500), 0);
  // A fixed time far in the past, so that any write during the second install would visibly change
  // it.
  struct timespec old[2] = {{1000000, 0}, {1000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, dest.c_str(), old, 0), 0);
  struct stat before {}, after {};
  ASSERT_EQ(::stat(dest.c_str(), &before), 0);
  ASSERT_TRUE(helper::Install(dest));
  ASSERT_EQ(::stat(dest.c_str(), &after), 0);
  // The same inode rules out a replacement, the old time rules out a rewrite in place, and mode
  // 0500 shows that permissions are not corrected either.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, 1000000);
  EXPECT_EQ(after.st_mode & 0777, 0500u);

  // A different file (another build's helper) is replaced by a new file:
  // a program running from the old one keeps its inode.
  for (const std::string& other : {std::string("#!/bin/sh\necho old\n"), std::string()}) {
    writeText(dest, other);
    ASSERT_EQ(::chmod(dest.c_str(), 0700), 0);
    // Taken after the test's own write, so a changed inode can only come from Install.
    ASSERT_EQ(::stat(dest.c_str(), &before), 0);
    ASSERT_TRUE(helper::Install(dest));
    ASSERT_EQ(::stat(dest.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(readText(dest), readText(KILN_NET_HELPER));
    // The replaced file had 0700, so the mode comes from the install and is not carried over.
    EXPECT_EQ(fileMode(dest), 0755);
    EXPECT_EQ(dirEntries(dir.path()), std::vector<std::string>{"kiln-net-helper"}) << "no temporary file left";
  }
}

TEST(HelperInstallTest, FailuresLeaveNoTemporaryFile) {
  TempDir dir;
  // The destination is a directory: the rename over it fails.
  std::string dest = dir.join("kiln-net-helper");
  ASSERT_EQ(::mkdir(dest.c_str(), 0755), 0);
  auto st = helper::Install(dest);
  ASSERT_FALSE(st);
  // Naming the rename shows that the install got as far as its last step, where a temporary file
  // would exist to be cleaned up.
  EXPECT_NE(st.error().message().find("rename"), std::string::npos) << st.error().message();
  EXPECT_EQ(dirEntries(dir.path()), std::vector<std::string>{"kiln-net-helper"});
  EXPECT_TRUE(std::filesystem::is_directory(dest));

  // The destination's directory is a file.
  writeText(dir.join("file"), "x");
  // A regular file stands where a directory is needed, so this fails earlier than the case above,
  // and the file must keep its content.
  st = helper::Install(dir.join("file/kiln-net-helper"));
  ASSERT_FALSE(st);
  EXPECT_EQ(readText(dir.join("file")), "x");
}

TEST(HelperInstallTest, ABuildWithoutTheHelperSaysSo) {
  TempDir dir;
  const EmbeddedFile& f = embedded();
  std::string dest = dir.join("kiln-net-helper");
  const std::string msg = "this kiln build has no embedded kiln-net-helper; build with task build";
  // begin equals end, so the entry is found by name but holds no bytes; it must count as missing
  // instead of installing an empty file.
  const EmbeddedFile empty[] = {{"assets/kiln-net-helper", f.sha256, f.begin, f.begin}};
  // Real content under another name: the lookup must go by name and not take whatever is there.
  const EmbeddedFile other[] = {{"assets/other", f.sha256, f.begin, f.end}};
  for (std::span<const EmbeddedFile> files :
       {std::span<const EmbeddedFile>(), std::span<const EmbeddedFile>(empty), std::span<const EmbeddedFile>(other)}) {
    auto st = helper::InstallFrom(files, dest);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), msg);
    // The refusal comes before anything is created, so not even a temporary file appears.
    EXPECT_TRUE(dirEntries(dir.path()).empty());
  }
}

}  // namespace
}  // namespace kiln::test
