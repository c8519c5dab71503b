// The action table: registration, what it tells the runner, the API and
// the streams (labels, privacy, invalidation), how it checks requests, and
// the VM module's payloads through it.
#include <gtest/gtest.h>

#include "engine/engine.h"
#include "jobs/action.h"
#include "modules/vm/actions.h"
#include "modules/vm/payloads.h"
#include "support/testsupport.h"

namespace kiln::jobs {
namespace {

// Checks the action table using the VM module's own registrations plus one small payload type
// whose decoder fills in defaults and also rejects a value. The fixture builds a fresh table for
// each of its tests, which then query labels, check requests, decode stored fields or attempt bad
// registrations. The payload tests skip the table and call toFields and fromFields directly,
// comparing what went in with what comes out, or the exact error text. No action is run here, so
// what is tested is the metadata and the decoding, not the effects.
struct Echo {
  std::string text;
  int times = 1;
  // Starts from a default Echo, so a key missing from `f` leaves its member as it was: {} gives an
  // empty text and times 1. A value of the wrong type returns early with the getter's error. The
  // range check comes last because it needs the decoded number.
  static Result<Echo> fromFields(const Fields& f) {
    Echo e;
    KILN_TRY(fields::get(f, "text", e.text));
    KILN_TRY(fields::get(f, "times", e.times));
    if (e.times < 1) return fail("times must be at least 1");
    return e;
  }
  // Encodes without validating, so Echo{"x", 0} can be put into a request and is refused only when
  // fromFields reads it back. The keys must match those in fromFields, or a value would silently
  // turn into its default.
  void toFields(Fields& f) const {
    f["text"] = text;
    f["times"] = times;
  }
};

class ActionTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths_.Root = dir_.join("data");
    // The owner applies to the registrations that follow, so test.echo is recorded under "vm" too.
    // The duplicate error quotes this name.
    table_.setOwner("vm");
    ASSERT_TRUE(modules::vm::registerActions(table_, engine_));
    ASSERT_TRUE(table_.add(Action<Echo>{.name = "test.echo",
                                        .label = "Echo",
                                        .invalidates = {"echoes"},
                                        .run = [](RunEnv& env, const Echo& e) -> Outcome {
                                          // With text "ab", times 2 and target "t" this gives
                                          // "abab@t".
                                          std::string out;
                                          for (int i = 0; i < e.times; ++i) out += e.text;
                                          return {out + "@" + env.target, {}};
                                        }}));
  }
  test::TempDir dir_;
  config::Paths paths_;
  // Members are constructed in declaration order, so paths_ has to stay above the engine that
  // takes it. Destruction runs the other way, so the table and engine are gone before dir_ is.
  engine::Engine engine_{paths_};
  ActionTable table_;
};

// What the job list, the streams and the notices read from the table.
TEST_F(ActionTableTest, LabelsPrivacyAndInvalidation) {
  struct Case {
    std::string action, label;
    bool isPrivate;
    std::vector<std::string> invalidates;
  };
  const std::vector<std::string> vmDomains = {"vms", "disks", "storage", "usb"};
  const std::vector<Case> cases = {
      {"vm.create", "Create virtual machine", false, vmDomains},
      {"vm.shutdown", "Guest shutdown", false, vmDomains},
      {"boot.reconcile", "Reconcile on boot", false, vmDomains},
      // Registered without a label: the name is shown. A screenshot shows
      // only as a new preview; a download changes the catalog and the
      // space used.
      {"vm.screenshot", "vm.screenshot", true, {}},
      {"catalog.download", "catalog.download", false, {"catalog", "storage"}},
      {"test.echo", "Echo", false, {"echoes"}},
      // Nobody registered it: the name, public, nothing invalidated.
      {"no.such", "no.such", false, {}},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(table_.label(tc.action), tc.label) << tc.action;
    EXPECT_EQ(table_.isPrivate(tc.action), tc.isPrivate) << tc.action;
    EXPECT_EQ(table_.invalidates(tc.action), tc.invalidates) << tc.action;
  }
  // The list is sorted by name, not by registration: test.echo was added last but stands before
  // vm.create. The comparison is exact, so a new action in the VM module has to be added here as
  // well.
  EXPECT_EQ(table_.names(),
            (std::vector<std::string>{"boot.reconcile", "catalog.download", "test.echo", "vm.create", "vm.delete",
                                      "vm.guest-setup", "vm.reboot", "vm.screenshot", "vm.shutdown", "vm.start",
                                      "vm.stop"}));
}

