/*
 * Checks storage helpers against a real file system: resource IDs, private directories, lock
 * files, whole-file replacement, and creating, reading and probing files. Tests that touch the
 * disk work inside a TempDir and inspect the result with lstat-based helpers, so permissions and
 * links are judged from outside the code under test. Failures are compared by message and errno,
 * which makes the error wording part of the contract. Waiting on a lock is tested against a forked
 * child that takes the lock, reports over one pipe and lets go when another closes. Failed writes
 * are provoked through a lowered file size limit and through a directory blocking the rename.
 */
#include "storage/storage.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "support/testsupport.h"

namespace kiln::storage {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempDir;

// Serves as both uid and gid when a test gives a path away; chown to it needs root, so those cases
// are skipped otherwise.
constexpr uid_t kNobody = 65534;

// Uses lstat, so a link reports its own mode and not its target's. The mask keeps the setuid,
// setgid and sticky bits, so 01700 and 0700 compare as different. A path that cannot be examined
// gives 0, which matches none of the modes expected here.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Gives 0 on failure, so two missing paths would compare equal; the tests also check the content
// of the files they compare.
ino_t inodeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_ino;
}

// Finds temporaries of WriteFile by their name prefix. The directory must exist, because the
// iterator throws otherwise.
std::vector<std::string> leftovers(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    auto name = e.path().filename().string();
    // With a start position of 0, rfind can match only at the beginning, which makes this a prefix
    // test.
    if (name.rfind(".write-", 0) == 0) out.push_back(name);
  }
  return out;
}

// Shared by the EnsurePrivateDir and WriteFile tests, which expect the same refusal text from
// both.
std::string privateDirMessage(const std::string& dir) {
  return dir + " must be a private directory owned by the current user";
}

// Opening a directory link without following it fails with ENOTDIR on
// Linux and ELOOP elsewhere.
void expectRefusedLink(const Status& st, const std::string& link) {
  // A fatal assertion here leaves only this helper, so callers assert the failure themselves
  // before calling it.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("open " + link + ": ", 0), 0u) << st.error().message();
  EXPECT_TRUE(st.error().sysErrno() == ENOTDIR || st.error().sysErrno() == ELOOP) << st.error().message();
}

TEST(ValidateIDTest, RejectsOnlyWhatCouldEscapeADirectory) {
  // Strings holding a NUL are built with an explicit length, since a plain literal would end at
  // the NUL and test a different ID. Dots are refused only when they are the whole name as "." or
  // "..", so "..." and "..a" pass.
  const std::pair<std::string, bool> cases[] = {
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"/", false},
      {"../etc", false},
      {"a\\b", false},
      {std::string("a\0b", 3), false},
      {std::string(1, '\0'), false},
      {"a..b", true},
      {"..a", true},
      {"...", true},
      {"web-1", true},
      {".hidden", true},
      {"UPPER case", true},  // format rules belong to the manifests
  };
  for (const auto& [id, valid] : cases) {
    auto st = ValidateID(id);
    // The size is printed because a NUL inside the ID may not be visible in the output.
    EXPECT_EQ(st.has_value(), valid) << "id \"" << id << "\" (" << id.size() << " bytes)";
    if (!st) {
      EXPECT_EQ(st.error().message(), "invalid resource ID");
      EXPECT_TRUE(st.error().is(&kInvalidID));
    }
  }
}

TEST(EnsurePrivateDirTest, CreatesMissingDirectoriesPrivately) {
  TempDir tmp;
  const std::string dir = tmp.join("a/b/c");
  ASSERT_TRUE(EnsurePrivateDir(dir));
  for (const auto& d : {tmp.join("a"), tmp.join("a/b"), dir}) {
    EXPECT_TRUE(fs::is_directory(d)) << d;
    EXPECT_EQ(modeOf(d), 0700u) << d;
  }
  EXPECT_TRUE(EnsurePrivateDir(dir)) << "idempotent";
}

