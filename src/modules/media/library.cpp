/*
 * Keeps each media item as a content file and a JSON record, and works out from VM manifests and
 * disk headers which items are referred to. New content is written first and its record last, and
 * listings go by records, so an item appears only once it is complete. Nothing is cached: lookups,
 * listings and the in-use test read the files again. Deleting media and changing a VM's media take
 * the media lock before they check and hold it until they have written. The Service at the end
 * answers the engine's lookups from the same records.
 */
#include "modules/media/library.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "core/json.h"
#include "core/text.h"
#include "core/uuid.h"
#include "engine/engine.h"
#include "model/validate.h"
#include "modules/media/upload.h"
#include "platform/command.h"
#include "platform/files.h"
#include "qemu/assets.h"
#include "storage/storage.h"

namespace kiln::modules::media {

namespace {

constexpr std::string_view kMediaImagePrefix = "media:";

std::string recordPath(const std::string& dir, const std::string& id) { return dir + "/" + id + ".json"; }

// A record without id, name or kind is refused, as at() throws; size_gib and sha256 may be
// missing. A value of the wrong type throws in either case.
Result<Media> decodeRecord(const std::string& text) {
  auto parsed = parseJSON(text);
  if (!parsed || !parsed->is_object()) return fail("decode media record: not a JSON object");
  Media m;
  try {
    const nlohmann::json& j = *parsed;
    m.id = j.at("id").get<std::string>();
    m.name = j.at("name").get<std::string>();
    m.kind = j.at("kind").get<std::string>();
    m.size_gib = j.value("size_gib", int64_t{0});
    m.sha256 = j.value("sha256", std::string());
  } catch (const nlohmann::json::exception& e) {
    return failf("decode media record: {}", e.what());
  }
  return m;
}

// The record as stored: the API's form without what the listing adds.
std::string encodeRecord(const Media& m) {
  nlohmann::ordered_json j = toJSON(m);
  // Whether an item is in use depends on the VM manifests of the moment, so a stored answer would
  // go stale.
  j.erase("in_use");
  return j.dump();
}

// Removes the file when the scope ends, unless kept.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::string path) : path_(std::move(path)) {}
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;
  ~RemoveOnExit() {
    if (!kept_) (void)storage::RemoveFile(path_);
  }
  void keep() { kept_ = true; }

