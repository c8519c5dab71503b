// Media and disks through the real daemon over real HTTP: uploads stream
// through the transport into the media library (and nothing is left of one
// that fails), a VM made from an uploaded ISO boots from it on a real QEMU,
// and the storage figures agree with du.
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "cli/daemon_support.h"
#include "qemu/assets.h"
#include "platform/command.h"
#include "vm/driver_support.h"

namespace kiln::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

struct Ran {
  int status = -1;
  std::string out;
};
// Runs a program to its end: its exit status and combined output.
Ran runCommand(std::vector<std::string> args) {
  platform::Command cmd;
  cmd.program = args.front();
  cmd.args.assign(args.begin() + 1, args.end());
  auto r = platform::defaultRunner().run(Context::background(), cmd);
  return {r.status ? r.exitCode : -1, r.output};
}

constexpr const char* kBoundary = "kiln-test-boundary-5c1e";

std::string multipartHead(const std::string& field, const std::string& filename) {
  return std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" +
         filename + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
}
std::string multipartTail() { return std::string("\r\n--") + kBoundary + "--\r\n"; }

// A request with a body of the given type.
HttpReply send(uint16_t port, const std::string& method, const std::string& route, const std::string& body,
               const std::string& token, const std::string& type) {
  auto r = api::test::httpRequest(port, method, route, body, bearer(token) + "Content-Type: " + type + "\r\n");
  EXPECT_TRUE(r.has_value()) << method << " " << route;
  return r.value_or(HttpReply{});
}

// A multipart upload of `content` as the form field "file".
HttpReply upload(uint16_t port, const std::string& token, const std::string& route, const std::string& filename,
                 const std::string& content) {
  const std::string body = multipartHead("file", filename) + content + multipartTail();
  return send(port, "POST", route, body, token, std::string("multipart/form-data; boundary=") + kBoundary);
}

// The files left in a directory (none when it does not exist).
std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

