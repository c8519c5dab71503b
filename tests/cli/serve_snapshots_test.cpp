// The snapshot and template routes of the real daemon over real HTTP, with a
// real QEMU (the firmware over a boot disk from a small mirrored image):
// snapshot changes as jobs, templates made from VMs and VMs made from
// templates; and the starter templates a fresh data directory is seeded
// with, once. Every answer is checked against the API document
// (daemon_support.h).
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "auth/password.h"
#include "cli/account_support.h"
#include "cli/daemon_support.h"
#include "cli/mirrored_daemon.h"
#include "core/uuid.h"
#include "modules/snapshots/templates.h"
#include "qemu/assets.h"
#include "support/mirror.h"
#include "vm/driver_support.h"

namespace kiln::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAA admin@host";

TEST(ServeSnapshots, SnapshotJobsAndTemplates) {
  if (!qemu::Locate("qemu-system-aarch64") || !qemu::Locate("qemu-img")) {
    GTEST_SKIP() << "qemu-system-aarch64 and qemu-img are needed";
  }
  MirroredDaemon m;
  const uint16_t port = m.port;
  ASSERT_NE(port, 0) << m.daemon->log();
  ASSERT_NO_FATAL_FAILURE(addUser(m.tmp, "watcher", "viewer-pass-1", "viewer"));
  const std::string token = tokenOf(login(port, "admin", kPassword));
  const std::string viewer = tokenOf(login(port, "watcher", "viewer-pass-1"));
  ASSERT_EQ(call(port, "POST", "/api/me/ssh-keys", json{{"name", "laptop"}, {"public_key", kKey}}.dump(), token).status,
            201);
  auto run = [&](const std::string& method, const std::string& target, const json& body) {
    auto r = call(port, method, target, body.is_null() ? "" : body.dump(), token);
    EXPECT_EQ(r.status, 202) << method << " " << target << ": " << r.body;
    return r.status == 202 ? waitJob(port, token, json::parse(r.body)) : json();
  };
  auto snapshots = [&] {
    auto r = call(port, "GET", "/api/vms/demo/snapshots", {}, viewer);
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body);
  };

  const std::string raw = "#cloud-config\nhostname: [[ .Name ]]\n";
  json done = run("POST", "/api/vms",
                  {{"name", "demo"},
                   {"image", kImage},
                   {"cpus", 1},
                   {"memory_mib", 256},
                   {"disk_size_gib", 1},
                   {"guest_setup", {{"provisioner", "cloud-init"}, {"mode", "raw"}, {"raw", raw}}}});
  ASSERT_EQ(done["state"], "succeeded") << done.dump();
  const std::string sourceID = done["result"];
  done = run("POST", "/api/vms/demo/start", nullptr);
  ASSERT_EQ(done["state"], "succeeded") << done.dump() << m.daemon->log();

  done = run("POST", "/api/vms/demo/snapshots", {{"tag", "s1"}, {"include_ram", true}});
  EXPECT_EQ(done["state"], "succeeded") << done.dump();
  EXPECT_EQ(done["label"], "Create VM snapshot");
  EXPECT_EQ(done["result"], "demo");
  json list = snapshots();
  ASSERT_EQ(list.size(), 1u) << list.dump();
  EXPECT_EQ(list[0]["tag"], "s1");
  EXPECT_EQ(list[0]["has_ram"], true);
  EXPECT_GT(list[0]["size_bytes"].get<int64_t>(), 0);

  done = run("POST", "/api/vms/demo/snapshots/s1/restore", nullptr);
  EXPECT_EQ(done["state"], "succeeded") << done.dump();
  EXPECT_EQ(done["label"], "Restore VM snapshot");
  done = run("DELETE", "/api/vms/demo/snapshots/s1", nullptr);
  EXPECT_EQ(done["state"], "failed") << done.dump();
  EXPECT_EQ(done["error"], "snapshot \"s1\" is the running VM's restored state; stop the VM before deleting it");
  done = run("POST", "/api/vms/demo/stop", nullptr);
  ASSERT_EQ(done["state"], "succeeded") << done.dump();
  done = run("POST", "/api/vms/demo/snapshots", {{"tag", "s2"}, {"include_ram", true}});
  EXPECT_EQ(done["state"], "failed") << done.dump();
  EXPECT_EQ(done["error"], "a snapshot with RAM needs a running VM");
  done = run("DELETE", "/api/vms/demo/snapshots/s1", nullptr);
  EXPECT_EQ(done["state"], "succeeded") << done.dump();
  EXPECT_EQ(done["label"], "Delete VM snapshot");
  EXPECT_TRUE(snapshots().empty());

  // A template of the VM's settings, and a VM made from it: the same
  // hardware and guest setup, the caller's keys, a disk directory of its
  // own (its boot disk is made from the image at its first start).
  auto r = call(port, "POST", "/api/templates", json{{"name", "from-demo"}, {"from_vm", "demo"}}.dump(), token);
  ASSERT_EQ(r.status, 201) << r.body;
  const json tmpl = json::parse(r.body);
  EXPECT_EQ(tmpl["spec"]["name"], "");
  EXPECT_EQ(tmpl["spec"]["image"], kImage);
  EXPECT_EQ(tmpl["spec"]["cpus"], 1);
  EXPECT_EQ(tmpl["spec"]["memory_mib"], 256);
  EXPECT_EQ(tmpl["spec"]["disk_size_gib"], 1);
  EXPECT_EQ(tmpl["spec"]["guest_setup"]["raw"], raw);
  const std::string id = tmpl["id"];

  // Viewers see which guest setup a template has, not what it says.
  r = call(port, "GET", "/api/templates/" + id, {}, viewer);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(json::parse(r.body)["spec"]["guest_setup"].contains("raw")) << r.body;
  EXPECT_EQ(json::parse(r.body)["spec"]["guest_setup"]["provisioner"], "cloud-init") << r.body;

  r = call(port, "POST", "/api/templates/" + id + "/instantiate", json{{"name", "copy"}, {"memory_mib", 384}}.dump(),
           token);
  ASSERT_EQ(r.status, 202) << r.body;
  done = waitJob(port, token, json::parse(r.body));
  ASSERT_EQ(done["state"], "succeeded") << done.dump();
  EXPECT_EQ(done["action"], "vm.create");
  r = call(port, "GET", "/api/vms/copy", {}, token);
  ASSERT_EQ(r.status, 200) << r.body;
  const json copy = json::parse(r.body)["manifest"];
  EXPECT_NE(copy["id"], sourceID);
  EXPECT_EQ(copy["cpus"], 1);
  EXPECT_EQ(copy["memory_mib"], 384);
  EXPECT_EQ(copy["disk_size_gib"], 1);
  EXPECT_EQ(copy["image"], kImage);
  EXPECT_EQ(copy["guest_setup"]["raw"], raw);
  EXPECT_EQ(copy["ssh_keys"], json::array({kKey}));

  // A VM name taken already fails as the job's creation does.
  r = call(port, "POST", "/api/templates/" + id + "/instantiate", json{{"name", "copy"}}.dump(), token);
  ASSERT_EQ(r.status, 202) << r.body;
  done = waitJob(port, token, json::parse(r.body));
  EXPECT_EQ(done["state"], "failed") << done.dump();

  EXPECT_EQ(m.daemon->stop(SIGTERM, 15s), 0) << m.daemon->log();
}

