// What `qemu-img info` tells about a disk image that the VM runtime and the
// snapshot checks look at: its format and the internal snapshots it holds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace kiln::platform {
class CommandRunner;
}

namespace kiln::qemu {

// One internal snapshot, as the image lists it.
struct ImageSnapshot {
  std::string name;
  int64_t vmStateSize = 0;  // bytes of saved memory and device state; 0 for a disk-only snapshot
  int64_t dateSec = 0;      // creation time, Unix seconds; 0 when unknown

  bool operator==(const ImageSnapshot&) const = default;
};

struct ImageInfo {
  std::string format;  // "qcow2", "raw", ...
  std::vector<ImageSnapshot> snapshots;  // in the order the image lists them
};

// Decodes the JSON document of `qemu-img info --output=json`: the members
// "format" and "snapshots" (each with "name", "vm-state-size" and
// "date-sec"); the others are ignored, and a missing list is empty.
// Failure: "decode image info: <what is wrong>".
Result<ImageInfo> parseImageInfo(std::string_view text);

// Runs `qemu-img info --output=json --force-share <path>` (shared access: it
// reads an image that a running QEMU holds open) through `runner`, bound to
// `ctx`, and gives what it printed. A run failure reads "<status>:
// <output>"; qemu-img is located as QEMU's programs are (Locate).
Result<std::string> imageInfoText(const Context& ctx, const std::string& path, platform::CommandRunner& runner);
// That text, decoded (with the real runner).
Result<ImageInfo> ReadImageInfo(const Context& ctx, const std::string& path);

}  // namespace kiln::qemu