template <class Probe>
bool eventually(std::chrono::milliseconds timeout, Probe probe) {
  for (auto end = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < end;) {
    if (probe()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return probe();
}

// A tiny ISO 9660 image made with xorriso; empty when that failed.
std::string makeISO(const TempDir& tmp) {
  const std::string src = tmp.join("iso-src");
  fs::create_directories(src);
  writeText(src + "/readme.txt", "an installation medium\n");
  const std::string iso = tmp.join("tiny.iso");
  auto r = runCommand({"xorriso", "-as", "mkisofs", "-quiet", "-V", "KILNTEST", "-o", iso, src});
  EXPECT_EQ(r.status, 0) << r.out;
  return r.status == 0 ? iso : std::string();
}

struct StorageDaemon {
  StorageDaemon() {
    daemon.emplace(tmp, std::vector<std::string>{"--reconcile=false"}, kPassword);
    port = daemon->waitReady();
    if (port != 0) token = tokenOf(login(port, "admin", kPassword));
  }
  std::string mediaDir() const { return tmp.join("data") + "/images/media"; }

  TempDir tmp;
  vm::testing::ProcessGuard guard{tmp.path()};
  std::optional<Daemon> daemon;
  uint16_t port = 0;
  std::string token;
};

TEST(ServeStorage, UploadsThatFailLeaveNothingBehind) {
  StorageDaemon s;
  ASSERT_NE(s.port, 0) << s.daemon->log();

  // Refusals before any byte of content is read.
  {
    api::test::HttpConnection c(s.port);
    ASSERT_TRUE(c.sendRaw("POST /api/media/iso HTTP/1.1\r\nHost: 127.0.0.1\r\n" + bearer(s.token) +
                          "Content-Type: multipart/form-data; boundary=" + kBoundary +
                          "\r\nContent-Length: 11811160064\r\n\r\n"));
    auto r = c.read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 413) << r->body;
    EXPECT_EQ(errorOf(*r), "ISO exceeds the 10 GiB upload limit");
  }
  for (const auto& [route, filename, status, message] :
       std::vector<std::tuple<std::string, std::string, int, std::string>>{
           {"/api/media/iso", "notes.txt", 400, "select an ISO file"},
           {"/api/media/image", "disk.vmdk", 400, "select a .qcow2 or .img disk image"}}) {
    auto r = upload(s.port, s.token, route, filename, "content");
    EXPECT_EQ(r.status, status) << route << " " << r.body;
    EXPECT_EQ(errorOf(r), message) << route;
  }
  {
    auto r = send(s.port, "POST", "/api/media/iso", "just text", s.token, "text/plain");
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(errorOf(r), "expected multipart ISO upload");
  }

  // A disk image layered on another file is refused, and nothing of it
  // stays.
  {
    const std::string base = s.tmp.join("base.qcow2"), top = s.tmp.join("top.qcow2");
    ASSERT_EQ(runCommand({"qemu-img", "create", "-q", "-f", "qcow2", base, "64M"}).status, 0);
    ASSERT_EQ(runCommand({"qemu-img", "create", "-q", "-f", "qcow2", "-b", base, "-F", "qcow2", top}).status, 0);
    auto r = upload(s.port, s.token, "/api/media/image", "top.qcow2", readText(top));
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_NE(errorOf(r).find("backing"), std::string::npos) << r.body;
    EXPECT_EQ(filesIn(s.mediaDir()), std::vector<std::string>{});
  }

  // An upload cut off half-way: the client goes away after 4 of 16 MiB.
  {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(s.port);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string head = multipartHead("file", "cut.iso");
    const size_t total = head.size() + (16u << 20) + multipartTail().size();
    std::string request = "POST /api/media/iso HTTP/1.1\r\nHost: 127.0.0.1\r\n" + bearer(s.token) +
                          "Content-Type: multipart/form-data; boundary=" + kBoundary +
                          "\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n" + head;
    request.append(4u << 20, 'x');
    size_t sent = 0;
    while (sent < request.size()) {
      ssize_t w = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      ASSERT_GT(w, 0);
      sent += static_cast<size_t>(w);
    }
    // The part file exists while the upload runs...
    EXPECT_TRUE(eventually(10s, [&] { return !filesIn(s.mediaDir()).empty(); }));
    ::close(fd);
    // ...and is gone once the daemon sees the client leave.
    EXPECT_TRUE(eventually(15s, [&] { return filesIn(s.mediaDir()).empty(); })) << ::testing::PrintToString(filesIn(s.mediaDir()));
  }
  auto list = call(s.port, "GET", "/api/media", {}, s.token);
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(json::parse(list.body), json::array());
  // The daemon served all of it and still answers.
  EXPECT_EQ(call(s.port, "GET", "/api/me", {}, s.token).status, 200);
}

TEST(ServeStorage, AVMMadeFromAnUploadedISOBootsFromItsCDROM) {
  if (!qemu::Locate("qemu-system-aarch64") || !qemu::Locate("qemu-img")) {
    GTEST_SKIP() << "qemu-system-aarch64 and qemu-img are needed";
  }
  StorageDaemon s;
  ASSERT_NE(s.port, 0) << s.daemon->log();
  const std::string iso = makeISO(s.tmp);
  ASSERT_FALSE(iso.empty());

  auto r = upload(s.port, s.token, "/api/media/iso", "installer.iso", readText(iso));
  ASSERT_EQ(r.status, 201) << r.body;
  const json media = json::parse(r.body);
  const std::string id = media.value("id", "");
  EXPECT_EQ(media["kind"], "iso");
  EXPECT_EQ(media["name"], "installer.iso");
  EXPECT_EQ(readText(s.mediaDir() + "/" + id + ".iso"), readText(iso));

  r = call(s.port, "POST", "/api/vms",
           json{{"name", "installer"}, {"isos", {id}}, {"cpus", 1}, {"memory_mib", 256}, {"disk_size_gib", 1}}.dump(),
           s.token);
  ASSERT_EQ(r.status, 202) << r.body;
  json done = waitJob(s.port, s.token, json::parse(r.body));
  ASSERT_EQ(done["state"], "succeeded") << done.dump();
  const std::string vmID = done.value("result", "");

  // In use now: listed so, and not deletable.
  auto list = json::parse(call(s.port, "GET", "/api/media", {}, s.token).body);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["in_use"], true);
  r = call(s.port, "DELETE", "/api/media/" + id, {}, s.token);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(errorOf(r), "media is in use by a virtual machine");

  r = call(s.port, "POST", "/api/vms/installer/start", {}, s.token);
  ASSERT_EQ(r.status, 202) << r.body;
  done = waitJob(s.port, s.token, json::parse(r.body));
  ASSERT_EQ(done["state"], "succeeded") << done.dump() << s.daemon->log();

  // The firmware tries the boot entries in order and says so on the serial
  // port: the first one it names is the CD-ROM.
  const std::string serial = s.tmp.join("run") + "/" + vmID + "/serial.log";
  const std::regex bootLine(R"re(BdsDxe: (?:loading|failed to load) Boot[0-9A-F]{4} "([^"]*)")re");
  std::smatch m;
  std::string text;
  EXPECT_TRUE(eventually(120s, [&] {
    text = readText(serial);
    return std::regex_search(text, m, bootLine);
  })) << text;
  EXPECT_NE(m.str(1).find("CD-ROM"), std::string::npos) << m.str(0);

  r = call(s.port, "POST", "/api/vms/installer/stop", {}, s.token);
  ASSERT_EQ(r.status, 202) << r.body;
  done = waitJob(s.port, s.token, json::parse(r.body));
  EXPECT_EQ(done["state"], "succeeded") << done.dump();
}

// du's count of the bytes of `files` (apparent sizes); 0 without files.
uint64_t duBytes(const std::vector<std::string>& files) {
  if (files.empty()) return 0;
  std::vector<std::string> args = {"du", "-cb"};
  args.insert(args.end(), files.begin(), files.end());
  auto r = runCommand(args);
  EXPECT_EQ(r.status, 0) << r.out;
  std::smatch m;
  std::regex total(R"((^|\n)(\d+)\ttotal\n)");
  if (!std::regex_search(r.out, m, total)) {
    ADD_FAILURE() << r.out;
    return 0;
  }
  return std::stoull(m.str(2));
}

std::vector<std::string> glob(const std::string& dir, const std::regex& name, bool recurse = false) {
  std::vector<std::string> out;
  std::error_code ec;
  auto take = [&](const fs::directory_entry& e) {
    if (e.is_regular_file() && std::regex_match(e.path().filename().string(), name)) out.push_back(e.path().string());
  };
  if (recurse) {
    for (const auto& e : fs::recursive_directory_iterator(dir, ec)) take(e);
  } else {
    for (const auto& e : fs::directory_iterator(dir, ec)) take(e);
  }
  return out;
}

TEST(ServeStorage, StorageFiguresAgreeWithDu) {
  StorageDaemon s;
  ASSERT_NE(s.port, 0) << s.daemon->log();
  const std::string data = s.tmp.join("data");

  // Disk files: a VM's data disks (made at creation) and an orphan; the
  // VM boots from a blank uploaded image.
  auto blank = send(s.port, "POST", "/api/media", json{{"name", "base"}, {"size_gib", 1}}.dump(), s.token,
                    "application/json");
  ASSERT_EQ(blank.status, 201) << blank.body;
  auto r = call(s.port, "POST", "/api/vms",
                json{{"name", "store"}, {"cpus", 1}, {"memory_mib", 256}, {"disk_size_gib", 1},
                     {"image", "media:" + json::parse(blank.body)["id"].get<std::string>()},
                     {"disks", {{{"name", "logs"}, {"size_gib", 1}}, {{"name", "db"}, {"size_gib", 2}}}}}
                    .dump(),
                s.token);
  ASSERT_EQ(r.status, 202) << r.body;
  ASSERT_EQ(waitJob(s.port, s.token, json::parse(r.body))["state"], "succeeded");
  fs::create_directories(data + "/disks/0b7c7f55-0000-4000-8000-000000000000");
  ASSERT_EQ(runCommand({"qemu-img", "create", "-q", "-f", "qcow2",
                        data + "/disks/0b7c7f55-0000-4000-8000-000000000000/disk.qcow2", "1G"})
                .status,
            0);
  // Media: an uploaded ISO; the catalog cache: a file of a catalog key.
  ASSERT_EQ(upload(s.port, s.token, "/api/media/iso", "a.iso", std::string(300000, 'i')).status, 201);
  writeText(data + "/images/debian-12-arm64.qcow2", std::string(123456, 'c'));

  r = call(s.port, "GET", "/api/disks/stats", {}, s.token);
  ASSERT_EQ(r.status, 200) << r.body;
  const json stats = json::parse(r.body);
  const auto disks = glob(data + "/disks", std::regex(R"(.*\.qcow2)"), true);
  ASSERT_EQ(disks.size(), 3u);
  EXPECT_EQ(stats["disk_count"], 3);
  EXPECT_EQ(stats["disks_bytes"].get<uint64_t>(), duBytes(disks));
  EXPECT_EQ(stats["media_bytes"].get<uint64_t>(), duBytes(glob(data + "/images/media", std::regex(".*"))));
  EXPECT_EQ(stats["images_bytes"].get<uint64_t>(), duBytes(glob(data + "/images", std::regex(R"(.*\.qcow2)"))));
  EXPECT_EQ(stats["path"], data + "/disks");
  EXPECT_GT(stats["total_bytes"].get<uint64_t>(), 0u);
  EXPECT_LE(stats["free_bytes"].get<uint64_t>(), stats["total_bytes"].get<uint64_t>());
}

}  // namespace
}  // namespace kiln::test
