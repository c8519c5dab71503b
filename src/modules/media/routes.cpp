/*
 * Turns HTTP requests for media into Library calls and their results into JSON responses or error
 * statuses. The handlers of registerRoutes share one LazyLibrary, which builds the Library on the
 * first request; the domain has its own. Uploads take one path: the declared length and free space
 * are checked, then the body runs through LimitedBody and the multipart reader, and the first part
 * streams into the library. The other writes read their JSON or path parameter and leave checks of
 * the values to the library, whose message goes into the reply.
 */
#include "modules/media/routes.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/docs.h"
#include "api/domains.h"
#include "api/json_io.h"
#include "api/multipart.h"
#include "api/operations.h"
#include "api/resource_deps.h"
#include "core/text.h"
#include "engine/engine.h"
#include "image/image.h"
#include "modules/media/library.h"

namespace kiln::modules::media {

namespace {

using OrderedJson = nlohmann::ordered_json;
using api::Access;
using api::Request;
using api::Response;
namespace docs = api::docs;

using api::kMayBlock;
// Uploaded media show in the disk, storage and VM views.
constexpr std::string_view kMediaChanged[] = {"media", "disks", "storage", "vms"};
// The largest uploads: an ISO and a disk image. Their bodies stream to
// disk (never held in memory), bounded by these, not by the JSON limit.
constexpr size_t kISOLimit = 10737418240ULL;
// 64 times 1024^3 bytes, as the ISO limit above is 10 times 1024^3. The refusal texts and route
// descriptions state both figures in words, so a change here must be made there too.
constexpr size_t kImageLimit = 68719476736ULL;

// A read beyond an upload's limit.
const ErrorTag kOverLimit{"upload over its limit", ErrorKind::InvalidArgument};

// What one kind of upload accepts, and its words for what it refuses.
struct UploadRule {
  bool iso;  // an ISO, else a disk image
  // Counts the whole request body, multipart framing included, so the largest file that fits is
  // slightly smaller.
  uint64_t limit;
  std::string_view tooLarge;
  std::string_view noSpace;
  std::string_view notMultipart;
  std::string_view selectFile;
  // Matched against the end of the file name, ignoring case; the content is not looked at here.
  std::vector<std::string_view> extensions;
};

// The values go by position, and the texts share one type, so a swapped pair would compile and
// send the wrong message.
const UploadRule kISOUpload{true,
                            kISOLimit,
                            "ISO exceeds the 10 GiB upload limit",
                            "not enough free disk space for this ISO",
                            "expected multipart ISO upload",
                            "select an ISO file",
                            {".iso"}};
const UploadRule kImageUpload{false,
                              kImageLimit,
                              "image exceeds the 64 GiB upload limit",
                              "not enough free disk space for this image",
                              "expected multipart image upload",
                              "select a .qcow2 or .img disk image",
                              {".qcow2", ".img"}};

// A body the transport collected, read as a stream.
class CollectedBody : public api::BodyStream {
 public:
  // Keeps a view, not a copy: the body must outlive this object.
  explicit CollectedBody(std::string_view body) : rest_(body) {}
  Result<size_t> read(std::span<char> into) override {
    // Gives what is left up to the buffer's size, so once the view is used up it returns 0, the
    // end of the stream.
    const size_t n = std::min(into.size(), rest_.size());
    std::memcpy(into.data(), rest_.data(), n);
    rest_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view rest_;
};

// A stream that fails once more than `limit` bytes came through it.
class LimitedBody : public api::BodyStream {
 public:
  LimitedBody(api::BodyStream& body, uint64_t limit, std::string_view tooLarge)
      : body_(body), limit_(limit), tooLarge_(tooLarge) {}
  Result<size_t> read(std::span<char> into) override {
    // One byte beyond the limit is asked for, so that a body of exactly
    // the limit passes and a longer one fails.
    const uint64_t room = limit_ - std::min(total_, limit_) + 1;
    // With a limit of 10 and 8 bytes through, room is 3: two more bytes bring the total to 10 and
    // pass, a third makes 11 and fails. The min above keeps the subtraction from wrapping once the
    // total is over.
    if (into.size() > room) into = into.first(static_cast<size_t>(room));
    const size_t n = KILN_TRY(body_.read(into));
    total_ += n;
    // The tag lets uploadFailure answer 413 in place of 400. The total never falls, so later reads
    // fail as well.
    if (total_ > limit_) return fail(std::string(tooLarge_), &kOverLimit);
    return n;
  }

