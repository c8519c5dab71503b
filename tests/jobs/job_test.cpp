// Job records and payloads: labels, times, the job JSON and the payload's
// round trip through the queue body.
#include <stdlib.h>
#include <time.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "jobs/job.h"

namespace kiln::jobs {
namespace {

using Json = nlohmann::ordered_json;

class LocalZone {
 public:
  explicit LocalZone(const char* tz) {
    if (const char* old = ::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~LocalZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(JobTest, Labels) {
  struct Case {
    std::string action, label;
  };
  const std::vector<Case> cases = {
      {"vm.create", "Create virtual machine"}, {"vm.shutdown", "Guest shutdown"},
      {"vm.disk.replace", "Replace VM boot disk"}, {"network.update", "Edit network"},
      {"boot.reconcile", "Reconcile on boot"},   {"host.poweroff", "Power off host"},
      // No label: the action name itself.
      {"vm.screenshot", "vm.screenshot"},        {"catalog.download", "catalog.download"},
      {"vm.usb.attach", "vm.usb.attach"},        {"no.such", "no.such"},
  };
  for (const auto& tc : cases) EXPECT_EQ(actionLabel(tc.action), tc.label) << tc.action;
}

TEST(JobTest, FormatTime) {
  struct Case {
    const char* tz;
    std::int64_t ms;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"UTC", 1700000000123, "2023-11-14T22:13:20.123Z"},
      {"UTC", 1700000000100, "2023-11-14T22:13:20.1Z"},  // trailing zeros dropped
      {"UTC", 1700000000000, "2023-11-14T22:13:20Z"},
      {"CET-1", 1700000000050, "2023-11-14T23:13:20.05+01:00"},
      {"EST5", 1700000000000, "2023-11-14T17:13:20-05:00"},
      {"<+0530>-5:30", 1700000000000, "2023-11-15T03:43:20+05:30"},
  };
  for (const auto& tc : cases) {
    LocalZone zone(tc.tz);
    EXPECT_EQ(formatTime(tc.ms), tc.want) << tc.tz;
  }
}

TEST(JobTest, JobJSONLeavesOutEmptyOptionalFields) {
  LocalZone zone("UTC");
  Job j;
  j.ID = "id-1";
  j.Action = "vm.start";
  j.Label = "Start virtual machine";
  j.Target = "web";
  j.State = "pending";
  j.CreatedAt = 1700000000123;
  Json pending = Json::parse(toJSON(j));
  std::vector<std::string> keys;
  for (const auto& [k, v] : pending.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "action", "label", "target", "state", "created_at", "logs"}));
  EXPECT_EQ(pending["created_at"], "2023-11-14T22:13:20.123Z");
  EXPECT_TRUE(pending["logs"].is_array());

