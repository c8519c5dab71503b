/*
 * Checks how the data directory is chosen, how other paths follow from it, how the run directory
 * gets its name and place, and how the layout is created on disk. The first tests compare strings
 * only, while the later ones let EnsureDirs work on real directories and then inspect them with
 * lstat helpers, so that a link is never mistaken for its target. Environment, working directory
 * and effective user belong to the whole process, so guard objects change them and restore them at
 * the end of their scope. The run directory tests use real places under /tmp and /var/run, and
 * those that need root skip themselves without it.
 */
#include "config/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "env_guard.h"
#include "platform/platform.h"
#include "support/testsupport.h"

namespace kiln::config {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

// A user other than root, used both as the identity to switch to and as the foreign owner of a
// directory.
constexpr uid_t kNobody = 65534;

// Does not follow links, so a dangling link counts as existing. An lstat that fails for whatever
// reason counts as absent.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// False for a link to a directory, which lets the tests tell a moved directory from the link left
// in its place.
bool isRealDir(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Gives no value for a missing path or one that is not a link, so comparing the result with a path
// fails in both cases without throwing.
std::optional<std::string> linkTarget(const std::string& path) {
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(path, ec))) return std::nullopt;
  return fs::read_symlink(path, ec).string();
}

// Permission bits with setuid, setgid and sticky but without the file type. A missing path gives
// 0, which cannot pass for the expected 0700.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Runs the test body in another working directory and comes back even when
// an assertion fails.
class ScopedCwd {
 public:
  // The old directory is kept as an open descriptor and not as a path, so the way back works even
  // if it is renamed meanwhile. It is opened in the initialiser, before chdir changes what "."
  // means.
  explicit ScopedCwd(const std::string& dir) : saved_(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (::chdir(dir.c_str()) != 0) ADD_FAILURE() << "chdir " << dir;
  }
  ~ScopedCwd() {
    if (saved_ >= 0) {
      if (::fchdir(saved_) != 0) ADD_FAILURE() << "cannot return to the previous working directory";
      ::close(saved_);
    }
  }

 private:
  int saved_;
};

