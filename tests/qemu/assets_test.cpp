/*
 * Runs the QEMU asset code against real files in temporary directories: finding a program beside
 * the executable or on a search path, unpacking and installing a tree from a tar archive, and
 * unpacking the firmware image. The archives are built in memory by writeArchive and bzip2, so a
 * case can hold entries in a chosen order or damaged bytes. The install and firmware tests share
 * one pattern: a first good run, a change to the files or the input, a second run, then a look at
 * both the result and what is left on disk. Fixtures derive their paths from a TempDir, and
 * helpers such as listDir and modeOf turn the disk state into values to compare.
 */
#include "platform/command.h"
#include "platform/platform.h"
#include "qemu/assets.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/text.h"
#include "core/uuid.h"
#include "storage/storage.h"
#include "support/capture_sink.h"
#include "support/testsupport.h"

namespace kiln::qemu {
namespace {

using kiln::test::CaptureSink;

namespace fs = std::filesystem;
using test::readText;
using test::TempDir;
using test::writeText;
using ::testing::HasSubstr;

// Uses lstat, so a symlink reports its own mode and not that of its target. A failed lstat gives
// 0, which makes a missing file fail against the nonzero modes expected here. The 07777 mask keeps
// the set-user-ID bit, so 04755 and 0755 compare as different.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A directory that cannot be opened gives an empty set, because the error_code form of the
// iterator does not throw on construction. An expected empty set therefore means "nothing there",
// whether or not the directory exists.
std::set<std::string> listDir(const std::string& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

// ---------------------------------------------------------------------------
// Archives built by the tests

struct TarEntry {
  enum Kind { File, Dir, Symlink, Hardlink } kind;
  std::string name;
  std::string data;  // file content, or link target
  // Entries that leave the mode out, such as the symlinks below, get this value.
  mode_t mode = 0644;
};

// libarchive takes the return value as the number of bytes consumed, so the full n has to be
// reported or the writer would see a short write.
int appendTo(struct archive*, void* out, const void* buf, size_t n) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(buf), n);
  return static_cast<int>(n);
}

// Returns the archive as bytes. Entries are written in the order given, which matters to cases
// where a later entry goes through a symlink made by an earlier one. With gzip off the result is a
// plain tar stream, used as input of the wrong kind.
std::string writeArchive(const std::vector<TarEntry>& entries, bool gzip = true) {
  std::string out;
  struct archive* a = archive_write_new();
  if (gzip) archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  // `out` is handed over as the callback's client data. The lambda captures nothing, so it can
  // convert to the plain function pointer that libarchive wants.
  archive_write_open(a, &out, nullptr, [](struct archive* w, void* o, const void* b, size_t n) -> la_ssize_t {
    return appendTo(w, o, b, n);
  }, nullptr);
  for (const auto& e : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, e.mode);
    switch (e.kind) {
      case TarEntry::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        // The tar header records the size ahead of the content, so it must be set before
        // archive_write_header.
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
        break;
      case TarEntry::Dir:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case TarEntry::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.data.c_str());
        break;
      case TarEntry::Hardlink:
        // A hard link is a regular entry with a link name set; it carries no content of its own
        // here.
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.data.c_str());
        break;
    }
    // EXPECT and not ASSERT, because a fatal assertion can only be used in a function returning
    // void.
    EXPECT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << archive_error_string(a);
    // For links, `data` is the target and has already gone into the header, so only files write a
    // body.
    if (e.kind == TarEntry::File && !e.data.empty()) {
      EXPECT_EQ(archive_write_data(a, e.data.data(), e.data.size()), static_cast<la_ssize_t>(e.data.size()));
    }
    archive_entry_free(entry);
  }
  // Closing flushes the buffered and compressed tail through the callback, so it has to come
  // before `out` is returned; without it the archive would be cut short.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// `data` compressed with bzip2, no container.
