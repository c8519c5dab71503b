#include "modules/hardware/actions.h"

#include "jobs/action.h"
#include "modules/hardware/payloads.h"
#include "platform/command.h"

namespace kiln::modules::hardware {

namespace {

using jobs::Action;
using jobs::Outcome;
using jobs::RunEnv;

// A hardware change shows in the VM list and in what the VM's disks take.
std::vector<std::string> vmDomains() { return {"vms", "disks", "storage"}; }

}  // namespace

Status registerActions(jobs::ActionTable& t, engine::Engine& e, std::shared_ptr<platform::CommandRunner> runner) {
  KILN_TRY(t.add(Action<HardwareChange>{.name = std::string(kUpdateHardware),
                                         .label = "Change VM hardware",
                                         .invalidates = vmDomains(),
                                         .run = [&e](RunEnv& env, const HardwareChange& p) -> Outcome {
                                           return {env.target, UpdateHardware(env.ctx, e, env.target, p.hardware)};
                                         }}));
  // Unless forced, the host's VMs are stopped first.
  KILN_TRY(t.add(Action<HostPower>{.name = std::string(kPowerOff),
                                    .label = "Power off host",
                                    .invalidates = {"vms"},
                                    .run = [&e, runner](RunEnv& env, const HostPower& p) -> Outcome {
                                      return {env.target, PowerOffHost(env.ctx, e, *runner, p.force)};
                                    }}));
  KILN_TRY(t.add(Action<HostPower>{.name = std::string(kReboot),
                                    .label = "Reboot host",
                                    .invalidates = {"vms"},
                                    .run = [&e, runner](RunEnv& env, const HostPower& p) -> Outcome {
                                      return {env.target, RebootHost(env.ctx, e, *runner, p.force)};
                                    }}));
  return {};
}

}  // namespace kiln::modules::hardware
