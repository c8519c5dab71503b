/*
 * Turns entries of a built-in catalog of arm64 cloud images into cached local files, and such
 * files into VM boot disks. A pull takes a lock per image, returns a cached file if there is one,
 * and otherwise downloads to a ".part" file that is checked and then renamed, so a failed transfer
 * leaves nothing under the cache name. The libcurl callbacks record in one shared Transfer why
 * they stopped, and Download turns that into an error. Disk creation follows the same pattern with
 * qemu-img: inspect the base, build under a temporary name, rename last.
 */
#include "image/image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include <curl/curl.h>
#include <openssl/evp.h>

#include "config/settings.h"
#include "core/fd.h"
#include "core/json.h"
#include "core/path.h"
#include "core/text.h"
#include "core/uuid.h"
#include "platform/dynload.h"
#include "qemu/assets.h"
#include "storage/storage.h"

namespace kiln::image {

namespace {

using model::GuestCapability;

// Arch is the same for the whole catalog. An empty provisioning list is stored as it is;
// Capabilities later reads it as cloud-init.
Image entry(std::string name, std::string distro, std::string version, std::string display,
            std::string description, std::vector<std::string> tags, std::string url,
            std::vector<GuestCapability> provisioning = {}) {
  return Image{.Name = std::move(name),
               .Distro = std::move(distro),
               .Version = std::move(version),
               .Arch = "arm64",
               .DisplayName = std::move(display),
               .Description = std::move(description),
               .Tags = std::move(tags),
               .URL = std::move(url),
               .SHA256 = {},
               .Provisioning = std::move(provisioning)};
}

// Used when no status line was captured from the response; a code outside the list prints as the
// bare number.
std::string statusText(long code) {
  switch (code) {
    case 200: return "200 OK";
    case 301: return "301 Moved Permanently";
    case 302: return "302 Found";
    case 400: return "400 Bad Request";
    case 401: return "401 Unauthorized";
    case 403: return "403 Forbidden";
    case 404: return "404 Not Found";
    case 500: return "500 Internal Server Error";
    case 502: return "502 Bad Gateway";
    case 503: return "503 Service Unavailable";
    default: return fmt::format("{}", code);
  }
}

// libcurl, loaded on the first download.
struct CurlAPI {
  // decltype does not evaluate its operand, so these pointers get the exact signatures from curl.h
  // without a link-time dependency on libcurl.
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
};

// The static initialiser runs once, even with concurrent callers, which also keeps the global
// libcurl setup to a single call. A failure is remembered too: later calls return the same error
// without trying again. The returned pointer stays valid for the rest of the process.
Result<const CurlAPI*> loadCurl() {
  static const Result<CurlAPI> api = []() -> Result<CurlAPI> {
    auto lib = KILN_TRY(platform::SharedLibrary::open("curl", 4));
    CurlAPI c;
    KILN_TRY(lib.bind(c.global_init, "curl_global_init"));
    KILN_TRY(lib.bind(c.easy_init, "curl_easy_init"));
    KILN_TRY(lib.bind(c.easy_cleanup, "curl_easy_cleanup"));
    KILN_TRY(lib.bind(c.easy_setopt, "curl_easy_setopt"));
    KILN_TRY(lib.bind(c.easy_getinfo, "curl_easy_getinfo"));
    KILN_TRY(lib.bind(c.easy_perform, "curl_easy_perform"));
    KILN_TRY(lib.bind(c.easy_strerror, "curl_easy_strerror"));
    if (c.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return fail("initialise libcurl");
    return c;
  }();
  if (!api) return fail(api.error());
  return &*api;
}

// State shared with the libcurl callbacks of one transfer.
struct Transfer {
  const Context* ctx = nullptr;
  const CurlAPI* api = nullptr;
  CURL* curl = nullptr;
  std::string part;
  // Stays -1 while there is no open descriptor, which tells the failure path in Download whether
  // there is one to close.
  int fd = -1;
  // Remains true after the descriptor is closed, because it records that this transfer created the
  // part file and must remove it on failure.
  bool opened = false;
  // Set when onBody refuses a response because of its status, so that Download does not report the
  // resulting libcurl write error.
  bool badStatus = false;
  std::optional<Error> writeErr;
  std::string statusLine;  // "404 Not Found" of the last response
  uint64_t received = 0;
  const ProgressFn* progress = nullptr;
};

// Runs for the headers of each response, redirects included, so the last status line wins.
// "HTTP/1.1 404 Not Found" is stored as "404 Not Found". Returning less than the full length would
// make libcurl abort the transfer.
size_t onHeader(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  std::string_view line(data, size * n);
  if (hasPrefix(line, "HTTP/")) {
    auto sp = line.find(' ');
    t->statusLine = sp == std::string_view::npos ? std::string() : std::string(trimSpace(line.substr(sp + 1)));
  }
  return size * n;
}

// Creates the part file, or truncates one left by an interrupted run, with
// mode 0600 whatever the umask: a partial image is as private as a whole
// one. A part file that could not be made private is removed.
Status openPart(Transfer& t) {
  auto fd = storage::CreatePrivateFile(t.part, O_WRONLY | O_TRUNC);
  if (!fd) {
    ::unlink(t.part.c_str());
    return fail(std::move(fd).error());
  }
  t.fd = fd->release();
  t.opened = true;
  return {};
}

// Opens the part file only when the first body bytes of a 200 response arrive, so an error page
// does not create one. Returning 0 for a non-empty block makes libcurl stop with a write error;
// the reason is left in badStatus or writeErr.
size_t onBody(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  if (!t->opened) {
    long code = 0;
    t->api->easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
    if (code != 200) {
      t->badStatus = true;
      return 0;
    }
    if (auto st = openPart(*t); !st) {
      t->writeErr = st.error();
      return 0;
    }
  }
  if (auto st = writeAll(t->fd, std::string_view(data, size * n)); !st) {
    t->writeErr = st.error();
    return 0;
  }
  t->received += size * n;
  if (t->progress != nullptr && *t->progress) {
    // libcurl reports -1 when the server gave no length; the progress function then gets a total
    // of 0, meaning unknown.
    curl_off_t total = -1;
    t->api->easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
    (*t->progress)(t->received, total > 0 ? static_cast<uint64_t>(total) : 0);
  }
  return size * n;
}

// A non-zero result aborts the transfer with CURLE_ABORTED_BY_CALLBACK. libcurl also calls this
// while no data arrives, so cancelling works on a stalled connection.
int onXfer(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(p)->ctx->done() ? 1 : 0;
}

// A file that looks like a disk image: qcow2, or a whole number of sectors
// (raw). Catches HTML error pages and similar served with status 200.
Status checkDiskImage(const std::string& url, const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failErrno(errno, "open " + path);
  char magic[4] = {};
  ssize_t got = ::pread(fd, magic, sizeof magic, 0);
  struct stat st{};
  // errno is saved at once, since the close that follows could overwrite it.
  int serr = ::fstat(fd, &st) == 0 ? 0 : errno;
  ::close(fd);
  if (serr != 0) return failErrno(serr, "stat " + path);
  // A qcow2 file is known by its first four bytes, whatever its size. Otherwise the size decides:
  // 1024 bytes pass as two raw sectors, while 1000 bytes or an empty file fail.
  if (got == 4 && std::string_view(magic, 4) == std::string_view("QFI\xfb", 4)) return {};
  if (st.st_size > 0 && st.st_size % 512 == 0) return {};
  return failf("download {}: not a disk image ({} bytes, neither qcow2 nor whole 512-byte sectors)", url,
               static_cast<int64_t>(st.st_size));
}

std::string trimmed(const std::string& s) { return std::string(trimSpace(s)); }

}  // namespace

// Name is both the lookup key and, through CachePath, the cache file name. Renaming an entry makes
// manifests that hold the old key fail Lookup and leaves the cached file behind under its old
// name.
const std::vector<Image>& Builtin() {
  static const std::vector<Image> catalog = [] {
    const std::vector<GuestCapability> ignition{{.Provisioner = "ignition", .Raw = true}};
    return std::vector<Image>{
        entry("ubuntu-24.04-arm64", "ubuntu", "24.04 LTS", "Ubuntu 24.04 LTS", "Noble Numbat cloud image",
              {"Debian-like", "LTS"},
              "https://cloud-images.ubuntu.com/releases/noble/release/ubuntu-24.04-server-cloudimg-arm64.img"),
        entry("ubuntu-22.04-arm64", "ubuntu", "22.04 LTS", "Ubuntu 22.04 LTS", "Jammy Jellyfish cloud image",
              {"Debian-like", "LTS"},
              "https://cloud-images.ubuntu.com/releases/jammy/release/ubuntu-22.04-server-cloudimg-arm64.img"),
        entry("debian-12-arm64", "debian", "12", "Debian 12", "Bookworm generic cloud image", {"Debian-like"},
              "https://cloud.debian.org/images/cloud/bookworm/latest/debian-12-genericcloud-arm64.qcow2"),
        entry("fedora-44-arm64", "fedora", "44", "Fedora Cloud 44", "Fedora Cloud Base generic image", {"RPM"},
              "https://download.fedoraproject.org/pub/fedora/linux/releases/44/Cloud/aarch64/images/"
              "Fedora-Cloud-Base-Generic-44-1.7.aarch64.qcow2"),
        entry("rocky-9-arm64", "rocky-linux", "9", "Rocky Linux 9", "Generic cloud image", {"RHEL-like"},
              "https://dl.rockylinux.org/pub/rocky/9/images/aarch64/Rocky-9-GenericCloud.latest.aarch64.qcow2"),
        entry("rocky-10-arm64", "rocky-linux", "10", "Rocky Linux 10", "Generic cloud image", {"RHEL-like"},
              "https://dl.rockylinux.org/pub/rocky/10/images/aarch64/Rocky-10-GenericCloud.latest.aarch64.qcow2"),
        entry("almalinux-9-arm64", "almalinux", "9", "AlmaLinux 9", "Generic cloud image", {"RHEL-like"},
              "https://repo.almalinux.org/almalinux/9/cloud/aarch64/images/"
              "AlmaLinux-9-GenericCloud-latest.aarch64.qcow2"),
        entry("alpine-3.23-arm64", "alpine", "3.23", "Alpine Linux 3.23", "Cloud image with cloud-init",
              {"Lightweight", "musl"},
              "https://dl-cdn.alpinelinux.org/alpine/v3.23/releases/cloud/"
              "nocloud_alpine-3.23.4-aarch64-uefi-cloudinit-r0.qcow2"),
        entry("flatcar-stable-arm64", "flatcar", "stable", "Flatcar Container Linux",
              "Immutable container host provisioned with Butane/Ignition", {"Container", "Ignition", "podman"},
              "https://stable.release.flatcar-linux.net/arm64-usr/current/flatcar_production_qemu_uefi_image.img",
              ignition),
    };
  }();
  return catalog;
}

Result<Image> Lookup(std::string_view key) {
  for (const auto& img : Builtin())
    if (img.Name == key) return img;
  // The key is the caller's to fix: the catalog is built in.
  return fail("unknown image " + quote(key), &kinds::kInvalidArgument);
}

std::vector<GuestCapability> Capabilities(const Image& image) {
  if (!image.Provisioning.empty()) return image.Provisioning;
  return {GuestCapability{.Provisioner = "cloud-init", .Raw = true}};
}

// Keeps everything from the first slash after the host, so a mirror can be put in front. A URL
// without a path gives "/", and one without a scheme is returned whole.
std::string URLPath(const Image& image) {
  std::string_view u = image.URL;
  auto scheme = u.find("://");
  if (scheme == std::string_view::npos) return std::string(u);
  auto slash = u.find('/', scheme + 3);
  return slash == std::string_view::npos ? "/" : std::string(u.substr(slash));
}

// A non-empty environment variable wins, and the settings are then not read at all, so a broken
// settings file does not matter. An empty variable counts as unset.
Result<std::string> ResolveMirror(const config::Paths& paths) {
  if (const char* env = std::getenv(std::string(kMirrorEnv).c_str()); env != nullptr && *env != '\0')
    return std::string(env);
  auto settings = config::LoadSettings(paths);
  if (!settings) return fail(settings.error().wrap("read " + paths.ConfigPath()));
  return settings->image_mirror;
}

// The mirror replaces the scheme and host but must keep the upstream directory layout. Trailing
// slashes are dropped first: a mirror ending in "/pub//" and the path "/a/b.img" give
// "/pub/a/b.img".
std::string DownloadURL(const Image& image, std::string_view mirror) {
  if (mirror.empty()) return image.URL;
  while (!mirror.empty() && mirror.back() == '/') mirror.remove_suffix(1);
  return std::string(mirror) + URLPath(image);
}

// The suffix is the same whatever the file holds, so it says nothing about the format;
// CreateVMDisk asks qemu-img instead.
std::string CachePath(const std::string& dir, const Image& image) { return joinPath(dir, image.Name + ".qcow2"); }

// An empty file counts as absent, so a pull replaces it and the catalog does not list it as
// downloaded.
std::pair<uint64_t, bool> CachedSize(const std::string& dir, const Image& image) {
  struct stat st{};
  if (::stat(CachePath(dir, image).c_str(), &st) != 0 || st.st_size <= 0) return {0, false};
  return {static_cast<uint64_t>(st.st_size), true};
}

Status RemoveCached(const std::string& dir, const Image& image) {
  const std::string path = CachePath(dir, image);
  return storage::RemoveFile(path);
}

std::vector<CatalogImage> ListCatalog(const std::string& dir) {
  std::vector<CatalogImage> out;
  for (const auto& img : Builtin()) {
    auto [size, present] = CachedSize(dir, img);
    out.push_back(CatalogImage{.id = img.Name,
                               .distro = img.Distro,
                               .version = img.Version,
                               .arch = img.Arch,
                               .display_name = img.DisplayName,
                               .description = img.Description,
                               .tags = img.Tags,
                               .downloaded = present,
                               .size_bytes = size,
                               .provisioning = Capabilities(img)});
  }
  // Compares names character by character, so "Rocky Linux 10" comes before "Rocky Linux 9". Equal
  // names would keep their catalog order.
  std::stable_sort(out.begin(), out.end(),
                   [](const CatalogImage& a, const CatalogImage& b) { return a.display_name < b.display_name; });
  return out;
}

nlohmann::ordered_json toJSON(const CatalogImage& image) {
  nlohmann::ordered_json caps = nlohmann::ordered_json::array();
  for (const auto& c : image.provisioning) caps.push_back({{"provisioner", c.Provisioner}, {"raw", c.Raw}});
  return nlohmann::ordered_json{{"id", image.id},
                                {"distro", image.distro},
                                {"version", image.version},
                                {"arch", image.arch},
                                {"display_name", image.display_name},
                                {"description", image.description},
                                {"tags", image.tags},
                                {"downloaded", image.downloaded},
                                {"size_bytes", image.size_bytes},
                                {"provisioning", caps}};
}

// Hashes in blocks of 1 MiB, so memory use does not grow with the image. The digests are compared
// as text, so expected must use the same letter case as hexEncode.
Status VerifySHA256(const std::string& path, const std::string& expected) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failErrno(errno, "open " + path);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      // A signal interrupted the read before any data came; nothing was consumed, so it is simply
      // repeated.
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return failErrno(err, "read " + path);
    }
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  std::string got = hexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
  if (got != expected) return failf("checksum mismatch for {}: got {} want {}", path, got, expected);
  return {};
}