// Acts as another (unprivileged) user until destroyed; needs root.
class ScopedEuid {
 public:
  // Changes only the effective user. The real user stays root, which is what allows the destructor
  // to switch back.
  explicit ScopedEuid(uid_t uid) { ok_ = ::seteuid(uid) == 0; }
  ~ScopedEuid() {
    // Going on as the wrong user would spoil every later test in this process, so a failed return
    // ends it.
    if (ok_ && ::seteuid(0) != 0) std::abort();
  }
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

// A canonical temporary directory: getcwd reports resolved paths.
std::string canonical(const std::string& p) { return fs::canonical(p).string(); }

TEST(PathsTest, EveryPathIsDerivedFromRoot) {
  // All three spellings must give the same paths. In the last one "x/.." cancels out, and nothing
  // here creates /data/x, so the cleaning works on the text alone.
  for (const std::string root : {"/data", "/data/", "/data/./x/.."}) {
    SCOPED_TRACE(root);
    Paths p{root};
    const std::pair<std::string, std::string> cases[] = {
        {p.VMsDir(), "/data/vms"},
        {p.ManifestPath("web-1"), "/data/vms/web-1.yml"},
        {p.NetworksDir(), "/data/networks"},
        {p.ImagesDir(), "/data/images"},
        {p.TemplatesDir(), "/data/templates"},
        {p.DisksDir(), "/data/disks"},
        {p.VMDiskDir("web-1"), "/data/disks/web-1"},
        {p.BackupsDir(), "/data/backups"},
        {p.VMBackupDir("web-1"), "/data/backups/web-1"},
        {p.FirmwareDir(), "/data/firmware"},
        {p.DBPath(), "/data/web.db"},
        {p.InitMarkerPath(), "/data/.initialized"},
        {p.TLSCertPath(), "/data/tls.crt"},
        {p.TLSKeyPath(), "/data/tls.key"},
        {p.TLSDir(), "/data/tls"},
        {p.ConfigPath(), "/data/config.yaml"},
        {p.JWTSecretPath(), "/data/jwt.secret"},
    };
    for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
  }
}

TEST(ResolveTest, ChoosesAndAbsolutisesTheDataDir) {
  TempDir tmp;
  const std::string cwd = canonical(tmp.path());
  // The relative cases are resolved against this directory, so it must be entered before the first
  // Resolve call.
  ScopedCwd inTmp(cwd);
  struct Case {
    const char* name;
    std::string flag;
    std::optional<std::string> env;
    std::string want;
  };
  // The order is flag, then environment, then platform default, and an empty string counts as not
  // given at both steps. In "./a/../b/" the "a/.." cancels and the last slash is dropped, which
  // leaves cwd + "/b".
  const Case cases[] = {
      {"absolute flag", "/srv/kiln", std::nullopt, "/srv/kiln"},
      {"relative flag", "state/kiln", std::nullopt, cwd + "/state/kiln"},
      {"relative flag is cleaned", "./a/../b/", std::nullopt, cwd + "/b"},
      {"dot flag", ".", std::nullopt, cwd},
      {"flag beats environment", "/from/flag", "/from/env", "/from/flag"},
      {"environment when flag empty", "", "/from/env", "/from/env"},
      {"relative environment", "", "env-data", cwd + "/env-data"},
      {"empty environment means default", "", "", platform::defaultDataDir()},
      {"default", "", std::nullopt, platform::defaultDataDir()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env("KILN_DATA_DIR", c.env);
    auto paths = Resolve(c.flag);
    ASSERT_TRUE(paths) << paths.error().message();
    EXPECT_EQ(paths->Root, c.want);
  }
}

TEST(ResolveTest, FailsWhenWorkingDirectoryIsGone) {
  TempDir tmp;
  const std::string gone = tmp.join("gone");
  ASSERT_EQ(::mkdir(gone.c_str(), 0700), 0);
  // The directory is entered first and removed afterwards. The process then stands in a directory
  // without a name, and getcwd fails.
  ScopedCwd inGone(gone);
  ASSERT_EQ(::rmdir(gone.c_str()), 0);
  ScopedEnv env("KILN_DATA_DIR", std::nullopt);

  auto paths = Resolve("rel dir");
  ASSERT_FALSE(paths);
  EXPECT_EQ(paths.error().message(), "resolve data dir \"rel dir\": getwd: no such file or directory");

  // An absolute path needs no working directory.
  auto abs = Resolve("/abs");
  ASSERT_TRUE(abs);
  EXPECT_EQ(abs->Root, "/abs");
}

// The digest is taken over the root exactly as written, so callers that want one name per data
// directory must pass one spelling.
TEST(RunDirTest, NameIsAShortDigestOfRoot) {
  // Computed independently: printf '%s' /var/lib/kiln | sha256sum
  EXPECT_EQ(runDirName("/var/lib/kiln"), "kiln-722480d0");
  EXPECT_EQ(runDirName("/data"), "kiln-bd47413b");

  const std::regex form("kiln-[0-9a-f]{8}");
  std::set<std::string> names;
  for (const std::string root : {"/a", "/b", "/a/", "/srv/kiln", "/srv/kiln2"}) {
    auto name = runDirName(root);
    EXPECT_TRUE(std::regex_match(name, form)) << name;
    EXPECT_EQ(runDirName(root), name) << "not stable for " << root;
    names.insert(name);
  }
  // "/a" and "/a/" count as two roots here. Eight hex digits are only 32 bits, so this shows that
  // these five differ, not that a clash is impossible.
  EXPECT_EQ(names.size(), 5u) << "different roots must get different names";
}

TEST(RunDirTest, DependsOnUserAndEnvironment) {
  ScopedEnv unset("KILN_WORKDIR", std::nullopt);
  Paths p{"/data"};
  // Root's run directory lies under /var/run and that of other users under /tmp. The old place is
  // under /tmp for both, so for an ordinary user the old and the current place are the same.
  const std::string base = platform::isRoot() ? "/var/run" : "/tmp";
  EXPECT_EQ(p.RunDir(), base + "/kiln-bd47413b");
  EXPECT_EQ(p.VMRunDir("web-1"), base + "/kiln-bd47413b/web-1");
  EXPECT_EQ(p.USBRunDir(), base + "/kiln-bd47413b/usb");
  EXPECT_EQ(oldRunDir("/data"), "/tmp/kiln-bd47413b");

  {
    // Set but empty is treated like unset. Each inner guard gives the variable back to the outer
    // one when its block ends.
    ScopedEnv empty("KILN_WORKDIR", "");
    EXPECT_EQ(p.RunDir(), base + "/kiln-bd47413b");
  }
  {
    // With KILN_WORKDIR the directory is taken as it is, and no digest of the root is added.
    ScopedEnv work("KILN_WORKDIR", "/scratch/run");
    EXPECT_EQ(p.RunDir(), "/scratch/run");
    EXPECT_EQ(p.VMRunDir("web-1"), "/scratch/run/web-1");
    EXPECT_EQ(p.USBRunDir(), "/scratch/run/usb");
  }
  {
    ScopedEnv relative("KILN_WORKDIR", "run/here");
    EXPECT_EQ(p.RunDir(), "run/here");  // used as given
  }
}

TEST(RunDirTest, OrdinaryUserKeepsTheOldPlace) {
  if (!platform::isRoot()) GTEST_SKIP() << "switching users needs root";
  ScopedEnv unset("KILN_WORKDIR", std::nullopt);
  std::string dir;
  {
    ScopedEuid nobody(kNobody);
    ASSERT_TRUE(nobody.ok());
    // RunDir is called while the switch is active, as the choice of place follows the effective
    // user at that moment.
    dir = Paths{"/data"}.RunDir();
  }
  EXPECT_EQ(dir, "/tmp/kiln-bd47413b");
}

// Tests that touch the shared places /tmp/kiln-* and /var/run/kiln-*; the
// data directory is fresh, so its run directory name is too, and whatever
// the test leaves there is removed afterwards.
class EnsureDirsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths_.Root = tmp_.join("data");
    oldDir_ = oldRunDir(paths_.Root);
    // Stays empty for an ordinary user, who has no separate new place. The check below and
    // TearDown both test for that.
    if (platform::isRoot()) newDir_ = "/var/run/" + runDirName(paths_.Root);
    ASSERT_FALSE(exists(oldDir_)) << "run directory name already in use: " << oldDir_;
    ASSERT_TRUE(newDir_.empty() || !exists(newDir_)) << "already in use: " << newDir_;
    // Set last on purpose: a failed assertion above returns early, and TearDown still runs.
    // Without the flag it would then delete a directory that this test did not create.
    owned_ = true;
  }

