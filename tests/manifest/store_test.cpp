// The VM manifest store over real files in a temporary directory.
#include "manifest/store.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include "model/yaml.h"
#include "support/testsupport.h"

namespace kiln::manifest {
namespace {

namespace fs = std::filesystem;
using model::VMManifest;
using test::readText;
using test::writeText;

// Fills in just enough to pass validation, so a test gets a single failure by spoiling one field
// or by passing a bad name or ID. Every other field keeps its default.
VMManifest vm(const std::string& id, const std::string& name) {
  VMManifest m;
  m.ID = id;
  m.Name = name;
  m.CPUs = 1;
  m.MemoryMiB = 512;
  m.DiskSizeGiB = 10;
  return m;
}

std::string yamlOf(const std::string& id, const std::string& name) { return model::toYAML(vm(id, name)); }

// Masks off the file type and keeps the permission bits along with setuid, setgid and sticky. If
// stat fails, the expectation records it and the zeroed struct yields 0, so the caller's
// comparison still runs.
int modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return static_cast<int>(st.st_mode & 07777);
}

class VMStoreTest : public testing::Test {
 protected:
  test::TempDir tmp;
  // Members initialise in declaration order: dir needs tmp, and store needs dir. The path is only
  // named here, not created, and several tests depend on the directory being absent at first.
  std::string dir = tmp.join("vms");
  Store store = NewStore(dir);

  // Writes straight to disk past the store's checks, which is how the tests plant files that Save
  // would refuse. The caller gives the whole file name, extension included.
  void put(const std::string& file, const std::string& text) {
    fs::create_directories(dir);
    writeText(dir + "/" + file, text);
  }
  // Directory iteration has no defined order, hence the sort. Hidden entries are included, so a
  // leftover temporary file would show up. The directory must exist, or the iterator throws.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(VMStoreTest, SaveWritesAPrivateFileThatLoadsBack) {
  auto m = vm("a1", "web");
  // An engaged but empty list, which differs from no list at all; the last check of this test
  // proves the difference survives the trip through YAML.
  m.Interfaces = std::vector<model::VMInterface>{};
  ASSERT_TRUE(store.Save(m).has_value());

  // Nothing has created the directory before Save, so this mode is the one Save gave it.
  EXPECT_EQ(modeOf(dir), 0700);
  EXPECT_EQ(modeOf(dir + "/a1.yml"), 0600);
  EXPECT_EQ(readText(dir + "/a1.yml"), model::toYAML(m));
  EXPECT_EQ(names(), std::vector<std::string>{"a1.yml"});  // no temporary file left behind

  auto back = store.Load("a1");
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, m);
  EXPECT_TRUE(back->Interfaces.has_value());
}

TEST_F(VMStoreTest, SaveReplacesTheFile) {
  ASSERT_TRUE(store.Save(vm("a1", "web")).has_value());
  ASSERT_TRUE(store.Save(vm("a1", "renamed")).has_value());
  EXPECT_EQ(store.Load("a1")->Name, "renamed");
  // Files are named by ID, so renaming a VM replaces its one file and leaves no second one behind.
  EXPECT_EQ(names(), std::vector<std::string>{"a1.yml"});
}

TEST_F(VMStoreTest, SaveOfAnInvalidManifestWritesNothing) {
  // The underscore breaks the hostname rule and everything else is valid, so the message holds
  // exactly one failure.
  auto st = store.Save(vm("a1", "bad_name"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "invalid manifest: Key: 'VMManifest.Name' Error:Field validation for 'Name' failed on the "
            "'hostname_rfc1123' tag");
  // Validation comes before the directory is made, so a refused first Save leaves no trace.
  EXPECT_FALSE(fs::exists(dir));

  ASSERT_TRUE(store.Save(vm("a1", "good")).has_value());
  auto bad = vm("a1", "good");
  bad.MemoryMiB = 1;
  ASSERT_FALSE(store.Save(bad).has_value());
  EXPECT_EQ(store.Load("a1")->MemoryMiB, 512);  // the previous file is intact
}

// Lengths limit new input: a manifest stored before a limit existed still
// reads and lists, and is held to the limit when it is written again.
TEST_F(VMStoreTest, LengthLimitsHoldWhatIsWrittenNotWhatIsStored) {
  auto m = vm("a1", "web");
  // 70 characters against a limit of 64 for a tag.
  m.Tags = {std::string(70, 't')};
  auto refused = store.Save(m);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "invalid manifest: Key: 'VMManifest.Tags[0]' Error:Field validation for 'Tags[0]' failed on the 'max' tag");
  // The very manifest Save has just refused, planted by hand as if it had been stored earlier.
  put("a1.yml", model::toYAML(m));
  auto loaded = store.Load("a1");
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->Tags, m.Tags);
  auto listed = store.List();
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(listed->records.size(), 1u);
  EXPECT_TRUE(listed->broken.empty());
  // A rule of what a value means still holds when it is read.
  auto bad = vm("a2", "web2");
  bad.MemoryMiB = 1;
  put("a2.yml", model::toYAML(bad));
  EXPECT_FALSE(store.Load("a2"));
}

