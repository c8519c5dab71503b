// Proving that a backup boots: a throw-away VM runs from copy-on-write
// overlays over the backup's disk files (the backup itself is only read),
// with no network and no first-boot seed, until its guest agent answers
// (or, without an agent, its serial console shows output past the
// firmware); then it is stopped and everything it made is removed. It
// never touches the VM the backup was taken from.
//
// The throw-away VM has an ID of its own (a new UUID), so its run
// directory, lifecycle lock and sockets are its own; the overlays live in
// that run directory. It gets the manifest's CPUs, memory and boot order
// and the firmware every VM starts with. A guest whose console reaches a
// prompt (consoleBoot) is given 20 more seconds for its agent to answer
// before the console counts as the proof.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "model/types.h"

namespace kiln::engine {
class Engine;
}

namespace kiln::modules::backups {

struct BootCheckRequest {
  std::string backupDir;           // the finished backup's directory
  // Its disk file names: "disk.qcow2" (the boot disk) and "<disk-id>.qcow2"
  // (data disks, attached in the manifest's order); anything else is an
  // invalid request.
  std::vector<std::string> disks;
  model::VMManifest manifest;      // its manifest.yml: CPUs, memory, disk order
  std::chrono::seconds limit{600};  // for the whole check, boot included
};

struct BootCheckResult {
  bool ok = false;
  std::string method;   // how the guest was seen: "guest-agent" or "serial-console"
  std::string reason;   // why the check failed; empty when it passed
  int64_t duration_ms = 0;  // from the launch until the guest answered (or the check ended)
};

// What a guest's serial console log shows of its boot, by the rule the
// check goes by when no guest agent answers: Booted once the Linux kernel
// has started ("Booting Linux" or "Linux version") and the log then ends at
// a prompt waiting for input ("login: ", "# " or "$ "); Panicked at a
// kernel panic (its line in `detail`); Nothing otherwise (firmware and boot
// loader output alone never count).
enum class ConsoleBoot { Nothing, Booted, Panicked };
ConsoleBoot consoleBoot(std::string_view log, std::string* detail = nullptr);

// Runs the check. A guest that does not boot, a damaged disk file or a
// QEMU that will not start is a result with `ok` false and its reason;
// an error means the check could not be run at all (the caller's context
// ended, the run directory could not be made). Cleans up on every way out.
Result<BootCheckResult> CheckBackupBoots(const Context& ctx, engine::Engine& e, const BootCheckRequest& request);

}  // namespace kiln::modules::backups
