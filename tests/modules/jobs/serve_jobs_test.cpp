// The job list of a daemon in this process over real HTTP on loopback:
// a search by a VM's name finds the jobs that name the VM by its ID, by
// the name the VM has now. Every answer is checked against the served
// document.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/uuid.h"
#include "manifest/store.h"
#include "modules/builtin.h"
#include "support/daemon_here.h"
#include "support/firmware_vm.h"

namespace kiln::modules::jobs {
namespace {

using nlohmann::json;

TEST(ServeJobs, SearchByAVMsNameFindsTheJobsOnItsID) {
  test::DaemonHere daemon(builtin());
  const uint16_t port = daemon.start();
  ASSERT_NE(port, 0) << daemon.result().error().message();
  test::DocumentClient c(port);
  // Two VMs put in place by hand: no job made them, so no job record
  // knows their names (which have letters no ID has).
  auto store = manifest::NewStore(daemon.paths().VMsDir());
  const std::string web = newUUID(), db = newUUID();
  ASSERT_TRUE(store.Save(test::firmwareVM(web, "web-x")));
  ASSERT_TRUE(store.Save(test::firmwareVM(db, "db-x")));

  // Changes queued by ID, as the web UI queues them.
  auto change = [&](const std::string& id, const json& body) {
    auto r = c.send("PATCH", "/api/vms/" + id + "/hardware", body.dump());
    EXPECT_EQ(r.status, 202) << r.body;
    json job = c.waitForJob(json::parse(r.body)["id"]);
    EXPECT_EQ(job["state"], "succeeded") << job.dump();
    EXPECT_EQ(job["target"], id);
    return job["id"].get<std::string>();
  };
  const std::string tagged = change(web, {{"tags", {"front"}}});
  const std::string other = change(db, {{"tags", {"back"}}});
  const std::string renamed = change(web, {{"name", "web-y"}});

  auto search = [&](const std::string& text) {
    auto r = c.send("GET", "/api/jobs?search=" + text);
    EXPECT_EQ(r.status, 200) << r.body;
    const json page = json::parse(r.body);
    std::vector<std::string> ids;
    for (const auto& j : page["items"]) ids.push_back(j["id"]);
    return ids;
  };
  EXPECT_EQ(search("web-y"), (std::vector<std::string>{renamed, tagged}));
  EXPECT_EQ(search("WEB"), (std::vector<std::string>{renamed, tagged}));
  EXPECT_EQ(search("-x"), (std::vector<std::string>{other})) << "web-x is called web-y now";
  EXPECT_EQ(search("a"), (std::vector<std::string>{renamed, other, tagged})) << "every label has an a";
  EXPECT_EQ(search(db.substr(0, 8)), (std::vector<std::string>{other}));
  EXPECT_TRUE(search("nothing-like-this").empty());
  daemon.stop();
  EXPECT_TRUE(daemon.result());
}

}  // namespace
}  // namespace kiln::modules::jobs
