#include "qemu/image_info.h"

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/text.h"
#include "platform/command.h"
#include "qemu/assets.h"

namespace kiln::qemu {

namespace {

using json = nlohmann::json;

Error undecodable(std::string_view what) { return Error(fmt::format("decode image info: {}", what)); }

// The integer member `key` of `row` (0 when absent).
Result<int64_t> integer(const json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || it->is_null()) return 0;
  int64_t v = 0;
  if (!integerFits(*it, v)) return fail(undecodable(fmt::format("{} is not an integer", key)));
  return v;
}

}  // namespace

Result<ImageInfo> parseImageInfo(std::string_view text) {
  auto parsed = parseJSON(text);
  if (!parsed) return fail(undecodable(parsed.error().message()));
  const json& doc = *parsed;
  if (!doc.is_object()) return fail(undecodable("not an object"));
  ImageInfo info;
  if (auto f = doc.find("format"); f != doc.end() && !f->is_null()) {
    if (!f->is_string()) return fail(undecodable("format is not a string"));
    info.format = f->get<std::string>();
  }
  auto list = doc.find("snapshots");
  if (list == doc.end() || list->is_null()) return info;
  if (!list->is_array()) return fail(undecodable("snapshots is not a list"));
  for (const auto& row : *list) {
    if (!row.is_object()) return fail(undecodable("a snapshot is not an object"));
    ImageSnapshot s;
    auto name = row.find("name");
    if (name == row.end() || !name->is_string()) return fail(undecodable("a snapshot has no name"));
    s.name = name->get<std::string>();
    s.vmStateSize = KILN_TRY(integer(row, "vm-state-size"));
    s.dateSec = KILN_TRY(integer(row, "date-sec"));
    info.snapshots.push_back(std::move(s));
  }
  return info;
}

Result<std::string> imageInfoText(const Context& ctx, const std::string& path, platform::CommandRunner& runner) {
  const std::string qemuImg = KILN_TRY(Locate("qemu-img"));
  auto r = runner.run(ctx, {.program = qemuImg, .args = {"info", "--output=json", "--force-share", path}});
  if (!r.status) return failf("{}: {}", r.status.error().message(), trimSpace(r.output));
  return std::move(r.output);
}

Result<ImageInfo> ReadImageInfo(const Context& ctx, const std::string& path) {
  return parseImageInfo(KILN_TRY(imageInfoText(ctx, path, platform::defaultRunner())));
}

}  // namespace kiln::qemu
