// Building the cloud-init seed image: an ISO 9660 volume with Joliet names,
// labelled CIDATA, holding every file of a directory. macOS builds it with
// hdiutil, Linux with xorriso. Both builders are plain functions over a
// CommandRunner and are compiled everywhere, so each can be tested on any
// host; only MakeSeedImage's choice depends on the platform.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "platform/command.h"

namespace kiln::platform {

// The volume label the NoCloud data source looks for.
inline constexpr std::string_view kSeedVolumeLabel = "CIDATA";

// Builds `image` from the files in `sourceDir` with the platform's tool,
// replacing any old image.
Status MakeSeedImage(const Context& ctx, CommandRunner& runner, const std::string& image,
                     const std::string& sourceDir);

// macOS: locates hdiutil on `searchPath` (colon-separated), removes any old
// image and runs
//   hdiutil makehybrid -o <image> -iso -joliet -default-volume-name CIDATA <sourceDir>
// Failures: "hdiutil not found: <lookup error>", "hdiutil makehybrid: <error>:
// <combined output>".
Status MakeSeedImageHdiutil(const Context& ctx, CommandRunner& runner, const std::string& image,
                            const std::string& sourceDir, std::string_view searchPath);

// Linux: removes any old image and runs
//   xorriso -as mkisofs -output <image> -volid CIDATA -joliet -rational-rock <sourceDir>
// (ISO 9660 with Joliet and Rock Ridge names). Failure: "xorriso: <error>:
// <combined output>".
Status MakeSeedImageXorriso(const Context& ctx, CommandRunner& runner, const std::string& image,
                            const std::string& sourceDir);

}  // namespace kiln::platform
