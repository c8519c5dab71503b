// The snapshot module's handlers called directly: what the snapshot routes
// queue (checked against the module's own job actions), the template
// routes over a real Engine, the "templates" domain, and the template
// schema taken from the VM module's.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/domains.h"
#include "api/hub.h"
#include "api/job_submit.h"
#include "api/operations.h"
#include "api/resource_deps.h"
#include "config/paths.h"
#include "engine/engine.h"
#include "jobs/action.h"
#include "modules/snapshots/actions.h"
#include "modules/snapshots/payloads.h"
#include "modules/snapshots/routes.h"
#include "modules/snapshots/templates.h"
#include "modules/vm/routes.h"
#include "support/fake_runtime.h"
#include "support/recording_queue.h"
#include "support/testsupport.h"

namespace kiln::modules::snapshots {
namespace {

using nlohmann::json;

using test::RecordingQueue;

// Holds the operations of the VM and snapshot modules over a real Engine with a fake runtime. Jobs
// go to a recording queue, so a test can look at what a route submitted.
class SnapshotRoutesTest : public ::testing::Test {
 protected:
  // The order matters: the actions are in the table before the queue is given it, deps_ is filled
  // before the routes are registered with it, and the VM module's routes come first because the
  // template schema is derived from theirs. Swapping the last two makes registerRoutes fail, as
  // the last test shows.
  void SetUp() override {
    ::setenv("KILN_WORKDIR", dir_.join("run").c_str(), 1);
    paths_.Root = dir_.join("data");
    ASSERT_TRUE(paths_.EnsureDirs());
    engine_ = std::make_unique<engine::Engine>(std::make_unique<test::FakeRuntime>(dir_.join("fake-run")), paths_);
    // Just this module's actions go into the table, which lets the first test compare its size
    // with the three labels it expects.
    ASSERT_TRUE(registerActions(table_, *engine_));
    queue_ = std::make_shared<RecordingQueue>(&table_);
    deps_.engine = engine_.get();
    deps_.queue = queue_;
    ASSERT_TRUE(modules::vm::registerRoutes(ops_, deps_));
    ASSERT_TRUE(registerRoutes(ops_, deps_));
  }
  void TearDown() override { ::unsetenv("KILN_WORKDIR"); }

  // Looks the operation up by its ID and runs the handler directly. No router is involved, so
  // params are given as they stand in the path, still percent-encoded, and the role matters just
  // as far as the handler itself looks at it.
  api::Response call(std::string_view operationId, std::map<std::string, std::string, std::less<>> params,
                     std::string body = {}, std::string role = "admin") {
    const api::Operation* op = ops_.find(operationId);
    EXPECT_NE(op, nullptr) << operationId;
    // ASSERT macros cannot be used in a function that returns a value, so an unknown ID returns
    // status 0, which fails the caller's check instead of dereferencing null.
    if (op == nullptr || !op->handler) return api::Response{.status = 0};
    api::Request req;
    req.method = std::string(op->route.method);
    req.params = std::move(params);
    req.body = std::move(body);
    req.principal = api::Principal{.userId = "u1", .userName = "someone", .role = role};
    return op->handler(req);
  }