// Transfers to target + ".part", flushes and checks that file, and renames it last. The part name
// is fixed, so two calls for one target must not overlap; PullContext ensures this with its lock.
Status Download(const Context& ctx, const std::string& url, const std::string& target, const std::string& sha256,
                const ProgressFn& progress) {
  const CurlAPI* api = KILN_TRY(loadCurl());
  Transfer t;
  t.ctx = &ctx;
  t.api = api;
  t.part = target + ".part";
  t.progress = &progress;
  std::unique_ptr<CURL, void (*)(CURL*)> curl(api->easy_init(), api->easy_cleanup);
  if (!curl) return failf("download {}: cannot create the request", url);
  t.curl = curl.get();
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* h = curl.get();
  api->easy_setopt(h, CURLOPT_URL, url.c_str());
  api->easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are held to the same two schemes, so a server cannot turn the request into a read of
  // a local file.
  api->easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  api->easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  api->easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  // Keeps libcurl from using signals for its timeouts, which does not suit a process with several
  // threads.
  api->easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // 1,800,000 ms, or 30 minutes, for the whole transfer rather than for a pause in it.
  api->easy_setopt(h, CURLOPT_TIMEOUT_MS, 30L * 60 * 1000);
  api->easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  api->easy_setopt(h, CURLOPT_USERAGENT, "kiln");
  api->easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  api->easy_setopt(h, CURLOPT_HEADERDATA, &t);
  api->easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  api->easy_setopt(h, CURLOPT_WRITEDATA, &t);
  // Progress reporting is off by default in libcurl; without this line onXfer would not run and
  // cancelling would go unnoticed.
  api->easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  api->easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onXfer);
  api->easy_setopt(h, CURLOPT_XFERINFODATA, &t);

  CURLcode rc = api->easy_perform(h);
  long code = 0;
  api->easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);

  // From here on every failure removes the part file.
  auto discard = [&](Error e) -> Status {
    if (t.fd >= 0) ::close(t.fd);
    t.fd = -1;
    // When the transfer itself succeeded, the path is unlinked even if nothing was opened, which
    // clears a leftover of an interrupted run.
    if (t.opened || rc == CURLE_OK) ::unlink(t.part.c_str());
    return fail(std::move(e));
  };
  // The error buffer holds the more specific text, but libcurl may leave it empty; the general
  // message for the code then takes its place.
  auto curlError = [&]() { return std::string(errbuf[0] != '\0' ? errbuf : api->easy_strerror(rc)); };
  const std::string statusLine = t.statusLine.empty() ? statusText(code) : t.statusLine;

  // The order of these tests matters. A refused status and a failed disk write both reach this
  // point as a libcurl write error, so the recorded causes are looked at before the plain rc.
  if (rc == CURLE_ABORTED_BY_CALLBACK) {
    Error e = ctx.err();
    if (e.message().empty()) e = Error(curlError());
    return discard(t.opened ? e.wrap("write " + t.part) : e.wrap("download " + url));
  }
  // The second condition covers an error response without a body, for which onBody did not run and
  // badStatus was not set.
  if (t.badStatus || (rc == CURLE_OK && code != 200))
    return discard(Error(fmt::format("download {}: unexpected status {}", url, statusLine)));
  if (t.writeErr) return discard(std::move(*t.writeErr).wrap("write " + t.part));
  if (rc != CURLE_OK) {
    if (t.opened) return discard(Error(fmt::format("write {}: {}", t.part, curlError())));
    return discard(Error(fmt::format("download {}: {}", url, curlError())));
  }
  // Creating the empty file lets this case go through the steps below, where checkDiskImage
  // refuses it for its size of 0.
  if (!t.opened) {  // an empty body
    if (auto st = openPart(t); !st) return discard(st.error().wrap("write " + t.part));
  }
  // The data must be on disk before the rename; otherwise a crash could leave the final name on an
  // incomplete file, which CachedSize would take for a cached image.
  if (::fsync(t.fd) != 0) return discard(Error::fromErrno(errno, "sync " + t.part));
  int fd = t.fd;
  // Cleared before closing, so that discard does not close the same descriptor a second time if
  // close reports an error.
  t.fd = -1;
  if (::close(fd) != 0) return discard(Error::fromErrno(errno, "close " + t.part));
  if (auto st = checkDiskImage(url, t.part); !st) return discard(st.error());
  if (!sha256.empty()) {
    if (auto st = VerifySHA256(t.part, sha256); !st) {
      // Name the file being produced, not its temporary name.
      std::string msg = st.error().message();
      if (auto at = msg.find(t.part); at != std::string::npos) msg.replace(at, t.part.size(), target);
      return discard(Error(msg));
    }
  }
  // Both names are in the same directory, so the rename is atomic: others see either no new file
  // or the whole one.
  if (::rename(t.part.c_str(), target.c_str()) != 0)
    return discard(Error::fromErrno(errno, "rename " + t.part + " " + target));
  return {};
}