TEST(EnsurePrivateDirTest, TightensAnOpenDirectoryOfTheUser) {
  TempDir tmp;
  const std::string dir = tmp.join("d");
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  // None of these modes lets group or others write, which is what separates repair from refusal.
  // 0500 also shows that missing owner bits are added, and 01700 that the sticky bit is cleared.
  for (mode_t mode : {0755, 0500, 0711, 01700}) {
    ASSERT_EQ(::chmod(dir.c_str(), mode), 0);
    auto st = EnsurePrivateDir(dir);
    ASSERT_TRUE(st) << std::oct << mode << ": " << st.error().message();
    EXPECT_EQ(modeOf(dir), 0700u) << std::oct << mode;
  }
}

TEST(EnsurePrivateDirTest, RefusesDirectoriesOthersCanChange) {
  TempDir tmp;
  const std::string dir = tmp.join("d");
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  // Each mode has the write bit for group (020) or others (002). The sticky bit in 01777 does not
  // make it acceptable.
  for (mode_t mode : {0775, 0770, 0707, 0777, 01777}) {
    ASSERT_EQ(::chmod(dir.c_str(), mode), 0);
    auto st = EnsurePrivateDir(dir);
    ASSERT_FALSE(st) << std::oct << mode;
    EXPECT_EQ(st.error().message(), privateDirMessage(dir));
    EXPECT_EQ(modeOf(dir), mode) << "a refused directory is left as it is";
  }
}

TEST(EnsurePrivateDirTest, RefusesALinkToADirectory) {
  TempDir tmp;
  const std::string real = tmp.join("real");
  const std::string link = tmp.join("link");
  // 0755 would be tightened to 0700 if the link were followed, so the mode check at the end would
  // notice it.
  ASSERT_EQ(::mkdir(real.c_str(), 0755), 0);
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  auto st = EnsurePrivateDir(link);
  ASSERT_FALSE(st);
  expectRefusedLink(st, link);
  EXPECT_EQ(modeOf(real), 0755u) << "the link's target is not touched";
}

TEST(EnsurePrivateDirTest, RefusesAFile) {
  TempDir tmp;
  const std::string file = tmp.join("f");
  test::writeText(file, "x");
  auto st = EnsurePrivateDir(file);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "mkdir " + file + ": not a directory");
}

TEST(EnsurePrivateDirTest, RefusesADirectoryOfAnotherUser) {
  if (!platform::isRoot()) GTEST_SKIP() << "giving a directory away needs root";
  TempDir tmp;
  const std::string dir = tmp.join("theirs");
  // The mode is already right, which leaves ownership as the only ground for refusal.
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(::chown(dir.c_str(), kNobody, kNobody), 0);
  auto st = EnsurePrivateDir(dir);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), privateDirMessage(dir));
}

class LockTest : public ::testing::Test {
 protected:
  TempDir tmp_;
  // Built from tmp_, so it must stay declared after it. The "locks" directory does not exist yet;
  // Lock creates it.
  std::string path_ = tmp_.join("locks/vm-web.lock");
};

TEST_F(LockTest, TakesAndReleasesTheLock) {
  auto ctx = Context::background();
  {
    auto lock = Lock(ctx, path_);
    ASSERT_TRUE(lock) << lock.error().message();
    EXPECT_TRUE(lock->held());
    EXPECT_EQ(modeOf(path_), 0600u);
    EXPECT_EQ(modeOf(tmp_.join("locks")), 0700u);

    // Moving hands the lock over; the moved-from object holds nothing.
    LockFile moved = std::move(*lock);
    EXPECT_TRUE(moved.held());
    EXPECT_FALSE(lock->held());
    moved.release();
    EXPECT_FALSE(moved.held());
    moved.release();  // twice is harmless
  }
  EXPECT_TRUE(fs::exists(path_)) << "the lock file is never removed";
  // Succeeds only if the release through the moved-to object really freed the lock.
  auto again = Lock(ctx, path_);
  ASSERT_TRUE(again) << again.error().message();
}

