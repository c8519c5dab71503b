// kiln end to end against a real arm64 Linux guest, through the kiln
// executable only. The guest image (scripts/guest-fixture.sh: Debian kernel,
// busybox, qemu-guest-agent) is served as the "debian-12-arm64" catalog
// image by a loopback mirror; the guest runs a root shell on its serial
// port, takes its host name from the cloud-init seed, runs the guest agent
// and powers off on the ACPI power button.
//
// One boot serves every check that needs a running guest (booting under
// software emulation takes tens of seconds); a second boot proves that the
// boot disk survives a stop. Every test runs in a network namespace of its
// own.
#include "e2e/guest_e2e.h"

namespace kiln::test::e2e {
namespace {

TEST_F(GuestEndToEnd, ProvisionedGuestConsoleAgentPowerOffAndRestart) {
  std::string diskID;  // the data disk added live
  // A cloud-init guest configuration makes kiln attach the CIDATA seed,
  // whose meta-data carries the VM's name as the host name.
  writeText(tmp.join("user-data"), "#cloud-config\nhostname: [[ .Name ]]\n");
  auto r = kiln({"vm", "new", kName, "--image", kImage, "--cpus", "1", "--memory", "512", "--disk-size", "1",
                 "--guest-config", tmp.join("user-data")});
  ASSERT_EQ(r.status, 0) << r.err;

  const std::string serial = start();
  ASSERT_FALSE(serial.empty());
  const std::string runDir = fs::path(serial).parent_path().string();

  // The serial log reaches the prompt, which shows the seed's host name.
  EXPECT_EQ(waitForPrompt(serial, "first boot"), kName);

  // The guest agent answers: host name, an IPv4 address on the user
  // network (QEMU's 10.0.2.0/24, by DHCP) and the ext4 root file system.
  RunResult agent;
  const std::regex userNet(R"((^|\n)iface (\S+)\t([^\n]* )?10\.0\.2\.\d+/24( |\n))");
  bool agentReady = eventually(120s, 2s, [&] {
    agent = kiln({"vm", "guest-agent", kName});
    return agent.status == 0 && std::regex_search(agent.out, userNet);
  });
  EXPECT_TRUE(agentReady) << "status " << agent.status << "\nout:\n" << agent.out << "\nerr:\n" << agent.err;
  EXPECT_NE(agent.out.find(std::string("hostname\t") + kName + "\n"), std::string::npos) << agent.out;
  EXPECT_TRUE(std::regex_search(agent.out, std::regex(R"((^|\n)agent version\t\d+\.\d+\.\d+\n)"))) << agent.out;
  EXPECT_TRUE(std::regex_search(agent.out, std::regex(R"((^|\n)fs /\text4\t[0-9.]+ [KMG]?i?B used of [0-9.]+ [KMG]?i?B\n)")))
      << agent.out;

  // The console: piped input runs a command in the guest's shell and its
  // output comes back; the command's output differs from its echo. The
  // file it writes must survive the stop below.
  {
    auto c = console();
    ASSERT_TRUE(c->waitFor(std::regex("connected to console"), 30s)) << c->output();
    c->type("echo kiln-$((6*7))-$(hostname) > /root/mark; sync; cat /root/mark\n");
    EXPECT_TRUE(c->waitFor(std::regex(std::string("kiln-42-") + kName), 60s)) << c->output();
    EXPECT_EQ(c->finish(15s), 0) << c->output();
  }
  r = kiln({"vm", "status", kName});
  EXPECT_EQ(r.out, std::string(kName) + "\trunning\tpid " + std::to_string(pid) + "\n") << r.err;

  // Interfaces changed live through the daemon's API, each change a job:
  // a second NIC on the user network gets an address from QEMU's DHCP,
  // moves to a switch network, and goes again. The manifest follows each
  // step.
  {
    // A switch network touches no host interface; its group lives on this
    // namespace's loopback.
    r = kiln({"networks", "new", "mesh", "--mode", "switch"});
    ASSERT_EQ(r.status, 0) << r.err;
    Daemon d(tmp, {"--reconcile=false"}, kPassword);
    const uint16_t port = d.waitReady();
    ASSERT_NE(port, 0) << d.log();
    const std::string token = tokenOf(login(port, "admin", kPassword));
    auto job = [&](const std::string& method, const std::string& target, const nlohmann::json& body) {
      return runJob(port, token, method, target, body);
    };
    auto manifestInterfaces = [&] {
      const auto vm = nlohmann::json::parse(call(port, "GET", std::string("/api/vms/") + kName, {}, token).body);
      std::vector<std::string> out;
      for (const auto& nic : vm["manifest"]["interfaces"]) out.push_back(nic["id"].get<std::string>() + "@" + nic["network"].get<std::string>());
      return out;
    };
    // Interfaces the guest agent reports, loopback aside, and how many of
    // them have an address on the user network.
    const std::regex iface(R"((^|\n)iface (\S+)\t([^\n]*))");
    auto guestInterfaces = [&](int& onUserNet) {
      auto out = kiln({"vm", "guest-agent", kName}).out;
      int count = 0;
      onUserNet = 0;
      for (std::sregex_iterator it(out.begin(), out.end(), iface), end; it != end; ++it) {
        if ((*it)[2] == "lo") continue;
        ++count;
        if ((*it)[3].str().find("10.0.2.") != std::string::npos) ++onUserNet;
      }
      return count;
    };
    const std::string mesh = [&] {
      auto list = nlohmann::json::parse(call(port, "GET", "/api/networks", {}, token).body);
      return list.empty() ? std::string() : list[0]["id"].get<std::string>();
    }();

    auto done = job("POST", std::string("/api/vms/") + kName + "/interfaces", {{"network", "user"}});
    ASSERT_EQ(done["state"], "succeeded") << done.dump() << "\n" << d.log();
    EXPECT_EQ(manifestInterfaces(), (std::vector<std::string>{"net0@user", "net1@user"}));
    int onUserNet = 0;
    EXPECT_TRUE(eventually(90s, 2s, [&] { return guestInterfaces(onUserNet) == 2 && onUserNet == 2; }))
        << kiln({"vm", "guest-agent", kName}).out;

    done = job("PATCH", std::string("/api/vms/") + kName + "/interfaces/net1", {{"network", "mesh"}});
    EXPECT_EQ(done["state"], "succeeded") << done.dump();
    EXPECT_EQ(manifestInterfaces(), (std::vector<std::string>{"net0@user", "net1@" + mesh}));
    EXPECT_TRUE(eventually(60s, 2s, [&] { return guestInterfaces(onUserNet) == 2 && onUserNet == 1; }))
        << kiln({"vm", "guest-agent", kName}).out;

    done = job("DELETE", std::string("/api/vms/") + kName + "/interfaces/net1", nullptr);
    EXPECT_EQ(done["state"], "succeeded") << done.dump();
    EXPECT_EQ(manifestInterfaces(), std::vector<std::string>{"net0@user"});
    EXPECT_TRUE(eventually(60s, 2s, [&] { return guestInterfaces(onUserNet) == 1; }))
        << kiln({"vm", "guest-agent", kName}).out;

    // A data disk hot-added to the running guest shows up as a new SCSI
    // disk of 1 GiB (2097152 sectors), then grows in place to 2 GiB.
    const auto disksBefore = guestDisks();
    ASSERT_FALSE(disksBefore.empty());
    done = job("POST", std::string("/api/vms/") + kName + "/disks", {{"name", "scratch"}, {"size_gib", 1}});
    ASSERT_EQ(done["state"], "succeeded") << done.dump() << "\n" << d.log();
    std::string added;
    EXPECT_TRUE(eventually(60s, 2s, [&] {
      for (const auto& [dev, sectors] : guestDisks()) {
        if (!disksBefore.contains(dev) && sectors == 2097152) added = dev;
      }
      return !added.empty();
    })) << ::testing::PrintToString(guestDisks());
    const auto vmDoc = nlohmann::json::parse(call(port, "GET", std::string("/api/vms/") + kName, {}, token).body);
    ASSERT_EQ(vmDoc["manifest"]["disks"].size(), 1u) << vmDoc.dump();
    diskID = vmDoc["manifest"]["disks"][0]["id"].get<std::string>();
    done = job("PATCH", std::string("/api/vms/") + kName + "/disks/" + diskID, {{"size_gib", 2}});
    EXPECT_EQ(done["state"], "succeeded") << done.dump();
    EXPECT_TRUE(eventually(60s, 2s, [&] { return guestDisks()[added] == 4194304; }))
        << added << ": " << ::testing::PrintToString(guestDisks());
    EXPECT_EQ(d.stop(SIGTERM, 15s), 0) << d.log();
  }

  // The stop ends by the guest powering off after the power button (in
  // about 5 seconds): sooner than the graceful time-out after which QEMU
  // would get SIGTERM, and QEMU reports no signal. (The time-out stays under
  // the minute of silence runKiln waits for.)
  const auto stopBegin = Clock::now();
  r = kiln({"vm", "stop", kName, "--timeout", "50s"});
  const auto stopTook = Clock::now() - stopBegin;
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find(std::string("INF vm stopped vm=") + kName), std::string::npos) << r.err;
  std::cerr << "[ e2e ] stop took " << std::chrono::duration_cast<std::chrono::seconds>(stopTook).count() << "s\n";
  EXPECT_LT(stopTook, 45s);
  EXPECT_FALSE(vm::testing::runningNotZombie(pid));
  const std::string qemuLog = readText(runDir + "/qemu.log");
  EXPECT_EQ(qemuLog.find("terminating on signal"), std::string::npos) << qemuLog;
  EXPECT_NE(readText(serial).find("reboot: Power down"), std::string::npos) << "the guest did not power itself off";
  r = kiln({"vm", "status", kName});
  EXPECT_EQ(r.out, std::string(kName) + "\tstopped\n") << r.err;

