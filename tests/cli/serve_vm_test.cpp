// The VM routes of the real daemon over real HTTP: a VM created through
// the API from a catalog image served by a local mirror, started on a real
// QEMU (firmware only), previewed, stopped and deleted through jobs.
#include <filesystem>
#include <map>

#include "cli/account_support.h"
#include "cli/daemon_support.h"
#include "cli/mirrored_daemon.h"
#include "core/context.h"
#include "image/image.h"
#include "qemu/assets.h"
#include "support/mirror.h"
#include "vm/driver_support.h"

namespace kiln::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

TEST(ServeVM, LifecycleThroughJobsWithViewerRefused) {
  if (!qemu::Locate("qemu-system-aarch64") || !qemu::Locate("qemu-img")) {
    GTEST_SKIP() << "qemu-system-aarch64 and qemu-img are needed";
  }
  MirroredDaemon m;
  const TempDir& tmp = m.tmp;
  Daemon& d = *m.daemon;
  uint16_t port = m.port;
  ASSERT_NE(port, 0) << d.log();
  // A viewer account, added beside the daemon (the first start made the
  // administrator).
  ASSERT_NO_FATAL_FAILURE(addUser(tmp, "watcher", "viewer-pass-1", "viewer"));
  auto r = login(port, "admin", kPassword);
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string token = json::parse(r.body).at("token").get<std::string>();
  r = login(port, "watcher", "viewer-pass-1");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string viewer = json::parse(r.body).at("token").get<std::string>();

  // Unreadable creation bodies are refused before any job exists.
  for (const char* body : {R"({"name":"x","bogus":1})", R"({"name":5})", R"({"disks":[{"name":"d","x":1}]})",
                          "not json"}) {
    r = call(port, "POST", "/api/vms", body, token);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(errorOf(r), "invalid request") << body;
  }
  // A viewer may read but not change.
  EXPECT_EQ(call(port, "GET", "/api/vms", {}, viewer).status, 200);
  r = call(port, "POST", "/api/vms", json{{"name", "nope"}}.dump(), viewer);
  EXPECT_EQ(r.status, 403) << r.body;

  r = call(port, "POST", "/api/vms",
           json{{"name", "demo"}, {"image", kImage}, {"cpus", 1}, {"memory_mib", 256}, {"disk_size_gib", 1}}.dump(),
           token);
  ASSERT_EQ(r.status, 202) << r.body;
  json job = json::parse(r.body);
  EXPECT_EQ(job["state"], "pending");
  EXPECT_EQ(job["action"], "vm.create");
  EXPECT_EQ(job["target"], "demo");
  json done = waitJob(port, token, job);
  ASSERT_EQ(done["state"], "succeeded") << done.dump();

  r = call(port, "GET", "/api/vms", {}, token);
  ASSERT_EQ(r.status, 200);
  json list = json::parse(r.body);
  ASSERT_EQ(list.size(), 1u) << r.body;
  EXPECT_EQ(list[0]["manifest"]["name"], "demo");
  EXPECT_EQ(list[0]["phase"], "stopped");
  const std::string id = list[0]["manifest"]["id"].get<std::string>();

  r = call(port, "GET", "/api/vms/nothing", {}, token);
  EXPECT_EQ(r.status, 404);
  r = call(port, "GET", "/api/vms/demo/preview", {}, token);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(errorOf(r), "preview unavailable");
  r = call(port, "GET", "/api/vms/demo/guest-setup", {}, viewer);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(json::parse(r.body).contains("provisioning")) << r.body;

  // Refused bodies and unknown VMs on the other routes; none queues a job.
  // This daemon runs the host's real power command: its routes get
  // refusals only (tests/modules/hardware serves them with a fake runner).
  struct Refusal {
    std::string method, target, body;
    int status;
    std::string error;
  } refusals[] = {
      {"PATCH", "/api/vms/demo/guest-setup", R"({"hostname":"h","extra":1})", 400, "invalid guest setup"},
      {"PATCH", "/api/vms/demo/guest-setup", R"({"files":[{"name":"a","mode":1}]})", 400, "invalid guest setup"},
      {"PATCH", "/api/vms/demo/guest-setup", R"({"hostname":7})", 400, "invalid guest setup"},
      {"POST", "/api/host/poweroff", R"({"force":1})", 400, "invalid request"},
      {"POST", "/api/host/reboot", "not json", 400, "invalid request"},
      {"PATCH", "/api/vms/demo/hardware", R"({"cpus":2,"extra":1})", 400, "invalid hardware settings"},
      {"PATCH", "/api/vms/demo/hardware", R"({"memory_mib":"big"})", 400, "invalid hardware settings"},
      {"GET", "/api/vms/ghost/guest-setup", "", 404, ""},
      {"GET", "/api/vms/ghost/preview", "", 404, ""},
      {"DELETE", "/api/catalog/no-such-image", "", 400, ""},
  };
  for (const auto& c : refusals) {
    r = call(port, c.method, c.target, c.body, token);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body << ": " << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(errorOf(r), c.error) << c.target << " " << c.body;
    }
  }

  // Start on a real QEMU (the raw image boots to the firmware only).
  EXPECT_EQ(call(port, "POST", "/api/vms/demo/start", {}, viewer).status, 403);
  r = call(port, "POST", "/api/vms/demo/start", {}, token);
  ASSERT_EQ(r.status, 202) << r.body;
  done = waitJob(port, token, json::parse(r.body));
  ASSERT_EQ(done["state"], "succeeded") << done.dump() << d.log();
  r = call(port, "GET", "/api/vms/" + id, {}, viewer);
  ASSERT_EQ(r.status, 200);
  json view = json::parse(r.body);
  EXPECT_EQ(view["phase"], "running");
  EXPECT_GT(view["pid"].get<int64_t>(), 0);
  EXPECT_GT(view["boot_time"].get<int64_t>(), 0);

  r = call(port, "GET", "/api/vms/demo/preview", {}, viewer);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "image/png");
  EXPECT_EQ(r.header("cache-control"), "no-store");
  EXPECT_FALSE(r.header("x-preview-captured-at").empty());
  EXPECT_EQ(r.body.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  // The same preview again, conditionally: not modified.
  const std::string lastModified = r.header("last-modified");
  ASSERT_FALSE(lastModified.empty());
  auto again = httpRequest(port, "GET", "/api/vms/demo/preview", {},
                           bearer(viewer) + "If-Modified-Since: " + lastModified + "\r\n");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->status, 304);
  // A part of it, and a range past its end.
  auto part = httpRequest(port, "GET", "/api/vms/demo/preview", {}, bearer(viewer) + "Range: bytes=0-7\r\n");
  ASSERT_TRUE(part.has_value());
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, std::string("\x89PNG\r\n\x1a\n", 8));
  auto past = httpRequest(port, "GET", "/api/vms/demo/preview", {}, bearer(viewer) + "Range: bytes=999999999-\r\n");
  ASSERT_TRUE(past.has_value());
  EXPECT_EQ(past->status, 416);

  // Reboot bodies: empty and forced are queued, unreadable ones are not.
  for (const std::string& body : {std::string(), std::string(R"({"force":true})")}) {
    r = call(port, "POST", "/api/vms/demo/reboot", body, token);
    ASSERT_EQ(r.status, 202) << body << ": " << r.body;
    EXPECT_EQ(json::parse(r.body)["action"], "vm.reboot");
    waitJob(port, token, json::parse(r.body));
  }
  for (const char* body : {R"({"force":1})", R"({"force":true,"hard":true})"}) {
    r = call(port, "POST", "/api/vms/demo/reboot", body, token);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(errorOf(r), "invalid request") << body;
  }

  // Hardware of the running VM: a rename keeps its ID and its QEMU; CPUs
  // and memory wait for a stop.
  const int64_t runningPID = view["pid"].get<int64_t>();
  struct HardwareJob {
    std::string vm, body, state, error;
  } runningChanges[] = {
      {"demo", R"({"name":"demo-2","tags":["web"]})", "succeeded", ""},
      {"demo-2", R"({"cpus":2})", "failed", "stop the VM before changing CPU or memory"},
      {"demo-2", R"({"name":"demo"})", "succeeded", ""},
  };
  for (const auto& c : runningChanges) {
    r = call(port, "PATCH", "/api/vms/" + c.vm + "/hardware", c.body, token);
    ASSERT_EQ(r.status, 202) << c.body << ": " << r.body;
    EXPECT_EQ(json::parse(r.body)["action"], "vm.hardware");
    done = waitJob(port, token, json::parse(r.body));
    EXPECT_EQ(done["state"], c.state) << c.body << ": " << done.dump();
    if (!c.error.empty()) {
      EXPECT_EQ(done["error"], c.error) << done.dump();
    }
    if (c.vm == "demo") {
      r = call(port, "GET", "/api/vms/demo-2", {}, token);
      ASSERT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(json::parse(r.body)["manifest"]["id"], id);
    }
  }
  r = call(port, "GET", "/api/vms/" + id, {}, token);
  view = json::parse(r.body);
  EXPECT_EQ(view["manifest"]["name"], "demo");
  EXPECT_EQ(view["manifest"]["cpus"], 1);
  EXPECT_EQ(view["manifest"]["tags"], json({"web"}));
  EXPECT_EQ(view["phase"], "running");
  EXPECT_EQ(view["pid"], runningPID) << "the same QEMU runs on";

  r = call(port, "POST", "/api/vms/demo/stop", {}, token);
  ASSERT_EQ(r.status, 202) << r.body;
  done = waitJob(port, token, json::parse(r.body));
  EXPECT_EQ(done["state"], "succeeded") << done.dump();
  r = call(port, "GET", "/api/vms/demo", {}, token);
  EXPECT_EQ(json::parse(r.body)["phase"], "stopped") << r.body;
  for (pid_t pid : vm::testing::processesWith(tmp.path())) {
    EXPECT_EQ(vm::testing::cmdline(pid).find("qemu-system"), std::string::npos) << "QEMU still runs: " << pid;
  }

  // Stopped, it takes CPUs, memory and a larger boot disk: the real disk
  // file grows.
  r = call(port, "PATCH", "/api/vms/demo/hardware", R"({"cpus":2,"memory_mib":512,"disk_size_gib":2})", token);
  ASSERT_EQ(r.status, 202) << r.body;
  done = waitJob(port, token, json::parse(r.body));
  EXPECT_EQ(done["state"], "succeeded") << done.dump();
  r = call(port, "GET", "/api/vms/demo", {}, token);
  EXPECT_EQ(json::parse(r.body)["manifest"]["cpus"], 2) << r.body;
  EXPECT_EQ(json::parse(r.body)["manifest"]["memory_mib"], 512) << r.body;
  EXPECT_EQ(json::parse(r.body)["manifest"]["disk_size_gib"], 2) << r.body;
  auto disk = image::InspectStandalone(Context::background(), tmp.join("data") + "/disks/" + id + "/disk.qcow2");
  ASSERT_TRUE(disk) << disk.error().message();
  EXPECT_EQ(disk->virtual_size, int64_t{2} << 30);

  // Interfaces of the stopped VM, through jobs: the manifest alone changes.
  r = call(port, "GET", "/api/interfaces/mac", {}, viewer);
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string mac = json::parse(r.body).value("mac", "");
  auto interfaceIDs = [&] {
    const json vm = json::parse(call(port, "GET", "/api/vms/demo", {}, token).body);
    json ids = json::array();
    for (const auto& nic : vm["manifest"]["interfaces"]) ids.push_back(nic["id"]);
    return ids;
  };
  r = call(port, "POST", "/api/vms/demo/interfaces", R"({"bogus":1})", token);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(errorOf(r), "invalid interface settings");
  EXPECT_EQ(call(port, "POST", "/api/vms/demo/interfaces", json{{"mac", mac}}.dump(), viewer).status, 403);
  struct InterfaceJob {
    std::string method, target, body, state, error;
    json ids;
  } interfaceJobs[] = {
      {"POST", "/api/vms/demo/interfaces", json{{"mac", mac}, {"network", "user"}}.dump(), "succeeded", "", {"net0", "net1"}},
      {"PATCH", "/api/vms/demo/interfaces/net1", R"({"mac":"03:00:00:00:00:01"})", "failed",
       "interface MAC must be a unicast Ethernet address", {"net0", "net1"}},
      {"DELETE", "/api/vms/demo/interfaces/net5", "", "failed", "interface not found", {"net0", "net1"}},
      {"DELETE", "/api/vms/demo/interfaces/net1", "", "succeeded", "", {"net0"}},
  };
  for (const auto& j : interfaceJobs) {
    r = call(port, j.method, j.target, j.body, token);
    ASSERT_EQ(r.status, 202) << j.method << " " << j.target << ": " << r.body;
    done = waitJob(port, token, json::parse(r.body));
    EXPECT_EQ(done["state"], j.state) << done.dump();
    if (!j.error.empty()) {
      EXPECT_EQ(done["error"], j.error) << done.dump();
    }
    EXPECT_EQ(interfaceIDs(), j.ids) << j.method << " " << j.target;
  }

  EXPECT_EQ(call(port, "DELETE", "/api/vms/demo", {}, viewer).status, 403);
  r = call(port, "DELETE", "/api/vms/demo", {}, token);
  ASSERT_EQ(r.status, 202) << r.body;
  done = waitJob(port, token, json::parse(r.body));
  EXPECT_EQ(done["state"], "succeeded") << done.dump();
  r = call(port, "GET", "/api/vms", {}, token);
  EXPECT_EQ(json::parse(r.body).size(), 0u) << r.body;

  // The job list pages the jobs of this session; bad queries are refused.
  r = call(port, "GET", "/api/jobs?page_size=2", {}, viewer);
  ASSERT_EQ(r.status, 200) << r.body;
  json page = json::parse(r.body);
  EXPECT_EQ(page["items"].size(), 2u);
  // create, start, two reboots, three hardware changes, stop, one more,
  // four interface changes, delete
  EXPECT_EQ(page["total"], 14);
  EXPECT_EQ(page["total_pages"], 7);
  struct BadQuery {
    std::string query, error;
  } bad[] = {{"state=sleeping", "invalid job state"},
             {"page=0", "invalid page"},
             {"page_size=101", "page_size must be between 1 and 100"}};
  for (const auto& c : bad) {
    r = call(port, "GET", "/api/jobs?" + c.query, {}, token);
    EXPECT_EQ(r.status, 400) << c.query;
    EXPECT_EQ(errorOf(r), c.error) << c.query;
  }
  r = call(port, "GET", "/api/jobs/no-such-job", {}, token);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(errorOf(r), "job unavailable");

  // The catalog shows the image the first start downloaded.
  r = call(port, "GET", "/api/catalog", {}, viewer);
  ASSERT_EQ(r.status, 200);
  bool found = false;
  for (const auto& entry : json::parse(r.body)) {
    if (entry["id"] == kImage) found = entry["downloaded"].get<bool>();
  }
  EXPECT_TRUE(found) << r.body;
  EXPECT_EQ(call(port, "DELETE", std::string("/api/catalog/") + kImage, {}, viewer).status, 403);
  EXPECT_EQ(call(port, "DELETE", std::string("/api/catalog/") + kImage, {}, token).status, 204);

  EXPECT_EQ(d.stop(SIGTERM, 15s), 0) << d.log();
}