  j.State = "failed";
  j.StartedAt = 1700000001000;
  j.FinishedAt = 1700000002500;
  j.Error = "boom";
  j.Result = "web";
  j.Logs = {"a", "b"};
  Json failed = Json::parse(toJSON(j));
  EXPECT_EQ(failed["started_at"], "2023-11-14T22:13:21Z");
  EXPECT_EQ(failed["finished_at"], "2023-11-14T22:13:22.5Z");
  EXPECT_EQ(failed["error"], "boom");
  EXPECT_EQ(failed["result"], "web");
  EXPECT_EQ(failed["logs"], Json::array({"a", "b"}));
}

TEST(JobTest, PayloadRoundTrip) {
  Payload p;
  p.ID = "job";
  p.Action = "vm.create";
  p.Target = "web";
  p.Force = true;
  p.Interface = {"net1", "lan", "02:00:00:00:00:01"};
  p.USB = {"dev", "fp", "att", "key"};
  p.Hardware.cpus = 4;
  p.Hardware.tags = std::vector<std::string>{};
  p.Disk = {"img", "d1", "data", 20};
  p.VM.name = "web";
  p.VM.image = "ubuntu-24.04-arm64";
  p.VM.cpus = 2;
  p.VM.memory_mib = 2048;
  p.VM.disk_size_gib = 10;
  p.VM.tags = {"a"};
  p.VM.autostart = true;
  p.VM.disks = {{"data", 5}};
  p.VM.interfaces = std::vector<engine::InterfaceParams>{};
  p.VM.guest_setup = model::GuestSetup{};
  p.VM.guest_setup->Provisioner = "cloud-init";
  p.SSHKeys = {"ssh-ed25519 AAAA x"};
  p.Network.name = "lan";
  p.Network.tag = 7;
  p.Network.vlans = {model::VLAN{true, "en0", 7, "vlan7"}};
  p.Backup = {"20240101T000000Z", true, true};
  p.Snapshot = {"snap", true};
  p.GuestSetup.hostname = "h";
  p.GuestSetup.files = {{"user-data", "#cloud-config"}};

  std::string text = encodePayload(p);
  Json j = Json::parse(text);
  for (const char* key : {"interface", "usb", "hardware", "disk", "id", "action", "target", "force", "vm",
                          "ssh_keys", "network", "backup", "snapshot", "guest_setup"}) {
    EXPECT_TRUE(j.contains(key)) << key;
  }
  EXPECT_EQ(j["hardware"], Json::parse(R"({"cpus":4,"tags":[]})")) << "absent members stay absent";

  auto back = decodePayload(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->ID, "job");
  EXPECT_EQ(back->Action, "vm.create");
  EXPECT_TRUE(back->Force);
  EXPECT_EQ(back->Interface.network, "lan");
  EXPECT_EQ(back->Interface.mac, "02:00:00:00:00:01");
  EXPECT_EQ(back->USB, p.USB);
  EXPECT_EQ(back->Hardware, p.Hardware);
  EXPECT_EQ(back->Disk, p.Disk);
  EXPECT_EQ(back->VM.name, "web");
  EXPECT_EQ(back->VM.memory_mib, 2048);
  EXPECT_TRUE(back->VM.autostart);
  ASSERT_EQ(back->VM.disks.size(), 1u);
  EXPECT_EQ(back->VM.disks[0].size_gib, 5);
  ASSERT_TRUE(back->VM.interfaces) << "an empty interface list is kept apart from none";
  EXPECT_TRUE(back->VM.interfaces->empty());
  ASSERT_TRUE(back->VM.guest_setup);
  EXPECT_EQ(back->VM.guest_setup->Provisioner, "cloud-init");
  EXPECT_EQ(back->SSHKeys, p.SSHKeys);
  EXPECT_EQ(back->Network, p.Network);
  EXPECT_EQ(back->Backup, p.Backup);
  EXPECT_EQ(back->Snapshot, p.Snapshot);
  EXPECT_EQ(back->GuestSetup.hostname, "h");
  EXPECT_EQ(back->GuestSetup.files, p.GuestSetup.files);

  // Without interfaces the request means "one interface from network".
  Payload plain;
  auto plainBack = decodePayload(encodePayload(plain));
  ASSERT_TRUE(plainBack);
  EXPECT_FALSE(plainBack->VM.interfaces);
  EXPECT_FALSE(plainBack->VM.guest_setup);
}

TEST(JobTest, PayloadDecodeErrors) {
  struct Case {
    std::string body, want;
  };
  const std::vector<Case> cases = {
      {"not json", "invalid JSON: line 1, column 2: syntax error while parsing value - invalid literal"},
      {"[1]", "json: payload is not an object"},
      {R"({"action": 5})", "json: cannot decode field \"action\""},
      {R"({"vm": {"cpus": "two"}})", "json: cannot decode field \"cpus\""},
      {R"({"vm": []})", "json: cannot decode field \"vm\""},
      {R"({"hardware": {"autostart": "yes"}})", "json: cannot decode field \"autostart\""},
      // A stored payload is outside text too: nesting is capped before
      // anything copies or serialises it, even under a key nobody reads.
      {R"({"action": "vm.start", "target": "web", "extra": )" + std::string(100000, '[') +
           std::string(100000, ']') + "}",
       "invalid JSON: nested deeper than 64 levels"},
  };
  for (const auto& tc : cases) {
    auto r = decodePayload(tc.body);
    ASSERT_FALSE(r) << tc.body;
    EXPECT_EQ(r.error().message(), tc.want) << tc.body;
  }
  // Only the keys that are there are read; null means absent.
  auto partial = decodePayload(R"({"action": "vm.start", "target": "web", "vm": null})");
  ASSERT_TRUE(partial) << partial.error().message();
  EXPECT_EQ(partial->Action, "vm.start");
  EXPECT_EQ(partial->Target, "web");
}

}  // namespace
}  // namespace kiln::jobs
