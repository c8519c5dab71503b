// The payloads of the network module's job actions.
#pragma once

#include "engine/engine.h"
#include "jobs/action.h"
#include "net/networks.h"

namespace kiln::modules::network {

// "network.create" and "network.update": the network's settings, under
// "network" (keys name, mode, uplink, parent, tag, address, device,
// members, vlans); reading it runs the request's own checks
// (CheckNetworkParams).
struct Settings {
  vnet::CreateNetworkParams network;
  // The fields' values, unchecked (a failure: they are not this record).
  static Result<Settings> decode(const jobs::Fields& f);
  // decode, then the checks.
  static Result<Settings> fromFields(const jobs::Fields& f);
  void toFields(jobs::Fields& f) const;
};

// "vm.interface.add", "vm.interface.update" and "vm.interface.remove": the
// interface change, under "interface" (keys id, network, mac).
struct InterfaceChange {
  engine::InterfaceParams interface;
  static Result<InterfaceChange> fromFields(const jobs::Fields& f);
  void toFields(jobs::Fields& f) const;
};

}  // namespace kiln::modules::network