 private:
  api::BodyStream& body_;
  uint64_t limit_;
  std::string_view tooLarge_;
  uint64_t total_ = 0;
};

// The body length the request declares, or none (chunked, or HTTP/2
// without one).
std::optional<uint64_t> declaredLength(const Request& req) {
  const std::string_view v = trimSpace(req.header("Content-Length"));
  // Nineteen digits at most reach stoull: 9999999999999999999 still fits 64 unsigned bits, so it
  // cannot overflow. Longer or malformed values count as undeclared, and LimitedBody then does the
  // counting alone.
  if (v.empty() || v.size() > 19 || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return std::stoull(std::string(v));
}

bool endsWithFold(std::string_view s, std::string_view suffix) {
  // The length is compared first, since a suffix longer than the name would wrap the subtraction.
  // "DISK.ISO" ends with ".iso" here.
  return s.size() >= suffix.size() && api::equalFold(s.substr(s.size() - suffix.size()), suffix);
}

Response uploadFailure(const Error& e) { return api::errorResponse(e.is(&kOverLimit) ? 413 : 400, e.message()); }

// Refuses as early as it can: by declared length, then by free space, then by content type, all
// before anything is read from the body. The locals build on one another by reference, from the
// collected or streamed body through the limit to the form, so the library has to finish with the
// part before this returns.
Response upload(Library& lib, Request& req, const UploadRule& rule) {
  const std::optional<uint64_t> declared = declaredLength(req);
  if (declared && *declared > rule.limit) return api::errorResponse(413, rule.tooLarge);
  // Without a declared length there is no figure to hold against the free space, so that test is
  // skipped.
  if (declared) {
    auto free = lib.MediaFreeBytes();
    if (!free) return api::errorResponse(500, free.error().message());
    if (*free < *declared) return api::errorResponse(507, rule.noSpace);
  }
  CollectedBody collected(req.body);
  LimitedBody body(req.bodyStream ? *req.bodyStream : collected, rule.limit, rule.tooLarge);

  auto boundary = api::multipartBoundary(req.header("Content-Type"));
  if (!boundary) return api::errorResponse(400, rule.notMultipart);
  api::MultipartReader form(body, std::move(*boundary));
  auto part = form.nextPart();
  if (!part) {
    // Running over the limit before the first part is reached is a matter of size, not of form, so
    // it keeps its 413.
    if (part.error().is(&kOverLimit)) return uploadFailure(part.error());
    return api::errorResponse(400, rule.notMultipart);
  }
  const auto& header = *part;
  // The order matters: a form without parts gives no header, and a part may have no filename, so
  // each is tested before it is read. Only the first part counts; a form that sends another field
  // before the file is refused.
  const bool named = header && header->name == "file" && header->filename &&
                     std::any_of(rule.extensions.begin(), rule.extensions.end(),
                                 [&](std::string_view ext) { return endsWithFold(*header->filename, ext); });
  if (!named) return api::errorResponse(400, rule.selectFile);
  req.ctx.logger().info("Receiving upload", {{"field", header->name},
                                             {"filename", *header->filename},
                                             {"content_type", header->contentType},
                                             {"declared_bytes", declared.value_or(0)}});
  // The filename, extension included, becomes the item's name. The size is 0 because CreateMedia
  // ignores it when given a stream.
  auto made = rule.iso ? lib.CreateMedia(req.ctx, *header->filename, 0, &form.part())
                       : lib.UploadImage(req.ctx, *header->filename, form.part());
  if (!made) return uploadFailure(made.error());
  return api::writeOrderedJSON(201, toJSON(*made));
}

// The library of an Engine, made when first needed.
class LazyLibrary {
 public:
  // Holds deps by reference and touches deps.engine on first use, so both must still be there when
  // requests arrive.
  explicit LazyLibrary(const api::ResourceDeps& deps) : deps_(deps) {}
  Library& operator*() {
    // Requests may arrive together; call_once lets one build the Library while the rest wait for
    // it.
    std::call_once(once_, [this] { lib_ = std::make_unique<Library>(*deps_.engine); });
    return *lib_;
  }

 private:
  const api::ResourceDeps& deps_;
  std::once_flag once_;
  std::unique_ptr<Library> lib_;
};

Response listMedia(Library& lib) {
  auto all = lib.ListMedia();
  if (!all) return api::errorResponse(500, all.error().message());
  // Made as an array so that an empty library gives [] and not null.
  OrderedJson list = OrderedJson::array();
  for (const auto& m : *all) list.push_back(toJSON(m));
  return api::writeOrderedJSON(200, list);
}

Response createMedia(Library& lib, Request& req) {
  auto body = api::readJSON(req, {"name", "size_gib"});
  if (!body) return api::errorResponse(400, body.error().message());
  std::string name;
  int64_t size = 0;
  try {
    // Missing values become "" and 0, which CreateMedia refuses with its own words; a value of the
    // wrong type throws and is answered below.
    name = body->value("name", std::string());
    size = body->value("size_gib", int64_t{0});
  } catch (const nlohmann::json::exception&) {
    return api::errorResponse(400, "invalid request");
  }
  auto made = lib.CreateMedia(req.ctx, name, size, nullptr);
  if (!made) return api::errorResponse(400, made.error().message());
  return api::writeOrderedJSON(201, toJSON(*made));
}

// A list of strings under `key` (absent: empty); nullopt for any other
// value.
std::optional<std::vector<std::string>> stringsAt(const nlohmann::json& body, const char* key) {
  auto it = body.find(key);
  // null counts as absent. Of other values, ["a", "b"] gives two strings, while "a" or ["a", 1]
  // gives nullopt and so a 400.
  if (it == body.end() || it->is_null()) return std::vector<std::string>{};
  if (!it->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& v : *it) {
    if (!v.is_string()) return std::nullopt;
    out.push_back(v.get<std::string>());
  }
  return out;
}

Response updateMedia(Library& lib, Request& req) {
  auto body = api::readJSON(req, {"isos", "boot_order"});
  if (!body) return api::errorResponse(400, body.error().message());
  // A key left out gives an empty list, and the library replaces both lists: a body with isos
  // alone clears the boot order.
  auto isos = stringsAt(*body, "isos");
  auto boot = stringsAt(*body, "boot_order");
  if (!isos || !boot) return api::errorResponse(400, "isos and boot_order must be lists of text");
  MediaSettings settings{.isos = std::move(*isos), .boot_order = std::move(*boot)};
  if (auto updated = lib.UpdateMediaContext(req.ctx, req.decodedParam("id"), settings); !updated) {
    return api::errorResponse(400, updated.error().message());
  }
  return api::writeOrderedJSON(200, OrderedJson{{"isos", settings.isos}, {"boot_order", settings.boot_order}});
}

Response listImages(Library& lib) {
  std::vector<std::string> keys;
  for (const auto& img : image::Builtin()) keys.push_back(img.Name);
  auto all = lib.ListMedia();
  if (!all) return api::errorResponse(500, all.error().message());
  for (const auto& m : *all) {
    // ISOs are left out, while images made empty are listed like uploaded ones. The prefix must
    // match the one usedMedia looks for, or an item in use would look unused.
    if (m.kind == kKindImage) keys.push_back("media:" + m.id);
  }
  std::sort(keys.begin(), keys.end());
  return api::writeOrderedJSON(200, OrderedJson(keys));
}

Status registerSchemas(api::Operations& ops) {
  using docs::boolean;
  using docs::integer;
  using docs::object;
  using docs::str;
  using docs::strList;
  using docs::with;
  KILN_TRY(ops.addSchema("MediaSettings", object("A VM's media.", {{"isos", strList("Attached ISO media ids.")},
                                                                   {"boot_order", strList("Boot order entries.")}})));
  // Only the lower bound is in the schema; the upper one, 65536, is checked by CreateMedia.
  KILN_TRY(ops.addSchema("CreateMediaRequest",
                         object("An empty disk image.",
                                {{"name", str("Name.")}, {"size_gib", with(integer("Size in GiB."), {{"minimum", 1}})}},
                                {"name", "size_gib"})));
  // The properties mirror what toJSON writes for a Media; a field added there belongs here too.
  KILN_TRY(ops.addSchema("Media", object("An ISO or disk image.",
                                         {{"id", str("Media id.")},
                                          {"name", str("Name.")},
                                          {"kind", with(str("Kind."), {{"enum", {"iso", "image"}}})},
                                          {"size_gib", integer("Size in GiB.")},
                                          {"sha256", str("SHA-256 of the uploaded bytes (hex); empty for an image "
                                                         "made empty.")},
                                          {"in_use", boolean("Used by a VM.")}})));
  KILN_TRY(ops.addSchema(
      "Upload",
      object("A multipart upload.",
             {{"file", {{"type", "string"}, {"contentMediaType", "application/octet-stream"}, {"description", "The file."}}}},
             {"file"})));
  return {};
}

// Builds the documentation both upload routes share. Extensions and size are passed in apart from
// the UploadRule that enforces them, so the two have to be kept alike.
api::OperationDoc uploadDoc(std::string description, nlohmann::ordered_json extensions, size_t maxBytes,
                            std::string_view what) {
  return {.tag = "media",
          .description = std::move(description),
          .request = "Upload",
          .status = 201,
          .response = "Media",
          .errors = {{400, fmt::format("no multipart form, a first part other than the field \"file\" with a name of "
                                       "the accepted extensions, or {} the library refuses (or a body that ends "
                                       "early), in the library's words",
                                       what)}},
          .transport = api::Transport::Multipart,
          .responses = {{"507",
                         {{"description", fmt::format("Refused: the declared body is larger than the free space of "
                                                      "the media store ({}).",
                                                      what)},
                          {"content", {{"application/json", {{"schema", docs::ref("ErrorResponse")}}}}}}}},
          .hints = {{"upload", {{"field", "file"}, {"extensions", std::move(extensions)}, {"maxBytes", maxBytes}}}}};
}

}  // namespace

Response uploadISO(Library& lib, Request& req) { return upload(lib, req, kISOUpload); }
Response uploadImage(Library& lib, Request& req) { return upload(lib, req, kImageUpload); }

Status registerRoutes(api::Operations& ops, const api::ResourceDeps& deps) {
  KILN_TRY(registerSchemas(ops));
  // Each handler holds a share, so the library lives as long as the last of them. In **lib the
  // first star reaches the LazyLibrary, and the second makes or returns the Library.
  auto lib = std::make_shared<LazyLibrary>(deps);
  const std::vector<api::Operation> list = {
      {{"GET", "/images", "listImages", Access::User, kMayBlock},
       {.tag = "images",
        .description = "Lists the image keys accepted by createVM: catalog keys and \"media:<id>\" for uploaded disk "
                       "images.",
        .response = "text[]"},
       [lib](Request&) { return listImages(**lib); }},
      {{"GET", "/media", "listMedia", Access::User, kMayBlock},
       {.tag = "media", .description = "Lists ISO media and uploaded disk images.", .response = "[Media]"},
       [lib](Request&) { return listMedia(**lib); }},
      {{"POST", "/media", "createMedia", Access::Admin, kMayBlock, kMediaChanged},
       {.tag = "media",
        .description = "Creates an empty disk image of the given size in GiB.",
        .request = "CreateMediaRequest",
        .status = 201,
        .response = "Media",
        .errors = {{400, "an empty name, a size outside 1 to 65536 GiB, or qemu-img failing, in the library's "
                         "words"}}},
       [lib](Request& req) { return createMedia(**lib, req); }},
      {{"POST", "/media/iso", "uploadISO", Access::Admin, kMayBlock, kMediaChanged, kISOLimit, true},
       uploadDoc("Uploads an ISO (multipart form field \"file\", name ending .iso, at most 10 GiB).", {".iso"},
                 kISOLimit, "ISO"),
       [lib](Request& req) { return uploadISO(**lib, req); }},
      {{"POST", "/media/image", "uploadImage", Access::Admin, kMayBlock, kMediaChanged, kImageLimit, true},
       uploadDoc("Uploads a disk image (multipart form field \"file\", name ending .qcow2 or .img, at most 64 GiB; "
                 "raw or qcow2 without a backing file, stored as qcow2).",
                 {".qcow2", ".img"}, kImageLimit, "image"),
       [lib](Request& req) { return uploadImage(**lib, req); }},
      {{"DELETE", "/media/{id}", "deleteMedia", Access::Admin, kMayBlock, kMediaChanged},
       {.tag = "media",
        .description = "Deletes a media item that no VM uses.",
        .status = 204,
        .errors = {{400, "an ID that is not a UUID or names no media, or media a VM uses, in the library's words"}}},
       [lib](Request& req) {
         if (auto deleted = (**lib).DeleteMedia(req.ctx, req.decodedParam("id")); !deleted) {
           return api::errorResponse(400, deleted.error().message());
         }
         return Response{.status = 204};
       }},
      {{"PATCH", "/vms/{id}/media", "updateMedia", Access::Admin, kMayBlock, kMediaChanged},
       {.tag = "media",
        .description = "Sets a stopped VM's attached ISO media and boot order (\"disk\", \"iso:<id>\" of an attached "
                       "ISO, \"disk:<id>\" of a data disk).",
        .request = "MediaSettings",
        .response = "MediaSettings",
        .errors = {{400, "an unknown or running VM, an ISO that is not one or is named twice, or a boot entry that "
                         "is not allowed or named twice, in the library's words"}}},
       [lib](Request& req) { return updateMedia(**lib, req); }},
  };
  for (const auto& op : list) KILN_TRY(ops.add(op));
  return {};
}

Status registerDomains(api::Domains& domains, const api::ResourceDeps& deps) {
  // A Library apart from the one the routes use; both read the same files and cache nothing, so
  // their listings agree.
  auto lib = std::make_shared<LazyLibrary>(deps);
  return domains.addRoute("media", [lib](Request&) { return listMedia(**lib); });
}

}  // namespace kiln::modules::media