TEST_F(LockTest, RefusesUnsafeLockFiles) {
  struct Case {
    const char* name;
    bool needsRoot;
    std::function<void(const std::string&)> prepare;
  };
  // Each case spoils one property of a lock file that is otherwise acceptable: mode 0600, one hard
  // link, owned by the current user.
  const Case cases[] = {
      {"readable by others", false, [](const std::string& p) { EXPECT_EQ(::chmod(p.c_str(), 0644), 0); }},
      {"writable by the group", false, [](const std::string& p) { EXPECT_EQ(::chmod(p.c_str(), 0620), 0); }},
      {"second hard link", false,
       [](const std::string& p) { EXPECT_EQ(::link(p.c_str(), (p + ".other").c_str()), 0); }},
      {"owned by another user", true,
       [](const std::string& p) { EXPECT_EQ(::chown(p.c_str(), kNobody, kNobody), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Skips just this case; GTEST_SKIP would end the whole test.
    if (c.needsRoot && !platform::isRoot()) continue;
    // A fresh directory per case keeps a changed owner or extra link from affecting the next one.
    TempDir tmp;
    const std::string path = tmp.join("x.lock");
    test::writeText(path, "");
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    c.prepare(path);
    auto lock = Lock(Context::background(), path);
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().message(), "unsafe lock file " + path);
  }
}

TEST_F(LockTest, RefusesALinkOrADirectory) {
  const std::string target = tmp_.join("target.lock");
  test::writeText(target, "");
  // The target itself would pass as a lock file, so the refusal below can only come from the link.
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  const std::string link = tmp_.join("link.lock");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  auto viaLink = Lock(Context::background(), link);
  ASSERT_FALSE(viaLink);
  EXPECT_EQ(viaLink.error().message(), "open " + link + ": too many levels of symbolic links");

  const std::string dir = tmp_.join("dir.lock");
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  auto onDir = Lock(Context::background(), dir);
  ASSERT_FALSE(onDir);
  EXPECT_EQ(onDir.error().message(), "open " + dir + ": is a directory");
}

TEST_F(LockTest, EndedContextGetsNoLock) {
  auto [ctx, cancel] = Context::background().withCancel();
  cancel();
  // Nobody holds this lock, so it would be granted if the context were not looked at first.
  auto lock = Lock(ctx, path_);
  ASSERT_FALSE(lock);
  EXPECT_TRUE(lock.error().is(&kCanceled));
}

TEST_F(LockTest, ExcludesAnotherOpenFileInTheSameProcess) {
  auto first = Lock(Context::background(), path_);
  ASSERT_TRUE(first);
  auto [ctx, cancel] = Context::background().withTimeout(150ms);
  // A lock owned by the process, like a classic fcntl record lock, would be granted here. The
  // timeout shows that two opens in one process exclude each other.
  auto second = Lock(ctx, path_);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is(&kDeadlineExceeded));
  first->release();
  auto third = Lock(Context::background(), path_);
  EXPECT_TRUE(third);
}

// Holds the lock in a child process until told to let go.
class LockHolder {
 public:
  // Two pipes connect the processes: the child reports one byte on ready_, then blocks reading
  // release_ until the parent closes its end.
  explicit LockHolder(const std::string& path) {
    if (::pipe(ready_) != 0 || ::pipe(release_) != 0) throw std::runtime_error("pipe");
    // Fork copies only the calling thread, so the tests create the holder before they start
    // threads of their own.
    pid_ = ::fork();
    // The child must close its copy of the release_ write end, or its read would never see end of
    // file. It leaves through _exit, so it never returns into the test runner; the kernel closes
    // its descriptors.
    if (pid_ == 0) {
      ::close(ready_[0]);
      ::close(release_[1]);
      auto lock = Lock(Context::background(), path);
      char c = lock ? 'L' : 'E';
      (void)!::write(ready_[1], &c, 1);
      (void)!::read(release_[0], &c, 1);  // returns when told or when the parent is gone
      ::_exit(lock ? 0 : 1);
    }
    ::close(ready_[1]);
    ::close(release_[0]);
  }
  // The release must come before waitpid, otherwise the child would still be blocked on its read
  // and the wait would never end.
  ~LockHolder() {
    release();
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    ::close(ready_[0]);
  }

  // Waits until the child holds the lock; false when it could not take it.
  bool waitHeld() {
    // If the child dies without reporting, read returns 0 at end of file, because the parent
    // closed its own write end; that counts as not held.
    char c = 0;
    return ::read(ready_[0], &c, 1) == 1 && c == 'L';
  }
  // Sends no byte: closing the last write end wakes the child's read.
  void release() {
    if (release_[1] >= 0) {
      ::close(release_[1]);
      // Makes a second call harmless, such as the destructor's after an explicit release; closing
      // the old number again could hit an unrelated descriptor.
      release_[1] = -1;
    }
  }

 private:
  // Also the value after a failed fork. The destructor checks for it because waitpid(-1) would
  // wait for any child.
  pid_t pid_ = -1;
  int ready_[2] = {-1, -1};
  int release_[2] = {-1, -1};
};

TEST_F(LockTest, WaitsForAnotherProcessUntilTheDeadline) {
  ASSERT_TRUE(EnsurePrivateDir(tmp_.join("locks")));
  LockHolder holder(path_);
  ASSERT_TRUE(holder.waitHeld());

  // Taken before the context is made, so the 200ms deadline cannot fall earlier than 200ms after
  // this point.
  auto start = Clock::now();
  auto [ctx, cancel] = Context::background().withTimeout(200ms);
  auto lock = Lock(ctx, path_);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().message(), "context deadline exceeded");
  EXPECT_GE(Clock::now() - start, Clock::duration(200ms));

  // Let go after a while: a waiter with time to spare then gets the lock.
  std::thread releaser([&holder] {
    std::this_thread::sleep_for(200ms);
    holder.release();
  });
  auto [patient, cancelPatient] = Context::background().withTimeout(20s);
  start = Clock::now();
  auto got = Lock(patient, path_);
  auto waited = Clock::now() - start;
  // Joined before the assertion, because a failing ASSERT returns and destroying a joinable thread
  // terminates the program.
  releaser.join();
  ASSERT_TRUE(got) << got.error().message();
  // The releaser's 200ms sleep may begin slightly before start is taken, so the bound leaves 50ms
  // of slack.
  EXPECT_GE(waited, Clock::duration(150ms)) << "the lock was taken while the other process held it";
}

