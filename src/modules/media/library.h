// The media library: installation ISOs and disk images in Root/images/media,
// uploaded or made empty, the media VMs refer to, and a VM's ISOs and boot
// order.
//
// Each item is a record <id>.json (the Media record as compact JSON, mode
// 0600) beside its content, <id>.iso or <id>.qcow2 (an image is always
// qcow2). Content arrives under <id>.iso.part or <id>.qcow2.part and an
// uploaded image is converted under <id>.qcow2.normalized; neither is left
// behind by a failure. Media a VM refers to (its image, its ISOs, the image
// a data disk is layered on) cannot be deleted: deletion and everything
// that makes a VM refer to media hold the Engine's media lock.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/http.h"
#include "config/paths.h"
#include "core/context.h"
#include "core/error.h"
#include "engine/services.h"
#include "image/image.h"

namespace kiln::engine {
class Engine;
}

namespace kiln::modules::media {

inline constexpr std::string_view kKindISO = "iso";
inline constexpr std::string_view kKindImage = "image";

// A media item.
struct Media {
  std::string id;
  std::string name;
  std::string kind;  // kKindISO or kKindImage
  int64_t size_gib = 0;  // an image's capacity; 0 for an ISO
  std::string sha256;  // of the uploaded bytes, lower-case hex; "" for an image made empty
  bool in_use = false;  // listing only: a VM refers to it
};

// The API's form: id, name, kind, size_gib, sha256, in_use.
nlohmann::ordered_json toJSON(const Media& m);

// A VM's media.
struct MediaSettings {
  std::vector<std::string> isos;
  std::vector<std::string> boot_order;
};

// Root/images/media.
std::string mediaDir(const config::Paths& paths);

// The record of media `id` in `dir`. The ID must be a UUID ("invalid media
// ID"); a failure to read the record is given unchanged.
Result<Media> readMedia(const std::string& dir, const std::string& id);
// The content file of `m` in `dir`: <id>.iso for an ISO, else <id>.qcow2.
std::string contentPath(const std::string& dir, const Media& m);

// The backing file name a qcow2 file's header names; "" when the file is
// not qcow2, names none, or cannot be read.
std::string qcow2Backing(const std::string& path);
// The media ID of an image file of the media directory `dir` ("<dir>/<id>.qcow2");
// "" for any other path.
std::string mediaIDForPath(const std::string& dir, const std::string& path);

// The library of an Engine's data directory; `e` outlives it. `tools`
// locate qemu-img (tests may name it).
class Library {
 public:
  explicit Library(engine::Engine& e, image::Tools tools = {});

  const std::string& dir() const { return dir_; }

  Result<Media> GetMedia(const std::string& id) const;
  // Every item in name order of its record, `in_use` set; a missing
  // directory is an empty library. The first item that does not read
  // ends the listing with its error.
  Result<std::vector<Media>> ListMedia() const;
  // The IDs of the media any VM refers to.
  Result<std::set<std::string>> usedMedia() const;

  // With `iso`: an ISO named `name` with the stream's content; without: an
  // empty qcow2 image of `sizeGiB` GiB (1 to 65536).
  Result<Media> CreateMedia(const Context& ctx, std::string_view name, int64_t sizeGiB, api::BodyStream* iso);
  // A disk image named `name` from the stream's content: raw or qcow2,
  // self-contained, stored converted to qcow2.
  Result<Media> UploadImage(const Context& ctx, std::string_view name, api::BodyStream& content);
  // Removes an item no VM refers to.
  Status DeleteMedia(const Context& ctx, const std::string& id);
  // What a writer may still use of the file system holding Root/images.
  Result<uint64_t> MediaFreeBytes() const;

  // `isos` and `bootOrder` as a VM with data disks `dataDiskIDs` may have
  // them (the Engine's CheckMedia, lookups failing as GetMedia fails).
  Status validateMedia(const std::vector<std::string>& isos, const std::vector<std::string>& bootOrder,
                       const std::vector<std::string>& dataDiskIDs) const;
  // Sets the ISOs and boot order of the stopped VM `ref`.
  Status UpdateMediaContext(const Context& ctx, const std::string& ref, const MediaSettings& settings);

 private:
  Status runQemuImg(const Context& ctx, std::vector<std::string> args, std::string_view what) const;
  Status writeRecord(const Media& m) const;

  engine::Engine& e_;
  image::Tools tools_;
  std::string dir_;
};

// The Engine's media service over this library's files: an item's kind,
// content file and size by ID (Engine::Media, launch preparation). Made
// without a data directory, as modules register services; each Engine
// takes the one of its own (MediaLibrary::at).
std::shared_ptr<engine::MediaLibrary> mediaService();

}  // namespace kiln::modules::media
