/*
 * Converts the network jobs' payloads between typed records and job fields. Each toFields writes
 * the keys its reader looks up, so a key added on one side is needed on the other.
 */
#include "modules/network/payloads.h"

#include "modules/fields.h"

namespace kiln::modules::network {

namespace fields = jobs::fields;

Result<Settings> Settings::fromFields(const jobs::Fields& f) {
  Settings s = KILN_TRY(decode(f));
  // Separate from decode so that a caller can tell unreadable fields from settings the rules
  // refuse.
  KILN_TRY(vnet::CheckNetworkParams(s.network));
  return s;
}

Result<Settings> Settings::decode(const jobs::Fields& f) {
  // Refers into `f` rather than copying the object.
  const jobs::Fields& j = *KILN_TRY(fields::object(f, "network"));
  Settings s;
  auto& p = s.network;
  KILN_TRY(fields::get(j, "name", p.Name));
  KILN_TRY(fields::get(j, "mode", p.Mode));
  KILN_TRY(fields::get(j, "uplink", p.Uplink));
  KILN_TRY(fields::get(j, "parent", p.Parent));
  KILN_TRY(fields::get(j, "tag", p.Tag));
  KILN_TRY(fields::get(j, "address", p.Address));
  KILN_TRY(fields::get(j, "device", p.Device));
  KILN_TRY(fields::get(j, "members", p.Members));
  KILN_TRY(records(j, "vlans", p.VLANs));
  return s;
}

void Settings::toFields(jobs::Fields& f) const {
  const auto& p = network;
  jobs::Fields j = jobs::Fields::object();
  j["name"] = p.Name;
  j["mode"] = p.Mode;
  j["uplink"] = p.Uplink;
  j["parent"] = p.Parent;
  j["tag"] = p.Tag;
  j["address"] = p.Address;
  j["device"] = p.Device;
  j["members"] = p.Members;
  // Set before the loop so that a network without VLANs gets an empty array instead of no key.
  j["vlans"] = jobs::Fields::array();
  for (const auto& v : p.VLANs) j["vlans"].push_back(model::toJSON(v));
  f["network"] = std::move(j);
}

Result<InterfaceChange> InterfaceChange::fromFields(const jobs::Fields& f) {
  // Only the fields are read here; no rules are checked.
  const jobs::Fields& j = *KILN_TRY(fields::object(f, "interface"));
  InterfaceChange c;
  KILN_TRY(fields::get(j, "id", c.interface.id));
  KILN_TRY(fields::get(j, "network", c.interface.network));
  KILN_TRY(fields::get(j, "mac", c.interface.mac));
  return c;
}

void InterfaceChange::toFields(jobs::Fields& f) const {
  f["interface"] = jobs::Fields{{"id", interface.id}, {"network", interface.network}, {"mac", interface.mac}};
}

}  // namespace kiln::modules::network