TEST_F(LockTest, CancellationEndsAWaitPromptly) {
  ASSERT_TRUE(EnsurePrivateDir(tmp_.join("locks")));
  LockHolder holder(path_);
  ASSERT_TRUE(holder.waitHeld());

  auto [ctx, cancel] = Context::background().withCancel();
  // The init capture gives the thread its own copy; C++17 does not allow capturing a structured
  // binding by name.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto start = Clock::now();
  auto lock = Lock(ctx, path_);
  auto took = Clock::now() - start;
  canceller.join();
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().message(), "context canceled");
  // The holder keeps the lock throughout, so only the cancellation after 100ms can end the wait.
  EXPECT_LT(took, Clock::duration(2s));
}

class WriteFileTest : public ::testing::Test {
 protected:
  TempDir tmp_;
  // Not created here, so tests can choose what stands in its place. The members build on each
  // other and must keep this order.
  std::string dir_ = tmp_.join("state");
  std::string path_ = dir_ + "/web.yml";
};

TEST_F(WriteFileTest, WritesContentWithTheGivenMode) {
  for (mode_t mode : {0600, 0640, 0644, 0400}) {
    SCOPED_TRACE(mode);
    // The text differs per round, so content left from the previous mode is noticed. to_string
    // prints decimal: 0600 gives "mode 384\n", 9 bytes, and 100009 in all.
    std::string data = "mode " + std::to_string(mode) + "\n" + std::string(100000, 'x');
    auto st = WriteFile(path_, data, mode);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(test::readText(path_), data);
    EXPECT_EQ(modeOf(path_), mode);
  }
  EXPECT_EQ(modeOf(dir_), 0700u) << "the parent is created private";
  EXPECT_TRUE(leftovers(dir_).empty());

  // The file in place is 0400 from the last round; replacing it needs write permission on the
  // directory, not on the file.
  ASSERT_TRUE(WriteFile(path_, "", 0600));
  EXPECT_EQ(fs::file_size(path_), 0u);
}

TEST_F(WriteFileTest, ReplacesTheFileInsteadOfRewritingIt) {
  ASSERT_TRUE(WriteFile(path_, "old\n", 0600));
  const std::string reader = dir_ + "/reader-view";
  ASSERT_EQ(::link(path_.c_str(), reader.c_str()), 0);  // what an open reader would still see

  ASSERT_TRUE(WriteFile(path_, "new\n", 0600));
  EXPECT_EQ(test::readText(path_), "new\n");
  EXPECT_EQ(test::readText(reader), "old\n");
  // The second hard link keeps the old inode alive. Rewriting in place would have changed the
  // content under both names.
  EXPECT_NE(inodeOf(path_), inodeOf(reader));
  EXPECT_TRUE(leftovers(dir_).empty());
}

