// The fixture of the backups module's tests: a real Engine over a data
// directory of its own, with VMs "running" in the in-memory runtime (whose
// live backup copies the disk files), real qcow2 files made and read with
// the real qemu-img, and the real database.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/paths.h"
#include "core/context.h"
#include "core/uuid.h"
#include "engine/engine.h"
#include "model/types.h"
#include "platform/command.h"
#include "qemu/assets.h"
#include "support/capture_sink.h"
#include "support/fake_runtime.h"
#include "support/testsupport.h"

namespace kiln::modules::backups::test {

namespace fs = std::filesystem;

class BackupsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto located = qemu::Locate("qemu-img");
    ASSERT_TRUE(located) << "qemu-img is needed: " << located.error().message();
    qemuImgPath_ = *located;
    ::setenv("KILN_WORKDIR", dir_.join("run").c_str(), 1);
    paths_.Root = dir_.join("data");
    ASSERT_TRUE(paths_.EnsureDirs());
    auto runtime = std::make_unique<kiln::test::FakeRuntime>(dir_.join("fake-run"));
    runtime_ = runtime.get();
    engine_ = std::make_unique<engine::Engine>(std::move(runtime), paths_);
  }
  void TearDown() override { ::unsetenv("KILN_WORKDIR"); }

  engine::Engine& e() { return *engine_; }

  // A stored VM named `name` with the data disks `dataDisks` (their names)
  // and one interface on the user network.
  model::VMManifest saveVM(const std::string& name, const std::vector<std::string>& dataDisks = {}) {
    model::VMManifest m;
    m.ID = newUUID();
    m.Name = name;
    m.Image = "debian-12-arm64";
    m.CPUs = 1;
    m.MemoryMiB = 256;
    m.DiskSizeGiB = 1;
    m.Interfaces = std::vector<model::VMInterface>{{.ID = "net0", .Network = "user", .MAC = "52:54:00:12:34:56"}};
    for (const auto& d : dataDisks) m.Disks.push_back({.ID = newUUID(), .Name = d, .SizeGiB = 1});
    auto saved = e().VMStore().Save(m);
    EXPECT_TRUE(saved) << saved.error().message();
    return m;
  }
  // `saveVM` with a boot disk holding `text` and a data disk per entry of
  // `dataDisks` holding its name.
  model::VMManifest vmWithDisks(const std::string& name, const std::string& text,
                                const std::vector<std::string>& dataDisks = {}) {
    model::VMManifest m = saveVM(name, dataDisks);
    diskWith(bootDisk(m), text);
    for (const auto& d : m.Disks) diskWith(dataDisk(m, d.ID), d.Name);
    return m;
  }

  std::string bootDisk(const model::VMManifest& m) const { return paths_.VMDiskDir(m.ID) + "/disk.qcow2"; }
  std::string dataDisk(const model::VMManifest& m, const std::string& id) const {
    return paths_.VMDiskDir(m.ID) + "/" + id + ".qcow2";
  }

  platform::CommandResult qemuImg(std::vector<std::string> args) {
    return platform::defaultRunner().run(Context::background(), {.program = qemuImgPath_, .args = std::move(args)});
  }
  // A 64 MiB qcow2 file whose first bytes are `text`.
  void diskWith(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    const std::string raw = dir_.join("content.raw");
    kiln::test::writeText(raw, text + std::string(65536 - text.size(), '\0'));
    auto r = qemuImg({"convert", "-q", "-f", "raw", "-O", "qcow2", raw, path});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    fs::remove(raw);
    r = qemuImg({"resize", "-q", path, "64M"});
    ASSERT_EQ(r.exitCode, 0) << r.output;
  }
  // The text the image `path` begins with (up to its first NUL byte), as a
  // guest would read it; "<unreadable>" when qemu-img cannot read it.
  std::string contentOf(const std::string& path) {
    const std::string raw = dir_.join("read.raw");
    auto r = qemuImg({"convert", "-q", "-O", "raw", path, raw});
    if (r.exitCode != 0) return "<unreadable>";
    std::string data = kiln::test::readText(raw);
    fs::remove(raw);
    return data.substr(0, data.find('\0'));
  }

  // The names directly in `dir`, sorted; empty when it is missing.
  static std::vector<std::string> namesIn(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& f : fs::directory_iterator(dir, ec)) out.push_back(f.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  // A context whose log records `sink` keeps.
  Context logged(const std::shared_ptr<kiln::test::CaptureSink>& sink) const {
    return ctx_.withLogger(Logger(sink, Level::Debug));
  }

  kiln::test::TempDir dir_;
  config::Paths paths_;
  Context ctx_ = Context::background();
  kiln::test::FakeRuntime* runtime_ = nullptr;
  std::unique_ptr<engine::Engine> engine_;
  std::string qemuImgPath_;
};

}  // namespace kiln::modules::backups::test
