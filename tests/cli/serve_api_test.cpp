// The real daemon walked through every operation it implements, with the
// main success and error answers of each (bad body, unknown key, missing
// credential, a viewer on a changing route, unknown ids, bad page
// parameters, an oversized body, the sign-in limit) and the 501 of every
// operation not built yet. Every answer is validated against the API
// document (daemon_support.h); at the end, each status the document gives a
// built operation must have been answered at least once, so the document
// promises nothing the server never says.
#include <set>

#include "api/openapi.h"
#include "cli/account_support.h"
#include "cli/daemon_support.h"
#include "cli/mirrored_daemon.h"
#include "qemu/assets.h"

namespace kiln::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::string idOf(const HttpReply& r) {
  json j = json::parse(r.body, nullptr, false);
  if (j.contains("api_key")) j = j["api_key"];
  return j.is_object() ? j.value("id", std::string()) : std::string();
}

// An operation as the document describes it.
struct Operation {
  std::string id, method, path;  // path as documented ("/api/vms/{id}")
  bool authenticated = false;    // documents 401 for a missing credential
  bool adminOnly = false;        // documents 403 for viewers
  bool body = false;             // takes a request body
  bool upload = false;           // streams its body (x-kiln "upload")
  bool query = false;            // takes query parameters
  bool webSocket = false;
  bool built = true;  // does not answer 501
  std::vector<int> statuses;
};