TEST_F(WriteFileTest, ReplacesALinkRatherThanFollowingIt) {
  ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
  const std::string victim = tmp_.join("victim");
  test::writeText(victim, "precious\n");
  ASSERT_EQ(::symlink(victim.c_str(), path_.c_str()), 0);

  // A rename replaces the link itself, whereas opening the path for writing would have overwritten
  // the victim.
  ASSERT_TRUE(WriteFile(path_, "state\n", 0600));
  EXPECT_FALSE(fs::is_symlink(path_));
  EXPECT_EQ(test::readText(path_), "state\n");
  EXPECT_EQ(test::readText(victim), "precious\n");
}

TEST_F(WriteFileTest, RefusesALinkedParentDirectory) {
  const std::string real = tmp_.join("real");
  ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(real.c_str(), dir_.c_str()), 0);
  auto st = WriteFile(path_, "x", 0600);
  ASSERT_FALSE(st);
  expectRefusedLink(st, dir_);
  // Not even a temporary may have been created through the link.
  EXPECT_TRUE(fs::is_empty(real));
}

TEST_F(WriteFileTest, RefusesAParentOthersCanWrite) {
  ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
  // Set by chmod because mkdir applies the umask: with 022, 0777 would become 0755, which is
  // repaired rather than refused.
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
  auto st = WriteFile(path_, "x", 0600);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), privateDirMessage(dir_));
  EXPECT_FALSE(fs::exists(path_));
}

// Limits the size of files this process may write, so that a write fails
// with EFBIG even for root; restores the limit and SIGXFSZ afterwards.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // The default action of SIGXFSZ kills the process; when it is ignored, the write returns EFBIG
    // instead.
    oldHandler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit lim = saved_;
    // Only the soft limit is lowered, since an unprivileged process could not raise the hard limit
    // again.
    lim.rlim_cur = bytes;
    ok_ = ::setrlimit(RLIMIT_FSIZE, &lim) == 0;
  }
  // The limit goes back before the handler, so the signal cannot become deadly while the low limit
  // still applies.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, oldHandler_);
  }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  sighandler_t oldHandler_ = SIG_DFL;
  bool ok_ = false;
};

TEST_F(WriteFileTest, FailedWriteLeavesTheOldFileAndNoTemporary) {
  ASSERT_TRUE(WriteFile(path_, "old\n", 0600));
  const ino_t before = inodeOf(path_);
  Status st;
  {
    // The limit covers the whole process, so it is lifted at the end of this block, before results
    // are checked and reported.
    FileSizeLimit limit(64);
    ASSERT_TRUE(limit.ok());
    // 4096 bytes cannot fit under the limit of 64. The mode differs from the old file's 0600, so a
    // stray permission change would show below.
    st = WriteFile(path_, std::string(4096, 'n'), 0644);
  }
  ASSERT_FALSE(st);
  const std::string& msg = st.error().message();
  EXPECT_EQ(msg.rfind("write " + dir_ + "/.write-", 0), 0u) << msg;
  EXPECT_NE(msg.find(": file too large"), std::string::npos) << msg;
  EXPECT_EQ(st.error().sysErrno(), EFBIG);
  EXPECT_EQ(test::readText(path_), "old\n");
  EXPECT_EQ(inodeOf(path_), before);
  EXPECT_EQ(modeOf(path_), 0600u);
  // The message is evaluated only when the check fails, so front() is never called on an empty
  // list.
  EXPECT_TRUE(leftovers(dir_).empty()) << leftovers(dir_).front();
}