std::string bzip2(const std::string& data) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_add_filter_bzip2(a);
  // The raw format writes the content of a single entry with no header around it, so the output is
  // a bare bzip2 stream.
  archive_write_set_format_raw(a);
  archive_write_open(a, &out, nullptr, [](struct archive* w, void* o, const void* b, size_t n) -> la_ssize_t {
    return appendTo(w, o, b, n);
  }, nullptr);
  struct archive_entry* entry = archive_entry_new();
  archive_entry_set_filetype(entry, AE_IFREG);
  archive_entry_set_size(entry, static_cast<la_int64_t>(data.size()));
  EXPECT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << archive_error_string(a);
  EXPECT_EQ(archive_write_data(a, data.data(), data.size()), static_cast<la_ssize_t>(data.size()));
  archive_entry_free(entry);
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// Models a release archive with one top directory to be stripped. It mixes in a "./" prefix, a
// set-user-ID program, links of both kinds, and files whose parent directories (lib, share/qemu)
// have no entry of their own. ChangedArchiveReplacesTheTree edits index 2, qemu-system-aarch64, so
// keep that position when adding entries.
const std::vector<TarEntry> kQemuTree = {
    {TarEntry::Dir, "qemu-11.1.1/", "", 0755},
    {TarEntry::Dir, "qemu-11.1.1/bin/", "", 0755},
    {TarEntry::File, "qemu-11.1.1/bin/qemu-system-aarch64", "#!/bin/sh\necho system\n", 0755},
    {TarEntry::File, "qemu-11.1.1/bin/qemu-img", "#!/bin/sh\necho img\n", 04755},
    {TarEntry::File, "qemu-11.1.1/lib/libglib-2.0.0.dylib", "glib", 0644},
    {TarEntry::Symlink, "qemu-11.1.1/lib/libglib-2.0.dylib", "libglib-2.0.0.dylib"},
    {TarEntry::Symlink, "qemu-11.1.1/bin/lib", "../lib"},
    {TarEntry::File, "./qemu-11.1.1/share/qemu/keymaps/en-us", "include common\n", 0644},
    {TarEntry::File, "qemu-11.1.1/share/qemu/efi-virtio.rom", std::string(300, '\x55'), 0644},
    {TarEntry::Hardlink, "qemu-11.1.1/bin/qemu-img-link", "qemu-11.1.1/bin/qemu-img"},
    {TarEntry::File, "qemu-11.1.1/NOTICE", "notice\n", 0600},
};

// ---------------------------------------------------------------------------
// Paths

TEST(Dir, NextToTheExecutable) {
  // The result is the parent of the executable's directory plus lib/kiln/qemu, worked out on the
  // text alone since these paths need not exist. "/kiln" cannot go above the root and gives
  // "/lib/kiln/qemu", while a bare "kiln" lies in the current directory and so needs a leading
  // "..".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/usr/local/bin/kiln", "/usr/local/lib/kiln/qemu"},
      {"/opt/kiln/bin/kiln", "/opt/kiln/lib/kiln/qemu"},
      {"/kiln", "/lib/kiln/qemu"},
      {"bin/kiln", "lib/kiln/qemu"},
      {"kiln", "../lib/kiln/qemu"},
  };
  for (const auto& [exe, want] : cases) EXPECT_EQ(Dir(exe), want) << exe;
}

TEST(ExecutablePath, IsThisTestProgram) {
  auto exe = platform::executablePath();
  ASSERT_TRUE(exe) << exe.error().message();
  EXPECT_EQ(exe->front(), '/');
  // Tied to the name of the test binary: renaming the build target means changing this string.
  EXPECT_EQ(fs::path(*exe).filename(), "qemu_assets_test");
  // Compares the files themselves and not the spelling of their paths, so a differently written
  // path to the same binary passes.
  EXPECT_TRUE(fs::equivalent(*exe, "/proc/self/exe"));
}

// ---------------------------------------------------------------------------
// Locate

class LocateTest : public ::testing::Test {
 protected:
  // A fake installation: <tmp>/prefix/bin/kiln, its bundled tree at
  // <tmp>/prefix/lib/kiln/qemu, and a search path directory <tmp>/path.
  void SetUp() override {
    exe_ = tmp_.join("prefix/bin/kiln");
    bundled_ = tmp_.join("prefix/lib/kiln/qemu/bin");
    path_ = tmp_.join("path");
    fs::create_directories(bundled_);
    fs::create_directories(path_);
    // Guards the fixture: if Dir gave another place, the programs put in bundled_ would not be
    // where Locate looks, and the cases would fail for a misleading reason.
    ASSERT_EQ(Dir(exe_), tmp_.join("prefix/lib/kiln/qemu"));
  }

  // The explicit chmod sets the exact mode whatever the umask is. The script is only looked up,
  // not run.
  void program(const std::string& path, mode_t mode) {
    writeText(path, "#!/bin/sh\n");
    ::chmod(path.c_str(), mode);
  }

  TempDir tmp_;
  // Nothing is created at exe_; the lookup works from its path alone.
  std::string exe_, bundled_, path_;
};

