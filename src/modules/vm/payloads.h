// The payloads of the VM module's job actions.
#pragma once

#include <string>
#include <vector>

#include "engine/engine.h"
#include "jobs/action.h"

namespace kiln::modules::vm {

// A creation request's JSON form (the keys of the API's CreateVMParams), as
// payloads and stored templates carry it, and back. Reading checks the
// fields' types only.
jobs::Fields createVMFields(const engine::CreateVMParams& params);
Result<engine::CreateVMParams> createVMParamsFrom(const jobs::Fields& fields);

// "vm.create": the creation request and the caller's SSH public keys;
// reading it runs the request's own checks (CheckCreateVMParams).
struct CreateVM {
  engine::CreateVMParams vm;
  std::vector<std::string> sshKeys;
  // The fields' values, unchecked (a failure: they are not this record).
  static Result<CreateVM> decode(const jobs::Fields& f);
  // decode, then the checks.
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
