// The network operations of the system: create, apply, update, destroy and
// list networks, and the daemon's watcher that re-applies them. Built on
// reconciliation (vnet.h) and the network store; what they must know of
// VMs (which run, which networks they use) and of port workers comes in as
// functions, so this layer knows nothing of the VM runtime.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "manifest/network_store.h"
#include "model/types.h"
#include "platform/host.h"

namespace kiln::vnet {

// The input of create and update.
struct CreateNetworkParams {
  std::string Name;
  std::string Mode;  // empty: "bridge"
  std::string Uplink;
  std::string Parent;
  int Tag = 0;
  std::string Address;
  std::string Device;
  std::vector<std::string> Members;
  std::vector<model::VLAN> VLANs;

  bool operator==(const CreateNetworkParams&) const = default;
};

// The network `params` make under `id`, checked by every rule that needs
// nothing but the request (reserved names, what each mode needs, the
// stored network's rules: "invalid network: ..."). Create builds its
// network with it; CheckNetworkParams runs it before a job is queued.
Result<model::NetworkManifest> networkFor(const CreateNetworkParams& params, std::string id);
Status CheckNetworkParams(const CreateNetworkParams& params);

// One VM as network changes must consider it.
struct VMNetworkUse {
  std::string Name;
  bool Running = false;
  // The network references (ID or name) of its interfaces, the single
  // legacy interface included.
  std::vector<std::string> Networks;
  // Network references of an interface change that has not finished.
  std::vector<std::string> Pending;
};

// One repair of a VM port that had left its bridge.
struct Reattached {
  std::string Bridge;
  std::string Peer;
  Status Err;
};

struct NetworkDeps {
  Store store;
  std::shared_ptr<host::Interfaces> host;
  // Every VM; an error stops the operation that asked.
  std::function<Result<std::vector<VMNetworkUse>>(const Context&)> vms;
  // Stops the port worker of a native bridge (nothing running is success).
  std::function<Status(const Context&, const std::string& bridge)> stopBridge;
  // One round of port repair.
  std::function<std::vector<Reattached>(const Context&)> reattachPorts;
};

class Networks {
 public:
  explicit Networks(NetworkDeps deps);

  const Store& store() const { return deps_.store; }
  host::Interfaces& host() { return *deps_.host; }

  // The stored networks, and apart the manifests that do not load.
  Result<manifest::Listing<model::NetworkManifest>> List() const;
  // Saves a new network and applies it; a failed apply is rolled back
  // (host state destroyed, manifest removed).
  Result<model::NetworkManifest> Create(const Context& ctx, const CreateNetworkParams& params);
  // Resolve, then reconcile.
  Status Apply(const Context& ctx, const std::string& ref, bool dryRun);
  Status ApplyAll(const Context& ctx, bool dryRun);
  // Saves the changed settings under the host lock, then applies them; a
  // failed apply keeps the saved settings.
  Result<model::NetworkManifest> Update(const Context& ctx, const std::string& ref, const CreateNetworkParams& params);
  // Refuses while a running VM or an unfinished interface change uses the
  // network; stops the bridge's port worker, removes the host state, then
  // the manifest.
  Status Destroy(const Context& ctx, const std::string& ref);

  // One watcher round: reconcile every network, then repair VM ports.
  // Logs only a change of outcome against `last` (the previous round's
  // error text; empty: success), which it updates.
  void watchRound(const Context& ctx, std::string& last);
  // Runs a round every `interval`, the first one interval after the call,
  // until the context ends.
  void Watch(const Context& ctx, std::chrono::milliseconds interval = std::chrono::seconds(15));
  // One round of port repair, each repair logged.
  void reattachPorts(const Context& ctx);

 private:
  Status saveUpdate(const Context& ctx, const std::string& ref, const CreateNetworkParams& params,
                    model::NetworkManifest& out);
  Status requireStoppedForColdChange(const Context& ctx, const model::NetworkManifest& current,
                                     const CreateNetworkParams& params);

  NetworkDeps deps_;
};

}  // namespace kiln::vnet
