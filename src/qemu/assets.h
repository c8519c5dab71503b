// The QEMU programs and the UEFI firmware the VM runtime needs.
//
// The executable may carry a gzip tar of a QEMU build, which the installer
// unpacks next to it (`Dir`); `Locate` prefers that tree and falls back to the
// search path. It always carries the arm64 UEFI code image, bzip2-compressed,
// which `EnsureContext` unpacks into the data directory before a VM starts.
// Both payloads are fingerprinted by SHA-256 so that unpacking happens only
// when the payload changed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace kiln::qemu {

// Bytes carried inside the executable.
using Payload = std::span<const char>;

// The bzip2-compressed UEFI code image.
Payload firmwarePayload();
// The gzip tar of a QEMU build; empty when this build carries none.
Payload qemuArchive();

// Inside the installed QEMU tree: the digest of the archive it came from
// (64 lower-case hex digits and a line feed).
inline constexpr std::string_view kArchiveDigestFile = ".archive-sha256";

// Inside the firmware directory: the unpacked image and the digest of the
// compressed payload it came from (64 hex digits, no line feed).
inline constexpr std::string_view kFirmwareFile = "kiln-aarch64-code.fd";
inline constexpr std::string_view kFirmwareDigestFile = "kiln-aarch64-code.fd.sha256";
// The size of the virt machine's first flash device.
inline constexpr uint64_t kFirmwareSize = 67108864;


// The installed QEMU tree for an executable at `executable`: its directory
// joined with "..", "lib", "kiln" and "qemu" (/usr/local/bin/kiln gives
// /usr/local/lib/kiln/qemu).
std::string Dir(const std::string& executable);

// The path of a QEMU program ("qemu-system-aarch64", "qemu-img"): the
// bundled tree of the running executable first, then $PATH.
// Failure: "<name> not found in the bundled QEMU or PATH: <lookup error>".
Result<std::string> Locate(const std::string& name);
// The same for a given executable path and search path.
Result<std::string> Locate(const std::string& name, const std::string& executable,
                           std::string_view searchPath);

// Installs the carried QEMU archive as the tree `prefix` (normally
// Dir(executable)). Gives true when it installed something, false when the
// build carries no archive or `prefix` already holds this archive. The new
// tree is built beside the old one and swapped in by renames.
Result<bool> Install(const std::string& prefix);
Result<bool> Install(const std::string& prefix, Payload archive);

// Where a tar entry lands inside the destination: its path without a leading
// "./" and without the top-level directory. Nothing for entries that would
// land outside (absolute, climbing with "..") or are the top directory.
std::optional<std::string> entryPath(std::string_view name);

// Whether a symbolic link at `rel` (an entryPath) pointing to `target`
// stays inside the destination when taken as written: a relative target
// that never climbs above the destination's top. extract also follows the
// links already unpacked, which this lexical check cannot see.
bool linkStaysInside(std::string_view rel, std::string_view target);

// Unpacks a gzip tar into `dest` (created when missing), dropping the
// top-level directory. Regular files are created exclusively, so a
// duplicate entry fails; symbolic links must stay inside `dest`; hard
// links and special files are skipped. Nothing is ever written through a
// symbolic link. Failure: "extract <entry>: <cause>".
Status extract(Payload archive, const std::string& dest);

// Makes sure `firmwareDir` holds the unpacked firmware image of the
// carried payload and gives its path. Does nothing when the digest file
// matches the payload and the image has the right size; otherwise unpacks
// it (through a ".part" file renamed into place) and writes the digest.
// Logs through ctx's logger; stops when ctx ends.
Result<std::string> EnsureContext(const Context& ctx, const std::string& firmwareDir);
// The same for another payload (tests).
Result<std::string> EnsureContext(const Context& ctx, const std::string& firmwareDir, Payload payload);

}  // namespace kiln::qemu