TEST_F(LocateTest, BundledFirstThenSearchPath) {
  // What stands at the bundled location: nothing, a program with or without execute permission, a
  // directory, or a symlink to a program elsewhere.
  enum Bundled { None, Exec, NotExec, Directory, LinkToExec };
  struct Case {
    const char* name;
    Bundled bundled;
    bool inPath;
    std::string want;  // "bundled", "path" or "" for an error
  };
  const std::vector<Case> cases = {
      {"bundled only", Exec, false, "bundled"},
      {"bundled wins over path", Exec, true, "bundled"},
      {"link to an executable counts", LinkToExec, true, "bundled"},
      {"path only", None, true, "path"},
      {"bundled without execute bit", NotExec, true, "path"},
      {"bundled is a directory", Directory, true, "path"},
      {"nowhere", None, false, ""},
      {"bundled not executable, nothing in path", NotExec, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both locations are rebuilt for each case, so a file from the previous one cannot satisfy the
    // lookup.
    fs::remove_all(tmp_.join("prefix"));
    fs::remove_all(path_);
    fs::create_directories(bundled_);
    fs::create_directories(path_);
    const std::string b = bundled_ + "/qemu-img";
    switch (c.bundled) {
      case None:
        break;
      case Exec:
        program(b, 0755);
        break;
      case NotExec:
        program(b, 0644);
        break;
      case Directory:
        // Directories normally carry execute bits too, so a test of permission bits alone would
        // wrongly accept this one.
        fs::create_directories(b);
        break;
      case LinkToExec:
        // The real file sits outside both searched places, so it can be reached only through the
        // link. The expected answer is the path of the link, not of its target.
        program(tmp_.join("real-qemu-img"), 0700);
        fs::create_symlink(tmp_.join("real-qemu-img"), b);
        break;
    }
    if (c.inPath) program(path_ + "/qemu-img", 0755);

    // The first entry is a directory that is not created, so the search has to carry on past it to
    // reach path_.
    const std::string searchPath = tmp_.join("empty") + ":" + path_;
    auto got = Locate("qemu-img", exe_, searchPath);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().message(),
                "qemu-img not found in the bundled QEMU or PATH: "
                "exec: \"qemu-img\": executable file not found in $PATH");
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want == "bundled" ? b : path_ + "/qemu-img");
    }
  }
}

TEST_F(LocateTest, BundledPathIsCleaned) {
  program(bundled_ + "/qemu-system-aarch64", 0755);
  // The executable path holds a "/./" and a "//", neither of which may show up in the result. With
  // an empty search path, only the bundled copy can answer.
  auto got = Locate("qemu-system-aarch64", tmp_.join("prefix/./bin//kiln"), "");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, tmp_.join("prefix/lib/kiln/qemu/bin/qemu-system-aarch64"));
}

TEST_F(LocateTest, SearchPathOrderAndRelativeEntries) {
  const std::string first = tmp_.join("first"), second = tmp_.join("second");
  fs::create_directories(first);
  fs::create_directories(second);
  program(first + "/qemu-img", 0644);  // not executable: passed over
  program(second + "/qemu-img", 0755);
  auto got = platform::lookPath("qemu-img", first + ":" + second);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, second + "/qemu-img");

  // Found only through a relative entry: refused.
  auto rel = platform::lookPath("qemu-img", fs::relative(second).string());
  ASSERT_FALSE(rel);
  EXPECT_THAT(rel.error().message(), HasSubstr("relative to current directory"));
}

TEST_F(LocateTest, RunningExecutableUsesEnvironmentPath) {
  program(path_ + "/qemu-img", 0755);
  const char* old = std::getenv("PATH");
  // Copied into a string because the pointer from getenv may become invalid once setenv changes
  // the variable.
  const std::string saved = old != nullptr ? old : "";
  ::setenv("PATH", path_.c_str(), 1);
  // The short form takes the executable path and PATH from the running process. Both lookups
  // finish and PATH is put back before the first ASSERT, since a failing ASSERT leaves the
  // function at once and later tests would inherit the changed PATH.
  auto got = Locate("qemu-img");
  auto missing = Locate("qemu-system-aarch64");
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, path_ + "/qemu-img");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr("qemu-system-aarch64 not found in the bundled QEMU or PATH"));
}

// ---------------------------------------------------------------------------
// Archive unpacking and installation

TEST(EntryPath, Table) {
  // The results match cleaning the name first and then dropping its first component; nullopt means
  // there is nothing to unpack. "top/a/../b" cleans to "top/b" and gives "b". "top/../x" cleans to
  // "x", which has nothing below its first component. "top/../../x" cleans to "../x", where ".."
  // is the component dropped, leaving "x".
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"top/bin/qemu-img", "bin/qemu-img"},
      {"./top/bin/qemu-img", "bin/qemu-img"},
      {"top//share/./qemu/keymaps/en-us", "share/qemu/keymaps/en-us"},
      {"top/a/../b", "b"},
      {"top/lib/", "lib"},
      {"top", std::nullopt},
      {"top/", std::nullopt},
      {"./", std::nullopt},
      {"top/..", std::nullopt},
      {"top/../x", std::nullopt},
      {"../../etc/passwd", std::nullopt},
      {"top/../../../etc/passwd", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"/top/etc/passwd", std::nullopt},
      // Climbs out of the top directory only: still lands inside.
      {"top/../../x", "x"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(entryPath(name), want) << name;
}

TEST(LinkStaysInside, Table) {
  struct Case {
    std::string rel, target;
    bool inside;
  };
  // The target is taken relative to the directory holding the link. For "share/qemu/firmware" that
  // is share/qemu, so "../../lib" ends at lib, inside. For "a/link" it is a, so "../.." ends one
  // level above the root. The root itself, reached by ".", counts as inside; empty and absolute
  // targets are refused.
  const std::vector<Case> cases = {
      {"bin/qemu-img", "qemu-system-aarch64", true},
      {"share/qemu/firmware", "../../lib", true},
      {"a/b/c", "../../x/../y", true},
      {"link", ".", true},
      {"link", "", false},
      {"link", "/etc", false},
      {"link", "..", false},
      {"a/link", "../..", false},
      {"a/link", "x/../../../y", false},
      {"a/b/link", "../../../", false},
  };
  for (const auto& c : cases) EXPECT_EQ(linkStaysInside(c.rel, c.target), c.inside) << c.rel << " -> " << c.target;
}

