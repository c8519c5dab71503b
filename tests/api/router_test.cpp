/*
 * Checks the route table and the router that matches requests against it, with no server or socket
 * involved. routeTable() joins the API document's route to the daemon's operations, and the first
 * two tests judge that table by itself. The matching test then loads it into a Router under /api,
 * with handlers that answer their own operation id, so that a response body tells which route won.
 * The last test builds a small router by hand to see what a miss and a wrong method give back.
 */
#include "api/router.h"

#include <set>

#include <gtest/gtest.h>

#include "support/openapi_check.h"

namespace kiln::api {
namespace {

// The routes of the daemon's operations, the document's own first.
std::vector<RouteInfo> routeTable() {
  // Written out here because the operation list does not hold it; the server registers this route
  // itself.
  std::vector<RouteInfo> out = {{"GET", "/docs/openapi.json", "serveOpenAPI", Access::Public}};
  for (const auto& op : test::OpenAPICheck::daemonOperations().list()) out.push_back(op.route);
  return out;
}

TEST(RouteTable, HoldsEveryOperationOnce) {
  auto routes = routeTable();
  // 89 operations plus the OpenAPI document's own route.
  EXPECT_EQ(routes.size(), 90u);
  std::set<std::string> ids, endpoints;
  for (const auto& r : routes) {
    EXPECT_TRUE(ids.insert(std::string(r.operationId)).second) << r.operationId;
    // Method and path form one key: GET /vms and POST /vms may both exist, but the same pair twice
    // fails.
    EXPECT_TRUE(endpoints.insert(std::string(r.method) + " " + std::string(r.path)).second) << r.path;
  }
  const Operation* create = test::OpenAPICheck::daemonOperations().find("createVM");
  ASSERT_NE(create, nullptr);
  EXPECT_EQ(create->route.method, "POST");
  EXPECT_EQ(create->route.path, "/vms");
  EXPECT_EQ(test::OpenAPICheck::daemonOperations().find("nope"), nullptr);
}

TEST(RouteTable, AccessFollowsTheRoleRule) {
  // Every route that is neither public nor a WebSocket is "admin" exactly
  // when its method changes something outside the caller's own account.
  for (const auto& r : routeTable()) {
    if (r.access == Access::Public || r.access == Access::WebSocket) continue;
    bool safe = r.method == "GET";
    // The slash in the prefix matters: /media and /metrics also begin with "/me" but are not the
    // caller's account.
    bool own = r.path.starts_with("/me/") || r.path == "/me";
    Access want = safe || own ? Access::User : Access::Admin;
    EXPECT_EQ(r.access, want) << r.method << " " << r.path;
  }
}

TEST(Router, MatchesTheFullTable) {
  Router router;
  for (const auto& r : routeTable()) {
    // The handler needs its own copy of the id: the table r points into ends with the loop, and
    // the handlers run after it.
    std::string id(r.operationId);
    router.add(std::string(r.method), "/api" + std::string(r.path),
               [id](Request&) { return textResponse(200, id); });
  }
  struct Case {
    std::string method, path, op;
    std::map<std::string, std::string, std::less<>> params;
  };
  std::vector<Case> cases = {
      {"GET", "/api/vms", "listVMs", {}},
      {"GET", "/api/vms/web1", "getVM", {{"id", "web1"}}},
      {"GET", "/api/jobs/stream", "streamJobs", {}},  // literal beats {id}
      {"GET", "/api/jobs/42", "getJob", {{"id", "42"}}},
      {"GET", "/api/jobs/42/wait", "waitJob", {{"id", "42"}}},
      {"POST", "/api/media/iso", "uploadISO", {}},
      {"DELETE", "/api/media/iso", "deleteMedia", {{"id", "iso"}}},
      {"GET", "/api/interfaces/mac", "suggestMAC", {}},
      {"GET", "/api/disks/stats", "diskStorage", {}},
      {"GET", "/api/vms/v/backups/schedule", "getBackupSchedule", {{"id", "v"}}},
      {"POST", "/api/vms/v/backups/prune", "pruneBackups", {{"id", "v"}}},
      {"POST", "/api/vms/v/backups/2024-01-01T00:00:00Z/restore", "restoreBackup",
       {{"id", "v"}, {"timestamp", "2024-01-01T00:00:00Z"}}},
      {"DELETE", "/api/vms/v/usb/assignments/k%2F1", "unassignUSB", {{"id", "v"}, {"key", "k%2F1"}}},
      {"DELETE", "/api/vms/v/usb/0b5c", "detachUSB", {{"id", "v"}, {"attachment", "0b5c"}}},
      {"POST", "/api/vms/v/usb/assignments", "assignUSB", {{"id", "v"}}},
      {"PATCH", "/api/vms/v/disks/disk", "growDisk", {{"id", "v"}, {"disk", "disk"}}},
      {"POST", "/api/vms/v/disks/disk/replace", "replaceDisk", {{"id", "v"}, {"disk", "disk"}}},
      {"PATCH", "/api/me/password", "changePassword", {}},
      {"GET", "/api/docs/openapi.json", "serveOpenAPI", {}},
  };
  for (const auto& c : cases) {
    auto m = router.match(c.method, c.path);
    ASSERT_NE(m.handler, nullptr) << c.method << " " << c.path;
    Request req;
    EXPECT_EQ((*m.handler)(req).body, c.op) << c.path;
    // The whole map is compared, so a surplus parameter fails too. Values stay encoded: "k%2F1" is
    // one segment, not two.
    EXPECT_EQ(m.params, c.params) << c.path;
  }
}

TEST(Router, ReportsMissesAndWrongMethods) {
  Router router;
  auto h = [](Request&) { return Response{}; };
  router.add("GET", "/api/vms", h);
  router.add("POST", "/api/vms", h);
  router.add("GET", "/api/vms/{id}", h);

  auto wrong = router.match("DELETE", "/api/vms");
  EXPECT_EQ(wrong.handler, nullptr);
  EXPECT_EQ(wrong.allowed, (std::vector<std::string>{"GET", "POST"}));

  // A near miss, a segment too many, an empty id, and bare prefixes. An empty allowed list is what
  // tells an unknown path from a wrong method.
  for (std::string path : {"/api/vm", "/api/vms/a/b", "/api/vms/", "/api", "/"}) {
    auto miss = router.match("GET", path);
    EXPECT_EQ(miss.handler, nullptr) << path;
    EXPECT_TRUE(miss.allowed.empty()) << path;
  }
}

}  // namespace
}  // namespace kiln::api