TEST_F(VMStoreTest, SaveRejectsUnsafeIDsBeforeValidating) {
  // Each ID comes with a name that is invalid too. Getting the ID error rather than the validation
  // message shows that the ID is checked first.
  for (const char* id : {"", ".", "..", "a/b", "a\\b"}) {
    auto m = vm(id, "bad_name_too");
    auto st = store.Save(m);
    ASSERT_FALSE(st.has_value()) << id;
    EXPECT_EQ(st.error().message(), "invalid resource ID") << id;
    EXPECT_TRUE(st.error().is(&storage::kInvalidID));
  }
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(VMStoreTest, LoadOfAMissingVMIsNotFound) {
  // The first round has no directory, the second an empty one; both must give the same error. The
  // order matters, since the directory stays once it is made.
  for (bool withDir : {false, true}) {
    if (withDir) fs::create_directories(dir);
    auto m = store.Load("nope");
    ASSERT_FALSE(m.has_value());
    EXPECT_TRUE(m.error().is(&ErrNotFound));
    EXPECT_EQ(m.error().message(), "vm not found");
  }
}

TEST_F(VMStoreTest, LoadRejectsUnsafeIDsWithoutReading) {
  // Files that would load if the ID were turned into a path.
  fs::create_directories(dir + "/a");
  // Each planted file carries the ID it would be asked for, so the ID comparison alone would not
  // stop it. For example, "../x" joined to the directory leads to x.yml beside it, and ".." plus
  // ".yml" gives "...yml".
  writeText(dir + "/a/b.yml", yamlOf("a/b", "inner"));
  writeText(tmp.join("x.yml"), yamlOf("../x", "outer"));
  writeText(dir + "/...yml", yamlOf("..", "dots"));
  for (const char* id : {"a/b", "../x", "..", "", "a\\b"}) {
    auto m = store.Load(id);
    ASSERT_FALSE(m.has_value()) << id;
    EXPECT_EQ(m.error().message(), "invalid resource ID") << id;
    // Load keeps an unusable ID apart from a missing VM, whereas Resolve reports such a reference
    // as not found.
    EXPECT_FALSE(m.error().is(&ErrNotFound));
  }
}

TEST_F(VMStoreTest, LoadChecksTheIDAgainstTheFileName) {
  put("x.yml", yamlOf("y", "web"));
  auto m = store.Load("x");
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().message(), "manifest ID does not match filename");

  put("X2.yml", yamlOf("x2", "web"));  // exact comparison
  EXPECT_FALSE(store.Load("X2").has_value());
}

TEST_F(VMStoreTest, LoadNamesTheFileOfAManifestThatDoesNotParse) {
  put("bad.yml", "id: bad\nname: [unclosed\n");
  auto m = store.Load("bad");
  ASSERT_FALSE(m.has_value());
  // rfind with position 0 tests for a prefix. The rest of the message is the YAML parser's own
  // wording and is left open.
  EXPECT_EQ(m.error().message().rfind("parse " + dir + "/bad.yml: yaml: line ", 0), 0u) << m.error().message();

  put("typed.yml", "id: typed\nname: web\ncpus: lots\n");
  m = store.Load("typed");
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().message(), "parse " + dir + "/typed.yml: yaml: line 3: cpus: expected an integer, got \"lots\"");

  // Only the memory is below its minimum. An omitted disk size reads as 0, which the rules allow,
  // so one failure is reported.
  put("invalid.yml", "id: invalid\nname: web\ncpus: 1\nmemory_mib: 8\n");
  m = store.Load("invalid");
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().message(), "parse " + dir +
                                     "/invalid.yml: invalid manifest: Key: 'VMManifest.MemoryMiB' Error:Field "
                                     "validation for 'MemoryMiB' failed on the 'min' tag");
}