// Manifests written badly by hand beside good ones: the list serves the good
// VMs and reports each bad one with its file and error, the good ones read
// and run jobs as before, `kiln vm list` lists them all, and only what names
// a bad one fails, with its error. A viewer reads guest setup files without
// their content, in the guest setup and in the manifests alike.
TEST(ServeVM, BadManifestsSpoilOnlyThemselvesAndViewersSeeNoGuestContent) {
  if (!qemu::Locate("qemu-img")) GTEST_SKIP() << "qemu-img is needed to create a VM";
  MirroredDaemon m;
  const uint16_t port = m.port;
  ASSERT_NE(port, 0) << m.daemon->log();
  ASSERT_NO_FATAL_FAILURE(addUser(m.tmp, "watcher", "viewer-pass-1", "viewer"));
  const std::string admin = tokenOf(login(port, "admin", kPassword));
  const std::string viewer = tokenOf(login(port, "watcher", "viewer-pass-1"));
  ASSERT_FALSE(admin.empty());
  ASSERT_FALSE(viewer.empty());

  const std::string vms = m.tmp.join("data") + "/vms";
  std::filesystem::create_directories(vms);
  writeText(vms + "/bad-cpus.yml", "id: bad-cpus\nname: zero\ncpus: 0\nmemory_mib: 256\n");
  writeText(vms + "/bad-yaml.yml", "id: bad-yaml\nname: [unclosed\n");
  const std::string cpuError =
      "invalid manifest: Key: 'VMManifest.CPUs' Error:Field validation for 'CPUs' failed on the 'min' tag";

  // A creation lists every VM for its name check: the bad files do not stop
  // it. Its guest setup holds a secret.
  const std::string secret = "#cloud-config\npassword: s3cret-Pa55\n";
  auto r = call(port, "POST", "/api/vms",
                json{{"name", "alpha"}, {"image", kImage}, {"cpus", 1}, {"memory_mib", 256}, {"disk_size_gib", 1},
                     {"guest_setup", {{"files", {{{"name", "user-data"}, {"content", secret}}}}}}}
                    .dump(),
                admin);
  ASSERT_EQ(r.status, 202) << r.body;
  json done = waitJob(port, admin, json::parse(r.body));
  ASSERT_EQ(done["state"], "succeeded") << done.dump();
  // A bad file's name is taken, as long as the file says it.
  r = call(port, "POST", "/api/vms",
           json{{"name", "zero"}, {"image", kImage}, {"cpus", 1}, {"memory_mib", 256}, {"disk_size_gib", 1}}.dump(),
           admin);
  ASSERT_EQ(r.status, 202) << r.body;
  done = waitJob(port, admin, json::parse(r.body));
  EXPECT_EQ(done["state"], "failed");
  EXPECT_EQ(done.value("error", ""), "vm zero already exists (bad-cpus)");

  for (const std::string& token : {admin, viewer}) {
    r = call(port, "GET", "/api/vms", {}, token);
    ASSERT_EQ(r.status, 200) << r.body;
    json list = json::parse(r.body);
    ASSERT_EQ(list.size(), 3u) << r.body;
    std::map<std::string, json> byName;
    for (const auto& v : list) byName[v["manifest"]["name"]] = v;
    ASSERT_EQ(byName.count("alpha"), 1u) << r.body;
    EXPECT_EQ(byName["alpha"]["phase"], "stopped");
    EXPECT_FALSE(byName["alpha"].contains("error"));
    EXPECT_EQ(byName["zero"]["phase"], "invalid");
    EXPECT_EQ(byName["zero"]["manifest"], (json{{"id", "bad-cpus"}, {"name", "zero"}}));
    EXPECT_EQ(byName["zero"]["file"], vms + "/bad-cpus.yml");
    EXPECT_EQ(byName["zero"]["error"], cpuError);
    EXPECT_EQ(byName["bad-yaml"]["phase"], "invalid");
    EXPECT_EQ(byName["bad-yaml"]["manifest"]["id"], "bad-yaml");
    EXPECT_EQ(byName["bad-yaml"]["file"], vms + "/bad-yaml.yml");
    EXPECT_FALSE(byName["bad-yaml"]["error"].get<std::string>().empty());
    // The secret is the administrator's to read.
    const json files = byName["alpha"]["manifest"]["guest_setup"]["files"];
    ASSERT_EQ(files.size(), 1u) << files.dump();
    EXPECT_EQ(files[0]["name"], "user-data");
    if (token == admin) {
      EXPECT_EQ(files[0].value("content", ""), secret);
    } else {
      EXPECT_FALSE(files[0].contains("content")) << files.dump();
      EXPECT_EQ(r.body.find("s3cret"), std::string::npos);
    }

    r = call(port, "GET", "/api/vms/alpha", {}, token);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json::parse(r.body)["phase"], "stopped");
    EXPECT_EQ(r.body.find("s3cret") == std::string::npos, token == viewer) << r.body;
    r = call(port, "GET", "/api/vms/alpha/guest-setup", {}, token);
    ASSERT_EQ(r.status, 200) << r.body;
    const json setupFiles = json::parse(r.body)["files"];
    ASSERT_EQ(setupFiles.size(), 1u) << r.body;
    EXPECT_EQ(setupFiles[0]["name"], "user-data");
    EXPECT_EQ(setupFiles[0].contains("content"), token == admin) << r.body;
    EXPECT_EQ(r.body.find("s3cret") == std::string::npos, token == viewer) << r.body;
  }

  // What names a bad VM, by ID or by the name its file gives, fails with
  // its error.
  for (const char* ref : {"zero", "bad-cpus"}) {
    r = call(port, "GET", std::string("/api/vms/") + ref, {}, viewer);
    EXPECT_EQ(r.status, 409) << ref;
    EXPECT_EQ(errorOf(r), "parse " + vms + "/bad-cpus.yml: " + cpuError) << ref;
  }
  r = call(port, "POST", "/api/vms/zero/start", {}, admin);
  ASSERT_EQ(r.status, 202) << r.body;
  done = waitJob(port, admin, json::parse(r.body));
  EXPECT_EQ(done["state"], "failed");
  EXPECT_EQ(done.value("error", ""), "parse " + vms + "/bad-cpus.yml: " + cpuError);

  // A job of the good VM runs as ever.
  r = call(port, "PATCH", "/api/vms/alpha/guest-setup",
           R"({"hostname":"alpha-host","files":[{"name":"user-data","content":"#cloud-config\n"}]})", admin);
  ASSERT_EQ(r.status, 202) << r.body;
  done = waitJob(port, admin, json::parse(r.body));
  EXPECT_EQ(done["state"], "succeeded") << done.dump();

  // The command line lists them all and says what is wrong where.
  auto listed = runKiln({"--data-dir", m.tmp.join("data"), "vm", "list"}, {"KILN_WORKDIR=" + m.tmp.join("run")});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_THAT(listed.out, ::testing::ContainsRegex(R"([0-9a-f-]{36}  alpha +no +stopped +-)")) << listed.out;
  EXPECT_THAT(listed.out, ::testing::HasSubstr("bad-cpus                              zero              -          invalid    -\n"))
      << listed.out;
  EXPECT_THAT(listed.out, ::testing::HasSubstr("bad-yaml                              bad-yaml          -          invalid    -\n"))
      << listed.out;
  EXPECT_THAT(listed.err, ::testing::HasSubstr(vms + "/bad-cpus.yml: " + cpuError + "\n")) << listed.err;
  EXPECT_THAT(listed.err, ::testing::HasSubstr(vms + "/bad-yaml.yml: ")) << listed.err;
}

}  // namespace
}  // namespace kiln::test
