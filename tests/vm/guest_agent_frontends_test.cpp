// What users see of the guest agent: the `vm guest-agent` command's text and
// the API's guest-agent answer, for a VM whose PID files name this test
// process and whose agent is a scripted peer on its socket.
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/resource_deps.h"
#include "cli/root.h"
#include "modules/builtin.h"
#include "modules/vm/routes.h"
#include "engine/engine.h"
#include "platform/process.h"
#include "qemu/qmp_fake.h"
#include "storage/storage.h"
#include "support/run_command.h"
#include "support/testsupport.h"
#include "vm/driver.h"
#include "vm/guest_agent.h"

namespace kiln::vm {
namespace {

using json = nlohmann::json;
using qemu::test::FakeQMP;
using qemu::test::Peer;

// The handshake, then one reply line per known command (CommandNotFound for
// the others) until the client leaves.
FakeQMP::Script agent(std::map<std::string, std::string> replies) {
  // Each fake gets its own copy of the replies, moved into the closure, so the script doesn't
  // depend on the caller's map. It returns at once if the client leaves before the first command.
  return [replies = std::move(replies)](Peer& p) {
    auto sync = p.readCommand();
    if (!sync) return;
    // The first command is taken to be the guest agent's sync. The answer echoes the client's id
    // so it can tell this reply from stale data, and the 0xFF byte in front marks where fresh
    // output begins.
    p.send("\xff" + json{{"return", (*sync)["arguments"]["id"]}}.dump() + "\n");
    while (auto cmd = p.readCommand()) {
      std::string name = cmd->value("execute", "");
      auto it = replies.find(name);
      // Replies are written over several lines here for reading; on the
      // wire each is one line.
      p.send(it != replies.end() ? json::parse(it->second).dump() + "\n"
                                 : R"({"error": {"class": "CommandNotFound", "desc": "unknown"}})"
                                   "\n");
    }
  };
}

// The entries cover uneven answers: lo has no hardware address, eth1 has no address list at all,
// and the vfat filesystem has zero bytes used. Both front ends are checked against this one set.
const std::map<std::string, std::string> kAgent = {
    {"guest-info", R"({"return": {"version": "8.2.2"}})"},
    {"guest-get-host-name", R"({"return": {"host-name": "web"}})"},
    {"guest-get-osinfo",
     R"j({"return": {"id": "debian", "pretty-name": "Debian GNU/Linux 13 (trixie)", "kernel-release": "6.12.0-cloud-arm64", "machine": "aarch64"}})j"},
    {"guest-network-get-interfaces", R"({"return": [
        {"name": "lo", "ip-addresses": [{"ip-address": "127.0.0.1", "ip-address-type": "ipv4", "prefix": 8}]},
        {"name": "eth0", "hardware-address": "02:00:00:00:00:01", "ip-addresses": [
          {"ip-address": "10.0.2.15", "ip-address-type": "ipv4", "prefix": 24},
          {"ip-address": "fec0::5054:ff:fe12:3456", "ip-address-type": "ipv6", "prefix": 64}]},
        {"name": "eth1"}]})"},
    {"guest-get-fsinfo", R"({"return": [
        {"name": "vda2", "mountpoint": "/", "type": "ext4", "total-bytes": 8589934592, "used-bytes": 1610612736},
        {"name": "vda1", "mountpoint": "/boot/efi", "type": "vfat", "total-bytes": 1000, "used-bytes": 0}]})"},
};

class GuestAgentFrontendsTest : public ::testing::Test {
 protected:
  // Creates the VM without starting it, so it counts as stopped until markRunning() writes its PID
  // files. The run directory's files are keyed by the generated ID, while the command and the API
  // request address the VM by its name, "web".
  void SetUp() override {
    ::setenv("KILN_WORKDIR", dir_.join("run").c_str(), 1);
    paths_.Root = dir_.join("data");
    ASSERT_TRUE(paths_.EnsureDirs());
    engine_ = std::make_unique<engine::Engine>(paths_);
    engine::CreateVMParams p;
    p.name = "web";
    p.image = "ubuntu-24.04-arm64";
    p.cpus = 1;
    p.memory_mib = 512;
    p.disk_size_gib = 1;
    auto m = engine_->CreateVM(Context::background(), p, {});
    ASSERT_TRUE(m) << m.error().message();
    id_ = m->ID;
  }
  // The variable is process-wide, so it is unset for later tests. GoogleTest runs this even when
  // an assertion in SetUp fails.
  void TearDown() override { ::unsetenv("KILN_WORKDIR"); }

  // The Driver keeps everything in the run directory: one of its own over
  // the Engine's finds the files the Engine's runtime uses.
  void markRunning() {
    // No QEMU is started: the VM passes as running because the files name a live process together
    // with that process's real identity. A failed assertion here leaves only this helper, not the
    // calling test.
    vm::Driver d(paths_.RunDir());
    ASSERT_TRUE(storage::EnsurePrivateDir(d.vmDir(id_)));
    ASSERT_TRUE(storage::WriteFile(d.identityPath(id_), platform::processIdentity(::getpid()).value(), 0600));
    ASSERT_TRUE(storage::WriteFile(d.pidPath(id_), std::to_string(::getpid()), 0600));
  }
  std::string sock() { return vm::Driver(paths_.RunDir()).qgaPath(id_); }