std::vector<Operation> documentedOperations() {
  json doc = json::parse(OpenAPICheck::daemonDocument());
  std::vector<Operation> out;
  for (const auto& [path, item] : doc["paths"].items()) {
    for (const auto& [method, op] : item.items()) {
      Operation o;
      o.id = op["operationId"];
      o.method = method;
      for (auto& c : o.method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      o.path = path;
      const json& responses = op["responses"];
      o.webSocket = responses.contains("101");
      o.authenticated = !(op.contains("security") && op["security"].empty());
      o.adminOnly = responses.contains("403") && !o.webSocket;
      o.body = op.contains("requestBody");
      // Uploads stream their bodies to the handler, which judges the size.
      o.upload = op.contains("x-kiln") && op["x-kiln"].contains("upload");
      for (const auto& p : op.value("parameters", json::array())) o.query = o.query || p["in"] == "query";
      o.built = !responses.contains("501");
      o.statuses = OpenAPICheck::builtIn().documentedStatuses(o.id);
      out.push_back(std::move(o));
    }
  }
  return out;
}

// The documented path with every parameter set to `value`.
std::string concrete(std::string path, const std::string& value) {
  size_t open;
  while ((open = path.find('{')) != std::string::npos) path.replace(open, path.find('}', open) - open + 1, value);
  return path;
}

TEST(ServeAPI, EveryImplementedOperationAnswersAsDocumented) {
  if (!qemu::Locate("qemu-img")) GTEST_SKIP() << "qemu-img is needed to create a VM";
  MirroredDaemon m;
  const uint16_t port = m.port;
  ASSERT_NE(port, 0) << m.daemon->log();
  ASSERT_NO_FATAL_FAILURE(addUser(m.tmp, "watcher", "viewer-pass-1", "viewer"));
  // Two of the five quick sign-ins the address is allowed.
  const std::string admin = tokenOf(login(port, "admin", kPassword));
  const std::string viewer = tokenOf(login(port, "watcher", "viewer-pass-1"));
  ASSERT_FALSE(admin.empty());
  ASSERT_FALSE(viewer.empty());

  // A VM to read, created through the API and followed on its wait stream.
  auto r = call(port, "POST", "/api/vms",
                json{{"name", "demo"}, {"image", kImage}, {"cpus", 1}, {"memory_mib", 256}, {"disk_size_gib", 1}}.dump(),
                admin);
  ASSERT_EQ(r.status, 202) << r.body;
  const std::string createID = idOf(r);
  auto created = waitStream(port, admin, createID);
  ASSERT_EQ(created.status, 200);
  ASSERT_FALSE(created.events.empty());
  ASSERT_EQ(created.events.back().data["state"], "succeeded") << created.events.back().data.dump();

  // A VM manifest written badly by hand: the list reports it (as the
  // document allows), operations that name it answer 409.
  writeText(m.tmp.join("data") + "/vms/broken-vm.yml", "id: broken-vm\nname: broken\ncpus: 0\nmemory_mib: 256\n");

  // Keys that later rows revoke and delete.
  r = call(port, "POST", "/api/me/api-keys", R"({"name":"ci"})", admin);
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string apiKeyID = idOf(r);
  r = call(port, "POST", "/api/me/ssh-keys",
           R"({"name":"laptop","public_key":"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAA me@host"})", admin);
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string sshKeyID = idOf(r);
  // A template that later rows read, change, make a VM from and delete.
  r = call(port, "POST", "/api/templates",
           json{{"name", "small"},
                {"spec", {{"image", kImage}, {"cpus", 1}, {"memory_mib", 256}, {"disk_size_gib", 1}}}}
               .dump(),
           admin);
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string templateID = idOf(r);

  struct Row {
    std::string method, target, body;
    const std::string& token;  // empty: no credential
    int status;
  };
  const std::string none, forged = "forged-token";
  const std::string image = kImage;
  const std::string noDisk = "0e4b5c6d-7e8f-4a0b-9c1d-2e3f4a5b6c7d";
  const std::string backupID = "20250102-030405.123456789-0e4b5c6d-7e8f-4a0b-9c1d-2e3f4a5b6c7d";
  const Row rows[] = {
      // Three refused sign-ins; the sixth quick attempt is refused whatever it holds.
      {"POST", "/api/login", "not json", none, 400},
      {"POST", "/api/login", R"({"username":"admin","password":"x","otp":1})", none, 400},
      {"POST", "/api/login", R"({"username":"admin","password":"wrong-password"})", none, 401},
      {"POST", "/api/login", json{{"username", "admin"}, {"password", kPassword}}.dump(), none, 429},
      {"GET", "/api/me", "", admin, 200},
      {"GET", "/api/me", "", forged, 401},
      {"GET", "/api/me/api-keys", "", admin, 200},
      {"POST", "/api/me/api-keys", R"({"name":"  "})", admin, 400},
      {"POST", "/api/me/api-keys", R"({"name":"x","scope":"all"})", admin, 400},
      {"POST", "/api/me/api-keys", json{{"name", std::string(100000, 'k')}}.dump(), admin, 400},
      {"DELETE", "/api/me/api-keys/" + apiKeyID, "", admin, 200},
      {"DELETE", "/api/me/api-keys/" + apiKeyID, "", admin, 404},
      {"GET", "/api/me/ssh-keys", "", viewer, 200},
      {"POST", "/api/me/ssh-keys", R"({"name":"laptop","public_key":"ssh-ed25519"})", admin, 400},
      {"POST", "/api/me/ssh-keys", R"({"name":" ","public_key":"ssh-ed25519 AAAAC3Nz"})", admin, 400},
      {"POST", "/api/me/ssh-keys", json{{"name", "big"}, {"public_key", "ssh-rsa " + std::string(16384, 'A')}}.dump(),
       viewer, 400},
      {"POST", "/api/me/ssh-keys", R"({"name":"bell","public_key":"ssh-ed25519 AAAAC3Nz me\u0007"})", viewer, 400},
      {"DELETE", "/api/me/ssh-keys/" + sshKeyID, "", admin, 200},
      {"DELETE", "/api/me/ssh-keys/" + sshKeyID, "", admin, 404},
      {"PATCH", "/api/me/password", R"({"current_password":"admin-pass-123","new_password":"short"})", admin, 400},
      {"PATCH", "/api/me/password", R"({"current_password":"admin-pass-123","new_password":"long-enough","x":1})",
       admin, 400},
      {"PATCH", "/api/me/password", R"({"current_password":"wrong-password","new_password":"second-pass-456"})",
       admin, 401},
      {"PATCH", "/api/me/password",
       json{{"current_password", kPassword}, {"new_password", std::string(73, 'p')}}.dump(), admin, 400},
      {"GET", "/api/me", "", admin, 200},  // the refused change kept the session

      {"GET", "/api/vms", "", viewer, 200},
      {"POST", "/api/vms", R"({"name":"x","bogus":1})", admin, 400},
      {"POST", "/api/vms", json{{"name", "x"}, {"image", std::string(2 * 1048576, 'i')}}.dump(), admin, 413},
      {"GET", "/api/vms/demo", "", viewer, 200},
      {"GET", "/api/vms/ghost", "", viewer, 404},
      {"GET", "/api/vms/demo/guest-setup", "", viewer, 200},
      {"GET", "/api/vms/ghost/guest-setup", "", viewer, 404},
      {"PATCH", "/api/vms/demo/guest-setup", R"({"hostname":"h","extra":1})", admin, 400},
      {"PATCH", "/api/vms/demo/guest-setup", R"({"hostname":"demo-host"})", admin, 202},
      {"GET", "/api/vms/demo/guest-agent", "", viewer, 200},
      {"GET", "/api/vms/ghost/guest-agent", "", viewer, 404},
      {"GET", "/api/vms/demo/preview", "", viewer, 404},
      {"GET", "/api/vms/broken", "", viewer, 409},
      {"GET", "/api/vms/broken-vm/guest-setup", "", viewer, 409},
      {"GET", "/api/vms/broken/guest-agent", "", viewer, 409},
      {"GET", "/api/vms/broken/preview", "", viewer, 409},
      // Actions on a VM that does not exist are queued and fail as jobs.
      {"POST", "/api/vms/ghost/start", "", admin, 202},
      {"POST", "/api/vms/ghost/stop", "", admin, 202},
      {"POST", "/api/vms/ghost/shutdown", "", admin, 202},
      {"POST", "/api/vms/ghost/reboot", R"({"force":true})", admin, 202},
      {"POST", "/api/vms/ghost/reboot", R"({"force":1})", admin, 400},
      {"DELETE", "/api/vms/ghost", "", admin, 202},
      {"GET", "/api/jobs", "", viewer, 200},
      {"GET", "/api/jobs?page=2&page_size=3&state=all", "", viewer, 200},
      {"GET", "/api/jobs?page=0", "", viewer, 400},
      {"GET", "/api/jobs?page_size=101", "", viewer, 400},
      {"GET", "/api/jobs?state=sleeping", "", viewer, 400},
      {"GET", "/api/jobs/" + createID, "", viewer, 200},
      {"GET", "/api/jobs/no-such-job", "", viewer, 404},
      {"GET", "/api/jobs/no-such-job/wait", "", viewer, 404},
      {"GET", "/api/catalog", "", viewer, 200},
      {"DELETE", "/api/catalog/no-such-image", "", admin, 400},
      {"DELETE", "/api/catalog/" + image, "", admin, 204},
      {"POST", "/api/catalog/" + image + "/download", "", admin, 202},
      {"GET", "/api/host", "", viewer, 200},
      {"GET", "/api/interfaces/mac", "", viewer, 200},
      {"POST", "/api/vms/demo/interfaces", R"({"network":"user"})", admin, 202},
      {"POST", "/api/vms/demo/interfaces", R"({"network":"user","x":1})", admin, 400},
      {"PATCH", "/api/vms/demo/interfaces/net0", R"({"network":"user"})", admin, 202},
      {"PATCH", "/api/vms/demo/interfaces/net0", R"({"mac":5})", admin, 400},
      {"DELETE", "/api/vms/demo/interfaces/net9", "", admin, 202},
      // Switch networks change nothing on the host: safe to create here.
      {"GET", "/api/networks", "", viewer, 200},
      {"GET", "/api/interfaces", "", viewer, 200},
      {"POST", "/api/networks", R"({"name":"mesh","mode":"switch"})", admin, 202},
      {"POST", "/api/networks", R"({"name":"mesh","bogus":1})", admin, 400},
      {"POST", "/api/networks", R"({"name":"mesh","vlans":[{"parent":"eth0","tag":5,"x":1}]})", admin, 400},
      {"POST", "/api/networks", R"({"name":"mesh","tag":2.5})", admin, 400},
      {"PUT", "/api/networks/mesh", R"({"name":"mesh","mode":"switch"})", admin, 202},
      {"PUT", "/api/networks/mesh", R"({"members":"eth0"})", admin, 400},
      {"POST", "/api/networks/mesh/apply", "", admin, 202},
      {"DELETE", "/api/networks/mesh", "", admin, 202},
      // Disks: changes of a VM queue jobs (those naming no disk the VM has
      // fail as jobs); bodies and paths the routes refuse queue none.
      {"GET", "/api/disks", "", viewer, 200},
      {"GET", "/api/disks?page=2&page_size=1", "", viewer, 200},
      {"GET", "/api/disks?page_size=0", "", viewer, 400},
      {"GET", "/api/disks/stats", "", viewer, 200},
      {"POST", "/api/vms/demo/disks", R"({"name":"data","size_gib":1})", admin, 202},
      {"POST", "/api/vms/demo/disks", R"({"name":"data","size":1})", admin, 400},
      {"PATCH", "/api/vms/demo/disks/" + noDisk, R"({"size_gib":2})", admin, 202},
      {"PATCH", "/api/vms/demo/disks/" + noDisk, R"({"size_gib":"2"})", admin, 400},
      {"DELETE", "/api/vms/demo/disks/" + noDisk, "", admin, 202},
      {"POST", "/api/vms/demo/disks/" + noDisk + "/wipe", "", admin, 202},
      {"POST", "/api/vms/ghost/disks/disk/replace", R"({"image_id":"debian-12-arm64"})", admin, 202},
      {"POST", "/api/vms/demo/disks/disk/replace", R"({"image_id":1})", admin, 400},
      // Backups: the reads and the schedule answer at once; the rest are
      // jobs (those naming no VM fail as jobs).
      {"GET", "/api/vms/demo/backups", "", viewer, 200},
      {"GET", "/api/vms/ghost/backups", "", viewer, 404},
      {"GET", "/api/vms/broken/backups", "", viewer, 409},
      {"GET", "/api/vms/demo/backups/schedule", "", viewer, 200},
      {"GET", "/api/vms/ghost/backups/schedule", "", viewer, 404},
      {"GET", "/api/vms/broken/backups/schedule", "", viewer, 409},
      {"PUT", "/api/vms/demo/backups/schedule", R"({"keep_last":1})", admin, 200},
      {"PUT", "/api/vms/demo/backups/schedule", R"({"keep_last":1,"bogus":1})", admin, 400},
      {"PUT", "/api/vms/ghost/backups/schedule", "{}", admin, 404},
      {"PUT", "/api/vms/broken/backups/schedule", "{}", admin, 409},
      {"POST", "/api/vms/ghost/backups", "", admin, 202},
      {"POST", "/api/vms/ghost/backups/prune", "", admin, 202},
      {"POST", "/api/vms/ghost/backups/" + backupID + "/restore", R"({"as_new":true})", admin, 202},
      {"POST", "/api/vms/ghost/backups/" + backupID + "/restore", R"({"as_new":"yes"})", admin, 400},
      {"POST", "/api/vms/ghost/backups/" + backupID + "/verify", "", admin, 202},
      {"DELETE", "/api/vms/ghost/backups/" + backupID, "", admin, 202},
      // The media library: a blank image made, a VM's media set.
      {"GET", "/api/media", "", viewer, 200},
      {"GET", "/api/images", "", viewer, 200},
      {"POST", "/api/media", R"({"name":"blank","size_gib":1})", admin, 201},
      {"POST", "/api/media", R"({"name":"blank","size_gib":0})", admin, 400},
      {"POST", "/api/media", R"({"name":"blank","size_gib":1,"x":1})", admin, 400},
      {"DELETE", "/api/media/not-a-uuid", "", admin, 400},
      {"PATCH", "/api/vms/demo/media", R"({"isos":[],"boot_order":["disk"]})", admin, 200},
      {"PATCH", "/api/vms/demo/media", R"({"boot_order":["cdrom"]})", admin, 400},
      // This daemon serves plain HTTP: no certificates to show or change.
      {"GET", "/api/tls", "", viewer, 409},
      {"PUT", "/api/tls", R"({"mode":"self-signed"})", admin, 409},
      // This daemon runs the host's real power command: only refusals here
      // (tests/modules/hardware serves these routes with a fake runner).
      {"POST", "/api/host/poweroff", R"({"force":"yes"})", admin, 400},
      {"POST", "/api/host/reboot", R"({"force":true,"now":1})", admin, 400},
      {"PATCH", "/api/vms/demo/hardware", R"({"cpus":"two"})", admin, 400},
      {"PATCH", "/api/vms/demo/hardware", R"({"tags":["a"]})", admin, 202},
      // Snapshots: changes queue jobs (those of a VM without disks fail as
      // jobs); the listing answers at once.
      {"GET", "/api/vms/demo/snapshots", "", viewer, 200},
      {"GET", "/api/vms/ghost/snapshots", "", viewer, 404},
      {"GET", "/api/vms/broken/snapshots", "", viewer, 409},
      {"POST", "/api/vms/demo/snapshots", R"({"tag":"s1","include_ram":true})", admin, 202},
      {"POST", "/api/vms/demo/snapshots", R"({"tag":"s1","memory":true})", admin, 400},
      {"POST", "/api/vms/demo/snapshots", R"({"tag":1})", admin, 400},
      {"POST", "/api/vms/demo/snapshots/s1/restore", "", admin, 202},
      {"DELETE", "/api/vms/demo/snapshots/s1", "", admin, 202},
      // Templates: the starter templates and the one made above.
      {"GET", "/api/templates", "", viewer, 200},
      {"GET", "/api/templates/" + templateID, "", viewer, 200},
      {"GET", "/api/templates/not-a-uuid", "", viewer, 404},
      {"GET", "/api/templates/" + noDisk, "", viewer, 404},
      {"POST", "/api/templates", R"({"name":"t","spec":{},"bogus":1})", admin, 400},
      {"POST", "/api/templates", R"({"name":"t","spec":{"cpus":"two"}})", admin, 400},
      {"POST", "/api/templates", R"({"name":"t"})", admin, 400},
      {"POST", "/api/templates", R"({"name":"t","from_vm":"ghost"})", admin, 404},
      {"PUT", "/api/templates/" + templateID, R"({"name":"smaller","from_vm":"demo"})", admin, 200},
      {"PUT", "/api/templates/" + templateID, R"({"name":"","spec":{}})", admin, 400},
      {"PUT", "/api/templates/" + noDisk, R"({"name":"t","spec":{}})", admin, 404},
      {"POST", "/api/templates/" + templateID + "/instantiate", R"({"name":"from-small","cpus":2})", admin, 202},
      {"POST", "/api/templates/" + templateID + "/instantiate", R"({"name":"no spaces"})", admin, 400},
      {"POST", "/api/templates/" + noDisk + "/instantiate", R"({"name":"x"})", admin, 404},
      {"DELETE", "/api/templates/not-a-uuid", "", admin, 400},
      {"DELETE", "/api/templates/" + templateID, "", admin, 204},
      {"DELETE", "/api/templates/" + templateID, "", admin, 404},
      // A known path with a method it does not take; a stream route without
      // an upgrade.
      {"DELETE", "/api/vms", "", admin, 405},
      {"GET", "/api/jobs/stream", "", admin, 426},
      {"GET", "/api/nothing-here", "", admin, 404},
  };
  for (const auto& row : rows) {
    r = call(port, row.method, row.target, row.body, row.token);
    EXPECT_EQ(r.status, row.status) << row.method << " " << row.target << " " << row.body << ": " << r.body;
  }

  // Uploads are multipart forms; the blank image made above is deleted.
  auto upload = [&](const std::string& route, const std::string& filename, const std::string& content) {
    const std::string boundary = "apiWalkBoundary";
    const std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                             filename + "\"\r\n\r\n" + content + "\r\n--" + boundary + "--\r\n";
    auto reply = httpRequest(port, "POST", route, body,
                             bearer(admin) + "Content-Type: multipart/form-data; boundary=" + boundary + "\r\n");
    return reply ? reply->status : 0;
  };
  EXPECT_EQ(upload("/api/media/iso", "install.iso", "ISO bytes"), 201);
  EXPECT_EQ(upload("/api/media/iso", "install.txt", "ISO bytes"), 400);
  EXPECT_EQ(upload("/api/media/image", "disk.img", std::string(65536, '\0')), 201);
  EXPECT_EQ(upload("/api/media/image", "disk.vmdk", "x"), 400);
  r = call(port, "GET", "/api/media", {}, viewer);
  ASSERT_EQ(r.status, 200) << r.body;
  std::string blankID;
  for (const auto& m : json::parse(r.body)) {
    if (m["name"] == "blank") blankID = m["id"];
  }
  ASSERT_FALSE(blankID.empty()) << r.body;
  EXPECT_EQ(call(port, "DELETE", "/api/media/" + blankID, {}, admin).status, 204);

  // Bodies the job's own checks refuse are refused before it is queued,
  // in the checks' words.
  auto jobsTotal = [&] { return json::parse(call(port, "GET", "/api/jobs", {}, viewer).body)["total"].get<int>(); };
  const int queued = jobsTotal();
  struct Refusal {
    std::string target, body, error;
  };
  const Refusal refusals[] = {
      {"/api/vms",
       json{{"name", "tiny"}, {"image", kImage}, {"cpus", 1}, {"memory_mib", 1}, {"disk_size_gib", 1}}.dump(),
       "invalid manifest: Key: 'VMManifest.MemoryMiB' Error:Field validation for 'MemoryMiB' failed on the 'min' tag"},
      {"/api/vms", json{{"name", "two"}, {"image", kImage}, {"isos", {"i"}}, {"cpus", 1}, {"memory_mib", 64}}.dump(),
       "select either one image or one installation ISO"},
      {"/api/networks", R"({"name":"hub","mode":"hub"})",
       "invalid network: Key: 'NetworkManifest.Mode' Error:Field validation for 'Mode' failed on the 'oneof' tag"},
      {"/api/networks", R"({"name":"user"})", "network name \"user\" is reserved"},
      {"/api/me/api-keys", json{{"name", std::string(65, 'k')}}.dump(), "name must be at most 64 characters"},
      {"/api/vms/demo/disks/disk/replace", "{}", "select a disk image"},
      {"/api/vms/demo/disks/" + noDisk + "/replace", R"({"image_id":"img"})", "only the boot disk can be replaced"},
  };
  for (const auto& refusal : refusals) {
    r = call(port, "POST", refusal.target, refusal.body, admin);
    EXPECT_EQ(r.status, 400) << refusal.body;
    EXPECT_EQ(errorOf(r), refusal.error) << refusal.body;
  }
  EXPECT_EQ(jobsTotal(), queued) << "no job was queued";

  // Password checks are limited per account like sign-ins: the viewer's
  // sixth quick guess is refused, whatever it holds, and the session goes
  // on. (First the global bucket fills again: 8 tokens, one per 500 ms.)
  std::this_thread::sleep_for(4s);
  for (int guess = 1; guess <= 6; ++guess) {
    const std::string current = guess < 6 ? "guess-" + std::to_string(guess) : "viewer-pass-1";
    r = call(port, "PATCH", "/api/me/password",
             json{{"current_password", current}, {"new_password", "viewer-pass-2"}}.dump(), viewer);
    EXPECT_EQ(r.status, guess < 6 ? 401 : 429) << guess << ": " << r.body;
  }
  EXPECT_EQ(r.header("retry-after"), "12");
  EXPECT_EQ(errorOf(r), "too many password attempts");
  EXPECT_EQ(call(port, "GET", "/api/me", {}, viewer).status, 200);

  // An account holds at most 64 SSH keys.
  for (int i = 0; i < 64; ++i) {
    r = call(port, "POST", "/api/me/ssh-keys",
             json{{"name", "key " + std::to_string(i)}, {"public_key", "ssh-ed25519 AAAAC3Nz viewer@host"}}.dump(),
             viewer);
    ASSERT_EQ(r.status, 201) << i << ": " << r.body;
  }
  r = call(port, "POST", "/api/me/ssh-keys", R"({"name":"one more","public_key":"ssh-ed25519 AAAAC3Nz"})", viewer);
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(errorOf(r), "an account holds at most 64 SSH keys; delete one first");
  // And at most 64 active API keys; revoking one makes room.
  std::string lastKey;
  for (int i = 0; i < 64; ++i) {
    r = call(port, "POST", "/api/me/api-keys", json{{"name", "key " + std::to_string(i)}}.dump(), viewer);
    ASSERT_EQ(r.status, 201) << i << ": " << r.body;
    lastKey = json::parse(r.body)["api_key"]["id"];
  }
  r = call(port, "POST", "/api/me/api-keys", R"({"name":"one more"})", viewer);
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(errorOf(r), "an account holds at most 64 API keys; revoke one first");
  EXPECT_EQ(call(port, "DELETE", "/api/me/api-keys/" + lastKey, {}, viewer).status, 200);
  EXPECT_EQ(call(port, "POST", "/api/me/api-keys", R"({"name":"one more"})", viewer).status, 201);

  // The password change itself: a new token, and the old one ends.
  r = call(port, "PATCH", "/api/me/password",
           json{{"current_password", kPassword}, {"new_password", "second-pass-456"}}.dump(), admin);
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string renewed = tokenOf(r);
  EXPECT_EQ(call(port, "GET", "/api/me", {}, admin).status, 401);
  EXPECT_EQ(call(port, "GET", "/api/me", {}, renewed).status, 200);

  // What every operation of a kind answers, refused before any handler
  // runs: no credential, a viewer on a changing route, a body over every
  // limit; and the 501 of the operations not built yet.
  const auto operations = documentedOperations();
  for (const auto& op : operations) {
    if (op.webSocket) continue;  // upgrades are the stream tests' (serve_stream_test)
    const std::string target = concrete(op.path, "x");
    const std::string body = op.body ? "{}" : "";
    if (op.authenticated) {
      EXPECT_EQ(call(port, op.method, target, body).status, 401) << op.id;
    }
    if (op.adminOnly) {
      EXPECT_EQ(call(port, op.method, target, body, viewer).status, 403) << op.id;
    }
    if (op.body) {
      api::test::HttpConnection c(port);
      ASSERT_TRUE(c.sendRaw(op.method + " " + target +
                            " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                            "Content-Length: 1099511627776\r\n\r\n"));
      auto big = c.read();
      // An upload's caller is checked first: the declared size is the
      // handler's to judge.
      EXPECT_EQ(big ? big->status : 0, op.upload ? 401 : 413) << op.id;
      if (op.upload) {
        // An administrator's is refused by the handler, before any byte of
        // it is read.
        api::test::HttpConnection admin(port);
        ASSERT_TRUE(admin.sendRaw(op.method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + bearer(renewed) +
                                  "Content-Type: multipart/form-data; boundary=b\r\n"
                                  "Content-Length: 1099511627776\r\n\r\n"));
        auto refused = admin.read();
        EXPECT_EQ(refused ? refused->status : 0, 413) << op.id;
      }
    }
    if (!op.built) {
      EXPECT_EQ(call(port, op.method, target, body, renewed).status, 501) << op.id;
    }
    // What the transport and the router refuse on every operation: a
    // request without Host, and a path parameter that decodes to no text.
    auto raw = [&](const std::string& path, const std::string& host) {
      api::test::HttpConnection c(port);
      EXPECT_TRUE(c.sendRaw(op.method + " " + path + " HTTP/1.1\r\n" + host + bearer(renewed) +
                            "Content-Length: 0\r\n\r\n"));
      auto reply = c.read();
      return reply ? reply->status : 0;
    };
    EXPECT_EQ(raw(target, ""), 400) << op.id << " without Host";
    if (op.path.find('{') != std::string::npos) {
      EXPECT_EQ(raw(concrete(op.path, "%FF"), "Host: 127.0.0.1\r\n"), 400) << op.id << " with a %FF parameter";
    }
  }

  // Signing out: an API key cannot; a session token can, and is then
  // refused on every route.
  r = call(port, "POST", "/api/me/api-keys", R"({"name":"script"})", renewed);
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string apiKey = tokenOf(r);
  r = call(port, "POST", "/api/me/logout", "", apiKey);
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(errorOf(r), "an API key cannot sign out; revoke it with DELETE /api/me/api-keys/{id}");
  EXPECT_EQ(call(port, "GET", "/api/me", {}, apiKey).status, 200) << "the key still works";
  r = call(port, "POST", "/api/me/logout", "", renewed);
  EXPECT_EQ(r.status, 200) << r.body;
  for (const auto& op : operations) {
    if (op.webSocket || !op.authenticated) continue;
    r = call(port, op.method, concrete(op.path, "x"), op.body ? "{}" : "", renewed);
    EXPECT_EQ(r.status, 401) << op.id << " with a signed-out token";
    EXPECT_EQ(errorOf(r), "unauthorized") << op.id;
  }
  EXPECT_EQ(call(port, "GET", "/api/me", {}, viewer).status, 200) << "other sessions go on";

  // Every status the document gives a built operation was answered.
  std::set<std::pair<std::string, int>> seen;
  {
    std::lock_guard lock(answeredStatuses().mu);
    seen = answeredStatuses().seen;
  }
  int built = 0;
  for (const auto& op : operations) {
    if (op.webSocket || !op.built) continue;
    ++built;
    for (int status : op.statuses) {
      // Failures of the server itself (500, 503) are not provoked here.
      if (status == 500 || status == 503) continue;
      // A screenshot needs a running VM: ServeVM.LifecycleThroughJobsWithViewerRefused.
      if (op.id == "previewVM" && status != 401 && status != 404) continue;
      // Queued host power would power this machine off: the daemon of
      // ServeHardware.HostPowerRoutesQueueJobsThatRunThePowerCommand answers it, with a fake power command.
      if ((op.id == "powerOffHost" || op.id == "rebootHost") && status == 202) continue;
      // TLS settings are answered over HTTPS: ServeTLS.CertificatesSwitchThroughTheAPIOnTheNextHandshake.
      // An upload larger than the free space needs a file system smaller
      // than the upload limit: the handlers' test provokes it
      // (UploadRoutesTest.DeclaredLengthsAreJudgedBeforeAnyRead).
      if ((op.id == "uploadISO" || op.id == "uploadImage") && status == 507) continue;
      if ((op.id == "getTLS" || op.id == "updateTLS") && status != 401 && status != 403 && status != 409) continue;
      EXPECT_TRUE(seen.count({op.id, status})) << op.id << " (" << op.method << " " << op.path
                                               << ") never answered its documented " << status;
    }
  }
  EXPECT_GE(built, 28);

  EXPECT_EQ(m.daemon->stop(SIGTERM, 15s), 0) << m.daemon->log();
}

}  // namespace
}  // namespace kiln::test
