// The payloads of the hardware module's job actions.
#pragma once

#include "jobs/action.h"
#include "modules/hardware/hardware.h"

namespace kiln::modules::hardware {

// "vm.hardware": the change, under "hardware" (keys name, autostart, cpus,
// memory_mib, disk_size_gib, tags; only those the change has). Reading it
// checks the values' types only: the VM's own rules are the job's.
struct HardwareChange {
  UpdateHardwareParams hardware;
  static Result<HardwareChange> fromFields(const jobs::Fields& f);
  void toFields(jobs::Fields& f) const;
};

// "host.poweroff" and "host.reboot": whether the VMs are left running.
struct HostPower {
  bool force = false;
  static Result<HostPower> fromFields(const jobs::Fields& f);
  void toFields(jobs::Fields& f) const;
};

}  // namespace kiln::modules::hardware
