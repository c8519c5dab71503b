// The media library over real files and the real qemu-img, with an Engine
// over the in-memory runtime where VMs are needed: blank images, streamed
// ISOs, uploaded raw and qcow2 images, what failures leave behind, the
// media VMs use, deletion, a VM's media settings and VM creation from
// media.
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/paths.h"
#include "core/text.h"
#include "core/uuid.h"
#include "engine/engine.h"
#include "modules/media/library.h"
#include "platform/command.h"
#include "qemu/assets.h"
#include "support/body_streams.h"
#include "support/fake_runtime.h"
#include "support/firmware_vm.h"
#include "support/testsupport.h"

namespace kiln::modules::media {
namespace {

namespace fs = std::filesystem;
using test::GeneratedStream;
using test::PieceStream;

// Tests apply this to the bytes they sent, not to the stored file, which for an uploaded image is
// a converted qcow2 with different bytes.
std::string hexSha(std::string_view data) { return hexEncode(sha256(data)); }

// Gives each test a fresh data directory, an Engine over a fake runtime and a Library on that
// Engine. The Engine also gets the media service, so a test can add media through lib_ and see
// them through engine_. VMs are either saved straight into the Engine's store or made with
// CreateVM.
class MediaLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto qemuImg = qemu::Locate("qemu-img");
    // Skipping in SetUp keeps the test body from running, so the members still null here are not
    // used. TearDown runs all the same and needs none of them.
    if (!qemuImg) GTEST_SKIP() << "qemu-img is needed: " << qemuImg.error().message();
    qemuImg_ = *qemuImg;
    ::setenv("KILN_WORKDIR", dir_.join("run").c_str(), 1);
    paths_.Root = dir_.join("data");
    ASSERT_TRUE(paths_.EnsureDirs());
    auto runtime = std::make_unique<test::FakeRuntime>(dir_.join("fake-run"));
    // The plain pointer is taken before the move below hands the runtime to the Engine; it is
    // valid only as long as engine_ lives.
    runtime_ = runtime.get();
    engine_ = std::make_unique<engine::Engine>(std::move(runtime), paths_,
                                               engine::Services{.media = mediaService()});
    // lib_ is built on the Engine and declared after it, so it is destroyed first.
    lib_ = std::make_unique<Library>(*engine_);
  }
  // The environment belongs to the whole process, so the variable is removed before another test
  // can see this test's directory.
  void TearDown() override { ::unsetenv("KILN_WORKDIR"); }

  // Runs qemu-img; its output.
  std::string qemuImg(std::vector<std::string> args) {
    auto r = platform::defaultRunner().run(ctx_, platform::Command{.program = qemuImg_, .args = std::move(args)});
    EXPECT_TRUE(r.status) << r.output;
    return r.output;
  }
  nlohmann::json info(const std::string& path) {
    return nlohmann::json::parse(qemuImg({"info", "--output=json", path}));
  }

  // The files of the media directory.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code, a directory that cannot be opened gives an empty list instead of an
    // exception.
    for (const auto& e : fs::directory_iterator(lib_->dir(), ec)) out.push_back(e.path().filename().string());
    // Directory iteration has no defined order; sorting lets tests compare whole lists.
    std::sort(out.begin(), out.end());
    return out;
  }

  // A stream with size 0 makes an ISO. If that fails, the test is marked failed and goes on with
  // an empty Media.
  Media iso(const std::string& name, const std::string& content) {
    PieceStream s(content);
    auto m = lib_->CreateMedia(ctx_, name, 0, &s);
    EXPECT_TRUE(m) << m.error().message();
    return m.value_or(Media{});
  }
  // A size with no stream makes a blank image, the other form of CreateMedia.
  Media blank(const std::string& name, int64_t gib) {
    auto m = lib_->CreateMedia(ctx_, name, gib, nullptr);
    EXPECT_TRUE(m) << m.error().message();
    return m.value_or(Media{});
  }
  // Writes the manifest directly to the store, past CreateVM and its checks, so a test can set up
  // just the references it needs. `change` edits a ready-made manifest before it is saved; the
  // result is the VM's new ID.
  std::string saveVM(const std::string& name, const std::function<void(model::VMManifest&)>& change) {
    model::VMManifest m = test::firmwareVM(newUUID(), name);
    change(m);
    EXPECT_TRUE(engine_->VMStore().Save(m));
    return m.ID;
  }

  test::TempDir dir_;
  config::Paths paths_;
  Context ctx_ = Context::background();
  std::string qemuImg_;
  test::FakeRuntime* runtime_ = nullptr;
  std::unique_ptr<engine::Engine> engine_;
  std::unique_ptr<Library> lib_;
};