// The starter templates: seeded on the first start of a data directory,
// never again; a start whose data directory already has a template of a
// starter's name makes only the other.
TEST(ServeSnapshots, StarterTemplatesAreSeededOnce) {
  const std::string password = "Initial-Guest-Pass";
  auto templates = [](uint16_t port, const std::string& token) {
    auto r = call(port, "GET", "/api/templates", {}, token);
    EXPECT_EQ(r.status, 200) << r.body;
    std::map<std::string, json> byName;
    for (auto& t : json::parse(r.body)) byName[t["name"].get<std::string>()] = t;
    return byName;
  };
  TempDir tmp;
  vm::testing::ProcessGuard guard{tmp.path()};
  CatalogMirror mirror;
  mirror.serve(kImage, std::string(4 << 20, '\0'));
  const std::string marker = tmp.join("data") + "/.initialized";
  {
    Daemon d(tmp, {"--reconcile=false"}, kPassword, {"KILN_GUEST_PASSWORD=" + password, mirror.env()});
    const uint16_t port = d.waitReady();
    ASSERT_NE(port, 0) << d.log();
    EXPECT_NE(d.log().find("INF seeded default templates on first run count=2"), std::string::npos) << d.log();
    EXPECT_TRUE(fs::exists(marker));
    const std::string token = tokenOf(login(port, "admin", kPassword));
    auto byName = templates(port, token);
    ASSERT_EQ(byName.size(), 2u);
    const std::regex hash(R"(\$6\$([./0-9A-Za-z]{16})\$[./0-9A-Za-z]{86})");
    for (const auto& [name, render] :
         {std::pair{"ubuntu-cloud-init", &modules::snapshots::ubuntuCloudInit},
          std::pair{"flatcar-podman", &modules::snapshots::flatcarPodman}}) {
      SCOPED_TRACE(name);
      ASSERT_TRUE(byName.contains(name));
      const std::string text = byName[name]["spec"]["guest_setup"]["raw"];
      std::smatch m;
      ASSERT_TRUE(std::regex_search(text, m, hash)) << text;
      EXPECT_EQ(auth::Sha512Crypt(password, m[1].str()), m[0].str());
      EXPECT_EQ(text, render(m[0].str()));
    }
    // The password itself is nowhere in the data directory's templates.
    for (const auto& f : fs::directory_iterator(tmp.join("data") + "/templates")) {
      EXPECT_EQ(readText(f.path().string()).find(password), std::string::npos) << f.path();
    }
    auto r = call(port, "DELETE", "/api/templates/" + byName["ubuntu-cloud-init"]["id"].get<std::string>(), {}, token);
    EXPECT_EQ(r.status, 204) << r.body;

    // Nor does it reach the processes the daemon starts.
    if (qemu::Locate("qemu-system-aarch64") && qemu::Locate("qemu-img")) {
      auto run = [&](const std::string& target, const json& body) {
        auto reply = call(port, "POST", target, body.is_null() ? "" : body.dump(), token);
        EXPECT_EQ(reply.status, 202) << reply.body;
        return reply.status == 202 ? waitJob(port, token, json::parse(reply.body)) : json();
      };
      auto done = run("/api/vms", {{"name", "probe"}, {"image", kImage}, {"cpus", 1}, {"memory_mib", 256},
                                   {"disk_size_gib", 1}});
      ASSERT_EQ(done["state"], "succeeded") << done.dump();
      done = run("/api/vms/probe/start", nullptr);
      ASSERT_EQ(done["state"], "succeeded") << done.dump() << d.log();
      const auto vm = json::parse(call(port, "GET", "/api/vms/probe", {}, token).body);
      const int64_t qemuPID = vm["pid"];
      ASSERT_GT(qemuPID, 0) << vm.dump();
      const std::string environ = readText("/proc/" + std::to_string(qemuPID) + "/environ");
      EXPECT_NE(environ.find("KILN_WORKDIR="), std::string::npos);
      EXPECT_EQ(environ.find("KILN_GUEST_PASSWORD"), std::string::npos);
      EXPECT_EQ(environ.find(password), std::string::npos);
      done = run("/api/vms/probe/stop", nullptr);
      EXPECT_EQ(done["state"], "succeeded") << done.dump();
    }
    EXPECT_EQ(d.stop(SIGTERM, 15s), 0) << d.log();
  }
  {
    // Not seeded again: the deleted starter stays deleted.
    Daemon d(tmp, {"--reconcile=false"}, kPassword, {"KILN_GUEST_PASSWORD=" + password});
    const uint16_t port = d.waitReady();
    ASSERT_NE(port, 0) << d.log();
    EXPECT_EQ(d.log().find("seeded"), std::string::npos) << d.log();
    auto byName = templates(port, tokenOf(login(port, "admin", kPassword)));
    EXPECT_EQ(byName.size(), 1u);
    EXPECT_TRUE(byName.contains("flatcar-podman"));
    EXPECT_EQ(d.stop(SIGTERM, 15s), 0) << d.log();
  }

  // Another fresh data directory, holding a template of a starter's name:
  // only the other one is made, and without a password there is no
  // password login.
  TempDir other;
  const std::string mine = newUUID();
  ASSERT_TRUE(storage::EnsurePrivateDir(other.join("data") + "/templates"));
  writeText(other.join("data") + "/templates/" + mine + ".json",
            json{{"id", mine}, {"name", "ubuntu-cloud-init"}, {"spec", {{"cpus", 1}}}}.dump());
  {
    Daemon d(other, {"--reconcile=false"}, kPassword);
    const uint16_t port = d.waitReady();
    ASSERT_NE(port, 0) << d.log();
    EXPECT_NE(d.log().find("INF seeded default templates on first run count=1"), std::string::npos) << d.log();
    auto byName = templates(port, tokenOf(login(port, "admin", kPassword)));
    ASSERT_EQ(byName.size(), 2u);
    EXPECT_EQ(byName["ubuntu-cloud-init"]["id"], mine);
    EXPECT_EQ(byName["flatcar-podman"]["spec"]["guest_setup"]["raw"], modules::snapshots::flatcarPodman(""));
    EXPECT_EQ(d.stop(SIGTERM, 15s), 0) << d.log();
  }

  // A template store that cannot be listed: the daemon starts all the
  // same, says why, and tries again at its next start.
  TempDir broken;
  ASSERT_TRUE(storage::EnsurePrivateDir(broken.join("data") + "/templates"));
  writeText(broken.join("data") + "/templates/" + newUUID() + ".json", "{broken");
  {
    Daemon d(broken, {"--reconcile=false"}, kPassword);
    ASSERT_NE(d.waitReady(), 0) << d.log();
    EXPECT_NE(d.log().find("WRN seed default templates error=\"decode template "), std::string::npos) << d.log();
    EXPECT_FALSE(fs::exists(broken.join("data") + "/.initialized"));
    EXPECT_EQ(d.stop(SIGTERM, 15s), 0) << d.log();
  }
}

}  // namespace
}  // namespace kiln::test