  // Destruction runs in reverse: the operations and deps_ go before the queue, and the queue
  // before the table it points to.
  test::TempDir dir_;
  config::Paths paths_;
  std::unique_ptr<engine::Engine> engine_;
  jobs::ActionTable table_;
  std::shared_ptr<RecordingQueue> queue_;
  api::ResourceDeps deps_;
  api::Operations ops_;
};

TEST_F(SnapshotRoutesTest, SnapshotRoutesQueueTheirActionWithTheTagOfThePath) {
  const struct {
    std::string operation;
    std::map<std::string, std::string, std::less<>> params;
    std::string body;
    std::string action;
    SnapshotParams want;
  } cases[] = {
      {"createSnapshot", {{"id", "web"}}, R"({"tag":"s1","include_ram":true})", "vm.snapshot.create",
       {.tag = "s1", .include_ram = true}},
      {"createSnapshot", {{"id", "web"}}, R"({"tag":"s1"})", "vm.snapshot.create", {.tag = "s1"}},
      {"restoreSnapshot", {{"id", "web"}, {"tag", "s%2E1"}}, "", "vm.snapshot.restore", {.tag = "s.1"}},
      {"deleteSnapshot", {{"id", "web"}, {"tag", "s1"}}, "", "vm.snapshot.delete", {.tag = "s1"}},
  };
  // The restore case passes s%2E1 and wants s.1, so the handler has to decode the tag of the path.
  // The second create case leaves include_ram out and wants the payload's default.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation + " " + c.body);
    // The queue is shared by the cases; clearing it makes the size check below count this call's
    // job alone.
    queue_->taken.clear();
    auto r = call(c.operation, c.params, c.body);
    EXPECT_EQ(r.status, 202) << r.body;
    ASSERT_EQ(queue_->taken.size(), 1u);
    EXPECT_EQ(queue_->taken[0].action, c.action);
    EXPECT_EQ(queue_->taken[0].target, "web");
    // The queued fields are read back with the payload's own reader, so the check covers what an
    // action can get out of them and not how they are spelled.
    auto p = SnapshotChange::fromFields(queue_->taken[0].fields);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->snapshot.tag, c.want.tag);
    EXPECT_EQ(p->snapshot.include_ram, c.want.include_ram);
  }
  // Bodies the route cannot read queue nothing.
  queue_->taken.clear();
  // An unknown key, a number as tag, a string as boolean and an array in place of an object: the
  // route gives one wording for the four and does not say which it met.
  for (const char* body : {R"({"tag":"s1","memory":true})", R"({"tag":5})", R"({"include_ram":"yes"})", "[]"}) {
    auto r = call("createSnapshot", {{"id", "web"}}, body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(json::parse(r.body)["error"], "invalid snapshot settings") << body;
  }
  EXPECT_TRUE(queue_->taken.empty());

  const std::map<std::string, std::string> labels = {{"vm.snapshot.create", "Create VM snapshot"},
                                                     {"vm.snapshot.restore", "Restore VM snapshot"},
                                                     {"vm.snapshot.delete", "Delete VM snapshot"}};
  // Equal sizes together with the loop below mean the table holds exactly these three actions; a
  // new one has to be added here.
  EXPECT_EQ(table_.names().size(), labels.size());
  for (const auto& [action, label] : labels) {
    EXPECT_EQ(table_.label(action), label);
    EXPECT_EQ(table_.invalidates(action), std::vector<std::string>{"vms"}) << action;
  }
}

TEST_F(SnapshotRoutesTest, TemplateRoutesAndTheirDomain) {
  api::Domains domains;
  ASSERT_TRUE(registerDomains(domains, deps_));
  // Taking the list uses up the registry, which is not touched again afterwards.
  auto list = std::move(domains).take();
  ASSERT_EQ(list.size(), 1u);
  ASSERT_EQ(list[0].name, "templates");
  api::ResourceHub hub({});
  // Loads the value afresh on each call, so the comparisons below see the state of that moment.
  auto domain = [&] { return list[0].load(Context::background(), hub).value(); };
  EXPECT_EQ(domain(), "[]");

  // In a raw string the \n stays a backslash and an n, which JSON then reads as a line break. The
  // update below replaces the 13 characters of #cloud-config and leaves that \n after them, so the
  // stored text becomes "#cloud-config\nhostname: x\n".
  const std::string spec = R"({"image":"debian-12-arm64","cpus":1,"memory_mib":256,"disk_size_gib":1,)"
                           R"("guest_setup":{"provisioner":"cloud-init","mode":"raw","raw":"#cloud-config\n"}})";
  auto r = call("createTemplate", {}, R"({"name":"web","description":"d","spec":)" + spec + "}");
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string id = json::parse(r.body)["id"];
  const std::string created = domain();
  EXPECT_NE(created, "[]");

  // A change of the guest setup's text alone changes the domain; viewers
  // get the template without it.
  r = call("updateTemplate", {{"id", id}},
           R"({"name":"web","description":"d","spec":)" +
               std::string(spec).replace(spec.find("#cloud-config"), 13, "#cloud-config\\nhostname: x") + "}");
  ASSERT_EQ(r.status, 200) << r.body;
  // Should the domain be built from the viewers' form of a template, this change would go
  // unnoticed, as that form lacks the text.
  EXPECT_NE(domain(), created);
  // The handler drops the text according to the principal's role; the administrator's list below
  // still has it.
  r = call("getTemplate", {{"id", id}}, "", "viewer");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body)["spec"]["guest_setup"], json::parse(R"({"provisioner":"cloud-init","mode":"raw"})"));
  r = call("listTemplates", {}, "", "admin");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body)[0]["spec"]["guest_setup"]["raw"], "#cloud-config\nhostname: x\n");

  // What the routes refuse, in their words.
  const struct {
    // Both IDs are used on purpose: "nope" is malformed, while the long one is well formed but
    // belongs to no template. A malformed ID gives 404 from getTemplate but 400 from
    // deleteTemplate.
    std::string operation;
    std::map<std::string, std::string, std::less<>> params;
    std::string body;
    int status;
    std::string error;
  } refusals[] = {
      {"createTemplate", {}, R"({"name":"x","spec":{"cpus":1},"extra":1})", 400, "unknown field \"extra\""},
      {"createTemplate", {}, R"({"name":"x","spec":{"cpu":1}})", 400, "spec: unknown field \"cpu\""},
      {"createTemplate", {}, R"({"name":"x","spec":{"disks":[{"name":"d","size":1}]}})", 400,
       "spec: unknown field \"size\""},
      {"createTemplate", {}, R"({"name":"x"})", 400, "spec or from_vm is required"},
      {"createTemplate", {}, R"({"name":"x","spec":{},"from_vm":"web"})", 400, "give spec or from_vm, not both"},
      {"createTemplate", {}, R"({"name":"x","from_vm":"ghost"})", 404, "vm not found"},
      {"createTemplate", {}, R"({"name":"not ok","spec":{}})", 400,
       "name must be 1-63 letters, digits, dots, underscores or hyphens"},
      {"getTemplate", {{"id", "nope"}}, "", 404, "invalid template ID"},
      {"getTemplate", {{"id", "0e4b5c6d-7e8f-4a0b-9c1d-2e3f4a5b6c7d"}}, "", 404, "template not found"},
      {"deleteTemplate", {{"id", "nope"}}, "", 400, "invalid template ID"},
      {"instantiateTemplate", {{"id", id}}, R"({"name":"vm1","cpus":"2"})", 400, "json: cannot decode field \"cpus\""},
      {"instantiateTemplate", {{"id", id}}, R"({"cpus":2})", 400, "name is required"},
      {"instantiateTemplate", {{"id", "0e4b5c6d-7e8f-4a0b-9c1d-2e3f4a5b6c7d"}}, R"({"name":"vm1"})", 404,
       "template not found"},
  };
  // This has to run while the template still exists: two instantiate cases use its real ID so that
  // the body is what gets refused.
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.operation + " " + c.body);
    r = call(c.operation, c.params, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(json::parse(r.body)["error"], c.error);
  }
  // The queue is not cleared in this test, so this also shows that creating, updating and reading
  // templates queue no job.
  EXPECT_TRUE(queue_->taken.empty());

  r = call("deleteTemplate", {{"id", id}});
  EXPECT_EQ(r.status, 204) << r.body;
  // An empty list also proves that none of the refused creations stored a template.
  EXPECT_EQ(domain(), "[]");
}

