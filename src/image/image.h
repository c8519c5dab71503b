// Guest cloud images: the built-in catalog, the image cache under
// Root/images, downloading into it, inspecting disk image files with
// qemu-img, and making VM disk files (independent qcow2 copies grown to the
// VM's disk size, or blank qcow2 disks).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/paths.h"
#include "core/context.h"
#include "core/error.h"
#include "model/types.h"
#include "platform/command.h"

namespace kiln::image {

// One catalog entry.
struct Image {
  std::string Name;  // the catalog key
  std::string Distro;
  std::string Version;
  std::string Arch;
  std::string DisplayName;
  std::string Description;
  std::vector<std::string> Tags;
  std::string URL;     // the distribution's own download address
  std::string SHA256;  // expected digest, lower-case hex, or empty
  // Supported guest provisioners; empty means the default (cloud-init, raw).
  std::vector<model::GuestCapability> Provisioning;
};

// The built-in catalog, in table order (nine arm64 entries).
const std::vector<Image>& Builtin();

// The entry for `key`. Failure: unknown image "<key>" (InvalidArgument).
Result<Image> Lookup(std::string_view key);

// The entry's capabilities, or the default one (cloud-init, raw).
std::vector<model::GuestCapability> Capabilities(const Image& image);

// The path of the entry's URL ("/releases/noble/...").
std::string URLPath(const Image& image);

// The environment variable that overrides the image_mirror setting.
inline constexpr std::string_view kMirrorEnv = "KILN_IMAGE_MIRROR";

// The mirror base URL: $KILN_IMAGE_MIRROR when set and not empty, else
// image_mirror from config.yaml, else empty (no mirror).
Result<std::string> ResolveMirror(const config::Paths& paths);

// Where the entry is downloaded from: the mirror base followed by the
// entry's URL path, or the entry's own URL without a mirror.
std::string DownloadURL(const Image& image, std::string_view mirror);

// The cache file of an entry: <dir>/<Name>.qcow2, whatever its format.
std::string CachePath(const std::string& dir, const Image& image);

// (size, true) when the cache file exists and is not empty, else (0, false).
std::pair<uint64_t, bool> CachedSize(const std::string& dir, const Image& image);

// Removes the cache file; an absent file is not an error.
Status RemoveCached(const std::string& dir, const Image& image);

// The listing record of one entry.
struct CatalogImage {
  std::string id;
  std::string distro;
  std::string version;
  std::string arch;
  std::string display_name;
  std::string description;
  std::vector<std::string> tags;
  bool downloaded = false;
  uint64_t size_bytes = 0;
  std::vector<model::GuestCapability> provisioning;
};

// Every entry with its cache state, sorted by display name (byte-wise).
std::vector<CatalogImage> ListCatalog(const std::string& dir);

// The JSON form: keys id, distro, version, arch, display_name, description,
// tags, downloaded, size_bytes, provisioning ([{provisioner, raw}]).
nlohmann::ordered_json toJSON(const CatalogImage& image);

// Download progress: bytes received so far and the expected total (0 while
// unknown).
using ProgressFn = std::function<void(uint64_t received, uint64_t total)>;

struct PullOptions {
  std::string mirror;   // base URL replacing the distribution's server
  ProgressFn progress;  // called from the transfer as data arrives
};

// Fetches `url` into `target` through "<target>.part" (mode 0600 whatever
// the umask, and so is the result): HTTP GET bound to the context
// (cancelling aborts it), at most 30 minutes, redirects followed. A status other than 200 fails with
// "download <url>: unexpected status 404 Not Found"; transport failures
// with "download <url>: <cause>", body failures with "write <part>: <cause>".
// When `sha256` is not empty the file must have that digest ("checksum
// mismatch for <target>: got <hex> want <hex>"). The result must look like
// a disk image (qcow2, or a whole number of 512-byte sectors). Nothing is
// left at the target or the part file on any failure.
Status Download(const Context& ctx, const std::string& url, const std::string& target,
                const std::string& sha256 = {}, const ProgressFn& progress = {});

// Checks the SHA-256 of a file against lower-case hex `expected`.
// Failure: "checksum mismatch for <path>: got <hex> want <hex>".
Status VerifySHA256(const std::string& path, const std::string& expected);

// Gives the cache file of `image` in `dir` (created 0700), downloading it
// first unless it is already there and not empty.
Result<std::string> PullContext(const Context& ctx, const std::string& dir, const Image& image,
                                const PullOptions& options = {});
// PullContext with a background context logging to the process logger.
Result<std::string> Pull(const std::string& dir, const Image& image, const PullOptions& options = {});

// The part of `qemu-img info --output=json` that is read.
struct DiskInfo {
  std::string format;
  int64_t virtual_size = 0;
  int64_t actual_size = 0;
};

inline constexpr int64_t kMaxCapacityGiB = 65536;
inline constexpr int64_t kGiB = int64_t{1} << 30;

// qemu-img and the runner that runs it; tests substitute both.
struct Tools {
  platform::CommandRunner* runner = nullptr;  // null: the real runner
  std::string qemuImg;                        // empty: located like QEMU itself
};

// Checks a qemu-img info JSON document: raw or qcow2, a virtual size of
// 1 byte to 65536 GiB, and no backing file or external data file anywhere.
Result<DiskInfo> parseDiskInfo(const std::string& json);

// Inspects a self-contained raw or qcow2 image with qemu-img info.
// Failure to run: "inspect disk: <cause>: <output>".
Result<DiskInfo> InspectStandalone(const Context& ctx, const std::string& path, const Tools& tools = {});

// Nothing, or "disk capacity must be between 1 and 65536 GiB".
Status ValidateCapacity(int64_t sizeGiB);

// Creates the qcow2 file `dst` of `sizeGiB` GiB: blank when `base` is empty,
// else a converted copy of `base` grown to the size. An existing `dst` is
// left untouched and counts as success. The file is made under a temporary
// ".vm-disk-*.qcow2" name in dst's directory and renamed into place; a
// failure leaves neither the temporary file nor `dst`.
Status CreateVMDisk(const Context& ctx, const std::string& base, const std::string& dst, int64_t sizeGiB,
                    const Tools& tools = {});

// Grows the disk file `path` (not in use by QEMU) to `sizeGiB` GiB with
// qemu-img: "inspect disk: ...", "disk shrinking is not supported" (an
// equal size is accepted and changes nothing), "resize disk: ...".
Status ResizeVMDisk(const Context& ctx, const std::string& path, int64_t sizeGiB, const Tools& tools = {});

}  // namespace kiln::image
