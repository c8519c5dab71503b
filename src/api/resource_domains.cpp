/*
 * Supplies the live event hub with its snapshots by running GET handlers inside the process and
 * taking their bodies. The VM loader also broadcasts guest-agent refresh hints, timed by state
 * shared between its calls.
 */
#include "api/resource_domains.h"

#include <chrono>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

namespace kiln::api {

namespace {

Result<std::string> load(const ResourceDeps& deps, const Context& ctx, Response (*route)(const ResourceDeps&, Request&)) {
  return routeSnapshot([&](Request& req) { return route(deps, req); }, ctx);
}

// Guest details are not watched (asking every agent every 2 s would be
// costly): clients are told to refresh them now and then instead.
constexpr auto kGuestAgentRefresh = std::chrono::seconds(15);

}  // namespace

Result<std::string> routeSnapshot(const Handler& route, const Context& ctx) {
  Request req;
  req.method = "GET";
  req.ctx = ctx;
  Response res = route(req);
  // A handler's error body becomes the error text, so a failed listing can't pass for a snapshot.
  if (res.status != 200) return fail(res.body);
  return std::move(res.body);
}

std::vector<ResourceDomain> resourceDomains(const ResourceDeps& deps) {
  struct Refresh {
    std::mutex mu;
    std::chrono::steady_clock::time_point last{};
  };
  // The mutex makes this struct uncopyable; through the shared pointer, copies of the loader use
  // one timer.
  auto refresh = std::make_shared<Refresh>();
  return {
      {"vms",
       [&deps, refresh](const Context& ctx, ResourceHub& hub) -> Result<std::string> {
         auto body = KILN_TRY(load(deps, ctx, listVMs));
         std::lock_guard lock(refresh->mu);
         auto now = std::chrono::steady_clock::now();
         // The zero time point means nothing was announced yet, so the first load announces even
         // if the steady clock reads under 15 s.
         if (refresh->last == std::chrono::steady_clock::time_point{} || now - refresh->last >= kGuestAgentRefresh) {
           refresh->last = now;
           auto vms = nlohmann::json::parse(body, nullptr, false);
           if (vms.is_array()) {
             for (const auto& v : vms) hub.broadcast({"guest-agent:" + v["manifest"].value("id", std::string())});
           }
         }
         return body;
       }},
      {"catalog", [&deps](const Context& ctx, ResourceHub&) { return load(deps, ctx, listCatalog); }},
  };
}

}  // namespace kiln::api
