// The hardware module's operations: changing a VM's name, CPUs, memory,
// boot disk size, tags and autostart, and powering the host off or
// rebooting it after its VMs were shut down.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace kiln::engine {
class Engine;
}
namespace kiln::platform {
class CommandRunner;
}

namespace kiln::modules::hardware {

// A hardware change; an absent member keeps its setting.
struct UpdateHardwareParams {
  std::optional<std::string> name;
  std::optional<bool> autostart;
  std::optional<int> cpus;
  std::optional<int> memory_mib;
  std::optional<int> disk_size_gib;
  std::optional<std::vector<std::string>> tags;  // empty: none

  bool operator==(const UpdateHardwareParams&) const = default;
};

// Applies `params` to the VM `ref` under its lifecycle lock (waiting for
// it until `ctx` ends) and saves the manifest once every check passed: a
// refused change leaves the manifest as it was. A rename keeps the VM's ID
// and may happen while it runs ("vm X already exists (ID)"); CPUs and
// memory change only while it is stopped ("stop the VM before changing CPU
// or memory"; "CPUs must be at least 1", "memory must be at least 64
// MiB"). The boot disk only grows ("disk shrinking is not supported"): an
// existing disk file is grown at once (live while the VM runs) and stays
// grown should the save fail; a disk not made yet is made at the new size
// on the next start. Tags are trimmed, without empty ones or repeats.
Status UpdateHardware(const Context& ctx, engine::Engine& engine, const std::string& ref,
                      const UpdateHardwareParams& params);

// How long a running VM's guest gets to power down before the host does.
inline constexpr std::chrono::seconds kHostPowerVMTimeout{90};

// Powers the host off or reboots it with the host's power command, run by
// `runner` under `ctx`; returns while the host goes down. Unless `force`,
// every running VM is first stopped (all at once, each given
// kHostPowerVMTimeout to power down); a VM that does not stop cleanly is
// logged and does not hold the host up. Failure: "host power command:
// <cause>: <output>".
Status PowerOffHost(const Context& ctx, engine::Engine& engine, platform::CommandRunner& runner, bool force);
Status RebootHost(const Context& ctx, engine::Engine& engine, platform::CommandRunner& runner, bool force);

}  // namespace kiln::modules::hardware