TEST_F(MediaLibraryTest, BlankImageIsQcow2OfItsSizeWithAPrivateRecord) {
  auto m = lib_->CreateMedia(ctx_, "  scratch disk ", 3, nullptr);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_TRUE(model::isUUID(m->id));
  // The blanks around the name are trimmed, the one inside it is kept.
  EXPECT_EQ(m->name, "scratch disk");
  EXPECT_EQ(m->kind, "image");
  EXPECT_EQ(m->size_gib, 3);
  // A blank image had no uploaded bytes, so there is no digest.
  EXPECT_EQ(m->sha256, "");
  const std::string file = lib_->dir() + "/" + m->id + ".qcow2";
  const auto disk = info(file);
  EXPECT_EQ(disk["format"], "qcow2");
  // qemu-img reports the virtual size in bytes: 3 GiB is 3221225472.
  EXPECT_EQ(disk["virtual-size"], 3 * image::kGiB);
  const std::string record = lib_->dir() + "/" + m->id + ".json";
  EXPECT_EQ(test::fileMode(record), 0600);
  EXPECT_EQ(test::fileMode(lib_->dir()), 0700);
  // Compares the exact text, so a change in the order of the keys fails too. Whether the media is
  // in use is not part of the record; that is worked out from the VMs when media are listed.
  EXPECT_EQ(test::readText(record), R"({"id":")" + m->id +
                                        R"(","name":"scratch disk","kind":"image","size_gib":3,"sha256":""})");
  auto got = lib_->GetMedia(m->id);
  ASSERT_TRUE(got);
  EXPECT_EQ(toJSON(*got), toJSON(*m));
  // The Engine sees it through its media service.
  auto ref = engine_->Media().get(m->id);
  ASSERT_TRUE(ref) << ref.error().message();
  EXPECT_EQ(ref->Kind, "image");
  EXPECT_EQ(ref->Path, file);
  EXPECT_EQ(ref->SizeGiB, 3);

  // Refusals make nothing.
  const std::vector<std::string> before = files();
  struct Case {
    std::string name;
    int64_t size;
    std::string error;
  };
  // The sizes lie just outside both ends of the range, with a negative one besides. The blank name
  // comes with a valid size, so only the name can be the reason.
  const Case cases[] = {
      {" \t", 1, "name is required"},
      {"x", 0, "size must be between 1 and 65536 GiB"},
      {"x", 65537, "size must be between 1 and 65536 GiB"},
      {"x", -1, "size must be between 1 and 65536 GiB"},
  };
  for (const auto& c : cases) {
    auto refused = lib_->CreateMedia(ctx_, c.name, c.size, nullptr);
    ASSERT_FALSE(refused) << c.name << " " << c.size;
    EXPECT_EQ(refused.error().message(), c.error);
  }
  EXPECT_EQ(files(), before);
}