Result<std::string> PullContext(const Context& ctx, const std::string& dir, const Image& image,
                                const PullOptions& options) {
  // Comes before the lock, because the lock file is kept in this directory.
  KILN_TRY(storage::MkdirAll(dir));
  const std::string target = CachePath(dir, image);
  const Logger& log = ctx.logger();
  // One download per image at a time, across processes: they would share
  // the one part file. A pull that waited finds the file cached.
  storage::LockFile lock = KILN_TRY(storage::Lock(ctx, dir + "/." + image.Name + ".lock"));
  if (CachedSize(dir, image).second) {
    log.info("image already cached", {{"image", image.Name}, {"path", target}});
    return target;
  }
  const std::string url = DownloadURL(image, options.mirror);
  log.info("downloading cloud image", {{"image", image.Name}, {"url", url}});
  KILN_TRY(Download(ctx, url, target, image.SHA256, options.progress));
  log.info("image ready", {{"image", image.Name}, {"path", target}});
  return target;
}

// Uses a background context, so the caller has no way to cancel; the time limit in Download still
// applies.
Result<std::string> Pull(const std::string& dir, const Image& image, const PullOptions& options) {
  return PullContext(Context::background().withLogger(Logger::global()), dir, image, options);
}

// Accepts only raw or qcow2, a capacity within the limits, and an image that stands alone. Each
// other case is an error, so callers can use the returned values without checking them again.
Result<DiskInfo> parseDiskInfo(const std::string& text) {
  // What qemu-img reads from an image file someone gave us: outside text.
  auto parsed = parseJSON(text);
  if (!parsed || !parsed->is_object()) return fail("parse disk info: invalid qemu-img info output");
  const nlohmann::json& doc = *parsed;
  DiskInfo info;
  // get throws when a field has another type, such as a string for virtual-size; the exception is
  // turned into an error result here.
  try {
    if (doc.contains("format")) info.format = doc.at("format").get<std::string>();
    if (doc.contains("virtual-size")) info.virtual_size = doc.at("virtual-size").get<int64_t>();
    if (doc.contains("actual-size")) info.actual_size = doc.at("actual-size").get<int64_t>();
  } catch (const nlohmann::json::exception& e) {
    return failf("parse disk info: {}", e.what());
  }
  if (info.format != "qcow2" && info.format != "raw") return fail("only raw and qcow2 images are supported");
  if (info.virtual_size < 1 || info.virtual_size > kMaxCapacityGiB * kGiB)
    return failf("image capacity must be between 1 byte and {} GiB", kMaxCapacityGiB);
  // A backing file or an external data file makes the image depend on
  // another file; look for one at any depth.
  std::function<bool(const nlohmann::json&)> external = [&](const nlohmann::json& node) -> bool {
    if (node.is_object()) {
      for (const auto& [key, value] : node.items()) {
        if (key == "backing-filename" || key == "full-backing-filename" || key == "data-file") {
          // An empty string means there is no such file. Anything else under these keys, even null
          // or a number, counts as a dependency.
          if (!(value.is_string() && value.get_ref<const std::string&>().empty())) return true;
        }
        // Values under other keys are searched too, since qemu-img puts a qcow2 data file inside
        // nested format-specific data.
        if (external(value)) return true;
      }
    } else if (node.is_array()) {
      for (const auto& item : node)
        if (external(item)) return true;
    }
    return false;
  };
  if (external(doc)) return fail("images with backing files or external data files are not supported");
  return info;
}