class InstallTest : public ::testing::Test {
 protected:
  // The prefix sits alone in <tmp>/root so that anything written beside it
  // shows up.
  void SetUp() override {
    root_ = tmp_.join("root");
    fs::create_directories(root_);
    prefix_ = root_ + "/qemu";
  }

  // Compares two levels: root_ would show working directories left beside the prefix, and the
  // temporary directory would show an entry that climbed one level further.
  void expectOnlyPrefixBeside() {
    EXPECT_EQ(listDir(root_), std::set<std::string>{"qemu"});
    EXPECT_EQ(listDir(tmp_.path()), std::set<std::string>{"root"});
  }

  TempDir tmp_;
  std::string root_, prefix_;
};

TEST_F(InstallTest, FreshInstallLaysOutTheTree) {
  const std::string archive = writeArchive(kQemuTree);
  auto got = Install(prefix_, archive);
  ASSERT_TRUE(got) << got.error().message();
  // True means a tree was put in place and false means there was nothing to do; failures travel
  // separately as an error.
  EXPECT_TRUE(*got);

  EXPECT_EQ(readText(prefix_ + "/bin/qemu-system-aarch64"), "#!/bin/sh\necho system\n");
  EXPECT_EQ(readText(prefix_ + "/share/qemu/keymaps/en-us"), "include common\n");
  EXPECT_EQ(readText(prefix_ + "/share/qemu/efi-virtio.rom"), std::string(300, '\x55'));
  // Read through the symlink, which proves that the link resolves within the installed tree.
  EXPECT_EQ(readText(prefix_ + "/lib/libglib-2.0.dylib"), "glib");
  EXPECT_EQ(fs::read_symlink(prefix_ + "/bin/lib"), "../lib");
  EXPECT_EQ(modeOf(prefix_ + "/bin/qemu-system-aarch64"), 0755);
  EXPECT_EQ(modeOf(prefix_ + "/bin/qemu-img"), 0755);  // set-user-ID dropped
  EXPECT_EQ(modeOf(prefix_ + "/NOTICE"), 0600);
  // No archive entry names this directory, so this is the mode given to parents created along the
  // way.
  EXPECT_EQ(modeOf(prefix_ + "/share/qemu"), 0755);
  EXPECT_FALSE(fs::exists(prefix_ + "/bin/qemu-img-link"));  // hard links skipped
  EXPECT_FALSE(fs::exists(prefix_ + "/qemu-11.1.1"));

  // The digest covers the compressed archive bytes as passed in, not the unpacked files.
  const std::string digest = hexEncode(sha256(archive));
  EXPECT_EQ(readText(prefix_ + "/.archive-sha256"), digest + "\n");
  EXPECT_EQ(modeOf(prefix_ + "/.archive-sha256"), 0644);
  // Has to run before the second install below, which adds "inst" to the temporary directory.
  expectOnlyPrefixBeside();

  // Installed where an executable expects it, Locate finds it there.
  const std::string exe = tmp_.join("inst/bin/kiln");
  // None of the parents of this prefix exist yet, so Install has to create them. value_or(false)
  // makes an error fail the assertion just as "not installed" would.
  ASSERT_TRUE(Install(Dir(exe), archive).value_or(false));
  // The empty search path leaves the installed tree as the only possible source.
  auto located = Locate("qemu-img", exe, "");
  ASSERT_TRUE(located) << located.error().message();
  EXPECT_EQ(*located, tmp_.join("inst/lib/kiln/qemu/bin/qemu-img"));
}

TEST_F(InstallTest, SameArchiveIsNotInstalledAgain) {
  const std::string archive = writeArchive(kQemuTree);
  ASSERT_TRUE(Install(prefix_, archive).value_or(false));
  // The marker is not part of the archive, so it survives only if the tree is left alone.
  writeText(prefix_ + "/marker", "still here");

  auto again = Install(prefix_, archive);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_FALSE(*again);
  EXPECT_EQ(readText(prefix_ + "/marker"), "still here");

  // White space around the recorded digest does not matter.
  writeText(prefix_ + "/.archive-sha256", "  " + hexEncode(sha256(archive)) + "\n\n");
  // The fallback is true here, so that an error cannot pass for the expected false.
  EXPECT_EQ(Install(prefix_, archive).value_or(true), false);
  EXPECT_TRUE(fs::exists(prefix_ + "/marker"));
}