// An ISO's bytes arrive in pieces across several of the writer's buffers;
// its zero blocks become holes and a zero tail still counts.
TEST_F(MediaLibraryTest, ISOContentIsStreamedSparselyWithItsDigest) {
  // This is 9449489 bytes: 2307 full blocks of 4096 and 17 bytes more, so the content does not end
  // on a block boundary.
  const uint64_t size = 9 * 1048576 + 4096 * 3 + 17;
  // One block in three holds letters and the next two are zero. The last 20000 bytes are zero as
  // well, so a writer that only skips zero blocks, without setting the file's length, would leave
  // the file short.
  auto byteAt = [size](uint64_t i) -> char {
    if ((i / 4096) % 3 != 0 || i >= size - 20000) return 0;
    return static_cast<char>('A' + i % 23);
  };
  std::string expected(size, '\0');
  for (uint64_t i = 0; i < size; ++i) expected[i] = byteAt(i);
  GeneratedStream s(size, byteAt);
  auto m = lib_->CreateMedia(ctx_, "install.iso", 0, &s);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->kind, "iso");
  EXPECT_EQ(m->size_gib, 0);
  EXPECT_EQ(m->name, "install.iso");
  EXPECT_EQ(m->sha256, hexSha(expected));
  const std::string file = lib_->dir() + "/" + m->id + ".iso";
  // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 9 MiB.
  EXPECT_TRUE(test::readText(file) == expected) << "the stored ISO differs";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), size);
  // st_blocks counts units of 512 bytes. About a third of the content is data, so a limit of three
  // quarters leaves the file system room for its own allocation yet fails if the zero blocks were
  // written out.
  EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, size * 3 / 4) << "zero blocks were written";
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Only the content and its record remain, with no working file beside them.
  EXPECT_EQ(files(), (std::vector<std::string>{m->id + ".iso", m->id + ".json"}));
  auto ref = engine_->Media().get(m->id);
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->Kind, "iso");
  EXPECT_EQ(ref->Path, file);
  auto stored = lib_->GetMedia(m->id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->sha256, m->sha256);
}

TEST_F(MediaLibraryTest, UploadedImagesAreStoredAsQcow2) {
  // Raw: 3 MiB and 512 bytes, some of it data; a qcow2 of 1 GiB and 1 MiB.
  std::string raw(3 * 1048576 + 512, '\0');
  // Puts a nonzero byte at every 1000th position, so no block of 4096 is all zero. The first byte
  // is 1, so the content cannot pass for qcow2, which starts with "Q".
  for (size_t i = 0; i < raw.size(); i += 1000) raw[i] = static_cast<char>(1 + i % 200);
  test::writeText(dir_.join("disk.img"), raw);
  qemuImg({"create", "-f", "qcow2", dir_.join("disk.qcow2"), "1025M"});
  const std::string qcow2 = test::readText(dir_.join("disk.qcow2"));
  struct Case {
    std::string name, source, bytes;
    int64_t sizeGiB;
  };
  // Sizes are rounded up to whole GiB: a little over 3 MiB counts as 1, and 1025 MiB as 2.
  const Case cases[] = {
      {"disk.img", dir_.join("disk.img"), raw, 1},
      {"disk.qcow2", dir_.join("disk.qcow2"), qcow2, 2},
  };
  for (const auto& c : cases) {
    PieceStream s(c.bytes, 65536 + 3);
    auto m = lib_->UploadImage(ctx_, c.name, s);
    ASSERT_TRUE(m) << c.name << ": " << m.error().message();
    EXPECT_EQ(m->kind, "image");
    EXPECT_EQ(m->name, c.name);
    EXPECT_EQ(m->size_gib, c.sizeGiB) << c.name;
    // The digest is that of the bytes as uploaded, even though the stored file is the qcow2 made
    // from them.
    EXPECT_EQ(m->sha256, hexSha(c.bytes)) << c.name;
    const std::string file = lib_->dir() + "/" + m->id + ".qcow2";
    EXPECT_EQ(info(file)["format"], "qcow2") << c.name;
    EXPECT_EQ(test::fileMode(file), 0600);
    // The same disk content as what was uploaded.
    auto same = platform::defaultRunner().run(ctx_, platform::Command{.program = qemuImg_, .args = {"compare", c.source, file}});
    // qemu-img compare exits with 0 when the disk contents match, whatever the formats. It is run
    // without the helper above so that a failure can name the case.
    EXPECT_EQ(same.exitCode, 0) << c.name << ": " << same.output;
    auto got = lib_->GetMedia(m->id);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size_gib, c.sizeGiB);
  }
  // These endings mark working files, which a finished upload must not leave in the directory.
  for (const auto& f : files()) {
    EXPECT_FALSE(f.ends_with(".part") || f.ends_with(".normalized")) << f;
  }
}