namespace {

platform::CommandRunner& runnerOf(const Tools& tools) {
  return tools.runner != nullptr ? *tools.runner : platform::defaultRunner();
}

Result<std::string> qemuImgOf(const Tools& tools) {
  if (!tools.qemuImg.empty()) return tools.qemuImg;
  return qemu::Locate("qemu-img");
}

// Fails in two ways: the command did not run to its end, or it ended with a non-zero exit code.
// Both messages start with what and include the trimmed output, where qemu-img explains itself.
Result<std::string> run(const Context& ctx, const Tools& tools, const std::string& program,
                        std::vector<std::string> args, std::string_view what) {
  platform::Command cmd{.program = program, .args = std::move(args)};
  auto r = runnerOf(tools).run(ctx, cmd);
  if (!r.status) {
    // Keep the identity of a cancelled or timed-out context.
    const Error& cause = r.status.error();
    ErrorId id = cause.is(&kCanceled) ? &kCanceled : cause.is(&kDeadlineExceeded) ? &kDeadlineExceeded : nullptr;
    return fail(Error(fmt::format("{}: {}: {}", what, cause.message(), trimmed(r.output)), id));
  }
  if (r.exitCode != 0) return failf("{}: exit status {}: {}", what, r.exitCode, trimmed(r.output));
  return std::move(r.output);
}

}  // namespace