TEST_F(VMStoreTest, LoadOfAnUnreadableEntryGivesTheReadError) {
  // The entry exists but cannot be read as a file, so the error must carry the path and must not
  // pass for a missing VM.
  fs::create_directories(dir + "/d.yml");  // a directory where a file should be
  auto m = store.Load("d");
  ASSERT_FALSE(m.has_value());
  EXPECT_FALSE(m.error().is(&ErrNotFound));
  EXPECT_NE(m.error().message().find(dir + "/d.yml"), std::string::npos) << m.error().message();
}

TEST_F(VMStoreTest, ParseValidatesButDoesNotWrapDecodeErrors) {
  // An unknown key is ignored rather than refused, and 64 is the smallest memory size accepted.
  auto ok = store.Parse("id: a\nname: web\ncpus: 1\nmemory_mib: 64\nunknown: 1\n");
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->Name, "web");

  // Parse is given text and knows no path, so its errors lack the "parse <path>:" prefix that Load
  // adds.
  auto bad = store.Parse("- a\n");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "yaml: line 1: expected a mapping, got a list");

  // Both omitted numbers read as 0 and break their minimum. All failures are reported together,
  // one per line, not just the first.
  auto invalid = store.Parse("id: a\nname: web\n");
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().message(),
            "invalid manifest: Key: 'VMManifest.CPUs' Error:Field validation for 'CPUs' failed on the 'min' tag\n"
            "Key: 'VMManifest.MemoryMiB' Error:Field validation for 'MemoryMiB' failed on the 'min' tag");
}

TEST_F(VMStoreTest, ListOfAMissingDirectoryIsEmpty) {
  // For a listing, a missing directory is a success with nothing in it, while Load and Resolve
  // answer not found.
  auto all = store.List();
  ASSERT_TRUE(all.has_value()) << all.error().message();
  EXPECT_TRUE(all->records.empty());
  EXPECT_TRUE(all->broken.empty());
}

TEST_F(VMStoreTest, ListTakesOnlyYmlFilesInIDOrder) {
  // Saved out of order on purpose. IDs sort by byte value, so "B" comes before "a".
  for (const char* id : {"c", "a", "B", "b"}) ASSERT_TRUE(store.Save(vm(id, std::string("n") + id)).has_value());
  // Its content is valid, so only the extension keeps it out of the records. The unparsable files
  // below would appear in broken if the listing read them.
  put("vm.yaml", yamlOf("vm", "ignored"));
  put("notes.txt", "not yaml: [");
  put("a.yml.bak", "broken: [");
  put(".host.lock", "");
  put("a.YML", "broken: [");
  // List skips a directory with a matching name, although Load of that ID gives a read error.
  fs::create_directories(dir + "/sub.yml");

  auto all = store.List();
  ASSERT_TRUE(all.has_value()) << all.error().message();
  std::vector<std::string> ids;
  for (const auto& m : all->records) ids.push_back(m.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"B", "a", "b", "c"}));
  EXPECT_TRUE(all->broken.empty());
}

