/*
 * Binds the job names of VMs, the image catalog and the boot reconcile to calls on the Engine. An
 * action gets its job's target from the RunEnv and hands back an Outcome, which pairs a result id
 * with a Status. Actions without a payload go through simple(), which reports the target as the
 * result; creation and the boot reconcile build their own Outcome because their result is not the
 * target as given. The boot reconcile in turn submits "vm.start" jobs that are handled by the
 * action registered here.
 */
#include "modules/vm/actions.h"

#include "jobs/submitter.h"
#include "modules/vm/payloads.h"

namespace kiln::modules::vm {

namespace {

using jobs::Action;
using jobs::NoPayload;
using jobs::Outcome;
using jobs::RunEnv;

// Pairs the Status with the job's target, so the result names the VM on failure as well as on
// success.
Outcome onTarget(const RunEnv& env, Status st) { return {env.target, std::move(st)}; }

// What a finished VM job changes: the VM list, and the disks, storage and
// USB devices a VM holds.
std::vector<std::string> vmDomains() { return {"vms", "disks", "storage", "usb"}; }

// An action on one VM, with no payload, reported with the VM as result.
Action<NoPayload> simple(std::string name, std::string label,
                         std::function<Status(engine::Engine&, const RunEnv&)> fn, engine::Engine& e,
                         std::vector<std::string> invalidates = vmDomains()) {
  // The closure owns fn but holds the Engine by reference, which is why the Engine has to outlive
  // the table.
  return {.name = std::move(name),
          .label = std::move(label),
          .invalidates = std::move(invalidates),
          .run = [fn = std::move(fn), &e](RunEnv& env, const NoPayload&) { return onTarget(env, fn(e, env)); }};
}

// The Engine's boot reconcile, then one "vm.start" job per autostart VM
// that is not running. The result is "host" also when a step failed.
Outcome bootReconcile(engine::Engine& e, RunEnv& env) {
  // Failures are collected in errs and joined at the end instead of ending the job at the first
  // one.
  const std::string result = "host";
  std::vector<Error> errs;
  // A failed reconcile does not keep the autostart VMs from being queued.
  if (auto st = e.BootReconcile(env.ctx); !st) errs.push_back(st.error());
  auto targets = e.AutostartTargets();
  if (!targets) {
    errs.push_back(targets.error());
    return {result, fail(Error::join(errs))};
  }
  // One refused submission does not stop the loop: with three targets and the second refused, the
  // first and third are still queued and the job fails with "enqueue start" and the second id.
  for (const auto& id : *targets) {
    env.ctx.logger().info("Queuing autostart", {{"vm", id}});
    auto job = env.jobs.Submit(env.ctx, jobs::request(std::string(kStart), id, NoPayload{}));
    if (!job) errs.push_back(job.error().wrap(fmt::format("enqueue start {}", id)));
  }
  if (errs.empty()) return {result, {}};
  return {result, fail(Error::join(errs))};
}

}  // namespace

// KILN_TRY ends the registration at the first add that fails; nothing here takes back the actions
// added before it.
Status registerActions(jobs::ActionTable& t, engine::Engine& e) {
  KILN_TRY(t.add(Action<CreateVM>{.name = std::string(kCreate),
                                   .label = "Create virtual machine",
                                   .invalidates = vmDomains(),
                                   .run = [&e](RunEnv& env, const CreateVM& p) -> Outcome {
                                     // The VM's id exists only once the Engine has created it, so
                                     // the result is the new manifest's id, and empty when
                                     // creation fails.
                                     auto m = e.CreateVM(env.ctx, p.vm, p.sshKeys);
                                     if (!m) return {"", fail(std::move(m).error())};
                                     return {m->ID, {}};
                                   }}));
  // StartVM returns a value on success; an action reports only a Status, so the value is dropped
  // here.
  KILN_TRY(t.add(simple(std::string(kStart), "Start virtual machine", [](engine::Engine& e, const RunEnv& env) -> Status {
    auto r = e.StartVM(env.ctx, env.target);
    return r ? Status{} : fail(std::move(r).error());
  }, e)));
  KILN_TRY(t.add(simple("vm.shutdown", "Guest shutdown",
                        [](engine::Engine& e, const RunEnv& env) { return e.ShutdownVM(env.ctx, env.target); }, e)));
  // Reboot carries a payload, so it cannot use simple(), whose callback sees only the Engine and
  // the RunEnv.
  KILN_TRY(t.add(Action<Reboot>{.name = "vm.reboot",
                                 .label = "Reboot virtual machine",
                                 .invalidates = vmDomains(),
                                 .run = [&e](RunEnv& env, const Reboot& p) {
                                   return onTarget(env, e.RebootVM(env.ctx, env.target, p.force));
                                 }}));
  KILN_TRY(t.add(simple("vm.stop", "Stop virtual machine",
                        [](engine::Engine& e, const RunEnv& env) { return e.ForceStopVM(env.ctx, env.target); }, e)));
  KILN_TRY(t.add(simple("vm.delete", "Delete virtual machine",
                        [](engine::Engine& e, const RunEnv& env) { return e.DeleteVM(env.ctx, env.target); }, e)));
  KILN_TRY(t.add(Action<SetGuestSetup>{.name = "vm.guest-setup",
                                        .label = "Update guest setup",
                                        .invalidates = vmDomains(),
                                        .run = [&e](RunEnv& env, const SetGuestSetup& p) {
                                          return onTarget(env, e.SetGuestSetup(env.ctx, env.target, p.setup));
                                        }}));
  // Screenshots run every few seconds for every running VM: internal, and
  // shown only as a new preview.
  auto screenshot = simple(
      std::string(kScreenshot), "",
      [](engine::Engine& e, const RunEnv& env) { return e.ScreenshotVM(env.ctx, env.target); }, e, {});
  // The explicit {} above replaces the default vmDomains() with an empty list, so a screenshot
  // invalidates no domain.
  screenshot.isPrivate = true;
  KILN_TRY(t.add(std::move(screenshot)));
  // The target is a catalog key here, not a VM, and the job changes the catalog and the storage in
  // place of the VM domains.
  KILN_TRY(t.add(simple(
      "catalog.download", "",
      [](engine::Engine& e, const RunEnv& env) { return e.DownloadCatalogImage(env.ctx, env.target); }, e,
      {"catalog", "storage"})));
  // Written out because simple() would report the target and pass a const RunEnv, while
  // bootReconcile sets its own result and submits jobs through env.
  KILN_TRY(t.add(Action<NoPayload>{.name = std::string(kBootReconcile),
                                    .label = "Reconcile on boot",
                                    .invalidates = vmDomains(),
                                    .run = [&e](RunEnv& env, const NoPayload&) { return bootReconcile(e, env); }}));
  return {};
}

}  // namespace kiln::modules::vm