Result<DiskInfo> InspectStandalone(const Context& ctx, const std::string& path, const Tools& tools) {
  const std::string qemuImg = KILN_TRY(qemuImgOf(tools));
  std::string out = KILN_TRY(run(ctx, tools, qemuImg, {"info", "--output=json", path}, "inspect disk"));
  return parseDiskInfo(out);
}

Status ValidateCapacity(int64_t sizeGiB) {
  if (sizeGiB < 1 || sizeGiB > kMaxCapacityGiB)
    return failf("disk capacity must be between 1 and {} GiB", kMaxCapacityGiB);
  return {};
}

// An existing dst counts as success and is left untouched, so calling this again cannot overwrite
// a guest's disk. An empty base means a blank disk.
Status CreateVMDisk(const Context& ctx, const std::string& base, const std::string& dst, int64_t sizeGiB,
                    const Tools& tools) {
  struct stat st{};
  // lstat does not follow links, so even a dangling symlink at dst counts as existing and is not
  // replaced.
  if (::lstat(dst.c_str(), &st) == 0) return {};
  if (errno != ENOENT) return failErrno(errno, "stat " + dst);
  // Comes before sizeGiB is multiplied by kGiB below, so the product is bounded.
  KILN_TRY(ValidateCapacity(sizeGiB));
  const std::string qemuImg = KILN_TRY(qemuImgOf(tools));
  Tools located = tools;
  // The program is looked up once, and the nested inspection then uses the same qemu-img as the
  // steps after it.
  located.qemuImg = qemuImg;
  std::string format = "qcow2";
  if (!base.empty()) {
    DiskInfo info = KILN_TRY(InspectStandalone(ctx, base, located));
    // The suggested size is rounded up to whole GiB: an image of 2.5 GiB refuses a disk of 2 and
    // asks for at least 3.
    if (sizeGiB * kGiB < info.virtual_size)
      return failf("disk size is smaller than the image; use at least {} GiB",
                   (info.virtual_size + kGiB - 1) / kGiB);
    format = info.format;
  }
  const std::string dir = dirName(dst);
  KILN_TRY(storage::MkdirAll(dir));

  std::string tmp;
  // O_EXCL reserves the random name, and a name already taken is retried up to ten times; other
  // errors end the loop at once. The file is in dst's directory so that the final rename stays
  // within one filesystem.
  for (int attempt = 0;; ++attempt) {
    tmp = joinPath(dir, ".vm-disk-" + hexEncode(randomBytes(8)) + ".qcow2");
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      break;
    }
    if (errno != EEXIST || attempt >= 10) return failErrno(errno, "create temporary disk in " + dir);
  }
  // Removes the temporary file on every early return below. Clearing path after the rename disarms
  // it.
  struct Cleanup {
    std::string path;
    ~Cleanup() {
      if (!path.empty()) ::unlink(path.c_str());
    }
  } cleanup{tmp};

  const std::string size = fmt::format("{}G", sizeGiB);
  if (!base.empty()) {
    // The source format is given explicitly, so qemu-img uses what the inspection found instead of
    // probing again. The result does not refer to the base, so the cached image can be deleted
    // later.
    KILN_TRY(run(ctx, located, qemuImg, {"convert", "-f", format, "-O", "qcow2", base, tmp}, "copy image"));
    // convert keeps the image's own capacity. This step can only grow the disk, because smaller
    // sizes were refused above.
    KILN_TRY(run(ctx, located, qemuImg, {"resize", tmp, size}, "expand image"));
  } else {
    KILN_TRY(run(ctx, located, qemuImg, {"create", "-f", "qcow2", tmp, size}, "create disk"));
  }
  // Sets the mode exactly, whatever the umask or qemu-img left, before the disk appears under its
  // final name.
  if (::chmod(tmp.c_str(), 0600) != 0) return failErrno(errno, "chmod " + tmp);
  if (::rename(tmp.c_str(), dst.c_str()) != 0) return failErrno(errno, "rename " + tmp + " " + dst);
  cleanup.path.clear();
  return {};
}