// The VM module's payloads survive the queue: what the API builds is what
// the runner reads.
TEST(VMPayloads, RoundTrip) {
  modules::vm::CreateVM create;
  create.vm.name = "web";
  create.vm.image = "ubuntu-24.04-arm64";
  create.vm.cpus = 2;
  create.vm.memory_mib = 2048;
  create.vm.tags = {"a"};
  create.vm.autostart = true;
  create.vm.disks = {{"data", 5}};
  // Engaged but empty, which differs from leaving the optional unset. The encoding has to keep the
  // two apart, and `plain` below covers the unset side.
  create.vm.interfaces = std::vector<engine::InterfaceParams>{};
  // The optional must hold a value before the next line can assign through it.
  create.vm.guest_setup = model::GuestSetup{};
  create.vm.guest_setup->Provisioner = "cloud-init";
  create.sshKeys = {"ssh-ed25519 AAAA x"};
  Fields f;
  create.toFields(f);
  auto back = modules::vm::CreateVM::fromFields(f);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->vm.name, "web");
  EXPECT_EQ(back->vm.memory_mib, 2048);
  EXPECT_TRUE(back->vm.autostart);
  ASSERT_EQ(back->vm.disks.size(), 1u);
  EXPECT_EQ(back->vm.disks[0].size_gib, 5);
  ASSERT_TRUE(back->vm.interfaces) << "an empty interface list is kept apart from none";
  EXPECT_TRUE(back->vm.interfaces->empty());
  ASSERT_TRUE(back->vm.guest_setup);
  EXPECT_EQ(back->vm.guest_setup->Provisioner, "cloud-init");
  EXPECT_EQ(back->sshKeys, create.sshKeys);

  // Without interfaces the request means "one interface from network".
  auto plain = modules::vm::CreateVM::fromFields(
      Fields{{"vm", {{"name", "x"}, {"image", "img"}, {"cpus", 1}, {"memory_mib", 64}}}});
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_FALSE(plain->vm.interfaces);
  EXPECT_FALSE(plain->vm.guest_setup);

  modules::vm::SetGuestSetup setup;
  setup.setup.hostname = "h";
  setup.setup.files = {{"user-data", "#cloud-config"}};
  Fields g;
  setup.toFields(g);
  auto setupBack = modules::vm::SetGuestSetup::fromFields(g);
  ASSERT_TRUE(setupBack);
  EXPECT_EQ(setupBack->setup.hostname, "h");
  EXPECT_EQ(setupBack->setup.files, setup.setup.files);

  Fields r;
  modules::vm::Reboot{true}.toFields(r);
  auto rebootBack = modules::vm::Reboot::fromFields(r);
  ASSERT_TRUE(rebootBack);
  EXPECT_TRUE(rebootBack->force);
}

TEST(VMPayloads, DecodeErrorsNameTheField) {
  struct Case {
    Fields fields;
    std::string want;
  };
  // Errors name the innermost field without its path, except inside guest_setup, whose own message
  // gets a prefix. Each entry leaves out other fields such as the name, and the type error is
  // still what gets reported. 4294967296 is 2^32, which would become 0 if cut down to 32 bits, so
  // the range has to be tested before narrowing.
  const std::vector<Case> cases = {
      {Fields{{"vm", {{"cpus", "two"}}}}, "json: cannot decode field \"cpus\""},
      {Fields{{"vm", Fields::array()}}, "json: cannot decode field \"vm\""},
      {Fields{{"vm", {{"disks", {1}}}}}, "json: cannot decode field \"disks\""},
      {Fields{{"vm", {{"guest_setup", {{"files", 3}}}}}}, "guest_setup: json: files: expected an array, got the number 3"},
      {Fields{{"ssh_keys", "k"}}, "json: cannot decode field \"ssh_keys\""},
      // Numbers an int cannot hold, or that are not whole, are refused rather than converted.
      {Fields{{"vm", {{"cpus", 2.5}}}}, "json: cannot decode field \"cpus\""},
      {Fields{{"vm", {{"cpus", true}}}}, "json: cannot decode field \"cpus\""},
      {Fields{{"vm", {{"memory_mib", 4294967296LL}}}}, "json: cannot decode field \"memory_mib\""},
      {Fields{{"vm", {{"disk_size_gib", -4294967296LL}}}}, "json: cannot decode field \"disk_size_gib\""},
      {Fields{{"vm", {{"disks", {{{"name", "d"}, {"size_gib", 4.4e83}}}}}}}, "json: cannot decode field \"size_gib\""},
  };
  for (const auto& tc : cases) {
    auto r = modules::vm::CreateVM::fromFields(tc.fields);
    ASSERT_FALSE(r) << tc.fields.dump();
    EXPECT_EQ(r.error().message(), tc.want) << tc.fields.dump();
  }
}