TEST_F(InstallTest, ChangedArchiveReplacesTheTree) {
  ASSERT_TRUE(Install(prefix_, writeArchive(kQemuTree)).value_or(false));
  writeText(prefix_ + "/marker", "old tree");

  auto tree = kQemuTree;
  // Only one file's content changes, which is enough to give the archive another digest.
  tree[2].data = "#!/bin/sh\necho newer\n";
  const std::string archive = writeArchive(tree);
  auto got = Install(prefix_, archive);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(*got);
  EXPECT_FALSE(fs::exists(prefix_ + "/marker"));
  EXPECT_EQ(readText(prefix_ + "/bin/qemu-system-aarch64"), "#!/bin/sh\necho newer\n");
  EXPECT_EQ(readText(prefix_ + "/.archive-sha256"), hexEncode(sha256(archive)) + "\n");
  expectOnlyPrefixBeside();
}

TEST_F(InstallTest, TamperedDigestCausesReinstall) {
  const std::string archive = writeArchive(kQemuTree);
  ASSERT_TRUE(Install(prefix_, archive).value_or(false));
  // Only the record is altered while the installed files stay correct, so the reinstall has to
  // come from comparing digests.
  writeText(prefix_ + "/.archive-sha256", std::string(64, '0') + "\n");
  EXPECT_EQ(Install(prefix_, archive).value_or(false), true);
  EXPECT_EQ(readText(prefix_ + "/.archive-sha256"), hexEncode(sha256(archive)) + "\n");
}

TEST_F(InstallTest, LeftoversOfAnInterruptedInstallAreCleared) {
  // These are the working names beside the prefix. The junk must neither be merged into the new
  // tree nor stay behind after the install.
  fs::create_directories(prefix_ + ".new/junk");
  fs::create_directories(prefix_ + ".old/junk");
  ASSERT_TRUE(Install(prefix_, writeArchive(kQemuTree)).value_or(false));
  EXPECT_FALSE(fs::exists(prefix_ + "/junk"));
  expectOnlyPrefixBeside();
}

TEST_F(InstallTest, NoArchiveInstallsNothing) {
  // An empty payload is a valid "nothing to install": it succeeds with false and does not even
  // create the prefix.
  auto got = Install(prefix_, Payload{});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_FALSE(*got);
  EXPECT_FALSE(fs::exists(prefix_));
  // This build carries no QEMU archive.
  EXPECT_TRUE(qemuArchive().empty());
  EXPECT_EQ(Install(prefix_).value_or(true), false);
  EXPECT_FALSE(fs::exists(prefix_));
}

TEST_F(InstallTest, HostileArchives) {
  using E = TarEntry;
  struct Case {
    const char* name;
    // Appended after the valid entries and unpacked in order, so one entry can prepare the ground
    // for the next. In the case of links escaping only together, "a" points at the destination
    // itself. Read as text, "a/.." also ends at the destination, but followed through the link it
    // ends one level above, and a refusal is expected.
    std::vector<TarEntry> extra;
    std::string error;  // "" when the entries are skipped and install succeeds
  };
  // {dest} stands for the directory being unpacked into.
  const std::vector<Case> cases = {
      {"climbing entry is skipped",
       {{E::File, "../../escape", "x"}, {E::File, "top/../../../escape", "x"}},
       ""},
      {"absolute entry is skipped", {{E::File, "/tmp-kiln-escape/file", "x"}}, ""},
      {"top directory itself is skipped", {{E::File, "top", "x"}}, ""},
      {"device-like entries are skipped", {{E::Hardlink, "top/etc-passwd", "/etc/passwd"}}, ""},
      {"symlink with absolute target",
       {{E::Symlink, "top/bin/evil", "/etc"}},
       "extract top/bin/evil: symlink /etc escapes {dest}"},
      {"symlink climbing out",
       {{E::Symlink, "top/bin/evil", "../../outside"}},
       "extract top/bin/evil: symlink ../../outside escapes {dest}"},
      {"symlink at the top climbing out",
       {{E::Symlink, "top/evil", ".."}},
       "extract top/evil: symlink .. escapes {dest}"},
      {"symlinks escaping only together",
       {{E::Symlink, "top/a", "."}, {E::Symlink, "top/b", "a/.."}},
       "extract top/b: symlink a/.. escapes {dest}"},
      {"writing through a symlinked directory",
       {{E::Symlink, "top/a", "."}, {E::File, "top/a/through", "x"}},
       "extract top/a/through: open a: "},
      {"link planted below a symlinked directory",
       {{E::Symlink, "top/a", "."}, {E::Symlink, "top/a/b", ".."}, {E::File, "top/a/b/x", "x"}},
       "extract top/a/b: open a: "},
      {"duplicate regular file",
       {{E::File, "top/bin/dup", "one"}, {E::File, "top/bin/dup", "two"}},
       "extract top/bin/dup: create bin/dup: file exists"},
      {"file over an earlier symlink",
       {{E::Symlink, "top/bin/l", "qemu-img"}, {E::File, "top/bin/l", "x"}},
       "extract top/bin/l: create bin/l: file exists"},
  };
  const std::string previous = writeArchive(kQemuTree);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh copy of the previous tree, so neither a successful replacement
    // nor stray files carry over.
    fs::remove_all(root_);
    fs::create_directories(root_);
    ASSERT_TRUE(Install(prefix_, previous).value_or(false));

    // "new img" differs from the content in the previous tree, so reading bin/qemu-img later shows
    // which of the two trees is in place.
    std::vector<TarEntry> entries = {{E::Dir, "top/", "", 0755},
                                     {E::File, "top/bin/qemu-img", "new img", 0755}};
    entries.insert(entries.end(), c.extra.begin(), c.extra.end());
    auto got = Install(prefix_, writeArchive(entries));
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_TRUE(*got);
      EXPECT_EQ(readText(prefix_ + "/bin/qemu-img"), "new img");
      // Exactly the valid entry's directory and the digest record: a skipped entry must leave no
      // trace, not even an empty parent directory.
      std::set<std::string> want = {".archive-sha256", "bin"};
      EXPECT_EQ(listDir(prefix_), want);
    } else {
      ASSERT_FALSE(got);
      std::string want = c.error;
      // The 6 is the length of "{dest}". Messages name the ".new" directory because unpacking
      // happens beside the prefix, which is what lets the old tree survive a failure.
      if (auto at = want.find("{dest}"); at != std::string::npos) want.replace(at, 6, prefix_ + ".new");
      EXPECT_THAT(got.error().message(), HasSubstr(want));
      // The previous tree is untouched.
      EXPECT_EQ(readText(prefix_ + "/.archive-sha256"), hexEncode(sha256(previous)) + "\n");
      EXPECT_EQ(readText(prefix_ + "/bin/qemu-img"), "#!/bin/sh\necho img\n");
    }
    expectOnlyPrefixBeside();
    // This absolute path lies outside the temporary directory, where the listing checks cannot see
    // it.
    EXPECT_FALSE(fs::exists("/tmp-kiln-escape"));
  }
}

