/*
 * Serves the network and VM interface API. Reads are answered directly, while changes are checked
 * for form, queued as jobs and documented as answering 202. Request bodies pass through the same
 * payload records the jobs use, so both share one set of keys. The Engine is looked up when a
 * handler runs, never during registration, because a server built only for its document has none.
 * The event domains reuse the functions behind the list routes.
 */
#include "modules/network/routes.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "api/docs.h"
#include "api/domains.h"
#include "api/errors.h"
#include "api/job_submit.h"
#include "api/json_io.h"
#include "api/operations.h"
#include "api/resource_deps.h"
#include "engine/engine.h"
#include "model/json.h"
#include "modules/network/payloads.h"
#include "modules/network/service.h"

namespace kiln::modules::network {

namespace {

using nlohmann::json;
using OrderedJson = nlohmann::ordered_json;
using api::Access;
using api::Request;
using api::Response;
namespace docs = api::docs;

using api::kMayBlock;

// A network's settings from a request body; nullopt when unreadable
// (unknown keys included, in the body and in its VLANs).
std::optional<Settings> settingsFrom(const api::Request& req) {
  auto body = api::readJSON(req, {"name", "mode", "uplink", "parent", "tag", "address", "device", "members", "vlans"});
  if (!body) return std::nullopt;
  // The key check above covers only the top level, so each VLAN is checked here. A "vlans" that is
  // not an array is left for decode to deal with.
  if (auto it = body->find("vlans"); it != body->end() && it->is_array()) {
    for (const auto& v : *it) {
      if (!v.is_object() || !api::rejectUnknownKeys(v, {"parent", "tag", "borrowed", "device"})) return std::nullopt;
    }
  }
  // decode expects the job's layout, so the body is wrapped: {"name": "lab"} becomes {"network":
  // {"name": "lab"}}. It is decode and not fromFields because a refused rule would end as nullopt
  // here and lose its message; submitSettings runs the rules itself.
  auto s = Settings::decode(jobs::Fields{{"network", std::move(*body)}});
  if (!s) return std::nullopt;
  return std::move(*s);
}

// An interface change from a request body; nullopt when unreadable.
std::optional<engine::InterfaceParams> interfaceFrom(const api::Request& req) {
  // An "id" is accepted in the body, but submitChange replaces it with the one from the path.
  auto body = api::readJSON(req, {"id", "network", "mac"});
  if (!body) return std::nullopt;
  auto c = InterfaceChange::fromFields(jobs::Fields{{"interface", std::move(*body)}});
  if (!c) return std::nullopt;
  return c->interface;
}

// The network operations of an Engine, made when first needed.
class LazyNetworks {
 public:
  // Keeps only the reference, so it can be made while `deps` has no Engine. The Engine has to be
  // there by the first use.
  explicit LazyNetworks(const api::ResourceDeps& deps) : deps_(deps) {}
  vnet::Networks* operator->() {
    // Handlers may run at the same time: the first caller makes the object and the others wait for
    // it. If making it throws, the next call tries again.
    std::call_once(once_, [this] { nets_ = std::make_unique<vnet::Networks>(networksOf(*deps_.engine)); });
    return nets_.get();
  }