// An upload that fails, whatever the reason, leaves nothing behind.
TEST_F(MediaLibraryTest, FailedUploadsLeaveNothing) {
  qemuImg({"create", "-f", "qcow2", dir_.join("base.qcow2"), "64M"});
  // The new image keeps only a reference to base.qcow2 in its header. Uploading its bytes alone
  // would store an image that depends on a file outside the library.
  qemuImg({"create", "-f", "qcow2", "-b", dir_.join("base.qcow2"), "-F", "qcow2", dir_.join("top.qcow2")});
  qemuImg({"create", "-f", "vmdk", dir_.join("disk.vmdk"), "64M"});
  const std::string top = test::readText(dir_.join("top.qcow2"));
  const std::string vmdk = test::readText(dir_.join("disk.vmdk"));
  // The first byte is 0, so this content is taken as raw and the failure comes from the broken
  // stream, not from the format.
  auto rawByte = [](uint64_t i) { return static_cast<char>(i % 251); };
  struct Case {
    const char* name;
    bool iso;
    // A function rather than a stream, because reading uses a stream up; each case makes its own
    // when it runs.
    std::function<std::unique_ptr<api::BodyStream>()> body;
    std::string error;  // a part of the error's text
  };
  const Case cases[] = {
      {"qcow2 with a backing file", false, [&] { return std::make_unique<PieceStream>(top); }, "backing"},
      {"vmdk", false, [&] { return std::make_unique<PieceStream>(vmdk); }, "only raw and qcow2 images are supported"},
      {"image stream broken half-way", false,
       [&] { return std::make_unique<GeneratedStream>(20 * 1048576, rawByte, 10 * 1048576); },
       "connection reset by peer"},
      {"ISO stream broken half-way", true,
       [&] { return std::make_unique<GeneratedStream>(20 * 1048576, rawByte, 10 * 1048576); },
       "connection reset by peer"},
      {"empty image", false, [&] { return std::make_unique<PieceStream>(""); }, "image capacity"},
      // qemu-img names the file it could not read: by the uploaded name.
      {"corrupt qcow2", false, [&] { return std::make_unique<PieceStream>(std::string("QFI\xfb", 4) + std::string(4096, '\x7f')); },
       "x.img"},
  };
  for (const auto& c : cases) {
    auto body = c.body();
    auto m = c.iso ? lib_->CreateMedia(ctx_, "x.iso", 0, body.get()) : lib_->UploadImage(ctx_, "x.img", *body);
    ASSERT_FALSE(m) << c.name;
    EXPECT_NE(m.error().message().find(c.error), std::string::npos) << c.name << ": " << m.error().message();
    // Error texts reach the user, so they must not show where the library keeps its files.
    EXPECT_EQ(m.error().message().find(lib_->dir()), std::string::npos) << c.name << ": " << m.error().message();
    // Checked after each case, so a leftover is blamed on the upload that made it.
    EXPECT_EQ(files(), std::vector<std::string>{}) << c.name;
  }
  PieceStream some("x");
  auto unnamed = lib_->UploadImage(ctx_, " ", some);
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error().message(), "name is required");
  // The name is checked before the body is touched: a refused request reads nothing from the
  // stream.
  EXPECT_EQ(some.reads(), 0);
}

TEST_F(MediaLibraryTest, MediaIDsMustBeUUIDs) {
  // The third would climb out of the media directory if it were joined to a path. The last has the
  // length of a UUID but no dashes, so a check of the length alone would let it through.
  for (const std::string& id : std::vector<std::string>{"", "nope", "../data/web", std::string(36, 'a')}) {
    auto got = lib_->GetMedia(id);
    ASSERT_FALSE(got) << id;
    EXPECT_EQ(got.error().message(), "invalid media ID");
    auto ref = engine_->Media().get(id);
    ASSERT_FALSE(ref);
    EXPECT_EQ(ref.error().message(), "invalid media ID");
    auto del = lib_->DeleteMedia(ctx_, id);
    ASSERT_FALSE(del);
    EXPECT_EQ(del.error().message(), "invalid media ID");
  }
  // A UUID that names nothing: not found, without the store's paths.
  auto missing = lib_->GetMedia(newUUID());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "media not found");
  // The error carries a kind as well as its text, so callers can tell a missing media without
  // comparing messages.
  EXPECT_TRUE(missing.error().is(&kinds::kNotFound));
}