  void TearDown() override {
    if (!owned_) return;
    std::error_code ec;
    fs::remove_all(oldDir_, ec);  // a link is removed, not followed
    if (!newDir_.empty()) fs::remove_all(newDir_, ec);
  }

  // Plays the part of a run directory left by an earlier start. The content of its one file later
  // proves that the directory was moved and not made anew.
  void makeOldDir(const std::string& file) {
    ASSERT_EQ(::mkdir(oldDir_.c_str(), 0700), 0);
    test::writeText(oldDir_ + "/" + file, "4242\n");
  }

  TempDir tmp_;
  // Starts each test with the variable unset, whatever the caller's shell has. Tests that want a
  // work directory put a second guard on top.
  ScopedEnv workdir_{"KILN_WORKDIR", std::nullopt};
  Paths paths_;
  std::string oldDir_;
  std::string newDir_;
  bool owned_ = false;
};

TEST_F(EnsureDirsTest, CreatesThePrivateLayout) {
  ScopedEnv work("KILN_WORKDIR", tmp_.join("run"));
  // An existing, too open data directory is tightened.
  ASSERT_EQ(::mkdir(paths_.Root.c_str(), 0755), 0);

  ASSERT_TRUE(paths_.EnsureDirs());
  const std::string r = paths_.Root;
  for (const auto& dir : {r, r + "/vms", r + "/networks", r + "/images", r + "/templates", r + "/disks",
                          r + "/backups", r + "/firmware", tmp_.join("run")}) {
    EXPECT_TRUE(isRealDir(dir)) << dir;
    // The mode must match exactly. The data directory began as 0755, so this also shows that an
    // existing directory is tightened.
    EXPECT_EQ(modeOf(dir), 0700u) << dir;
  }
  EXPECT_FALSE(exists(r + "/tls")) << "only the layout above is created";

  // Each start calls this on a layout that is already there, so a repeated call has to succeed.
  auto again = paths_.EnsureDirs();
  EXPECT_TRUE(again) << again.error().message();
}