TEST_F(InstallTest, DamagedArchiveFailsAndKeepsTheOldTree) {
  const std::string previous = writeArchive(kQemuTree);
  ASSERT_TRUE(Install(prefix_, previous).value_or(false));
  // Incompressible content, so that cutting the compressed stream in half
  // cuts into the entries.
  auto tree = kQemuTree;
  tree.push_back({TarEntry::File, "qemu-11.1.1/lib/libbig.dylib", randomBytes(256 << 10), 0644});
  const std::string good = writeArchive(tree);
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"not gzip", writeArchive(kQemuTree, /*gzip=*/false)},
      {"truncated", good.substr(0, good.size() / 2)},
      {"garbage", std::string(1000, 'x')},
  };
  // One installation serves all the cases, since a failed install must leave it as it was; the
  // digest check at the end of each round confirms this for the next one.
  for (const auto& [name, archive] : cases) {
    SCOPED_TRACE(name);
    auto got = Install(prefix_, archive);
    ASSERT_FALSE(got);
    EXPECT_FALSE(got.error().message().empty());
    EXPECT_EQ(readText(prefix_ + "/.archive-sha256"), hexEncode(sha256(previous)) + "\n");
    expectOnlyPrefixBeside();
  }
}

TEST_F(InstallTest, ExtractIntoAFreshDirectory) {
  // Neither "dest" nor "sub" exists, so extract has to create both levels.
  const std::string dest = tmp_.join("root/dest/sub");
  ASSERT_TRUE(extract(writeArchive(kQemuTree), dest)) << dest;
  EXPECT_EQ(readText(dest + "/bin/qemu-img"), "#!/bin/sh\necho img\n");
  // Writing the digest record belongs to Install; extract on its own leaves only the archive's
  // files.
  EXPECT_FALSE(fs::exists(dest + "/.archive-sha256"));
}

// ---------------------------------------------------------------------------
// Firmware

class FirmwareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the path is set; the directory is left for EnsureContext to create, which the mode
    // check on dir_ relies on.
    dir_ = tmp_.join("data/firmware");
    image_ = dir_ + "/kiln-aarch64-code.fd";
    digestPath_ = dir_ + "/kiln-aarch64-code.fd.sha256";
    sink_ = std::make_shared<CaptureSink>();
    // The lowest level is let through, so that an empty capture really means that nothing was
    // logged.
    ctx_ = Context::background().withLogger(Logger(sink_, Level::Trace));
  }

  // Yields 0 when the file is missing, which cannot be mistaken for the expected firmware size.
  static uint64_t sizeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  }
  static std::string fileDigest(const std::string& path) {
    auto data = storage::ReadFile(path);
    // A read failure is recorded here and the digest of empty content is returned, so the calling
    // test can go on to its own comparison.
    EXPECT_TRUE(data) << data.error().message();
    return hexEncode(sha256(data.value_or("")));
  }

  // The exact lines, in order, of one full unpack. Tests compare against them to prove that an
  // unpack took place, and against an empty log to prove that it did not.
  std::vector<std::string> unpackedLog() const {
    return {"extracting kiln uefi firmware path=" + image_, "firmware ready path=" + image_};
  }

  TempDir tmp_;
  std::string dir_, image_, digestPath_;
  std::shared_ptr<CaptureSink> sink_;
  Context ctx_ = Context::background();
};