// A VM can hold media in three ways: in its ISO list, as the image it was made from, or through a
// disk file layered on an image. One media is set up for each, and isoB and imageE stay free.
TEST_F(MediaLibraryTest, MediaVMsReferToAreInUseAndCannotBeDeleted) {
  const Media isoA = iso("a.iso", "AAAA");
  const Media isoB = iso("b.iso", "BBBB");
  const Media imageC = blank("c", 1);
  const Media imageD = blank("d", 1);
  const Media imageE = blank("e", 1);
  saveVM("with-iso", [&](model::VMManifest& m) { m.ISOs = {isoA.id}; });
  saveVM("from-image", [&](model::VMManifest& m) {
    m.Image = "media:" + imageC.id;
    m.DiskSizeGiB = 2;
  });
  // A data disk layered on image D.
  const std::string diskID = newUUID();
  // Nothing in this manifest names image D. The link exists only in the header of the disk file
  // created below, so the library has to read the VM's disk files to find it.
  const std::string layered = saveVM("layered", [&](model::VMManifest& m) {
    m.Disks = {model::VMDisk{.ID = diskID, .Name = "data", .SizeGiB = 1}};
  });
  // The VM was saved by hand, so its disk directory has to be made before qemu-img can write
  // there.
  ASSERT_TRUE(storage::EnsurePrivateDir(paths_.VMDiskDir(layered)));
  qemuImg({"create", "-f", "qcow2", "-b", lib_->dir() + "/" + imageD.id + ".qcow2", "-F", "qcow2",
           paths_.VMDiskDir(layered) + "/" + diskID + ".qcow2"});
  EXPECT_EQ(qcow2Backing(paths_.VMDiskDir(layered) + "/" + diskID + ".qcow2"), lib_->dir() + "/" + imageD.id + ".qcow2");

  auto used = lib_->usedMedia();
  ASSERT_TRUE(used) << used.error().message();
  EXPECT_EQ(*used, (std::set<std::string>{isoA.id, imageC.id, imageD.id}));

  auto list = lib_->ListMedia();
  ASSERT_TRUE(list) << list.error().message();
  std::vector<Media> want = {isoA, isoB, imageC, imageD, imageE};
  // The list is ordered by ID. IDs are new in each run, so the expected order has to be worked out
  // here.
  std::sort(want.begin(), want.end(), [](const Media& x, const Media& y) { return x.id < y.id; });
  ASSERT_EQ(list->size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    // The values returned on creation do not carry this mark, so it is filled in from the set
    // checked above before the comparison.
    want[i].in_use = used->contains(want[i].id);
    EXPECT_EQ(toJSON((*list)[i]), toJSON(want[i]));
  }

  // A refused deletion must also leave the content in place, since a VM still needs it.
  for (const Media* m : {&isoA, &imageC, &imageD}) {
    auto del = lib_->DeleteMedia(ctx_, m->id);
    ASSERT_FALSE(del) << m->name;
    EXPECT_EQ(del.error().message(), "media is in use by a virtual machine");
    EXPECT_TRUE(fs::exists(contentPath(lib_->dir(), *m))) << m->name;
  }
  for (const Media* m : {&isoB, &imageE}) {
    ASSERT_TRUE(lib_->DeleteMedia(ctx_, m->id)) << m->name;
    EXPECT_FALSE(fs::exists(contentPath(lib_->dir(), *m))) << m->name;
    EXPECT_FALSE(fs::exists(lib_->dir() + "/" + m->id + ".json")) << m->name;
    auto again = lib_->DeleteMedia(ctx_, m->id);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "media not found");
  }
  list = lib_->ListMedia();
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 3u);

  // Header forms qcow2Backing does not take as a backing file name.
  struct Header {
    const char* name;
    std::string bytes;
  };
  // Writes v as n bytes with the highest first, the byte order of qcow2 headers: be(3, 4) gives 00
  // 00 00 03.
  auto be = [](uint64_t v, int n) {
    std::string out(n, '\0');
    for (int i = n - 1; i >= 0; --i, v >>= 8) out[i] = static_cast<char>(v & 0xff);
    return out;
  };
  // Magic and version take 8 bytes, the backing name's offset 8 more and its length 4, so a name
  // that follows directly starts at byte 20.
  const std::string magic = "QFI\xfb" + be(3, 4);
  // Each header has one fault. The name of 4097 bytes is present in full, so its length alone is
  // the reason, while "beyond the file" claims 100 bytes where only 4 follow.
  const Header headers[] = {
      {"not qcow2", "QFI\xfa" + be(3, 4) + be(32, 8) + be(4, 4) + "name"},
      {"short", magic},
      {"no offset", magic + be(0, 8) + be(4, 4) + "name"},
      {"empty name", magic + be(20, 8) + be(0, 4) + "name"},
      {"name too long", magic + be(20, 8) + be(4097, 4) + std::string(4097, 'n')},
      {"beyond the file", magic + be(20, 8) + be(100, 4) + "name"},
  };
  for (const auto& h : headers) {
    test::writeText(dir_.join("header"), h.bytes);
    EXPECT_EQ(qcow2Backing(dir_.join("header")), "") << h.name;
  }
  // The same layout with a correct offset and length gives the name, so the empty results above
  // come from the faults and not from the way the headers are built.
  test::writeText(dir_.join("header"), magic + be(20, 8) + be(4, 4) + "name");
  EXPECT_EQ(qcow2Backing(dir_.join("header")), "name");
  EXPECT_EQ(mediaIDForPath(lib_->dir(), lib_->dir() + "/abc.qcow2"), "abc");
  // Only a .qcow2 file directly in the media directory counts: not one in a subdirectory, not one
  // in a sibling directory whose path merely starts with the same text, and not an ISO.
  EXPECT_EQ(mediaIDForPath(lib_->dir(), lib_->dir() + "/sub/abc.qcow2"), "");
  EXPECT_EQ(mediaIDForPath(lib_->dir(), lib_->dir() + "x/abc.qcow2"), "");
  EXPECT_EQ(mediaIDForPath(lib_->dir(), lib_->dir() + "/abc.iso"), "");
}