// A manifest file that does not load, beside a good one: the listing gives
// the good record and reports the broken file apart; resolution of the
// good one works by ID and by name; only a reference to the broken one
// (its ID, or the name its file gives) fails, with the file's error.
TEST_F(VMStoreTest, OneBrokenManifestSpoilsOnlyItself) {
  auto zeroCPUs = vm("b", "bad");
  zeroCPUs.CPUs = 0;
  struct Case {
    std::string what, id, text;
    std::string error;        // in the listing
    std::string loadError;    // of Load and Resolve
    std::string decodedName;  // empty: does not decode
  } cases[] = {
      {"another ID", "x", yamlOf("y", "other"), "manifest ID does not match filename",
       "manifest ID does not match filename", "other"},
      {"a broken rule", "b", model::toYAML(zeroCPUs),
       "invalid manifest: Key: 'VMManifest.CPUs' Error:Field validation for 'CPUs' failed on the 'min' tag",
       "parse " + dir + "/b.yml: invalid manifest: Key: 'VMManifest.CPUs' Error:Field validation for 'CPUs' "
       "failed on the 'min' tag",
       "bad"},
      {"no YAML", "c", "id: c\nname: [unclosed\n", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts each case afresh; otherwise the previous case's broken file would still be there and
    // the count of one broken entry would fail.
    fs::remove_all(dir);
    ASSERT_TRUE(store.Save(vm("a", "web")).has_value());
    put(c.id + ".yml", c.text);

    auto all = store.List();
    ASSERT_TRUE(all.has_value()) << all.error().message();
    ASSERT_EQ(all->records.size(), 1u);
    EXPECT_EQ(all->records[0].Name, "web");
    ASSERT_EQ(all->broken.size(), 1u);
    const auto& broken = all->broken[0];
    // The ID comes from the file name, not the content: x.yml says "y" inside and is still
    // reported as "x".
    EXPECT_EQ(broken.id, c.id);
    EXPECT_EQ(broken.path, dir + "/" + c.id + ".yml");
    EXPECT_TRUE(broken.error.is(&ErrInvalidRecord));
    EXPECT_EQ(broken.error.kind(), ErrorKind::Conflict);
    // The YAML case leaves this empty because its text belongs to the parser; only the kind of
    // error is checked there.
    if (!c.error.empty()) {
      EXPECT_EQ(broken.error.message(), c.error);
    }
    // A file that decodes but breaks a rule keeps its decoded record, which is what lets its name
    // be recognised below.
    EXPECT_EQ(broken.decoded ? broken.decoded->Name : "", c.decodedName);

    EXPECT_TRUE(store.Load("a").has_value());
    EXPECT_TRUE(store.Resolve("a").has_value());
    auto byName = store.Resolve("web");
    ASSERT_TRUE(byName.has_value()) << byName.error().message();
    EXPECT_EQ(byName->ID, "a");

    std::vector<std::string> refs = {c.id};
    // For x.yml the references are "x" and "other"; for c.yml only "c", since no name could be
    // read from it.
    if (!c.decodedName.empty()) refs.push_back(c.decodedName);
    for (const auto& ref : refs) {
      auto r = store.Resolve(ref);
      ASSERT_FALSE(r.has_value()) << ref;
      EXPECT_TRUE(r.error().is(&ErrInvalidRecord)) << ref;
      // A decode failure's text is the YAML reader's; Load puts the path in
      // front of it.
      const std::string expected =
          c.loadError.empty() ? "parse " + broken.path + ": " + broken.error.message() : c.loadError;
      EXPECT_EQ(r.error().message(), expected) << ref;
    }
    // Names stay apart across broken files that say theirs.
    EXPECT_EQ(all->idNamed("web"), std::optional<std::string>("a"));
    // The second argument leaves one ID out of the search: "a" alone holds "web", so nothing
    // remains.
    EXPECT_EQ(all->idNamed("web", "a"), std::nullopt);
    if (!c.decodedName.empty()) {
      // A broken file holds its name under the file's ID, so "other" belongs to "x", not to the
      // "y" written inside.
      EXPECT_EQ(all->idNamed(c.decodedName), std::optional<std::string>(c.id));
    }
    // The good record counts, plus the broken one if it decoded: 2, 2 and 1 over the three cases.
    EXPECT_EQ(all->decodable().size(), c.decodedName.empty() ? 1u : 2u);
    // An unknown reference stays not found even beside a file whose name cannot be read.
    EXPECT_EQ(store.Resolve("nobody").error().is(&ErrNotFound), true);
  }
}

TEST_F(VMStoreTest, DeleteRemovesTheFile) {
  ASSERT_TRUE(store.Save(vm("a", "web")).has_value());
  ASSERT_TRUE(store.Delete("a").has_value());
  EXPECT_FALSE(fs::exists(dir + "/a.yml"));

  // Deleting twice is an error, not a silent success.
  auto again = store.Delete("a");
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().is(&ErrNotFound));
  EXPECT_EQ(again.error().message(), "vm not found");

  auto unsafe = store.Delete("../a");
  ASSERT_FALSE(unsafe.has_value());
  EXPECT_EQ(unsafe.error().message(), "invalid resource ID");
}