TEST_F(FirmwareTest, UnpacksTheCarriedImage) {
  const Payload payload = firmwarePayload();
  // Fatal, because the checks below read the first bytes of the payload.
  ASSERT_GT(payload.size(), 1000u);
  // With a firmware size of 67108864 bytes, the payload has to stay below 8388608.
  ASSERT_LT(payload.size(), kFirmwareSize / 8);  // compressed
  // "BZh" is the signature that opens a bzip2 stream.
  EXPECT_EQ(std::string(payload.data(), 3), "BZh");

  auto got = EnsureContext(ctx_, dir_);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, image_);
  EXPECT_EQ(sizeOf(image_), kFirmwareSize);
  // The record holds the digest of the compressed payload, not of the image, so it can be compared
  // without decompressing anything. Unlike the archive record of Install, it has no trailing line
  // feed.
  EXPECT_EQ(readText(digestPath_), hexEncode(sha256(std::string_view(payload.data(), payload.size()))));
  EXPECT_EQ(modeOf(digestPath_), 0600);
  EXPECT_EQ(modeOf(dir_), 0700);
  // The exact listing also shows that no ".part" file remains.
  EXPECT_EQ(listDir(dir_), (std::set<std::string>{"kiln-aarch64-code.fd", "kiln-aarch64-code.fd.sha256"}));
  EXPECT_EQ(sink_->lines(), unpackedLog());

  // Byte for byte the image the build carried.
  const std::string source = KILN_FIRMWARE_IMAGE;
  // The comparison needs the uncompressed source, so it is left out when the build was given a
  // .bz2 file or the source is not present on this machine.
  if (!hasSuffix(source, ".bz2") && fs::exists(source)) {
    EXPECT_EQ(fileDigest(image_), fileDigest(source));
  }
  const std::string content = storage::ReadFile(image_).value_or("");
  // An EDK2 flash image for the virt machine: a reset vector page, then the
  // firmware volume (its "_FVH" signature at offset 40 of the header).
  EXPECT_EQ(content.substr(4096 + 40, 4), "_FVH");
}

TEST_F(FirmwareTest, SecondCallDoesNothing) {
  ASSERT_TRUE(EnsureContext(ctx_, dir_));
  struct stat before {};
  ASSERT_EQ(::stat(image_.c_str(), &before), 0);
  // Drops the lines of the first unpack, so that the check at the end sees only the second call.
  sink_->clear();

  auto got = EnsureContext(ctx_, dir_);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, image_);
  struct stat after {};
  ASSERT_EQ(::stat(image_.c_str(), &after), 0);
  // An unchanged inode rules out a new file renamed into place; the unchanged times below rule out
  // a rewrite of the same file.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_TRUE(sink_->lines().empty());
}

TEST_F(FirmwareTest, DamageCausesAnotherUnpack) {
  struct Case {
    const char* name;
    std::function<void(const std::string& image, const std::string& digest)> damage;
  };
  // Each case alters something checked cheaply: whether a file exists, its type, its size, or the
  // digest text. Being one byte too long (67108865) is enough. The digest must match exactly, so
  // an added line feed forces an unpack, whereas Install ignores white space around its own
  // record.
  const std::vector<Case> cases = {
      {"digest file deleted", [](auto&, auto& d) { fs::remove(d); }},
      {"image deleted", [](auto& i, auto&) { fs::remove(i); }},
      {"image truncated", [](auto& i, auto&) { ::truncate(i.c_str(), 1 << 20); }},
      {"image grown", [](auto& i, auto&) { ::truncate(i.c_str(), kFirmwareSize + 1); }},
      {"digest of another payload", [](auto&, auto& d) { writeText(d, std::string(64, 'a')); }},
      {"digest with a line feed", [](auto&, auto& d) { writeText(d, readText(d) + "\n"); }},
      {"image replaced by a directory", [](auto& i, auto&) {
         fs::remove(i);
         fs::create_directories(i + ".x");
         fs::rename(i + ".x", i);
       }},
  };
  ASSERT_TRUE(EnsureContext(ctx_, dir_));
  // The reference for all rounds. Every round ends with a repaired image, which is the good state
  // that the next one damages.
  const std::string want = fileDigest(image_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage(image_, digestPath_);
    if (fs::is_directory(image_)) {
      // Nothing can be renamed over a directory: the unpack fails cleanly.
      auto got = EnsureContext(ctx_, dir_);
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().message(), HasSubstr("rename"));
      // The partly written file has to be removed even when the failure comes at the last step,
      // the rename.
      EXPECT_FALSE(fs::exists(image_ + ".part"));
      // Works because the directory is empty. With it gone, the case goes on like the others and
      // expects a normal unpack.
      fs::remove(image_);
    }
    // Discards earlier output, including that of the failed attempt above, so the log comparison
    // covers a single call.
    sink_->clear();
    auto got = EnsureContext(ctx_, dir_);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(sink_->lines(), unpackedLog());
    EXPECT_EQ(sizeOf(image_), kFirmwareSize);
    EXPECT_EQ(fileDigest(image_), want);
    EXPECT_FALSE(fs::exists(image_ + ".part"));
  }
}