  // Runs `kiln vm guest-agent web` in this process.
  std::pair<Status, std::string> runCommand() {
    // The same data directory as the fixture's engine is passed, which is how the command finds
    // the VM created in SetUp.
    auto run = test::runKilnHere(modules::builtin(), {"--data-dir", paths_.Root, "vm", "guest-agent", "web"});
    return {run.status, run.out};
  }

  // Calls the route's handler directly, with no HTTP server between. The "id" parameter carries
  // the VM's name.
  api::Response request() {
    api::Request req;
    req.method = "GET";
    req.params["id"] = "web";
    return modules::vm::vmGuestAgent(api::ResourceDeps{engine_.get()}, req);
  }

  // Members are destroyed in reverse order, so the engine goes before the temporary directory it
  // works in.
  test::TempDir dir_;
  config::Paths paths_;
  std::unique_ptr<engine::Engine> engine_;
  std::string id_;
};

TEST_F(GuestAgentFrontendsTest, CommandPrintsTheGuestDetails) {
  markRunning();
  FakeQMP fake(sock(), agent(kAgent));
  auto [st, out] = runCommand();
  ASSERT_TRUE(st) << st.error().message();
  // Sizes are scaled by 1024: 1610612736 / 1024^3 is 1.5 GiB and 8589934592 / 1024^3 is 8.0 GiB,
  // while 1000 is below 1024 and stays in bytes. An interface without addresses still gets its
  // line, with nothing after the tab.
  EXPECT_EQ(out,
            "agent version\t8.2.2\n"
            "hostname\tweb\n"
            "os\tDebian GNU/Linux 13 (trixie)\n"
            "kernel\t6.12.0-cloud-arm64 aarch64\n"
            "iface lo\t127.0.0.1/8\n"
            "iface eth0\t10.0.2.15/24 fec0::5054:ff:fe12:3456/64\n"
            "iface eth1\t\n"
            "fs /\text4\t1.5 GiB used of 8.0 GiB\n"
            "fs /boot/efi\tvfat\t0 B used of 1000 B\n");
  fake.finish();
}

TEST_F(GuestAgentFrontendsTest, CommandLeavesOutUnknownDetails) {
  markRunning();
  // Every query but guest-info is answered with CommandNotFound. Each such failure drops its own
  // line and leaves the command successful.
  FakeQMP fake(sock(), agent({{"guest-info", R"({"return": {"version": "5.2.0"}})"}}));
  auto [st, out] = runCommand();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(out, "agent version\t5.2.0\n");
  fake.finish();
}

TEST_F(GuestAgentFrontendsTest, CommandFailsForAStoppedVM) {
  // Without markRunning() there are no PID files. The command must fail and print nothing, unlike
  // the API, which reports the same state as a normal answer.
  auto [st, out] = runCommand();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "qemu guest agent is not responding");
  EXPECT_EQ(out, "");
}

TEST_F(GuestAgentFrontendsTest, APIAnswer) {
  // Stopped, or running without an agent: available false, still 200.
  for (bool running : {false, true}) {
    // The order of the passes matters, as nothing undoes markRunning(). The second pass has PID
    // files but no listener on the socket, and the VM stays marked as running for the full answer
    // below.
    if (running) markRunning();
    auto r = request();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"available\":false}\n");
  }

  FakeQMP fake(sock(), agent(kAgent));
  auto r = request();
  ASSERT_EQ(r.status, 200) << r.body;
  // Comparing parsed values ignores key order and spacing. The agent's hyphenated keys become
  // underscored ones, and eth1 has no "ip_addresses" key rather than an empty list.
  EXPECT_EQ(json::parse(r.body), json::parse(R"j({
      "available": true,
      "version": "8.2.2",
      "hostname": "web",
      "os": {"id": "debian", "pretty_name": "Debian GNU/Linux 13 (trixie)",
             "kernel_release": "6.12.0-cloud-arm64", "machine": "aarch64"},
      "interfaces": [
        {"name": "lo", "ip_addresses": [{"address": "127.0.0.1", "type": "ipv4", "prefix": 8}]},
        {"name": "eth0", "hardware_address": "02:00:00:00:00:01", "ip_addresses": [
          {"address": "10.0.2.15", "type": "ipv4", "prefix": 24},
          {"address": "fec0::5054:ff:fe12:3456", "type": "ipv6", "prefix": 64}]},
        {"name": "eth1"}],
      "filesystems": [
        {"name": "vda2", "mountpoint": "/", "type": "ext4", "total_bytes": 8589934592, "used_bytes": 1610612736},
        {"name": "vda1", "mountpoint": "/boot/efi", "type": "vfat", "total_bytes": 1000, "used_bytes": 0}]
    })j"));
  // Parsing loses the order of keys, so the raw text is checked for "available" coming first.
  EXPECT_TRUE(r.body.starts_with(R"({"available":true,)")) << r.body;
  fake.finish();

  // A VM that does not exist.
  api::Request req;
  req.method = "GET";
  req.params["id"] = "nope";
  auto missing = modules::vm::vmGuestAgent(api::ResourceDeps{engine_.get()}, req);
  // An unknown VM is an error, whereas a stopped one is a 200 with available false.
  EXPECT_EQ(missing.status, 404);
}

}  // namespace
}  // namespace kiln::vm