TEST_F(SnapshotRoutesTest, TheTemplateSpecIsTheVMModulesCreationRecordWithoutItsName) {
  // These references stay valid because nothing more is added to ops_ here; the second
  // registration below uses a separate registry.
  const auto& schemas = ops_.schemas();
  const auto& created = schemas.at("CreateVMParams");
  const auto& spec = schemas.at("TemplateSpec");
  // With no required list, a template may leave out any field.
  EXPECT_FALSE(spec.contains("required"));
  for (const auto& [key, _] : created["properties"].items()) EXPECT_TRUE(spec["properties"].contains(key)) << key;
  // The loop shows that no key is missing and the equal count that none was added; only together
  // do they prove the same set of keys.
  EXPECT_EQ(spec["properties"].size(), created["properties"].size());
  // Zero has to be allowed for these three sizes in a template.
  for (const char* key : {"cpus", "memory_mib", "disk_size_gib"}) EXPECT_EQ(spec["properties"][key]["minimum"], 0) << key;
  EXPECT_EQ(spec["properties"]["guest_setup"], created["properties"]["guest_setup"]);
  EXPECT_EQ(schemas.at("Template")["properties"]["spec"]["$ref"], "#/components/schemas/TemplateSpec");

  // Without the VM module's record there is nothing to take it from.
  api::Operations alone;
  // deps_ is the same as in SetUp, so the missing VM schemas are the one difference. The failure
  // comes back as a Status for the caller to report.
  auto st = registerRoutes(alone, deps_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "the VM module's CreateVMParams schema must be registered first");
}

}  // namespace
}  // namespace kiln::modules::snapshots