TEST_F(EnsureDirsTest, CreatesRunDirUnderVarRunAsRoot) {
  if (!platform::isRoot()) GTEST_SKIP() << "needs root";
  ASSERT_TRUE(paths_.EnsureDirs());
  EXPECT_TRUE(isRealDir(newDir_));
  EXPECT_EQ(modeOf(newDir_), 0700u);
  // With nothing at the old place there is nothing to move, and no link is made either.
  EXPECT_FALSE(exists(oldDir_));
}

TEST_F(EnsureDirsTest, StopsAtTheFirstFailure) {
  ScopedEnv work("KILN_WORKDIR", tmp_.join("run"));
  ASSERT_EQ(::mkdir(paths_.Root.c_str(), 0700), 0);
  // A plain file blocks the second directory of the layout, so there is one step before the
  // failure and several after it.
  test::writeText(paths_.Root + "/networks", "not a directory");

  auto st = paths_.EnsureDirs();
  ASSERT_FALSE(st);
  const std::string dir = paths_.Root + "/networks";
  // rfind with position 0 tests for a prefix: the result is 0 only if the message begins with this
  // text.
  EXPECT_EQ(st.error().message().rfind("mkdir " + dir + ": ", 0), 0u) << st.error().message();
  EXPECT_NE(st.error().message().find("not a directory"), std::string::npos) << st.error().message();
  // What was made before the failure stays, as nothing is rolled back. The later directories and
  // the run directory are not attempted.
  EXPECT_TRUE(isRealDir(paths_.Root + "/vms"));
  EXPECT_FALSE(exists(paths_.Root + "/images"));
  EXPECT_FALSE(exists(tmp_.join("run")));
}

