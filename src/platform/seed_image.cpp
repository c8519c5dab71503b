/*
 * Builds a labelled ISO image from a directory with an external tool, hdiutil on macOS and xorriso
 * elsewhere. Both variants remove the old image, assemble a command and hand it to runTool, which
 * folds a failure and the tool's output into one error. Only MakeSeedImage depends on the
 * platform; the variants are compiled everywhere.
 */
#include "platform/seed_image.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "core/text.h"

namespace kiln::platform {

namespace {

// A stale image would otherwise be handed to the guest if the tool fails
// after leaving it alone; and neither tool overwrites reliably.
Status removeOldImage(const std::string& image) {
  // A missing file is fine, as on the first build.
  if (::unlink(image.c_str()) != 0 && errno != ENOENT) return failErrno(errno, fmt::format("remove {}", image));
  return {};
}

Status runTool(const Context& ctx, CommandRunner& runner, const Command& cmd, std::string_view what) {
  CommandResult r = runner.run(ctx, cmd);
  if (!r.status) return failf("{}: {}: {}", what, r.status.error().message(), trimSpace(r.output));
  return {};
}

}  // namespace

Status MakeSeedImageHdiutil(const Context& ctx, CommandRunner& runner, const std::string& image,
                            const std::string& sourceDir, std::string_view searchPath) {
  // The tool is looked up before the old image is removed, so a missing hdiutil leaves that image
  // in place.
  auto hdiutil = lookPath("hdiutil", searchPath);
  if (!hdiutil) return fail(std::move(hdiutil).error().wrap("hdiutil not found"));
  KILN_TRY(removeOldImage(image));
  Command cmd{*hdiutil,
              {"makehybrid", "-o", image, "-iso", "-joliet", "-default-volume-name", std::string(kSeedVolumeLabel),
               sourceDir},
              {},
              {},
              {}};
  return runTool(ctx, runner, cmd, "hdiutil makehybrid");
}

Status MakeSeedImageXorriso(const Context& ctx, CommandRunner& runner, const std::string& image,
                            const std::string& sourceDir) {
  KILN_TRY(removeOldImage(image));
  // "-as mkisofs" comes first because it makes xorriso read the options after it as mkisofs would.
  Command cmd{"xorriso",
              {"-as", "mkisofs", "-output", image, "-volid", std::string(kSeedVolumeLabel), "-joliet",
               "-rational-rock", sourceDir},
              {},
              {},
              {}};
  return runTool(ctx, runner, cmd, "xorriso");
}

Status MakeSeedImage(const Context& ctx, CommandRunner& runner, const std::string& image,
                     const std::string& sourceDir) {
#ifdef __APPLE__
  const char* path = std::getenv("PATH");
  // getenv returns null when PATH is unset, and a string_view must not be built from null.
  return MakeSeedImageHdiutil(ctx, runner, image, sourceDir, path != nullptr ? path : "");
#else
  return MakeSeedImageXorriso(ctx, runner, image, sourceDir);
#endif
}

}  // namespace kiln::platform