TEST_F(MediaLibraryTest, UpdateMediaContextChecksAndSaves) {
  const Media isoA = iso("a.iso", "AAAA");
  const Media isoB = iso("b.iso", "BBBB");
  const Media image = blank("c", 1);
  const std::string diskID = newUUID();
  const std::string vm = saveVM("vm", [&](model::VMManifest& m) {
    m.Disks = {model::VMDisk{.ID = diskID, .Name = "data", .SizeGiB = 1}};
  });
  const std::string missing = newUUID();
  struct Case {
    std::vector<std::string> isos, boot;
    std::string error;  // empty: saved
  };
  // The order matters. The refused cases run while the VM has no ISOs, and each names at least
  // one, so finding its list in the store would mean it was saved. A boot entry must name an ISO
  // from the same request or a disk the VM has. The last case empties the ISO list again, which
  // the check on the running VM relies on.
  const Case cases[] = {
      {{isoA.id, isoA.id}, {}, "invalid or duplicate ISO"},
      {{image.id}, {}, "invalid or duplicate ISO"},
      {{isoA.id}, {"iso:" + isoB.id}, "invalid or duplicate boot device"},
      {{isoA.id}, {"disk", "disk"}, "invalid or duplicate boot device"},
      {{isoA.id}, {"disk:" + newUUID()}, "invalid or duplicate boot device"},
      {{isoA.id}, {"cdrom"}, "invalid or duplicate boot device"},
      {{"not-a-uuid"}, {}, "invalid media ID"},
      {{isoA.id, isoB.id}, {"iso:" + isoB.id, "disk:" + diskID, "disk", "iso:" + isoA.id}, ""},
      {{}, {"disk"}, ""},
  };
  for (const auto& c : cases) {
    // The VM is addressed by its name here and by its ID further down; both must work.
    auto updated = lib_->UpdateMediaContext(ctx_, "vm", MediaSettings{.isos = c.isos, .boot_order = c.boot});
    auto stored = engine_->VMStore().Load(vm);
    ASSERT_TRUE(stored);
    if (c.error.empty()) {
      ASSERT_TRUE(updated) << updated.error().message();
      EXPECT_EQ(stored->ISOs, c.isos);
      EXPECT_EQ(stored->BootOrder, c.boot);
    } else {
      ASSERT_FALSE(updated) << c.error;
      EXPECT_EQ(updated.error().message(), c.error);
      EXPECT_NE(stored->ISOs, c.isos) << "a refused change was saved";
    }
  }
  // A media ID that names nothing.
  auto gone = lib_->UpdateMediaContext(ctx_, vm, MediaSettings{.isos = {missing}});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "media not found");

  runtime_->setRunning(vm, 4242);
  auto running = lib_->UpdateMediaContext(ctx_, vm, MediaSettings{.isos = {isoA.id}});
  ASSERT_FALSE(running);
  EXPECT_EQ(running.error().message(), "stop the VM before changing media");
  // Still empty from the last saved case: the refused change did not reach the store.
  EXPECT_EQ(engine_->VMStore().Load(vm)->ISOs, std::vector<std::string>{});
  runtime_->setStopped(vm);

  auto unknown = lib_->UpdateMediaContext(ctx_, "ghost", MediaSettings{});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "vm not found");
}

