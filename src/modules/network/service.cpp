/*
 * Connects the engine's network needs and the network operations to the vnet and datapath code.
 * Reconciler and Workers are thin adapters: they share ownership of the host interfaces given to
 * the factories, which hand them out under their base types. networksOf instead bundles callbacks
 * that keep a reference to the Engine and ask it for VMs, runtime state and paths when they are
 * called, so an answer reflects that moment and not the time of construction.
 */
#include "modules/network/service.h"

#include "engine/engine.h"
#include "net/datapath.h"
#include "net/vnet.h"
#include "vm/driver.h"

namespace kiln::modules::network {

namespace {

class Reconciler : public engine::HostNetworks {
 public:
  explicit Reconciler(std::shared_ptr<host::Interfaces> host) : host_(std::move(host)) {}
  Status ensure(const Context& ctx, const vnet::Store& store, model::NetworkManifest& n) override {
    return vnet::Ensure(ctx, store, *host_, n, false);
  }
  Status applyAll(const Context& ctx, const vnet::Store& store) override {
    return vnet::Reconcile(ctx, store, *host_, false);
  }

 private:
  std::shared_ptr<host::Interfaces> host_;
};

class Workers : public vm::PortWorkers {
 public:
  explicit Workers(std::shared_ptr<host::Interfaces> host) : host_(std::move(host)) {}
  Status start(const std::string& dir, const std::string& bridge) override {
    return datapath::Start(Context::background(), dir, bridge, reaper_);
  }
  Status stop(const std::string& dir) override { return datapath::Stop(dir); }
  // Goes through the outcome of each port and joins the failures into one error, each named by
  // peer and bridge, so one bad port does not hide the others. Without failures the result is
  // success.
  Status reattach(const std::string& runDir) override {
    std::vector<Error> errs;
    for (auto& r : datapath::ReattachPorts(Context::background(), *host_, runDir)) {
      if (!r.Err) errs.push_back(r.Err.error().wrap(fmt::format("reattach {} to {}", r.Peer, r.Bridge)));
    }
    if (errs.empty()) return {};
    return fail(Error::join(errs));
  }
  Result<UniqueFd> connect(const std::string& socket) override { return datapath::Connect(socket); }

 private:
  std::shared_ptr<host::Interfaces> host_;
  platform::Reaper reaper_;  // workers this process started, collected when they end
};

}  // namespace

std::shared_ptr<vm::PortWorkers> portWorkers(std::shared_ptr<host::Interfaces> host) {
  return std::make_shared<Workers>(std::move(host));
}

std::shared_ptr<host::Interfaces> systemHost() {
  // The static is made on the first call, once even if threads race for it; later calls share the
  // same object.
  static const std::shared_ptr<host::Interfaces> kHost = host::newSystemInterfaces();
  return kHost;
}

std::shared_ptr<engine::HostNetworks> hostNetworks(std::shared_ptr<host::Interfaces> host) {
  return std::make_shared<Reconciler>(std::move(host));
}

vnet::Networks networksOf(engine::Engine& e, std::shared_ptr<host::Interfaces> host) {
  return vnet::Networks(vnet::NetworkDeps{
      .store = e.NetStore(),
      .host = host,
      .vms = [&e](const Context&) -> Result<std::vector<vnet::VMNetworkUse>> {
        std::vector<vnet::VMNetworkUse> out;
        // Builds one VM's entry. A null manifest, or one with an empty name, is listed under its
        // id, and a null one adds no networks.
        auto use = [&](const std::string& id, const model::VMManifest* m) -> Status {
          vnet::VMNetworkUse u{.Name = m && !m->Name.empty() ? m->Name : id,
                               .Running = e.Runtime().Status(id).running()};
          if (m) {
            for (const auto& nic : engine::exposeInterfaces(*m, e.MACPrefix())) u.Networks.push_back(nic.Network);
          }
          // A failure to read the pending change fails the whole listing, since an entry without
          // it could make a network look unused.
          if (u.Running) {
            auto pending = e.Runtime().PendingNetworkReferences(id);
            if (!pending) return fail(pending.error().wrap("inspect pending VM network change"));
            u.Pending = std::move(*pending);
          }
          out.push_back(std::move(u));
          return {};
        };
        auto all = KILN_TRY(e.VMStore().List());
        for (const auto& m : all.records) KILN_TRY(use(m.ID, &m));
        // A VM whose manifest does not load still uses the networks its
        // file names, as far as the file decodes.
        for (const auto& b : all.broken) KILN_TRY(use(b.id, b.decoded ? &*b.decoded : nullptr));
        return out;
      },
      .stopBridge = [&e](const Context&, const std::string& bridge) { return e.Runtime().StopBridge(bridge); },
      .reattachPorts = [&e, host](const Context& ctx) {
        return datapath::ReattachPorts(ctx, *host, e.Paths().RunDir());
      },
  });
}

}  // namespace kiln::modules::network