 private:
  std::string path_;
  bool kept_ = false;
};

// Big-endian unsigned integer of `n` bytes.
uint64_t bigEndian(const unsigned char* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// pread may return less than asked, so this loops; a result below `size` means the file ended, and
// callers must compare for it.
Result<size_t> preadFull(int fd, char* into, size_t size, off_t offset) {
  size_t have = 0;
  while (have < size) {
    const ssize_t n = ::pread(fd, into + have, size - have, offset + static_cast<off_t>(have));
    if (n < 0) {
      if (errno == EINTR) continue;
      return failErrno(errno, "read");
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  return have;
}

}  // namespace

nlohmann::ordered_json toJSON(const Media& m) {
  return {{"id", m.id},         {"name", m.name},     {"kind", m.kind},
          {"size_gib", m.size_gib}, {"sha256", m.sha256}, {"in_use", m.in_use}};
}

std::string mediaDir(const config::Paths& paths) { return paths.ImagesDir() + "/media"; }

Result<Media> readMedia(const std::string& dir, const std::string& id) {
  // The ID becomes a file name, so it is checked before a path is made from it.
  if (!model::isUUID(id)) return fail("invalid media ID", &kinds::kInvalidArgument);
  auto text = storage::ReadFile(recordPath(dir, id));
  // An unknown ID is the caller's mistake: said without the store's paths.
  if (!text && text.error().sysErrno() == ENOENT) return fail("media not found", &kinds::kNotFound);
  if (!text) return fail(std::move(text).error());
  return decodeRecord(*text);
}

// Goes by m.kind, which must be set before the call.
std::string contentPath(const std::string& dir, const Media& m) {
  return dir + "/" + m.id + (m.kind == kKindISO ? ".iso" : ".qcow2");
}

std::string qcow2Backing(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  UniqueFd owned(fd);
  unsigned char head[20];
  auto n = preadFull(fd, reinterpret_cast<char*>(head), sizeof head, 0);
  if (!n || *n != sizeof head) return {};
  if (head[0] != 0x51 || head[1] != 0x46 || head[2] != 0x49 || head[3] != 0xFB) return {};
  const uint64_t offset = bigEndian(head + 8, 8);
  const uint64_t length = bigEndian(head + 16, 4);
  // Offset 0 means no backing file. The length bound caps the allocation below, and the offset
  // bound keeps the cast to off_t from turning negative.
  if (offset == 0 || length < 1 || length > 4096 || offset > static_cast<uint64_t>(INT64_MAX)) return {};
  std::string name(length, '\0');
  auto got = preadFull(fd, name.data(), name.size(), static_cast<off_t>(offset));
  if (!got || *got != length) return {};
  return name;
}

// The comparison is textual, with no path resolved: for dir "/r/media", "/r/media/ab.qcow2" has
// its last slash at 8, the length of dir, and gives "ab". The result is not checked to be a UUID.
std::string mediaIDForPath(const std::string& dir, const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || path.compare(0, slash, dir) != 0 || slash != dir.size()) return {};
  std::string_view name = std::string_view(path).substr(slash + 1);
  if (!name.ends_with(".qcow2")) return {};
  name.remove_suffix(6);
  return std::string(name);
}

// ---------------------------------------------------------------------------

Library::Library(engine::Engine& e, image::Tools tools)
    : e_(e), tools_(std::move(tools)), dir_(mediaDir(e.Paths())) {}

Result<Media> Library::GetMedia(const std::string& id) const { return readMedia(dir_, id); }

// Gathers references of three kinds: the media image a manifest names, its attached ISOs, and the
// backing file named in each disk's header. IDs are taken as they stand, so one may have no
// record.
Result<std::set<std::string>> Library::usedMedia() const {
  std::set<std::string> used;
  auto refer = [&](const model::VMManifest& m) {
    if (m.Image.starts_with(kMediaImagePrefix)) used.insert(m.Image.substr(kMediaImagePrefix.size()));
    for (const auto& id : m.ISOs) used.insert(id);
    for (const auto& d : m.Disks) {
      const std::string base = qcow2Backing(e_.Paths().VMDiskDir(m.ID) + "/" + d.ID + ".qcow2");
      if (std::string id = mediaIDForPath(dir_, base); !id.empty()) used.insert(std::move(id));
    }
  };
  // An error here fails the whole call rather than giving a shorter set, which DeleteMedia would
  // take as leave to remove.
  auto all = KILN_TRY(e_.VMStore().List());
  for (const auto& m : all.records) refer(m);
  // A manifest that does not load still names what it decodes to.
  for (const auto& b : all.broken) {
    if (b.decoded) refer(*b.decoded);
  }
  return used;
}

Result<std::vector<Media>> Library::ListMedia() const {
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir_, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return std::vector<Media>{};
    return failErrno(ec.value(), "read " + dir_);
  }
  for (const auto& entry : it) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  // Done once for the whole listing, as it loads the VM manifests and reads the headers of their
  // disks.
  const std::set<std::string> used = KILN_TRY(usedMedia());
  std::vector<Media> out;
  for (const auto& name : names) {
    if (!name.ends_with(".json")) continue;
    // Drops ".json", 5 characters. A stem that is not a UUID fails in readMedia and ends the
    // listing.
    Media m = KILN_TRY(GetMedia(name.substr(0, name.size() - 5)));
    m.in_use = used.contains(m.id);
    out.push_back(std::move(m));
  }
  return out;
}

Status Library::runQemuImg(const Context& ctx, std::vector<std::string> args, std::string_view what) const {
  const std::string qemuImg = tools_.qemuImg.empty() ? KILN_TRY(qemu::Locate("qemu-img")) : tools_.qemuImg;
  platform::CommandRunner& runner = tools_.runner ? *tools_.runner : platform::defaultRunner();
  auto r = runner.run(ctx, platform::Command{.program = qemuImg, .args = std::move(args)});
  if (r.status) return {};
  const Error& cause = r.status.error();
  ErrorId id = cause.is(&kCanceled) ? &kCanceled : cause.is(&kDeadlineExceeded) ? &kDeadlineExceeded : nullptr;
  return fail(Error(fmt::format("{}: {}: {}", what, cause.message(), trimSpace(r.output)), id));
}

Status Library::writeRecord(const Media& m) const {
  return storage::WriteFile(recordPath(dir_, m.id), encodeRecord(m), 0600);
}

Result<Media> Library::CreateMedia(const Context& ctx, std::string_view name, int64_t sizeGiB, api::BodyStream* iso) {
  const std::string trimmed(trimSpace(name));
  if (trimmed.empty()) return fail("name is required", &kinds::kInvalidArgument);
  if (!iso && (sizeGiB < 1 || sizeGiB > image::kMaxCapacityGiB)) {
    return fail("size must be between 1 and 65536 GiB", &kinds::kInvalidArgument);
  }
  KILN_TRY(storage::EnsurePrivateDir(dir_));
  Media m{.id = newUUID(), .name = trimmed};
  std::string content;
  if (iso) {
    m.kind = std::string(kKindISO);
    content = contentPath(dir_, m);
    // Both guards are set before the upload starts, so an error returned by KILN_TRY clears what
    // was written. After the rename the first has nothing left to remove.
    RemoveOnExit part(content + ".part"), target(content);
    const Written w = KILN_TRY(writeUpload(ctx, *iso, content + ".part"));
    KILN_TRY(storage::Rename(content + ".part", content));
    m.sha256 = w.sha256;
    target.keep();
  } else {
    m.kind = std::string(kKindImage);
    m.size_gib = sizeGiB;
    content = contentPath(dir_, m);
    RemoveOnExit target(content);
    KILN_TRY(runQemuImg(ctx, {"create", "-f", "qcow2", content, fmt::format("{}G", sizeGiB)}, "create image"));
    if (::chmod(content.c_str(), 0600) != 0) return failErrno(errno, "chmod " + content);
    target.keep();
  }
  // The guards are gone by now, so a failed record write removes the content by hand; a content
  // file without a record would be neither listed nor found by DeleteMedia.
  if (auto written = writeRecord(m); !written) {
    (void)storage::RemoveFile(content);
    return fail(std::move(written).error());
  }
  return m;
}

Result<Media> Library::UploadImage(const Context& ctx, std::string_view name, api::BodyStream& content) {
  const std::string trimmed(trimSpace(name));
  if (trimmed.empty()) return fail("name is required", &kinds::kInvalidArgument);
  KILN_TRY(storage::EnsurePrivateDir(dir_));
  Media m{.id = newUUID(), .name = trimmed, .kind = std::string(kKindImage)};
  const std::string target = contentPath(dir_, m);
  const std::string part = target + ".part", normalized = target + ".normalized";
  RemoveOnExit removePart(part), removeNormalized(normalized);
  const Written w = KILN_TRY(writeUpload(ctx, content, part));
  // The hash covers the bytes as sent, so it need not match the converted file that is kept.
  m.sha256 = w.sha256;

  image::Tools tools = tools_;
  if (tools.qemuImg.empty()) tools.qemuImg = KILN_TRY(qemu::Locate("qemu-img"));
  auto inspected = image::InspectStandalone(ctx, part, tools);
  if (!inspected) {
    // qemu-img names the file it read: the uploader knows it by its own
    // name, and the store's paths are not theirs to see.
    std::string why = inspected.error().message();
    // The loop ends because the replacement cannot contain `part`: that path holds an ID made
    // after the name was sent.
    for (size_t at; (at = why.find(part)) != std::string::npos;) why.replace(at, part.size(), trimmed);
    return fail(Error(why, &kinds::kInvalidArgument));
  }
  const image::DiskInfo info = *inspected;
  const uint64_t needed = info.actual_size > 0 ? static_cast<uint64_t>(info.actual_size) : w.bytes;
  if (KILN_TRY(MediaFreeBytes()) < needed) {
    return fail("not enough free disk space to convert this image");
  }
  KILN_TRY(runQemuImg(ctx, {"convert", "-f", info.format, "-O", "qcow2", part, normalized}, "normalize image"));
  if (::chmod(normalized.c_str(), 0600) != 0) return failErrno(errno, "chmod " + normalized);
  // Rounds up to whole GiB: 1.5 GiB plus one GiB less a byte divides to 2, while exactly 2 GiB
  // stays 2.
  m.size_gib = (info.virtual_size + image::kGiB - 1) / image::kGiB;
  KILN_TRY(storage::Rename(normalized, target));
  if (auto written = writeRecord(m); !written) {
    (void)storage::RemoveFile(target);
    return fail(std::move(written).error());
  }
  return m;
}

Status Library::DeleteMedia(const Context& ctx, const std::string& id) {
  // Taken before the lookup and held to the end, so no other holder of this lock can add a
  // reference between the in-use test and the removal.
  storage::LockFile lock = KILN_TRY(e_.LockMedia(ctx));
  const Media m = KILN_TRY(GetMedia(id));
  if (KILN_TRY(usedMedia()).contains(m.id)) {
    return fail("media is in use by a virtual machine", &kinds::kConflict);
  }
  // The record goes first: if the content then stays behind, the library no longer shows the item,
  // where the other order could leave a record pointing at nothing.
  KILN_TRY(storage::RemoveFile(recordPath(dir_, m.id)));
  (void)storage::RemoveFile(contentPath(dir_, m));
  return {};
}

Result<uint64_t> Library::MediaFreeBytes() const {
  // Asks about ImagesDir because the media directory below it may not exist before the first item
  // is made.
  const platform::FileSystemSpace space = KILN_TRY(platform::fileSystemSpace(e_.Paths().ImagesDir()));
  return space.available;
}

Status Library::validateMedia(const std::vector<std::string>& isos, const std::vector<std::string>& bootOrder,
                              const std::vector<std::string>& dataDiskIDs) const {
  return e_.CheckMedia(isos, bootOrder, dataDiskIDs);
}

Status Library::UpdateMediaContext(const Context& ctx, const std::string& ref, const MediaSettings& settings) {
  // Only the ID is used from this load; the manifest is read again under the VM's lock, so that
  // Save does not write back an older state.
  const model::VMManifest resolved = KILN_TRY(e_.VMStore().Resolve(ref));
  storage::LockFile lifecycle = KILN_TRY(e_.Runtime().LockContext(ctx, resolved.ID));
  if (e_.Runtime().Status(resolved.ID).running()) {
    return fail("stop the VM before changing media", &kinds::kConflict);
  }
  model::VMManifest m = KILN_TRY(e_.VMStore().Load(resolved.ID));
  // Held through Save, so an ISO that passed the check cannot be deleted before the manifest names
  // it. It comes after the VM's lock; taking the two in the opposite order elsewhere could
  // deadlock.
  storage::LockFile media = KILN_TRY(e_.LockMedia(ctx));
  std::vector<std::string> disks;
  for (const auto& d : m.Disks) disks.push_back(d.ID);
  KILN_TRY(validateMedia(settings.isos, settings.boot_order, disks));
  m.ISOs = settings.isos;
  m.BootOrder = settings.boot_order;
  return e_.VMStore().Save(m);
}

// ---------------------------------------------------------------------------

namespace {

// Answers no lookup until at() has made an instance with a directory; the registered instance
// itself stays without one.
class Service : public engine::MediaLibrary {
 public:
  Service() = default;
  explicit Service(std::string dir) : dir_(std::move(dir)) {}

  Result<engine::MediaRef> get(const std::string& id) override {
    if (dir_.empty()) return fail("media library has no data directory");
    const Media m = KILN_TRY(readMedia(dir_, id));
    return engine::MediaRef{.Kind = m.kind, .Path = contentPath(dir_, m), .SizeGiB = m.size_gib};
  }
  std::shared_ptr<engine::MediaLibrary> at(const config::Paths& paths) override {
    return std::make_shared<Service>(mediaDir(paths));
  }

 private:
  std::string dir_;
};

}  // namespace

std::shared_ptr<engine::MediaLibrary> mediaService() { return std::make_shared<Service>(); }

}  // namespace kiln::modules::media