  // The manifest on disk kept only net0 after the interface changes.
  {
    std::string manifest;
    for (const auto& f : fs::directory_iterator(data + "/vms")) {
      if (f.path().extension() == ".yml") manifest = readText(f.path().string());
    }
    EXPECT_NE(manifest.find("net0"), std::string::npos) << manifest;
    EXPECT_EQ(manifest.find("net1"), std::string::npos) << manifest;
  }

  // Disks of the stopped VM through the API: the data disk goes, and the
  // boot disk grows from 1 to 2 GiB for the next boot.
  {
    Daemon d(tmp, {"--reconcile=false"}, kPassword);
    const uint16_t port = d.waitReady();
    ASSERT_NE(port, 0) << d.log();
    const std::string token = tokenOf(login(port, "admin", kPassword));
    auto job = [&](const std::string& method, const std::string& target, const nlohmann::json& body) {
      return runJob(port, token, method, target, body);
    };
    ASSERT_FALSE(diskID.empty());
    auto done = job("DELETE", std::string("/api/vms/") + kName + "/disks/" + diskID, nullptr);
    EXPECT_EQ(done["state"], "succeeded") << done.dump();
    done = job("PATCH", std::string("/api/vms/") + kName + "/hardware", {{"disk_size_gib", 2}});
    EXPECT_EQ(done["state"], "succeeded") << done.dump();
    const auto vmDoc = nlohmann::json::parse(call(port, "GET", std::string("/api/vms/") + kName, {}, token).body);
    EXPECT_EQ(vmDoc["manifest"]["disk_size_gib"], 2) << vmDoc.dump();
    EXPECT_TRUE(vmDoc["manifest"].value("disks", nlohmann::json::array()).empty()) << vmDoc.dump();
    EXPECT_EQ(d.stop(SIGTERM, 15s), 0) << d.log();
  }