 private:
  const api::ResourceDeps& deps_;
  // A once_flag can be neither copied nor moved, which is why the handlers share this object
  // through a shared_ptr.
  std::once_flag once_;
  std::unique_ptr<vnet::Networks> nets_;
};

Status registerSchemas(api::Operations& ops) {
  using docs::integer;
  using docs::listOf;
  using docs::object;
  using docs::str;
  using docs::strList;
  using docs::with;
  using model::NetworkManifest;
  // The stored network's schema. The settings below take several fields from the same record
  // through fieldOf, so those rules are stated once.
  KILN_TRY(docs::addRecord<NetworkManifest>(ops));
  // A network's settings carry the stored network's rules.
  KILN_TRY(ops.addSchema(
      "CreateNetworkParams",
      object("A network's settings.",
             {{"name", docs::fieldOf<NetworkManifest>(
                           "name", {{"description", "Name; \"user\" and names starting \"vmnet-\" are reserved."}})},
              {"mode", docs::fieldOf<NetworkManifest>("mode", {{"default", "bridge"}})},
              {"uplink", str("Host interface (bridged modes).")},
              {"parent", str("Parent interface (vlan).")},
              {"tag", with(integer("VLAN tag."), {{"minimum", 1}, {"maximum", 4094}})},
              {"address", docs::fieldOf<NetworkManifest>("address", {{"description", "Host IPv4 CIDR (bridge mode)."}})},
              {"device", str("Existing bridge to borrow.")},
              {"members", strList("Member interfaces.")},
              {"vlans", listOf(docs::ref(model::schemaName<model::VLAN>()), "VLANs to create and join.")}},
             {"name"})));
  // Written by hand: its keys have to match what host::toJSON produces for listInterfaces.
  KILN_TRY(ops.addSchema("HostPort", object("A host interface.", {{"device", str("Device name.")},
                                                                  {"hardware_port", str("Hardware label.")},
                                                                  {"up", docs::boolean("Link up.")},
                                                                  {"addresses", strList("Addresses.")}})));
  // Its keys have to match the object the suggestMAC handler builds.
  KILN_TRY(ops.addSchema("MACSuggestion", object("A MAC address.", {{"oui", str("Configured prefix.")},
                                                                    {"mac", str("Suggested address.")}})));
  return {};
}

Response listNetworks(LazyNetworks& nets, Request& req) {
  auto all = nets->List();
  if (!all) return api::errorResponse(req, all.error());
  // Starts as an array because a default JSON value is null; with no networks the answer is [].
  OrderedJson list = OrderedJson::array();
  // A manifest that does not load is left out here; `kiln networks list`
  // and the watcher's log name it with its error.
  for (const auto& n : all->records) list.push_back(model::toJSON(n));
  return api::writeOrderedJSON(200, list);
}

Response listInterfaces(LazyNetworks& nets, Request& req) {
  // Asks the host anew on each request, under the request's context. The route is marked kMayBlock
  // for this.
  auto ports = nets->host().Ports(req.ctx);
  if (!ports) return api::errorResponse(req, ports.error());
  OrderedJson list = OrderedJson::array();
  for (const auto& p : *ports) list.push_back(host::toJSON(p));
  return api::writeOrderedJSON(200, list);
}

}  // namespace

Status registerRoutes(api::Operations& ops, const api::ResourceDeps& deps) {
  KILN_TRY(registerSchemas(ops));
  // The handlers that list networks and interfaces hold copies of this pointer, so the object
  // lives as long as they do and is made at most once for both.
  auto nets = std::make_shared<LazyNetworks>(deps);
  // A change of the network named by the path, or a new one.
  auto submitSettings = [&deps](std::string action, bool onPath) {
    // The action is copied because the handler runs long after this function has returned; `deps`
    // is only referred to, and outlives the handlers.
    return api::Handler([&deps, action, onPath](Request& req) {
      auto s = settingsFrom(req);
      // Covers malformed JSON, unknown keys and values of the wrong type alike, so the message is
      // general. Broken rules get their own words below.
      if (!s) return api::errorResponse(400, "invalid request");
      // The job's own checks, before it is queued: their words.
      if (auto checked = vnet::CheckNetworkParams(s->network); !checked) {
        return api::errorResponse(400, checked.error().message());
      }
      // A new network has no ID yet, so its job is aimed at the name. An update is aimed at the
      // network in the path, and the name in the body is just one of the settings.
      std::string target = onPath ? req.decodedParam("id") : s->network.Name;
      return api::submitJob(deps.queue.get(), req, jobs::request(action, target, *s));
    });
  };
  auto onNetwork = [&deps](std::string action) {
    // The path says all there is to say, so no body is read and the job carries no payload.
    return api::Handler([&deps, action](Request& req) {
      return api::submitJob(deps.queue.get(), req, jobs::request(action, req.decodedParam("id"), jobs::NoPayload{}));
    });
  };
  // The interface of the path (none when adding: the first free ID is
  // taken) with the settings of the body.
  auto submitChange = [&deps](std::string_view action) {
    // The action is kept as a view, so callers have to pass text that lives as long as the
    // handler, such as the engine's constants. It becomes a string only when a job is made.
    return api::Handler([&deps, action](Request& req) {
      auto p = interfaceFrom(req);
      if (!p) return api::errorResponse(400, "invalid interface settings");
      // The path decides: an ID in the body cannot turn the change towards another interface.
      p->id = req.decodedParam("interface");
      return api::submitJob(deps.queue.get(), req,
                            jobs::request(std::string(action), req.decodedParam("id"), InterfaceChange{*p}));
    });
  };
  const std::vector<api::Operation> list = {
      {{"GET", "/interfaces/mac", "suggestMAC", Access::User, kMayBlock},
       {.tag = "interfaces", .description = "Suggests a free MAC address for a new VM interface.",
        .response = "MACSuggestion"},
       [&deps](Request&) {
         // Answered from the Engine directly, without a job.
         const auto s = deps.engine->SuggestMAC();
         return api::writeOrderedJSON(200, OrderedJson{{"oui", s.oui}, {"mac", s.mac}});
       }},
      {{"POST", "/vms/{id}/interfaces", "addVMInterface", Access::Admin},
       {.tag = "vms",
        .description = "Adds a network interface to a VM (hot-plugged when it runs). Find networks with listNetworks.",
        .request = "InterfaceParams",
        .status = 202,
        .response = "Job"},
       submitChange(engine::kAddInterface)},
      {{"PATCH", "/vms/{id}/interfaces/{interface}", "updateVMInterface", Access::Admin},
       {.tag = "vms",
        .description = "Changes a VM interface's network or MAC address.",
        .request = "InterfaceParams",
        .status = 202,
        .response = "Job"},
       submitChange(engine::kUpdateInterface)},
      {{"DELETE", "/vms/{id}/interfaces/{interface}", "removeVMInterface", Access::Admin},
       {.tag = "vms", .description = "Removes a network interface from a VM.", .status = 202, .response = "Job"},
       [&deps](Request& req) {
         // Only the ID is filled in; a removal needs neither network nor MAC address, so no body
         // is read.
         InterfaceChange c;
         c.interface.id = req.decodedParam("interface");
         return api::submitJob(deps.queue.get(), req,
                               jobs::request(std::string(engine::kRemoveInterface), req.decodedParam("id"), c));
       }},
      {{"GET", "/networks", "listNetworks", Access::User},
       {.tag = "networks", .description = "Lists the virtual networks.", .response = "[NetworkManifest]"},
       [nets](Request& req) { return listNetworks(*nets, req); }},
      {{"POST", "/networks", "createNetwork", Access::Admin},
       {.tag = "networks",
        .description = "Creates a virtual network. Find host interfaces for uplinks with listInterfaces first; apply "
                       "it with applyNetwork.",
        .request = "CreateNetworkParams",
        .status = 202,
        .response = "Job",
        .errors = {{400, "settings a network's own rules refuse (its name, mode, addresses, VLANs), in those rules' "
                         "words"}}},
       submitSettings("network.create", false)},
      {{"PUT", "/networks/{id}", "updateNetwork", Access::Admin},
       {.tag = "networks",
        .description = "Replaces a network's settings.",
        .request = "CreateNetworkParams",
        .status = 202,
        .response = "Job",
        .errors = {{400, "settings a network's own rules refuse, in those rules' words"}}},
       submitSettings("network.update", true)},
      {{"POST", "/networks/{id}/apply", "applyNetwork", Access::Admin},
       {.tag = "networks", .description = "Makes the host's interfaces match a network's settings.", .status = 202,
        .response = "Job"},
       onNetwork("network.apply")},
      {{"DELETE", "/networks/{id}", "destroyNetwork", Access::Admin},
       {.tag = "networks", .description = "Removes a network and the host interfaces it created.", .status = 202,
        .response = "Job"},
       onNetwork("network.destroy")},
      {{"GET", "/interfaces", "listInterfaces", Access::User, kMayBlock},
       {.tag = "interfaces",
        .description = "Lists the host's network interfaces (uplink candidates for networks).",
        .response = "[HostPort]"},
       [nets](Request& req) { return listInterfaces(*nets, req); }},
  };
  // The first operation that cannot be added ends the registration with its error.
  for (const auto& op : list) KILN_TRY(ops.add(op));
  return {};
}

Status registerDomains(api::Domains& domains, const api::ResourceDeps& deps) {
  // Separate from the object the routes use: each makes its own Networks on first use.
  auto nets = std::make_shared<LazyNetworks>(deps);
  // The same function as GET /networks, so the watched listing and the API's answer have the same
  // form.
  KILN_TRY(domains.addRoute("networks", [nets](Request& req) { return listNetworks(*nets, req); }));
  return domains.addRoute("interfaces", [nets](Request& req) { return listInterfaces(*nets, req); });
}

}  // namespace kiln::modules::network