TEST_F(ActionTableTest, RegistrationRefusesRepeatsAndEmptyActions) {
  // Switching the owner lets the error below show both sides: the first registration keeps "vm"
  // and the repeat is attributed to "test".
  table_.setOwner("test");
  auto again = table_.add(Action<NoPayload>{.name = "vm.start", .run = [](RunEnv&, const NoPayload&) {
    return Outcome{};
  }});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            "action \"vm.start\" is registered twice: by module \"vm\" and by module \"test\"");
  auto nothing = table_.add(Action<NoPayload>{.name = "test.nothing"});
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().message(), "register action \"test.nothing\": nothing to run");
  // A refused registration leaves no entry behind, so a later lookup finds nothing.
  EXPECT_EQ(table_.find("test.nothing"), nullptr);
}

// The same decoder checks a request before it is queued and reads the
// payload back when the job runs.
TEST_F(ActionTableTest, RequestsAreCheckedAndDecodedByTheirAction) {
  struct Case {
    std::string name;
    Request r;
    std::string error;  // empty: accepted
    // Points at the expected error identity; it stays null for accepted requests, which leave the
    // loop before it is used.
    ErrorId id = nullptr;
  };
  Request negative = request("test.echo", "t", Echo{"x", 0});
  // Begins as a valid request and then has one field overwritten, so the type of "times" is its
  // only defect.
  Request wrongField = request("test.echo", "t", Echo{"x", 1});
  wrongField.fields["times"] = "twice";
  const std::vector<Case> cases = {
      {"typed", request("test.echo", "t", Echo{"ab", 2}), ""},
      {"unknown action", request("no.such", "t", NoPayload{}), "unknown action \"no.such\"", &kUnknownAction},
      {"another payload type", request("test.echo", "t", NoPayload{}), "action \"test.echo\" takes another payload",
       &kBadPayload},
      {"the action's own check", negative, "times must be at least 1", &kBadPayload},
      {"a field of the wrong type", wrongField, "json: cannot decode field \"times\"", &kBadPayload},
  };
  for (const auto& tc : cases) {
    // The payload type has to be compared separately from the fields: an empty object decodes as a
    // valid Echo, as `absent` shows below, so decoding alone could not tell a NoPayload request
    // apart.
    auto st = table_.check(tc.r);
    if (tc.error.empty()) {
      EXPECT_TRUE(st) << tc.name << ": " << st.error().message();
      continue;
    }
    ASSERT_FALSE(st) << tc.name;
    EXPECT_EQ(st.error().message(), tc.error) << tc.name;
    EXPECT_TRUE(st.error().is(tc.id)) << tc.name;
  }

  // Read back from the stored fields as the type the action takes.
  auto p = table_.decode("test.echo", Fields{{"text", "ab"}, {"times", 2}});
  ASSERT_TRUE(p) << p.error().message();
  // Access is by type: asking for a type other than the one decoded yields null, as the NoPayload
  // lookup below confirms.
  const Echo* e = p->get<Echo>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->text, "ab");
  EXPECT_EQ(e->times, 2);
  EXPECT_EQ(p->get<NoPayload>(), nullptr);
  // The defaults pass through the same range check as sent values, so a default of times below 1
  // would make an empty object fail here.
  auto absent = table_.decode("test.echo", Fields::object());
  ASSERT_TRUE(absent) << "absent fields keep their defaults";
  ASSERT_NE(absent->get<Echo>(), nullptr);
  EXPECT_EQ(absent->get<Echo>()->times, 1);
}

}  // namespace
}  // namespace kiln::jobs