TEST_F(VMStoreTest, ResolveByIDThenByName) {
  ASSERT_TRUE(store.Save(vm("id-1", "web")).has_value());
  // The reference "id-1" now fits one VM by ID and another by name; the table expects the ID to
  // win.
  ASSERT_TRUE(store.Save(vm("id-2", "id-1")).has_value());  // a name equal to another VM's ID
  ASSERT_TRUE(store.Save(vm("id-3", "db")).has_value());

  struct Case {
    const char* ref;
    const char* wantID;  // nullptr: not found
  };
  // Names match whole and with exact case, so "Web" and "we" find nothing. References unfit to be
  // IDs come back as not found, without an ID error.
  const Case cases[] = {
      {"id-1", "id-1"}, {"id-3", "id-3"}, {"web", "id-1"},  {"db", "id-3"},
      {"Web", nullptr}, {"we", nullptr},  {"a/b", nullptr}, {"..", nullptr},
  };
  for (const auto& c : cases) {
    auto m = store.Resolve(c.ref);
    if (c.wantID == nullptr) {
      ASSERT_FALSE(m.has_value()) << c.ref;
      EXPECT_TRUE(m.error().is(&ErrNotFound)) << c.ref;
      EXPECT_EQ(m.error().message(), "vm not found");
    } else {
      ASSERT_TRUE(m.has_value()) << c.ref << ": " << m.error().message();
      EXPECT_EQ(m->ID, c.wantID) << c.ref;
    }
  }
}

TEST_F(VMStoreTest, ResolveOfADuplicateNamePicksTheSmallestID) {
  // "b" is saved first, so picking the oldest record would give the wrong answer.
  ASSERT_TRUE(store.Save(vm("b", "twin")).has_value());
  ASSERT_TRUE(store.Save(vm("a", "twin")).has_value());
  auto m = store.Resolve("twin");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->ID, "a");
}

TEST_F(VMStoreTest, ResolveInAnEmptyOrMissingDirectoryIsNotFound) {
  for (bool withDir : {false, true}) {
    if (withDir) fs::create_directories(dir);
    auto m = store.Resolve("anything");
    ASSERT_FALSE(m.has_value());
    EXPECT_TRUE(m.error().is(&ErrNotFound));
  }
}

}  // namespace
}  // namespace kiln::manifest

namespace kiln::manifest {
namespace {

// Sets a file's modification time one hour back, so the store may
// remember what it parsed from it.
void age(const std::string& path) {
  // utimensat takes the access time first and the modification time second; both go back 3600
  // seconds.
  timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= 3600;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A long-lived store reuses what it parsed only while the file is the
// same: edits in place (even keeping size and modification time),
// replacements and removals are all seen.
TEST_F(VMStoreTest, RememberedRecordsFollowEveryChangeOfTheFile) {
  ASSERT_TRUE(store.Save(vm("a1", "web")));
  const std::string path = dir + "/a1.yml";
  age(path);
  ASSERT_EQ(store.Load("a1")->Name, "web");
  // The first Load gives the store something to remember; this second one may be answered from
  // memory and must agree.
  ASSERT_EQ(store.Load("a1")->Name, "web");

  // In place, same length, modification time put back: the change time
  // still moves.
  std::string text = readText(path);
  auto at = text.find("name: web");
  ASSERT_NE(at, std::string::npos);
  // Both strings are 9 bytes long, so the file size stays the same.
  text.replace(at, 9, "name: www");
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  {
    // "r+" writes over the existing file without truncating or replacing it, so its inode stays
    // the same too.
    FILE* f = std::fopen(path.c_str(), "r+");
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    // Closing flushes the buffered write. It must happen before the times are restored, or the
    // flush would move the modification time again.
    std::fclose(f);
  }
  timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  EXPECT_EQ(store.Load("a1")->Name, "www");

  // Replaced by another writer (a second store on the same directory).
  Store other = NewStore(dir);
  // The first store is not told of this write or of the later Delete, so it can learn of them only
  // from the disk.
  ASSERT_TRUE(other.Save(vm("a1", "api")));
  EXPECT_EQ(store.Load("a1")->Name, "api");
  // The listing must not serve a remembered record either.
  auto all = store.List();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->records.size(), 1u);
  EXPECT_EQ(all->records[0].Name, "api");

  ASSERT_TRUE(other.Delete("a1"));
  EXPECT_FALSE(store.Load("a1"));
}

}  // namespace
}  // namespace kiln::manifest
