/*
 * Fills the job action table with four network actions and three VM interface actions. Each one
 * ties a name to a payload type and a run function: network jobs go to the shared Networks,
 * interface jobs to the Engine. A run function hands back a target with a status, so an error from
 * the call becomes the outcome of the job.
 */
#include "modules/network/actions.h"

#include "jobs/action.h"
#include "modules/network/payloads.h"

namespace kiln::modules::network {

namespace {

using jobs::Action;
using jobs::NoPayload;
using jobs::Outcome;
using jobs::RunEnv;

// A finished network job changes what the network, host interface and VM
// lists show.
std::vector<std::string> invalidated() { return {"networks", "interfaces", "vms"}; }

}  // namespace

// The first add that fails ends the registration and leaves the earlier actions in the table. The
// run functions share ownership of `nets` but hold the Engine only by reference.
Status registerActions(jobs::ActionTable& t, std::shared_ptr<vnet::Networks> nets, engine::Engine& e) {
  KILN_TRY(t.add(Action<Settings>{.name = "network.create",
                                   .label = "Create network",
                                   .invalidates = invalidated(),
                                   .run = [nets](RunEnv& env, const Settings& p) -> Outcome {
                                     auto n = nets->Create(env.ctx, p.network);
                                     // There is no ID to report until Create succeeds, so a
                                     // failure gives an empty target; the other actions hand back
                                     // env.target either way.
                                     if (!n) return {"", fail(std::move(n).error())};
                                     return {n->ID, {}};
                                   }}));
  KILN_TRY(t.add(Action<Settings>{.name = "network.update",
                                   .label = "Edit network",
                                   .invalidates = invalidated(),
                                   .run = [nets](RunEnv& env, const Settings& p) -> Outcome {
                                     auto n = nets->Update(env.ctx, env.target, p.network);
                                     return {env.target, n ? Status{} : fail(std::move(n).error())};
                                   }}));
  KILN_TRY(t.add(Action<NoPayload>{.name = "network.apply",
                                    .label = "Apply network",
                                    .invalidates = invalidated(),
                                    .run = [nets](RunEnv& env, const NoPayload&) -> Outcome {
                                      // The false is the dry-run argument: this job changes the
                                      // host for real.
                                      return {env.target, nets->Apply(env.ctx, env.target, false)};
                                    }}));
  KILN_TRY(t.add(Action<NoPayload>{.name = "network.destroy",
                                    .label = "Delete network",
                                    .invalidates = invalidated(),
                                    .run = [nets](RunEnv& env, const NoPayload&) -> Outcome {
                                      return {env.target, nets->Destroy(env.ctx, env.target)};
                                    }}));
  // The action's name is also the operation given to the Engine, so one body serves all three. It
  // is captured by value because the pairs are gone when the loop ends, before a job runs.
  for (const auto& [action, label] : {std::pair{engine::kAddInterface, "Add VM interface"},
                                      {engine::kUpdateInterface, "Update VM interface"},
                                      {engine::kRemoveInterface, "Remove VM interface"}}) {
    KILN_TRY(t.add(Action<InterfaceChange>{
        .name = std::string(action),
        .label = label,
        .invalidates = invalidated(),
        .run = [&e, action](RunEnv& env, const InterfaceChange& p) -> Outcome {
          return {env.target, e.ManageInterfaceContext(env.ctx, env.target, action, p.interface)};
        }}));
  }
  return {};
}

}  // namespace kiln::modules::network