TEST_F(FirmwareTest, AnyPayloadOfTheRightSizeUnpacksExactly) {
  // Zero runs become holes; make sure data around and between them, and a
  // zero tail that only the final size provides, come out right.
  std::string image(kFirmwareSize, '\0');
  image[0] = 'K';
  // Offsets 4095 and 4096: "a" is the last byte of the first 4096-byte block and "b" the first
  // byte of the second, so both blocks must be written.
  image.replace(4095, 2, "ab");                   // across a block boundary
  // Starts on a block boundary at 1048576 and fills one whole block plus 904 bytes of the next,
  // leaving a block that is part data and part zeros.
  image.replace(1 << 20, 5000, std::string(5000, '\x7f'));
  // A single nonzero byte, at offset 33554433, in an otherwise zero block: a check that looked
  // only at the start of the block would lose it.
  image[kFirmwareSize / 2 + 1] = '\x01';
  const std::string payload = bzip2(image);

  auto got = EnsureContext(ctx_, dir_, payload);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(sizeOf(image_), kFirmwareSize);
  EXPECT_EQ(fileDigest(image_), hexEncode(sha256(image)));
  EXPECT_EQ(readText(digestPath_), hexEncode(sha256(payload)));

  // Last byte set: the file ends with data, not a hole.
  image.back() = 'Z';
  const std::string payload2 = bzip2(image);
  // The payload differs from the recorded one, so this call unpacks again and replaces the image
  // already there, although its size is right.
  ASSERT_TRUE(EnsureContext(ctx_, dir_, payload2));
  EXPECT_EQ(fileDigest(image_), hexEncode(sha256(image)));
  EXPECT_EQ(readText(digestPath_), hexEncode(sha256(payload2)));
}

TEST_F(FirmwareTest, DamagedPayloadFailsCleanly) {
  const Payload real = firmwarePayload();
  // A separate copy that the cases below can cut and alter, leaving the carried payload as it is.
  const std::string realBytes(real.data(), real.size());
  struct Case {
    const char* name;
    std::string payload;
    std::string error;
  };
  // The size messages give the decompressed length: "hello" is 5 bytes, and 67108864 + 4096 =
  // 67112960. Both of those streams are valid bzip2, so only the size check can reject them.
  const std::vector<Case> cases = {
      {"not bzip2", std::string(4096, 'x'), "decompress firmware: "},
      {"empty", "", "decompress firmware: "},
      {"truncated stream", realBytes.substr(0, realBytes.size() / 2), "decompress firmware: "},
      {"corrupted block",
       [&] {
         std::string p = realBytes;
         // Inverting all the bits is sure to change each byte, so 100 bytes in a row are wrong.
         for (size_t i = 100; i < 200; ++i) p[i] = static_cast<char>(~p[i]);
         return p;
       }(),
       "decompress firmware: "},
      {"too small", bzip2("hello"), "firmware size mismatch: got 5 want 67108864"},
      {"too large", bzip2(std::string(kFirmwareSize + 4096, '\0')),
       "firmware size mismatch: got 67112960 want 67108864"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = EnsureContext(ctx_, dir_, c.payload);
    ASSERT_FALSE(got) << *got;
    EXPECT_THAT(got.error().message(), HasSubstr(c.error));
    // No case succeeds, so the directory has nothing to show from one round to the next, and one
    // leftover file would fail the check.
    EXPECT_EQ(listDir(dir_), std::set<std::string>{}) << "no image, digest or part file";
  }

  // A damaged payload leaves a good earlier image in place.
  ASSERT_TRUE(EnsureContext(ctx_, dir_));
  const std::string want = fileDigest(image_);
  // The shortened payload has another digest than the one recorded, so the call cannot stop early
  // at the good image and has to attempt the unpack.
  auto got = EnsureContext(ctx_, dir_, realBytes.substr(0, realBytes.size() - 100));
  ASSERT_FALSE(got);
  EXPECT_EQ(fileDigest(image_), want);
  EXPECT_FALSE(fs::exists(image_ + ".part"));
}

TEST_F(FirmwareTest, CancelledContextStopsTheUnpack) {
  auto [ctx, cancel] = ctx_.withCancel();
  // Cancelled before the call, so the outcome does not depend on timing.
  cancel();
  auto got = EnsureContext(ctx, dir_);
  ASSERT_FALSE(got);
  // The cause must still be recognisable as the cancellation value, not merely as some unpacking
  // error.
  EXPECT_TRUE(got.error().is(&kCanceled)) << got.error().message();
  EXPECT_EQ(listDir(dir_), std::set<std::string>{});
}

}  // namespace
}  // namespace kiln::qemu