  // The second start keeps the boot disk: no new download, the file is
  // still there.
  const std::string serial2 = start();
  ASSERT_FALSE(serial2.empty());
  EXPECT_EQ(mirror.requests().size(), 1u);
  EXPECT_EQ(waitForPrompt(serial2, "second boot"), kName);
  {
    auto c = console();
    ASSERT_TRUE(c->waitFor(std::regex("connected to console"), 30s)) << c->output();
    c->type("echo found-$(cat /root/mark)\n");
    EXPECT_TRUE(c->waitFor(std::regex(std::string("found-kiln-42-") + kName), 60s)) << c->output();
    EXPECT_EQ(c->finish(15s), 0) << c->output();
  }
  // The grown boot disk (2 GiB: 4194304 sectors) and no data disk any more
  // (nothing of 2 GiB besides it, nothing of 1 GiB).
  {
    const auto disks = guestDisks();
    int grown = 0, old = 0;
    for (const auto& [dev, sectors] : disks) {
      grown += sectors == 4194304;
      old += sectors == 2097152;
    }
    EXPECT_EQ(grown, 1) << ::testing::PrintToString(disks);
    EXPECT_EQ(old, 0) << ::testing::PrintToString(disks);
  }
  r = kiln({"vm", "stop", kName, "--timeout", "50s"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(vm::testing::runningNotZombie(pid));
  EXPECT_TRUE(vm::testing::processesWith(tmp.path()).empty());
}

// Two guests on a bridge network, each with a static address from its
// guest setup: they reach each other and the host reaches both on the
// bridge's address, all through the port worker and kiln-net-helper. All of
// it happens in a network namespace of the test's own.
TEST_F(GuestEndToEnd, TwoGuestsOnABridgeNetworkReachEachOtherAndTheHost) {
  // The image comes from the loopback mirror, which the bridge's namespace
  // below cannot reach: it is fetched first.
  auto r = kiln({"image", "pull", kImage});
  ASSERT_EQ(r.status, 0) << r.err;
  auto ns = NetNamespace::enter("kiln-e2e");
  ASSERT_TRUE(ns) << "a network namespace is needed (run as root): " << ns.error().message();
  r = kiln({"networks", "new", "lab", "--address", "10.77.0.1/24"});
  ASSERT_EQ(r.status, 0) << r.err;

  writeText(tmp.join("user-data"), "#cloud-config\nhostname: [[ .Name ]]\n");
  const std::vector<std::pair<std::string, std::string>> guests = {{"net-a", "10.77.0.11"}, {"net-b", "10.77.0.12"}};
  std::vector<std::string> serials;
  for (const auto& [name, address] : guests) {
    r = kiln({"vm", "new", name, "--image", kImage, "--cpus", "1", "--memory", "384", "--disk-size", "1", "--network",
              "lab", "--address", address + "/24", "--guest-config", tmp.join("user-data")});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  for (const auto& [name, address] : guests) {
    serials.push_back(start(name));
    ASSERT_FALSE(serials.back().empty());
  }
  for (size_t i = 0; i < guests.size(); ++i) EXPECT_EQ(waitForPrompt(serials[i], guests[i].first.c_str()), guests[i].first);

  // One worker serves the bridge: its pair's peer is on bridge0.
  auto links = (*ns)->ip({"-o", "link", "show", "master", "bridge0"});
  ASSERT_TRUE(links) << links.error().message();
  EXPECT_THAT(*links, ::testing::ContainsRegex("feth[0-9]+@feth[0-9]+")) << *links;

  // Guest to guest, through the helper's switch.
  {
    auto c = console("net-a");
    ASSERT_TRUE(c->waitFor(std::regex("connected to console"), 30s)) << c->output();
    c->type("ping -c 3 -W 5 10.77.0.12\n");
    EXPECT_TRUE(c->waitFor(std::regex("[1-3] packets received"), 60s)) << c->output();
    EXPECT_EQ(c->finish(15s), 0) << c->output();
  }
  // The host, on the bridge's address, to both guests.
  platform::ExecRunner runner;
  for (const auto& [name, address] : guests) {
    auto ping = runner.run(Context::background(), {.program = "ping", .args = {"-c", "3", "-W", "5", address}});
    EXPECT_TRUE(ping.status) << name << ": " << ping.output;
  }

  // A NIC hot-plugged on the bridge network through the daemon's API: QEMU
  // takes the port worker's connection over QMP (getfd), and the helper
  // serves a third port. Removing it leaves the other two. (Probes of the
  // worker's socket connect and disconnect too, so ports are counted as
  // they stand.)
  {
    ASSERT_TRUE((*ns)->ip({"link", "set", "lo", "up"}));  // the daemon listens on loopback
    Daemon d(tmp, {"--reconcile=false"}, kPassword);
    const uint16_t port = d.waitReady();
    ASSERT_NE(port, 0) << d.log();
    const std::string token = tokenOf(login(port, "admin", kPassword));
    const std::string helperLog = tmp.join("run") + "/bridges/bridge0/network.log";
    auto ports = [&] {
      const std::string text = readText(helperLog);
      auto count = [&](const char* what) {
        const std::regex line(std::string("port [0-9]+ ") + what);
        return std::distance(std::sregex_iterator(text.begin(), text.end(), line), std::sregex_iterator());
      };
      return count("connected") - count("disconnected");
    };
    auto guestInterfaces = [&] {
      auto out = kiln({"vm", "guest-agent", "net-b"}).out;
      const std::regex iface(R"((^|\n)iface (\S+)\t)");
      int count = 0;
      for (std::sregex_iterator it(out.begin(), out.end(), iface), end; it != end; ++it) count += (*it)[2] != "lo";
      return count;
    };
    auto reply = call(port, "POST", "/api/vms/net-b/interfaces", R"({"network":"lab"})", token);
    ASSERT_EQ(reply.status, 202) << reply.body;
    auto done = waitJob(port, token, nlohmann::json::parse(reply.body));
    ASSERT_EQ(done["state"], "succeeded") << done.dump() << "\n" << d.log();
    EXPECT_TRUE(eventually(10s, 200ms, [&] { return ports() == 3; })) << readText(helperLog);
    EXPECT_TRUE(eventually(90s, 2s, [&] { return guestInterfaces() == 2; })) << kiln({"vm", "guest-agent", "net-b"}).out;

    reply = call(port, "DELETE", "/api/vms/net-b/interfaces/net1", "", token);
    ASSERT_EQ(reply.status, 202) << reply.body;
    done = waitJob(port, token, nlohmann::json::parse(reply.body));
    EXPECT_EQ(done["state"], "succeeded") << done.dump() << "\n" << d.log();
    EXPECT_TRUE(eventually(60s, 2s, [&] { return guestInterfaces() == 1; })) << kiln({"vm", "guest-agent", "net-b"}).out;
    EXPECT_TRUE(eventually(10s, 200ms, [&] { return ports() == 2; })) << readText(helperLog);
    EXPECT_EQ(d.stop(SIGTERM, 15s), 0) << d.log();
  }

  // The network cannot go while guests use it.
  r = kiln({"networks", "destroy", "lab"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, ::testing::HasSubstr("network lab is used by running VM net-"));

  for (const auto& [name, address] : guests) {
    r = kiln({"vm", "stop", name, "--timeout", "50s"});
    EXPECT_EQ(r.status, 0) << r.err;
  }
  r = kiln({"networks", "destroy", "lab"});
  EXPECT_EQ(r.status, 0) << r.err;

  // Nothing is left: no QEMU, worker or helper, and no interface but the
  // namespace's loopback.
  EXPECT_TRUE(eventually(10s, 200ms, [&] { return vm::testing::processesWith(tmp.path()).empty(); }));
  auto left = (*ns)->ip({"-o", "link", "show"});
  ASSERT_TRUE(left);
  EXPECT_THAT(*left, ::testing::Not(::testing::HasSubstr("bridge0"))) << *left;
  EXPECT_THAT(*left, ::testing::Not(::testing::HasSubstr("feth"))) << *left;
}

}  // namespace
}  // namespace kiln::test::e2e