// CreateVM takes uploaded media: a disk image as "media:<id>", or one ISO.
TEST_F(MediaLibraryTest, VMsAreCreatedFromMedia) {
  const Media isoA = iso("a.iso", "AAAA");
  const Media image = blank("c", 2);
  engine::CreateVMParams fromImage{.name = "from-image", .image = "media:" + image.id, .cpus = 1,
                                   .memory_mib = 256, .disk_size_gib = 4};
  auto m = engine_->CreateVM(ctx_, fromImage, {});
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Image, "media:" + image.id);

  // No image is given: the VM starts from the ISO, and its own disk comes second in the boot
  // order.
  engine::CreateVMParams fromISO{.isos = {isoA.id}, .boot_order = {"iso:" + isoA.id, "disk"}, .name = "from-iso",
                                 .cpus = 1, .memory_mib = 256, .disk_size_gib = 4};
  m = engine_->CreateVM(ctx_, fromISO, {});
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->ISOs, std::vector<std::string>{isoA.id});
  EXPECT_EQ(m->BootOrder, (std::vector<std::string>{"iso:" + isoA.id, "disk"}));

  struct Case {
    std::string image;
    std::vector<std::string> isos;
    std::string error;
  };
  // Each kind of media is refused in the other's place. An ISO ID that names nothing gets the same
  // message as a wrong kind here, whereas UpdateMediaContext answers "media not found".
  const Case refused[] = {
      {"media:" + isoA.id, {}, "boot image must be a disk image"},
      {"", {image.id}, "invalid or duplicate ISO"},
      {"", {newUUID()}, "invalid or duplicate ISO"},
      {"media:nope", {}, "invalid media ID"},
  };
  int n = 0;
  for (const auto& c : refused) {
    // Each attempt has its own name, so a refusal cannot come from a name already taken.
    engine::CreateVMParams p{.isos = c.isos, .name = "refused" + std::to_string(n++), .image = c.image, .cpus = 1,
                             .memory_mib = 256, .disk_size_gib = 4};
    auto r = engine_->CreateVM(ctx_, p, {});
    ASSERT_FALSE(r) << p.name;
    EXPECT_EQ(r.error().message(), c.error) << p.name;
  }
  auto used = lib_->usedMedia();
  ASSERT_TRUE(used);
  // Both media are held by the two VMs that were created, and the refused attempts added nothing
  // to the set.
  EXPECT_EQ(*used, (std::set<std::string>{isoA.id, image.id}));
}

}  // namespace
}  // namespace kiln::modules::media