// Only grows a disk, comparing the new size with the one qemu-img reports now. It reads that
// number directly, so parseDiskInfo's limits on format and backing files do not apply here.
Status ResizeVMDisk(const Context& ctx, const std::string& path, int64_t sizeGiB, const Tools& tools) {
  const std::string qemuImg = KILN_TRY(qemuImgOf(tools));
  std::string out = KILN_TRY(run(ctx, tools, qemuImg, {"info", "--output=json", path}, "inspect disk"));
  auto doc = nlohmann::json::parse(out, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("virtual-size") ||
      !doc["virtual-size"].is_number_integer())
    return fail("inspect disk: qemu-img gave no virtual size");
  const int64_t current = doc["virtual-size"].get<int64_t>();
  // The range tests come first so that the multiplication is reached only with a bounded size. A
  // size above the maximum gets the capacity message, while zero, negative and smaller sizes are
  // reported as shrinking.
  if (sizeGiB <= 0 || sizeGiB > kMaxCapacityGiB || sizeGiB * kGiB < current) {
    if (sizeGiB > kMaxCapacityGiB) return ValidateCapacity(sizeGiB);
    return fail("disk shrinking is not supported");
  }
  // The disk already has this size, so repeating a resize succeeds without changing the file.
  if (sizeGiB * kGiB == current) return {};
  KILN_TRY(run(ctx, tools, qemuImg, {"resize", path, fmt::format("{}G", sizeGiB)}, "resize disk"));
  return {};
}

}  // namespace kiln::image
