/*
 * Maps API operation IDs to handlers for networks and VM interfaces. The two list handlers answer
 * directly from a shared Networks that is made on first use, and the MAC suggestion asks the
 * Engine. Handlers that change something only check the request and submit a job, whose action
 * does the work later. Request bodies are decoded by the same payload types that the jobs use, so
 * both accept the same fields.
 */
#include "modules/network/routes.h"

#include <nlohmann/json.hpp>

#include "api/errors.h"
#include "api/job_submit.h"
#include "api/json_io.h"
#include "api/resource_handlers.h"
#include "model/json.h"
#include "modules/network/payloads.h"
#include "modules/network/service.h"

#include <mutex>

namespace kiln::modules::network {

namespace {

using nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// A network's settings from a request body; nullopt when unreadable
// (unknown keys included, in the body and in its VLANs).
std::optional<Settings> settingsFrom(const api::Request& req) {
  auto body = api::readJSON(req, {"name", "mode", "uplink", "parent", "tag", "address", "device", "members", "vlans"});
  if (!body) return std::nullopt;
  // The key list given to readJSON covers only the top level, so the keys of each VLAN are checked
  // here. A "vlans" value that is no array passes this step and is left to the decoder below.
  if (auto it = body->find("vlans"); it != body->end() && it->is_array()) {
    for (const auto& v : *it) {
      if (!v.is_object() || !api::rejectUnknownKeys(v, {"parent", "tag", "borrowed", "device"})) return std::nullopt;
    }
  }
  // Wraps the body under "network", the shape of a job payload, so that Settings can decode it.
  auto s = Settings::fromFields(jobs::Fields{{"network", std::move(*body)}});
  if (!s) return std::nullopt;
  return std::move(*s);
}


// An interface change from a request body; nullopt when unreadable.
std::optional<engine::InterfaceParams> interfaceFrom(const api::Request& req) {
  auto body = api::readJSON(req, {"id", "network", "mac"});
  if (!body) return std::nullopt;
  auto c = InterfaceChange::fromFields(jobs::Fields{{"interface", std::move(*body)}});
  if (!c) return std::nullopt;
  return c->interface;
}

// The network operations of an Engine, made when first needed.
class LazyNetworks {
 public:
  explicit LazyNetworks(const api::ResourceDeps& deps) : deps_(deps) {}
  vnet::Networks* operator->() {
    // Handlers may be called from several threads at once; call_once lets one of them build the
    // Networks while the others wait for it. If building throws, the next call tries again.
    std::call_once(once_, [this] { nets_ = std::make_unique<vnet::Networks>(networksOf(*deps_.engine)); });
    return nets_.get();
  }

 private:
  const api::ResourceDeps& deps_;
  std::once_flag once_;
  std::unique_ptr<vnet::Networks> nets_;
};

}  // namespace

std::map<std::string, api::Handler, std::less<>> handlers(const api::ResourceDeps& deps) {
  // Shared because the handlers are copied and a once_flag cannot be; both list handlers, and
  // their copies, use the same Networks.
  auto nets = std::make_shared<LazyNetworks>(deps);
  std::map<std::string, api::Handler, std::less<>> out;
  out["listNetworks"] = [nets](api::Request& req) {
    auto all = (*nets)->List();
    if (!all) return api::errorResponse(req, all.error());
    OrderedJson list = OrderedJson::array();
    for (const auto& n : *all) list.push_back(model::toJSON(n));
    return api::writeOrderedJSON(200, list);
  };
  out["listInterfaces"] = [nets](api::Request& req) {
    auto ports = (*nets)->host().Ports(req.ctx);
    if (!ports) return api::errorResponse(req, ports.error());
    OrderedJson list = OrderedJson::array();
    for (const auto& p : *ports) list.push_back(host::toJSON(p));
    return api::writeOrderedJSON(200, list);
  };
  out["createNetwork"] = [&deps](api::Request& req) {
    auto s = settingsFrom(req);
    if (!s) return api::errorResponse(400, "invalid request");
    // A new network has no ID yet, so the job's target is the name from the body. The other
    // network jobs take the ID from the path.
    return api::submitJob(deps.queue.get(), req, jobs::request("network.create", s->network.Name, *s));
  };
  out["updateNetwork"] = [&deps](api::Request& req) {
    auto s = settingsFrom(req);
    if (!s) return api::errorResponse(400, "invalid request");
    return api::submitJob(deps.queue.get(), req, jobs::request("network.update", req.decodedParam("id"), *s));
  };
  out["applyNetwork"] = [&deps](api::Request& req) {
    return api::submitJob(deps.queue.get(), req, jobs::request("network.apply", req.decodedParam("id"), jobs::NoPayload{}));
  };
  out["destroyNetwork"] = [&deps](api::Request& req) {
    return api::submitJob(deps.queue.get(), req,
                          jobs::request("network.destroy", req.decodedParam("id"), jobs::NoPayload{}));
  };
  // The interface of the path (none when adding: the first free ID is
  // taken) with the settings of the body.
  auto submitChange = [&deps](api::Request& req, std::string_view action) {
    auto p = interfaceFrom(req);
    if (!p) return api::errorResponse(400, "invalid interface settings");
    // Replaces any "id" the body gave, so the path alone decides which interface is changed.
    p->id = req.decodedParam("interface");
    return api::submitJob(deps.queue.get(), req,
                          jobs::request(std::string(action), req.decodedParam("id"), InterfaceChange{*p}));
  };
  // Each handler gets its own copy of submitChange, which still refers to `deps`; that must
  // outlive the map.
  out["addVMInterface"] = [submitChange](api::Request& req) { return submitChange(req, engine::kAddInterface); };
  out["updateVMInterface"] = [submitChange](api::Request& req) { return submitChange(req, engine::kUpdateInterface); };
  // Reads no body: the interface ID from the path is enough, and the network and MAC keep their
  // defaults in the payload.
  out["removeVMInterface"] = [&deps](api::Request& req) {
    InterfaceChange c;
    c.interface.id = req.decodedParam("interface");
    return api::submitJob(deps.queue.get(), req,
                          jobs::request(std::string(engine::kRemoveInterface), req.decodedParam("id"), c));
  };
  // Answered at once without a job, since the suggestion is just returned to the caller.
  out["suggestMAC"] = [&deps](api::Request&) {
    const auto s = deps.engine->SuggestMAC();
    return api::writeOrderedJSON(200, nlohmann::ordered_json{{"oui", s.oui}, {"mac", s.mac}});
  };
  return out;
}

}  // namespace kiln::modules::network
