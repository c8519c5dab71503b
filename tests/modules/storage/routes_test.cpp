// The storage module's handlers called directly: what each disk route
// queues (checked against the module's own job actions), what it refuses
// before any job exists, and the disk listing's pages over a real Engine.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/domains.h"
#include "api/hub.h"
#include "api/job_submit.h"
#include "api/operations.h"
#include "api/resource_deps.h"
#include "config/paths.h"
#include "core/uuid.h"
#include "engine/engine.h"
#include "jobs/action.h"
#include "modules/storage/actions.h"
#include "modules/storage/payloads.h"
#include "modules/storage/routes.h"
#include "support/fake_runtime.h"
#include "support/recording_queue.h"
#include "support/testsupport.h"

namespace kiln::modules::storage {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using test::RecordingQueue;

class StorageRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KILN_WORKDIR", dir_.join("run").c_str(), 1);
    paths_.Root = dir_.join("data");
    ASSERT_TRUE(paths_.EnsureDirs());
    engine_ = std::make_unique<engine::Engine>(std::make_unique<test::FakeRuntime>(dir_.join("fake-run")), paths_);
    ASSERT_TRUE(registerActions(table_, *engine_));
    queue_ = std::make_shared<RecordingQueue>(&table_);
    deps_.engine = engine_.get();
    deps_.queue = queue_;
    ASSERT_TRUE(registerRoutes(ops_, deps_));
  }
  void TearDown() override { ::unsetenv("KILN_WORKDIR"); }

  api::Response call(std::string_view operationId, std::map<std::string, std::string, std::less<>> params,
                     std::string body = {}, std::string query = {}) {
    const api::Operation* op = ops_.find(operationId);
    EXPECT_NE(op, nullptr) << operationId;
    if (op == nullptr || !op->handler) return api::Response{.status = 0};
    api::Request req;
    req.method = std::string(op->route.method);
    req.params = std::move(params);
    req.body = std::move(body);
    req.query = std::move(query);
    return op->handler(req);
  }

  test::TempDir dir_;
  config::Paths paths_;
  std::unique_ptr<engine::Engine> engine_;
  jobs::ActionTable table_;
  std::shared_ptr<RecordingQueue> queue_;
  api::ResourceDeps deps_;
  api::Operations ops_;
};

