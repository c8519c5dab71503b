// The disk routes of the real daemon over real HTTP: disk changes queued as
// jobs and run with the real qemu-img, the disk listing and the store's
// figures as the API shows them. Every answer is checked against the API
// document (daemon_support.h).
#include <sys/stat.h>

#include "cli/daemon_support.h"
#include "cli/mirrored_daemon.h"
#include "qemu/assets.h"

namespace kiln::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Drives one VM's disks through their whole life on a single daemon: a data disk is added, grown,
// wiped and removed, and a boot disk is created by a replace and then removed. Changes go through
// `run`, which expects a 202 and waits for the job, so the next step sees the finished state;
// `disks` reads the listing back. The order matters: the VM ID, disk ID and file path taken early
// name the targets of later requests, and the counts at the end rest on the jobs before them.
TEST(ServeDisks, DataAndBootDisksChangedThroughJobsAndListed) {
  if (!qemu::Locate("qemu-img")) GTEST_SKIP() << "qemu-img is needed for disks";
  MirroredDaemon m;
  const uint16_t port = m.port;
  ASSERT_NE(port, 0) << m.daemon->log();
  const std::string token = tokenOf(login(port, "admin", kPassword));
  ASSERT_FALSE(token.empty());

  // A job queued through `method target`, followed to its end.
  auto run = [&](const std::string& method, const std::string& target, const json& body) {
    // A null body is sent as an empty string, as dump() would make it the text `null`. Without a
    // 202 there is no job to wait for, so a null json comes back and the caller's check of the
    // state fails.
    auto r = call(port, method, target, body.is_null() ? "" : body.dump(), token);
    EXPECT_EQ(r.status, 202) << method << " " << target << ": " << r.body;
    return r.status == 202 ? waitJob(port, token, json::parse(r.body)) : json();
  };
  auto disks = [&] {
    auto r = call(port, "GET", "/api/disks", {}, token);
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body);
  };

  json done = run("POST", "/api/vms",
                  {{"name", "demo"}, {"image", kImage}, {"cpus", 1}, {"memory_mib", 256}, {"disk_size_gib", 1}});
  ASSERT_EQ(done["state"], "succeeded") << done.dump();
  const std::string vmID = done["result"];
  EXPECT_EQ(disks()["total"], 0) << "the boot disk waits for the first start";

  done = run("POST", "/api/vms/demo/disks", {{"name", "data"}, {"size_gib", 1}});
  ASSERT_EQ(done["state"], "succeeded") << done.dump();
  EXPECT_EQ(done["label"], "Add VM disk");
  EXPECT_EQ(done["result"], "demo");
  json page = disks();
  ASSERT_EQ(page["total"], 1) << page.dump();
  const json disk = page["items"][0];
  const std::string diskID = disk["disk_id"];
  EXPECT_EQ(disk["name"], "data");
  EXPECT_EQ(disk["kind"], "data");
  EXPECT_EQ(disk["vm_id"], vmID);
  EXPECT_EQ(disk["vm_name"], "demo");
  EXPECT_EQ(disk["capacity_gib"], 1);
  EXPECT_EQ(disk["orphaned"], false);
  // Files are stored by ID and not by name: one directory for the VM, one qcow2 file for the disk.
  // The path is used again at the end to see that the file is gone.
  const std::string file = m.tmp.join("data") + "/disks/" + vmID + "/" + diskID + ".qcow2";
  EXPECT_EQ(disk["path"], file);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The listing reports the file's own length here, not the 1 GiB the guest sees; a qcow2 file
  // grows as it is written.
  EXPECT_EQ(disk["size_bytes"], st.st_size);

  // The disk already has 1 GiB, so asking for 1 again is no growth. The request is still accepted
  // with a 202, and the refusal arrives as the job's error.
  done = run("PATCH", "/api/vms/demo/disks/" + diskID, {{"size_gib", 1}});
  EXPECT_EQ(done["state"], "failed");
  EXPECT_EQ(done["error"], "new capacity must be larger than 1 GiB") << done.dump();
  done = run("PATCH", "/api/vms/" + vmID + "/disks/" + diskID, {{"size_gib", 3}});
  EXPECT_EQ(done["state"], "succeeded") << done.dump();
  EXPECT_EQ(disks()["items"][0]["capacity_gib"], 3);

  done = run("POST", "/api/vms/demo/disks/" + diskID + "/wipe", nullptr);
  EXPECT_EQ(done["state"], "succeeded") << done.dump();
  EXPECT_EQ(done["label"], "Wipe VM disk");

  // The boot disk, made from the catalog image the mirror serves (the VM
  // never started, so there was none yet).
  auto r = call(port, "POST", "/api/vms/demo/disks/" + diskID + "/replace", json{{"image_id", kImage}}.dump(), token);
  // Refused in the reply itself, with no job queued, which is why this goes through `call` and not
  // `run`.
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(errorOf(r), "only the boot disk can be replaced");
  // The boot disk is addressed by the literal `disk`, where a data disk has an ID of its own.
  done = run("POST", "/api/vms/demo/disks/disk/replace", {{"image_id", kImage}});
  EXPECT_EQ(done["state"], "succeeded") << done.dump();
  page = disks();
  ASSERT_EQ(page["total"], 2) << page.dump();
  EXPECT_EQ(page["items"][0]["name"], "Disk 1");
  EXPECT_EQ(page["items"][0]["boot_first"], true);
  EXPECT_EQ(page["items"][0]["capacity_gib"], 1);

  r = call(port, "GET", "/api/disks/stats", {}, token);
  ASSERT_EQ(r.status, 200) << r.body;
  const json stats = json::parse(r.body);
  EXPECT_EQ(stats["path"], m.tmp.join("data") + "/disks");
  EXPECT_EQ(stats["disk_count"], 2);
  EXPECT_EQ(stats["disks_bytes"],
            page["items"][0]["size_bytes"].get<int64_t>() + page["items"][1]["size_bytes"].get<int64_t>());

  done = run("DELETE", "/api/vms/demo/disks/" + diskID, nullptr);
  EXPECT_EQ(done["state"], "succeeded") << done.dump();
  done = run("DELETE", "/api/vms/demo/disks/disk", nullptr);
  EXPECT_EQ(done["state"], "succeeded") << done.dump();
  EXPECT_EQ(disks()["total"], 0);
  EXPECT_NE(::stat(file.c_str(), &st), 0);
  r = call(port, "GET", "/api/vms/demo", {}, token);
  ASSERT_EQ(r.status, 200);
  // The default of -1 tells a missing field from a stored 0: removing the boot disk leaves the
  // size in the manifest as 0.
  EXPECT_EQ(json::parse(r.body)["manifest"].value("disk_size_gib", -1), 0) << r.body;

  EXPECT_EQ(m.daemon->stop(SIGTERM, 15s), 0) << m.daemon->log();
}

}  // namespace
}  // namespace kiln::test