// A directory that others may only read, such as one with mode 0755, is tightened elsewhere in
// these tests. One that others can write to or that belongs to someone else is refused, since its
// contents may already not be the user's own.
TEST_F(EnsureDirsTest, RefusesDirectoriesThatAreNotPrivate) {
  struct Case {
    const char* name;
    bool needsRoot;
    std::function<std::string(const TempDir&, const Paths&)> prepare;  // gives the failing dir
  };
  const Case cases[] = {
      {"data dir owned by another user", true,
       [](const TempDir&, const Paths& p) {
         EXPECT_EQ(::mkdir(p.Root.c_str(), 0700), 0);
         EXPECT_EQ(::chown(p.Root.c_str(), kNobody, kNobody), 0);
         return p.Root;
       }},
      {"world-writable run dir", false,
       [](const TempDir& t, const Paths&) {
         std::string run = t.join("run");
         EXPECT_EQ(::mkdir(run.c_str(), 0700), 0);
         // The mode is set in a second step because mkdir applies the umask: with 022, asking for
         // 0777 would give 0755 and miss the case.
         EXPECT_EQ(::chmod(run.c_str(), 0777), 0);
         return run;
       }},
      {"group-writable data dir", false,
       [](const TempDir&, const Paths& p) {
         EXPECT_EQ(::mkdir(p.Root.c_str(), 0700), 0);
         EXPECT_EQ(::chmod(p.Root.c_str(), 0770), 0);
         return p.Root;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Leaves out this one case only, so an ordinary user still runs the other two.
    if (c.needsRoot && !platform::isRoot()) continue;
    // Each case needs an untouched data directory, so it gets its own and does not use the one of
    // the fixture.
    TempDir t;
    Paths p{t.join("data")};
    ScopedEnv work("KILN_WORKDIR", t.join("run"));
    const std::string bad = c.prepare(t, p);
    auto st = p.EnsureDirs();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "mkdir " + bad + ": " + bad + " must be a private directory owned by the current user");
  }
}

TEST_F(EnsureDirsTest, MovesOldRunDirToVarRunAndLinksIt) {
  if (!platform::isRoot()) GTEST_SKIP() << "needs root";
  makeOldDir("web.pid");

  ASSERT_TRUE(paths_.EnsureDirs());
  EXPECT_TRUE(isRealDir(newDir_));
  EXPECT_EQ(test::readText(newDir_ + "/web.pid"), "4242\n");
  EXPECT_EQ(modeOf(newDir_), 0700u);
  // The old path becomes a link to the new one, so a program that still uses the old path finds
  // the same files.
  EXPECT_EQ(linkTarget(oldDir_), newDir_);

  // A second start finds everything in place and changes nothing.
  auto again = paths_.EnsureDirs();
  // Now the old place is a link. Were it taken for a directory to move, this call would fail or
  // disturb the new place.
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(isRealDir(newDir_));
  EXPECT_EQ(test::readText(newDir_ + "/web.pid"), "4242\n");
  EXPECT_EQ(linkTarget(oldDir_), newDir_);
}

// With a directory already at the new place, the two are not merged and no link is made. Each
// keeps its own files, and nothing is overwritten.
TEST_F(EnsureDirsTest, MovesNothingWhenBothPlacesExist) {
  if (!platform::isRoot()) GTEST_SKIP() << "needs root";
  makeOldDir("old.pid");
  ASSERT_EQ(::mkdir(newDir_.c_str(), 0700), 0);
  test::writeText(newDir_ + "/new.pid", "1\n");

  ASSERT_TRUE(paths_.EnsureDirs());
  EXPECT_TRUE(isRealDir(oldDir_));
  EXPECT_TRUE(exists(oldDir_ + "/old.pid"));
  EXPECT_TRUE(exists(newDir_ + "/new.pid"));
  EXPECT_FALSE(exists(newDir_ + "/old.pid"));
}

// A link at the old place is neither followed nor replaced, even if it leads somewhere else. The
// new run directory then starts without the files behind that link.
TEST_F(EnsureDirsTest, LeavesALinkAtTheOldPlaceAlone) {
  if (!platform::isRoot()) GTEST_SKIP() << "needs root";
  const std::string elsewhere = tmp_.join("elsewhere");
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
  test::writeText(elsewhere + "/web.pid", "7\n");
  ASSERT_EQ(::symlink(elsewhere.c_str(), oldDir_.c_str()), 0);

  ASSERT_TRUE(paths_.EnsureDirs());
  EXPECT_EQ(linkTarget(oldDir_), elsewhere);
  EXPECT_EQ(test::readText(elsewhere + "/web.pid"), "7\n");
  EXPECT_TRUE(isRealDir(newDir_));
  EXPECT_FALSE(exists(newDir_ + "/web.pid"));
}

// The move goes to whichever run directory is in force, not just to /var/run, so this test needs
// no root.
TEST_F(EnsureDirsTest, MovesOldRunDirToWorkdir) {
  const std::string work = tmp_.join("work");
  ScopedEnv env("KILN_WORKDIR", work);
  makeOldDir("web.pid");

  ASSERT_TRUE(paths_.EnsureDirs());
  EXPECT_TRUE(isRealDir(work));
  EXPECT_EQ(test::readText(work + "/web.pid"), "4242\n");
  EXPECT_EQ(linkTarget(oldDir_), work);
}

// Source and target are the same directory here. Moving it or linking it to itself would lose the
// files, so it stays and only its mode is tightened from 0755 to 0700.
TEST_F(EnsureDirsTest, WorkdirAtTheOldPlaceStays) {
  ScopedEnv env("KILN_WORKDIR", oldDir_);
  makeOldDir("web.pid");
  ASSERT_EQ(::chmod(oldDir_.c_str(), 0755), 0);

  ASSERT_TRUE(paths_.EnsureDirs());
  EXPECT_TRUE(isRealDir(oldDir_));
  EXPECT_EQ(modeOf(oldDir_), 0700u);
  EXPECT_TRUE(exists(oldDir_ + "/web.pid"));
}

TEST_F(EnsureDirsTest, ReportsAFailedMove) {
  // The parent directories do not exist and are not created for the move, so the rename itself
  // fails.
  const std::string work = tmp_.join("missing/parent/run");
  ScopedEnv env("KILN_WORKDIR", work);
  makeOldDir("web.pid");

  auto st = paths_.EnsureDirs();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "move " + oldDir_ + ": rename " + oldDir_ + " " + work + ": no such file or directory");
  EXPECT_TRUE(isRealDir(oldDir_));
  EXPECT_TRUE(exists(oldDir_ + "/web.pid"));
  // The move comes before the data directory is made, so a failure leaves the old directory
  // complete and nothing new behind.
  EXPECT_FALSE(exists(paths_.Root)) << "nothing is created after a failed move";
}

}  // namespace
}  // namespace kiln::config
