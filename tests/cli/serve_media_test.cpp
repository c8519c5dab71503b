// The media routes of the real daemon over real HTTP: the library listed,
// a blank image made, an ISO and a disk image uploaded as multipart forms,
// the image keys, a VM made from an uploaded image whose ISOs and boot
// order change, and deletion refused for media in use.
#include <algorithm>
#include <map>

#include "cli/daemon_support.h"
#include "core/text.h"
#include "core/uuid.h"
#include "qemu/assets.h"

namespace kiln::test {
namespace {

using nlohmann::json;

// Takes a media library from empty to a blank image, an ISO and an uploaded disk image, then ties
// two of them to a VM and checks what may still be deleted. `form` splits its body with this
// boundary and `upload` names the same one in its header, so the two must agree, and the content
// must not contain it. The IDs returned by the three creations feed the image keys, the VM's
// settings and the deletions, so the steps depend on their order.
const std::string kBoundary = "kilnMediaBoundary";

// Builds a body with a single part named `file`. A blank line ends the part's headers, and the
// line break before the closing boundary belongs to the delimiter, so the content arrives byte for
// byte, as the SHA-256 check needs. The file name is pasted in unescaped, so it must hold no quote
// or line break.
std::string form(const std::string& filename, const std::string& content) {
  return "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" + kBoundary + "--\r\n";
}

// The VM is created but never started: media counts as in use as soon as a VM's settings name it.
TEST(ServeMedia, LibraryUploadsAndAVMsMediaThroughTheAPI) {
  if (!qemu::Locate("qemu-img")) GTEST_SKIP() << "qemu-img is needed";
  TempDir tmp;
  Daemon d(tmp, {}, kPassword);
  const uint16_t port = d.waitReady();
  ASSERT_NE(port, 0) << d.log();
  const std::string token = tokenOf(login(port, "admin", kPassword));
  ASSERT_FALSE(token.empty());
  auto upload = [&](const std::string& route, const std::string& body) {
    // Sets its own Content-Type, since the server needs the boundary to split the body. A missing
    // reply is recorded as a failure and replaced by an empty HttpReply, so callers can still read
    // its fields.
    auto r = httpRequest(port, "POST", route, body,
                         bearer(token) + "Content-Type: multipart/form-data; boundary=" + kBoundary + "\r\n");
    EXPECT_TRUE(r.has_value());
    return r.value_or(HttpReply{});
  };

  auto r = call(port, "GET", "/api/media", {}, token);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body), json::array());

  r = call(port, "POST", "/api/media", R"({"name":"scratch","size_gib":2})", token);
  ASSERT_EQ(r.status, 201) << r.body;
  const json scratch = json::parse(r.body);
  EXPECT_EQ(scratch["kind"], "image");
  EXPECT_EQ(scratch["size_gib"], 2);
  struct Refusal {
    std::string body, error;
  };
  // A lone space counts as no name, 70000 GiB is over the limit of 65536, and an unknown field is
  // refused rather than ignored. The exact comparison of the library further down also shows that
  // none of these left an entry behind.
  for (const auto& refusal : {Refusal{R"({"name":" ","size_gib":2})", "name is required"},
                              Refusal{R"({"name":"x","size_gib":70000})", "size must be between 1 and 65536 GiB"},
                              Refusal{R"({"name":"x","size_gib":1,"format":"raw"})", "unknown field \"format\""}}) {
    r = call(port, "POST", "/api/media", refusal.body, token);
    EXPECT_EQ(r.status, 400) << refusal.body;
    EXPECT_EQ(errorOf(r), refusal.error) << refusal.body;
  }

  const std::string isoBytes(300000, 'I');
  r = upload("/api/media/iso", form("debian.iso", isoBytes));
  ASSERT_EQ(r.status, 201) << r.body;
  const json iso = json::parse(r.body);
  EXPECT_EQ(iso["kind"], "iso");
  EXPECT_EQ(iso["name"], "debian.iso");
  EXPECT_EQ(iso["sha256"], hexEncode(sha256(isoBytes)));
  // The same bytes as the accepted upload, so only the file name makes the difference: `.iso`
  // passes, `.img` does not.
  r = upload("/api/media/iso", form("debian.img", isoBytes));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(errorOf(r), "select an ISO file");

