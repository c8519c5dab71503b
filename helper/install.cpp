/*
 * Finds the embedded helper, compares its recorded hash with the file at the destination, and
 * writes only when they differ or that file cannot be read.
 */
#include "helper/install.h"

#include <filesystem>

#include "core/text.h"
#include "core/uuid.h"
#include "helperAssets.h"
#include "storage/storage.h"

namespace kiln::helper {

std::span<const EmbeddedFile> embeddedFiles() { return helperAssets(); }

Status Install(const std::string& dest) { return InstallFrom(embeddedFiles(), dest); }

Status InstallFrom(std::span<const EmbeddedFile> files, const std::string& dest) {
  const EmbeddedFile* f = findEmbedded(files, kHelperResource);
  // An entry with no bytes counts as absent, so an empty file never replaces a working helper.
  if (f == nullptr || f->begin == f->end) {
    return fail(fmt::format("this kiln build has no embedded {}; build with task build", kHelperName));
  }
  if (auto current = storage::ReadFile(dest); current && hexEncode(sha256(*current)) == f->sha256) {
    return {};
  }
  // A bare file name has an empty parent path, which leaves no directory to create.
  auto dir = std::filesystem::path(dest).parent_path();
  if (!dir.empty()) KILN_TRY(storage::MkdirAll(dir.string(), 0755));
  auto bytes = f->bytes();
  return storage::ReplaceFile(dest, std::string_view(bytes.data(), bytes.size()), 0755,
                              fmt::format(".{}-", kHelperName));
}

}  // namespace kiln::helper