TEST_F(StorageRoutesTest, DiskRoutesQueueTheirActionWithTheDiskOfThePath) {
  struct Case {
    std::string operation;
    std::map<std::string, std::string, std::less<>> params;
    std::string body;
    std::string action;
    DiskParams want;
  };
  const std::string id = newUUID();
  const Case cases[] = {
      {"addDisk", {{"id", "web"}}, R"({"name":"logs","size_gib":4,"image_id":"img"})", "vm.disk.add",
       {.image_id = "img", .name = "logs", .size_gib = 4}},
      // The path's disk wins over one the body names.
      {"growDisk", {{"id", "web"}, {"disk", id}}, R"({"id":"other","size_gib":9})", "vm.disk.grow",
       {.id = id, .size_gib = 9}},
      {"removeDisk", {{"id", "web"}, {"disk", id}}, "", "vm.disk.remove", {.id = id}},
      {"removeDisk", {{"id", "web"}, {"disk", "disk"}}, "", "vm.disk.remove", {.id = "disk"}},
      {"wipeDisk", {{"id", "b%C3%A4r"}, {"disk", "disk"}}, "", "vm.disk.wipe", {.id = "disk"}},
      {"replaceDisk", {{"id", "web"}, {"disk", "disk"}}, R"({"image_id":"ubuntu-24.04-arm64"})", "vm.disk.replace",
       {.image_id = "ubuntu-24.04-arm64", .id = "disk"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation + " " + c.body);
    queue_->taken.clear();
    auto r = call(c.operation, c.params, c.body);
    ASSERT_EQ(r.status, 202) << r.body;
    EXPECT_EQ(json::parse(r.body)["action"], c.action);
    ASSERT_EQ(queue_->taken.size(), 1u);
    const jobs::Request& job = queue_->taken[0];
    EXPECT_EQ(job.action, c.action);
    EXPECT_EQ(job.target, c.params.at("id") == "b%C3%A4r" ? "bär" : c.params.at("id"));
    auto decoded = table_.decode(job.action, job.fields);
    ASSERT_TRUE(decoded) << decoded.error().message();
    const DiskChange* change = decoded->get<DiskChange>();
    ASSERT_NE(change, nullptr);
    EXPECT_EQ(change->disk.image_id, c.want.image_id);
    EXPECT_EQ(change->disk.id, c.want.id);
    EXPECT_EQ(change->disk.name, c.want.name);
    EXPECT_EQ(change->disk.size_gib, c.want.size_gib);
  }
}

TEST_F(StorageRoutesTest, UnreadableRequestsAreRefusedBeforeAnyJob) {
  struct Case {
    std::string operation;
    std::string disk;
    std::string body;
    std::string err;
  };
  const Case cases[] = {
      {"addDisk", "", "", "invalid disk settings"},
      {"addDisk", "", R"({"name":"x","size":4})", "invalid disk settings"},
      {"addDisk", "", R"({"name":"x","size_gib":"4"})", "invalid disk settings"},
      {"addDisk", "", R"({"name":"x","size_gib":4.5})", "invalid disk settings"},
      {"addDisk", "", R"({"name":"x","size_gib":99999999999})", "invalid disk settings"},
      {"addDisk", "", R"([1])", "invalid disk settings"},
      {"growDisk", "d", R"({"size_gib":true})", "invalid disk settings"},
      {"replaceDisk", "disk", R"({"image_id":5})", "invalid disk settings"},
      {"replaceDisk", "disk", R"({})", "select a disk image"},
      {"replaceDisk", "disk", R"({"image_id":""})", "select a disk image"},
      {"replaceDisk", "data", R"({"image_id":"img"})", "only the boot disk can be replaced"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation + " " + c.body);
    auto r = call(c.operation, {{"id", "web"}, {"disk", c.disk}}, c.body);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(json::parse(r.body)["error"], c.err);
  }
  EXPECT_TRUE(queue_->taken.empty());
}

TEST_F(StorageRoutesTest, ListsDisksOnePageAtATimeWithTheirKeysInOrder) {
  // 30 orphan files in a directory without a VM, named so that they sort
  // as numbered.
  const std::string dir = paths_.VMDiskDir("no-such-vm");
  fs::create_directories(dir);
  for (int i = 0; i < 30; ++i) test::writeText(fmt::format("{}/d{:02}.qcow2", dir, i), "x");

  struct Case {
    std::string query;
    int page, pageSize, count;
    std::string first;
  };
  const Case cases[] = {
      {"", 1, 25, 25, "d00"},
      {"page=2", 2, 25, 5, "d25"},
      {"page=7&page_size=4", 7, 4, 4, "d24"},
      {"page=99&page_size=10", 3, 10, 10, "d20"},  // beyond the last: the last
      {"page_size=100", 1, 100, 30, "d00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = call("listDisks", {}, "", c.query);
    ASSERT_EQ(r.status, 200) << r.body;
    const json page = json::parse(r.body);
    EXPECT_EQ(page["page"], c.page);
    EXPECT_EQ(page["page_size"], c.pageSize);
    EXPECT_EQ(page["total"], 30);
    EXPECT_EQ(page["total_pages"], (30 + c.pageSize - 1) / c.pageSize);
    ASSERT_EQ(page["items"].size(), static_cast<size_t>(c.count));
    EXPECT_EQ(page["items"][0]["disk_id"], c.first);
  }
  for (const std::string& bad : {"page=0", "page_size=101", "page_size=0", "page=x"}) {
    EXPECT_EQ(call("listDisks", {}, "", bad).status, 400) << bad;
  }

  // The keys of every disk, in their documented order.
  auto r = call("listDisks", {}, "", "page_size=1");
  ASSERT_EQ(r.status, 200);
  const auto item = nlohmann::ordered_json::parse(r.body)["items"][0];
  std::vector<std::string> keys;
  for (const auto& [key, _] : item.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"boot_first", "disk_id", "name", "kind", "vm_id", "vm_name", "path",
                                            "size_bytes", "capacity_gib", "orphaned"}));
  EXPECT_EQ(item["path"], dir + "/d00.qcow2");
  EXPECT_EQ(item["size_bytes"], 1);
  EXPECT_EQ(item["orphaned"], true);

  r = call("diskStorage", {});
  ASSERT_EQ(r.status, 200) << r.body;
  const json stats = json::parse(r.body);
  EXPECT_EQ(stats["path"], paths_.DisksDir());
  EXPECT_EQ(stats["disk_count"], 30);
  EXPECT_EQ(stats["disks_bytes"], 30);
  EXPECT_GT(stats["total_bytes"].get<uint64_t>(), 0u);
}

TEST_F(StorageRoutesTest, DiskJobsInvalidateTheDomainsThatShowDisks) {
  api::Domains domains;
  ASSERT_TRUE(registerDomains(domains, deps_));
  auto list = std::move(domains).take();
  api::ResourceHub hub({});
  std::map<std::string, std::function<Result<std::string>()>> load;
  for (auto& d : list) load[d.name] = [&hub, fn = d.load] { return fn(Context::background(), hub); };
  ASSERT_TRUE(load.contains("disks"));
  ASSERT_TRUE(load.contains("storage"));

  const std::map<std::string, std::string> labels = {{"vm.disk.add", "Add VM disk"},
                                                     {"vm.disk.grow", "Grow VM disk"},
                                                     {"vm.disk.remove", "Remove VM disk"},
                                                     {"vm.disk.replace", "Replace VM boot disk"},
                                                     {"vm.disk.wipe", "Wipe VM disk"}};
  EXPECT_EQ(table_.names().size(), labels.size());
  for (const auto& [action, label] : labels) {
    EXPECT_EQ(table_.label(action), label);
    EXPECT_EQ(table_.invalidates(action), (std::vector<std::string>{"disks", "storage", "vms"})) << action;
  }

  // Each domain's value follows what it shows: a new disk file changes both,
  // and the disk listing's covers every disk, not one page of them.
  auto disks = load["disks"]();
  auto storage = load["storage"]();
  ASSERT_TRUE(disks) << disks.error().message();
  ASSERT_TRUE(storage) << storage.error().message();
  EXPECT_EQ(*disks, "[]");
  const std::string dir = paths_.VMDiskDir("no-such-vm");
  fs::create_directories(dir);
  for (int i = 0; i < 26; ++i) test::writeText(fmt::format("{}/d{:02}.qcow2", dir, i), "x");
  const auto before = load["disks"]();
  ASSERT_TRUE(before);
  EXPECT_EQ(json::parse(*before).size(), 26u);
  EXPECT_NE(*load["storage"](), *storage);
  test::writeText(dir + "/d25.qcow2", "xx");  // the 26th, beyond the first page
  EXPECT_NE(*load["disks"](), *before);
}

}  // namespace
}  // namespace kiln::modules::storage