  // One MiB with a single non-zero byte. Its size is reported in whole GiB, rounded up, so 1 MiB
  // shows as 1.
  std::string raw(1048576, '\0');
  raw[4096] = 'r';
  r = upload("/api/media/image", form("disk.img", raw));
  ASSERT_EQ(r.status, 201) << r.body;
  const json uploaded = json::parse(r.body);
  EXPECT_EQ(uploaded["size_gib"], 1);

  // The image keys: the catalog's and the uploaded disk images, sorted.
  r = call(port, "GET", "/api/images", {}, token);
  ASSERT_EQ(r.status, 200) << r.body;
  const auto keys = json::parse(r.body).get<std::vector<std::string>>();
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_NE(std::find(keys.begin(), keys.end(), std::string(kImage)), keys.end());
  EXPECT_NE(std::find(keys.begin(), keys.end(), "media:" + scratch["id"].get<std::string>()), keys.end());
  EXPECT_NE(std::find(keys.begin(), keys.end(), "media:" + uploaded["id"].get<std::string>()), keys.end());
  // The one search that must find nothing: an ISO is in the library but is no image a VM can be
  // made from.
  EXPECT_EQ(std::find(keys.begin(), keys.end(), "media:" + iso["id"].get<std::string>()), keys.end());

  // A VM from the blank image, through its job.
  r = call(port, "POST", "/api/vms",
           json{{"name", "from-media"},
                {"image", "media:" + scratch["id"].get<std::string>()},
                {"cpus", 1},
                {"memory_mib", 256},
                {"disk_size_gib", 4}}
               .dump(),
           token);
  ASSERT_EQ(r.status, 202) << r.body;
  json done = waitJob(port, token, json::parse(r.body));
  ASSERT_EQ(done["state"], "succeeded") << done.dump();

  const std::string isoRef = "iso:" + iso["id"].get<std::string>();
  // `isos` takes bare media IDs, while `boot_order` names devices, with an `iso:` prefix for an
  // ISO and `disk` for the boot disk.
  const json settings = {{"isos", {iso["id"]}}, {"boot_order", {isoRef, "disk"}}};
  r = call(port, "PATCH", "/api/vms/from-media/media", settings.dump(), token);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body), settings);
  // Detaches the ISO while the boot order still names it, so the order points at a device the VM
  // would no longer have.
  r = call(port, "PATCH", "/api/vms/from-media/media", json{{"isos", json::array()}, {"boot_order", {isoRef}}}.dump(),
           token);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(errorOf(r), "invalid or duplicate boot device");
  r = call(port, "PATCH", "/api/vms/from-media/media", R"({"isos":"x"})", token);
  EXPECT_EQ(r.status, 400);
  // Read back after both refused changes: the ISO is still attached, so neither was applied in
  // part.
  r = call(port, "GET", "/api/vms/from-media", {}, token);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(json::parse(r.body)["manifest"]["isos"], settings["isos"]) << r.body;

  r = call(port, "GET", "/api/media", {}, token);
  ASSERT_EQ(r.status, 200);
  std::map<std::string, bool> inUse;
  for (const auto& m : json::parse(r.body)) inUse[m["id"]] = m["in_use"];
  // Comparing whole maps also proves that the library holds exactly these three. The blank image
  // is in use as the VM's image, the ISO as attached media, and the upload by nobody.
  EXPECT_EQ(inUse, (std::map<std::string, bool>{
                       {scratch["id"], true}, {iso["id"], true}, {uploaded["id"], false}}));

  for (const json* used : {&scratch, &iso}) {
    r = call(port, "DELETE", "/api/media/" + (*used)["id"].get<std::string>(), {}, token);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(errorOf(r), "media is in use by a virtual machine");
  }
  r = call(port, "DELETE", "/api/media/" + uploaded["id"].get<std::string>(), {}, token);
  EXPECT_EQ(r.status, 204) << r.body;
  EXPECT_EQ(r.body, "");
  // An ID that is not well formed is a bad request, answered with 400 rather than 404.
  r = call(port, "DELETE", "/api/media/not-an-id", {}, token);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(errorOf(r), "invalid media ID");
  r = call(port, "GET", "/api/media", {}, token);
  // The blank image and the ISO remain: the refused deletions removed nothing, and only the unused
  // upload is gone.
  EXPECT_EQ(json::parse(r.body).size(), 2u);

  EXPECT_EQ(d.stop(SIGTERM, std::chrono::seconds(15)), 0) << d.log();
}

}  // namespace
}  // namespace kiln::test
