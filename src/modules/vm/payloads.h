// The payloads of the VM module's job actions.
#pragma once

#include <string>
#include <vector>

#include "engine/engine.h"
#include "jobs/action.h"

namespace kiln::modules::vm {

// "vm.create": the creation request and the caller's SSH public keys.
struct CreateVM {
  engine::CreateVMParams vm;
  std::vector<std::string> sshKeys;
  static Result<CreateVM> fromFields(const jobs::Fields& f);
  void toFields(jobs::Fields& f) const;
};

// "vm.reboot": a hardware reset instead of a reboot through the guest.
struct Reboot {
  bool force = false;
  static Result<Reboot> fromFields(const jobs::Fields& f);
  void toFields(jobs::Fields& f) const;
};

// "vm.guest-setup": the new guest setup.
struct SetGuestSetup {
  engine::GuestSetupParams setup;
  static Result<SetGuestSetup> fromFields(const jobs::Fields& f);
  void toFields(jobs::Fields& f) const;
};

}  // namespace kiln::modules::vm