TEST_F(WriteFileTest, FailedRenameLeavesTheTargetAndNoTemporary) {
  // A directory in the way of the rename: everything up to the rename
  // succeeds, the rename itself fails.
  ASSERT_TRUE(EnsurePrivateDir(path_));
  // Content in the directory reveals whether it was removed to make room for the file.
  test::writeText(path_ + "/inside", "kept\n");
  auto st = WriteFile(path_, "data", 0600);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("rename " + dir_ + "/.write-", 0), 0u) << st.error().message();
  EXPECT_EQ(test::readText(path_ + "/inside"), "kept\n");
  // The temporary was completely written by then, so its removal belongs to the rename's failure
  // path.
  EXPECT_TRUE(leftovers(dir_).empty());
}

TEST(CreatePrivateFileTest, ModeIsExactly0600WhateverTheUmask) {
  TempDir tmp;
  // A umask can only clear bits; with 0 it clears none, so the call itself must ask for 0600.
  test::ScopedUmask permissive(0);
  // A new file, and one left with a loose mode (truncated).
  auto created = CreatePrivateFile(tmp.join("new"), O_WRONLY | O_EXCL);
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_TRUE(writeAll(created->get(), "fresh"));
  EXPECT_EQ(modeOf(tmp.join("new")), 0600u);

  test::writeText(tmp.join("old"), "older content");
  ASSERT_EQ(::chmod(tmp.join("old").c_str(), 0666), 0);
  // The mode passed to open counts only when a file is created, so an existing 0666 file has to be
  // tightened separately.
  auto reopened = CreatePrivateFile(tmp.join("old"), O_WRONLY | O_TRUNC);
  ASSERT_TRUE(reopened) << reopened.error().message();
  EXPECT_EQ(modeOf(tmp.join("old")), 0600u);
  EXPECT_EQ(test::readText(tmp.join("old")), "");

  // Refusals keep the errno: an existing file under O_EXCL, a link.
  auto exists = CreatePrivateFile(tmp.join("new"), O_WRONLY | O_EXCL);
  ASSERT_FALSE(exists);
  EXPECT_EQ(exists.error().sysErrno(), EEXIST);
  EXPECT_EQ(exists.error().message(), "create " + tmp.join("new") + ": file exists");
  fs::create_symlink(tmp.join("old"), tmp.join("link"));
  auto link = CreatePrivateFile(tmp.join("link"), O_WRONLY | O_TRUNC);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().sysErrno(), ELOOP);
  EXPECT_EQ(modeOf(tmp.join("old")), 0600u);
}

TEST(ReadFileTest, ReadsWholeFilesAndKeepsErrno) {
  TempDir tmp;
  std::string data(200000, '\0');
  // 7 and 256 share no factor, so each run of 256 bytes holds every byte value, NUL included; i =
  // 37 gives 259, stored as 3.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  test::writeText(tmp.join("f"), data);
  auto got = ReadFile(tmp.join("f"));
  ASSERT_TRUE(got);
  // Compared as a bool so that a mismatch does not print 200000 bytes.
  EXPECT_TRUE(*got == data);

  auto missing = ReadFile(tmp.join("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().sysErrno(), ENOENT);
  EXPECT_EQ(missing.error().message(), "open " + tmp.join("missing") + ": no such file or directory");
}

// Absence is an answer; a path that cannot be looked at is an error.
TEST(ExistsTest, TellsAbsenceFromFailure) {
  TempDir tmp;
  test::writeText(tmp.join("file"), "x");
  fs::create_symlink(tmp.join("nowhere"), tmp.join("dangling"));
  struct Case {
    std::string path;
    bool exists;
  } cases[] = {{tmp.join("file"), true}, {tmp.path(), true}, {tmp.join("missing"), false},
               {tmp.join("dangling"), false}};
  // The dangling link counts as absent, so the lookup follows links and reports on the target.
  for (const auto& c : cases) {
    auto got = Exists(c.path);
    ASSERT_TRUE(got) << c.path << ": " << got.error().message();
    EXPECT_EQ(*got, c.exists) << c.path;
  }
  // A regular file used as a directory gives ENOTDIR, which must surface as an error and not be
  // folded into "absent" like ENOENT.
  auto under = Exists(tmp.join("file") + "/inside");
  ASSERT_FALSE(under);
  EXPECT_EQ(under.error().sysErrno(), ENOTDIR);
  EXPECT_EQ(under.error().message(), "stat " + tmp.join("file") + "/inside: not a directory");
}

}  // namespace
}  // namespace kiln::storage
