/*
 * Keeps the API's fixed route table and matches a request's method and path against registered
 * patterns. The table is constant data, listed whole or searched by operation id; a Router is
 * filled separately through add, which stores each pattern already split so that match can compare
 * it segment by segment. A match ends in one of three ways: a handler with its parameters, the
 * list of allowed methods when only the path is known, or neither. The handler in a result points
 * into the Router's own entries, so registration has to be finished before requests are matched.
 */
#include "api/router.h"

#include <algorithm>
#include <array>

#include "core/text.h"

namespace kiln::api {

namespace {

// Marks the routes whose handlers may wait.
constexpr bool kMayBlock = true;

// Mutation notices: uploaded media show in the disk, storage and VM views.
constexpr std::string_view kMediaChanged[] = {"media", "disks", "storage", "vms"};
// A RouteInfo holds only a span onto such an array, so the array needs static storage that lasts
// as long as the table.
constexpr std::string_view kTemplatesChanged[] = {"templates"};

// The route table. The access column is informational for the OpenAPI
// document and the tests: the role rule of the authentication middleware
// decides who may call what.
constexpr std::array kRoutes = std::to_array<RouteInfo>({
  {"GET", "/docs/openapi.json", "serveOpenAPI", Access::Public},
  {"POST", "/login", "handleLogin", Access::Public, kMayBlock},
  {"GET", "/vms/{id}/console", "consoleVM", Access::WebSocket},
  {"GET", "/vms/{id}/display", "displayVM", Access::WebSocket},
  {"GET", "/host/console", "hostConsole", Access::WebSocket},
  {"GET", "/jobs/stream", "streamJobs", Access::WebSocket},
  {"GET", "/events", "streamEvents", Access::WebSocket},
  {"GET", "/me", "currentUser", Access::User},
  {"PATCH", "/me/password", "changePassword", Access::User, kMayBlock},
  {"GET", "/me/api-keys", "listAPIKeys", Access::User},
  {"POST", "/me/api-keys", "createAPIKey", Access::User},
  {"DELETE", "/me/api-keys/{id}", "revokeAPIKey", Access::User},
  {"GET", "/me/ssh-keys", "listSSHKeys", Access::User},
  {"POST", "/me/ssh-keys", "addSSHKey", Access::User},
  {"DELETE", "/me/ssh-keys/{id}", "deleteSSHKey", Access::User},
  {"GET", "/usb/devices", "listUSBDevices", Access::User, kMayBlock},
  {"GET", "/vms/{id}/usb", "listVMUSB", Access::User, kMayBlock},
  {"POST", "/vms/{id}/usb", "attachUSB", Access::Admin},
  {"POST", "/vms/{id}/usb/assignments", "assignUSB", Access::Admin},
  {"DELETE", "/vms/{id}/usb/assignments/{key}", "unassignUSB", Access::Admin},
  {"DELETE", "/vms/{id}/usb/{attachment}", "detachUSB", Access::Admin},
  {"GET", "/vms", "listVMs", Access::User},
  {"POST", "/vms", "createVM", Access::Admin},
  {"GET", "/vms/{id}", "getVM", Access::User, kMayBlock},
  {"PATCH", "/vms/{id}/hardware", "updateHardware", Access::Admin},
  {"GET", "/interfaces/mac", "suggestMAC", Access::User, kMayBlock},
  {"GET", "/vms/{id}/guest-setup", "getGuestSetup", Access::User, kMayBlock},
  {"PATCH", "/vms/{id}/guest-setup", "updateGuestSetup", Access::Admin},
  {"POST", "/vms/{id}/interfaces", "addVMInterface", Access::Admin},
  {"PATCH", "/vms/{id}/interfaces/{interface}", "updateVMInterface", Access::Admin},
  {"DELETE", "/vms/{id}/interfaces/{interface}", "removeVMInterface", Access::Admin},
  {"POST", "/vms/{id}/disks", "addDisk", Access::Admin},
  {"PATCH", "/vms/{id}/disks/{disk}", "growDisk", Access::Admin},
  {"DELETE", "/vms/{id}/disks/{disk}", "removeDisk", Access::Admin},
  {"POST", "/vms/{id}/disks/{disk}/wipe", "wipeDisk", Access::Admin},
  {"POST", "/vms/{id}/disks/{disk}/replace", "replaceDisk", Access::Admin},
  {"GET", "/vms/{id}/preview", "previewVM", Access::User, kMayBlock},
  {"GET", "/vms/{id}/guest-agent", "vmGuestAgent", Access::User, kMayBlock},
  {"POST", "/vms/{id}/start", "startVM", Access::Admin},
  {"POST", "/vms/{id}/stop", "stopVM", Access::Admin},
  {"POST", "/vms/{id}/shutdown", "shutdownVM", Access::Admin},
  {"POST", "/vms/{id}/reboot", "rebootVM", Access::Admin},
  {"GET", "/vms/{id}/backups", "listBackups", Access::User, kMayBlock},
  {"POST", "/vms/{id}/backups", "createBackup", Access::Admin},
  {"GET", "/vms/{id}/backups/schedule", "getBackupSchedule", Access::User},
  {"PUT", "/vms/{id}/backups/schedule", "setBackupSchedule", Access::Admin},
  {"POST", "/vms/{id}/backups/prune", "pruneBackups", Access::Admin},
  {"POST", "/vms/{id}/backups/{timestamp}/restore", "restoreBackup", Access::Admin},
  {"DELETE", "/vms/{id}/backups/{timestamp}", "deleteBackup", Access::Admin},
  {"GET", "/vms/{id}/snapshots", "listSnapshots", Access::User, kMayBlock},
  {"POST", "/vms/{id}/snapshots", "createSnapshot", Access::Admin},
  {"POST", "/vms/{id}/snapshots/{tag}/restore", "restoreSnapshot", Access::Admin},
  {"DELETE", "/vms/{id}/snapshots/{tag}", "deleteSnapshot", Access::Admin},
  {"DELETE", "/vms/{id}", "deleteVM", Access::Admin},
  {"GET", "/networks", "listNetworks", Access::User},
  {"POST", "/networks", "createNetwork", Access::Admin},
  {"PUT", "/networks/{id}", "updateNetwork", Access::Admin},
  {"POST", "/networks/{id}/apply", "applyNetwork", Access::Admin},
  {"DELETE", "/networks/{id}", "destroyNetwork", Access::Admin},
  {"GET", "/disks", "listDisks", Access::User, kMayBlock},
  {"GET", "/disks/stats", "diskStorage", Access::User, kMayBlock},
  {"GET", "/metrics", "metricsHistory", Access::User},
  {"GET", "/metrics/interfaces", "metricInterfaces", Access::User},
  {"GET", "/host", "hostInfo", Access::User},
  {"POST", "/host/poweroff", "powerOffHost", Access::Admin},
  {"POST", "/host/reboot", "rebootHost", Access::Admin},
  {"GET", "/interfaces", "listInterfaces", Access::User, kMayBlock},
  {"GET", "/images", "listImages", Access::User},
  {"GET", "/catalog", "listCatalog", Access::User},
  {"POST", "/catalog/{id}/download", "downloadCatalogImage", Access::Admin},
  {"DELETE", "/catalog/{id}", "deleteCatalogImage", Access::Admin, kMayBlock},
  {"GET", "/media", "listMedia", Access::User},
  {"POST", "/media", "createMedia", Access::Admin, false, kMediaChanged},
  {"POST", "/media/iso", "uploadISO", Access::Admin, kMayBlock, kMediaChanged},
  {"POST", "/media/image", "uploadImage", Access::Admin, kMayBlock, kMediaChanged},
  {"DELETE", "/media/{id}", "deleteMedia", Access::Admin, false, kMediaChanged},
  {"PATCH", "/vms/{id}/media", "updateMedia", Access::Admin},
  {"GET", "/templates", "listTemplates", Access::User},
  {"POST", "/templates", "createTemplate", Access::Admin, false, kTemplatesChanged},
  {"GET", "/templates/{id}", "getTemplate", Access::User},
  {"PUT", "/templates/{id}", "updateTemplate", Access::Admin, false, kTemplatesChanged},
  {"POST", "/templates/{id}/instantiate", "instantiateTemplate", Access::Admin, false, kTemplatesChanged},
  {"DELETE", "/templates/{id}", "deleteTemplate", Access::Admin, false, kTemplatesChanged},
  {"GET", "/jobs", "listJobs", Access::User},
  {"GET", "/jobs/{id}", "getJob", Access::User},
  {"GET", "/jobs/{id}/wait", "waitJob", Access::User},
  {"GET", "/tls", "getTLS", Access::User},
  {"PUT", "/tls", "updateTLS", Access::Admin},
});

// The segments of a path (after its leading '/'), as views into it.
std::vector<std::string_view> splitPath(std::string_view path) {
  // Drops a single leading slash and keeps empty segments: "/vms/" gives "vms" and "", while "/"
  // and "" both give one empty segment. The result therefore has at least one element. The views
  // are valid only while the caller's text lives.
  std::vector<std::string_view> out;
  // With "/api" in front, the table's longest patterns have six segments, so none of them makes
  // the vector grow.
  out.reserve(8);
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (;;) {
    size_t slash = path.find('/');
    // Without a further slash the length is npos, which takes the whole rest, so the last segment
    // is stored before the return.
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    path.remove_prefix(slash + 1);
  }
}

// The braces must enclose the whole segment and at least one character: "{id}" is a parameter,
// while "{}" and "a{id}" are compared as literal text.
bool isParam(std::string_view seg) { return seg.size() > 2 && seg.front() == '{' && seg.back() == '}'; }

}  // namespace

std::span<const RouteInfo> routeTable() { return kRoutes; }

// A linear search with exact comparison. The pointer leads into the static table, so callers may
// keep it.
const RouteInfo* findRoute(std::string_view operationId) {
  for (const auto& r : kRoutes)
    if (r.operationId == operationId) return &r;
  return nullptr;
}

// Nothing is checked here: a second route of the same method and shape is stored too, but match
// prefers the earlier one. Growing routes_ can move its entries, which would leave handler
// pointers from earlier matches dangling.
void Router::add(std::string method, std::string pattern, Handler handler, bool mayBlock) {
  std::vector<std::string> segments;
  for (auto seg : splitPath(pattern)) segments.emplace_back(seg);
  // The pattern is kept whole beside its segments because endpoints lists it as registered.
  Entry e{std::move(method), pattern, std::move(segments), std::move(handler), mayBlock};
  routes_.push_back(std::move(e));
}

std::vector<std::string> Router::endpoints() const {
  std::vector<std::string> out;
  for (const auto& e : routes_) out.push_back(e.method + " " + e.pattern);
  return out;
}

// Methods and literal segments are compared byte for byte against the path as given, with no
// decoding. Every entry is examined, because a more specific pattern may be registered after a
// general one.
Router::Match Router::match(std::string_view method, std::string_view path) const {
  auto segments = splitPath(path);
  Match best;
  const Entry* bestEntry = nullptr;
  // True when `a` is more specific than `b`: at the first segment where one
  // is literal and the other a parameter, the literal one wins.
  auto moreSpecific = [](const Entry& a, const Entry& b) {
    // The leftmost difference decides, not the number of parameters: for "/a/b/c", the pattern
    // "/a/b/{y}" beats "/a/{x}/c" because its second segment is literal.
    for (size_t i = 0; i < a.segments.size() && i < b.segments.size(); ++i) {
      bool pa = isParam(a.segments[i]), pb = isParam(b.segments[i]);
      if (pa != pb) return !pa;
    }
    // Patterns of the same shape do not displace each other, so the one registered first stays the
    // match.
    return false;
  };
  auto pathMatches = [&](const Entry& e) {
    // A parameter never spans several segments, so the counts must agree. This also keeps the
    // indexing below within both lists.
    if (e.segments.size() != segments.size()) return false;
    for (size_t i = 0; i < segments.size(); ++i) {
      // An empty segment binds to no parameter: "/api/vms/" splits into "api", "vms" and "", and
      // so does not reach "/api/vms/{id}" with an empty id.
      if (isParam(e.segments[i]) ? segments[i].empty() : e.segments[i] != segments[i]) return false;
    }
    return true;
  };
  bool pathKnown = false;
  for (const auto& e : routes_) {
    if (!pathMatches(e)) continue;
    // Recorded before the method is compared, so that a known path with the wrong method can be
    // told from an unknown path.
    pathKnown = true;
    // Specificity is weighed only among routes of the request's own method; a literal pattern
    // registered for other methods does not hide a parameter pattern that has this one.
    if (e.method != method) continue;
    if (bestEntry && !moreSpecific(e, *bestEntry)) continue;
    bestEntry = &e;
  }
  // The methods of the path matter only for a 405.
  if (!bestEntry && pathKnown) {
    // Several patterns can contribute, and each method is listed once. With the table's routes,
    // PATCH on "/api/vms/7/backups/schedule" collects GET and PUT from the literal pattern and
    // DELETE from the "{timestamp}" one.
    for (const auto& e : routes_) {
      if (pathMatches(e) && std::ranges::find(best.allowed, e.method) == best.allowed.end()) {
        best.allowed.push_back(e.method);
      }
    }
  }
  if (bestEntry) {
    best.handler = &bestEntry->handler;
    best.mayBlock = bestEntry->mayBlock;
    for (size_t i = 0; i < segments.size(); ++i) {
      const auto& seg = bestEntry->segments[i];
      // Cutting the braces turns "{id}" into the key "id". The value is copied because the segment
      // views end with the path, and it is still percent-encoded.
      if (isParam(seg)) best.params[seg.substr(1, seg.size() - 2)] = std::string(segments[i]);
    }
  }
  return best;
}

}  // namespace kiln::api
