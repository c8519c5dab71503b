// The real kiln executable: exit status, the one-line error report, and
// which commands touch the data directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/context.h"
#include "db/db.h"
#include "support/netns.h"
#include "support/testsupport.h"

namespace kiln::test {
namespace {

namespace fs = std::filesystem;

// Runs the kiln executable in a temporary data directory and checks what a user would see: exit
// status, standard output, standard error and the files left behind. Each run is a separate
// process, so commands in one test share state only through that directory and its database.
// Several tests run `version` first, because it creates the directory layout into which they then
// write manifests by hand. Tests that need root or a network namespace skip themselves when they
// cannot have one.
class KilnBinary : public testing::Test {
 protected:
  TempDir tmp;
  // `data` and `env` are both initialised from `tmp`, so `tmp` has to be declared first.
  std::string data = tmp.join("data");
  // Keep run directories of these tests inside the temporary directory.
  std::vector<std::string> env = {"KILN_WORKDIR=" + tmp.join("run"), "KILN_DATA_DIR="};

  // Puts --data-dir before the command. Tests about how the data directory is chosen call runKiln
  // directly instead.
  RunResult kiln(std::vector<std::string> args) {
    args.insert(args.begin(), {"--data-dir", data});
    return runKiln(args, env);
  }
};

TEST_F(KilnBinary, VersionCreatesThePrivateLayout) {
  auto r = kiln({"version"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "0.1.0\n");
  EXPECT_EQ(r.err, "");
  // The empty entry stands for the data directory itself, which must be as private as its
  // subdirectories.
  for (const char* d : {"", "/vms", "/networks", "/images", "/templates", "/disks", "/backups", "/firmware"}) {
    struct stat st {};
    ASSERT_EQ(::stat((data + d).c_str(), &st), 0) << d;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }
  EXPECT_TRUE(fs::is_directory(tmp.join("run")));

  // The flag prints the program name before the number, while the `version` command prints the
  // number alone.
  auto v = runKiln({"--version"}, env);
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "kiln version 0.1.0\n");
}

TEST_F(KilnBinary, FailuresPrintOneLineAndExitOne) {
  // `wantErr` is the whole of standard error, so a stray log line or a second message fails the
  // case too.
  struct Case {
    std::vector<std::string> args;
    std::string wantErr;
  } cases[] = {
      {{"vm", "start"}, "kiln: accepts 1 arg(s), received 0\n"},
      {{"vm", "restore", "a"}, "kiln: accepts 2 arg(s), received 1\n"},
      {{"networks", "apply", "a", "b"}, "kiln: accepts at most 1 arg(s), received 2\n"},
      {{"reconcile", "extra"}, "kiln: unknown command \"extra\" for \"kiln reconcile\"\n"},
      {{"frobnicate"}, "kiln: unknown command \"frobnicate\" for \"kiln\"\n"},
      {{"vm", "list", "--bogus"}, "kiln: unknown flag: --bogus\n"},
      {{"vm", "start", "web"}, "kiln: vm not found\n"},
      {{"vm", "edit", "../vms"}, "kiln: vm not found\n"},
      {{"networks", "edit", "lab"}, "kiln: network not found\n"},
      {{"serve", "--tls-cert", "c.pem"}, "kiln: --tls-cert and --tls-key must be provided together\n"},
      {{"service", "install", "--tls-key", "k.pem"}, "kiln: --tls-cert and --tls-key must be provided together\n"},
      {{"user", "add", "alice"}, "kiln: --password is required\n"},
      {{"user", "passwd", "alice"}, "kiln: --password is required\n"},
      {{"vm", "new", "web", "--guest-config", "/nonexistent/user-data"},
       "kiln: read guest config: open /nonexistent/user-data: no such file or directory\n"},
  };
  // All cases share one data directory that never gets a VM or network, which is why names like
  // "web" and "lab" are reported as not found.
  for (const auto& c : cases) {
    auto r = kiln(c.args);
    EXPECT_EQ(r.status, 1) << testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.wantErr) << testing::PrintToString(c.args);
    EXPECT_EQ(r.out, "") << testing::PrintToString(c.args);
  }
}

TEST_F(KilnBinary, VLANFlagValues) {
  // A valid value goes on to create the network: inside a namespace of the
  // test's own, where parent en0 does not exist.
  auto ns = NetNamespace::enter();
  // Without a namespace the valid values would act on the host's own network, so the test is
  // skipped.
  if (!ns) GTEST_SKIP() << ns.error().message();
  // Both outcomes exit with 1, so only the message tells them apart: a valid value gets as far as
  // the missing parent, an invalid one stops at parsing. Tags 1 and 4094 are the ends of the valid
  // range; 0 and 4095 lie just outside it.
  struct Case {
    std::string value;
    bool valid;
  } cases[] = {
      {"en0:1", true},      {"en0:4094", true},  {"en0:4095", false}, {"en0:0", false},
      {"en0", false},       {"en0:", false},     {"en0:x1", false},   {"en0:-1", false},
  };
  for (const auto& c : cases) {
    auto r = kiln({"networks", "new", "lab", "--vlan", c.value});
    EXPECT_EQ(r.status, 1);
    if (c.valid) {
      EXPECT_EQ(r.err, "kiln: apply network: VLAN parent en0 is missing\n") << c.value;
    } else {
      EXPECT_EQ(r.err, "kiln: invalid VLAN \"" + c.value + "\"; use PARENT:TAG with tag 1..4094\n") << c.value;
    }
  }
  // Comma-separated and repeated values are all checked.
  auto r = kiln({"net", "create", "lab", "--vlan", "en0:10,en1:20", "--vlan", "en2:5000"});
  // The two good values come first and en0 does not exist, yet the bad tag is what gets reported:
  // every value is parsed before the network is applied.
  EXPECT_EQ(r.err, "kiln: invalid VLAN \"en2:5000\"; use PARENT:TAG with tag 1..4094\n");
}

TEST_F(KilnBinary, BadLogLevelFailsBeforeTouchingTheDataDirectory) {
  auto r = kiln({"--log-level", "verbose", "version"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kiln: unknown log level \"verbose\" (use debug, info, warn or error)\n");
  // Neither directory may exist, although `version` would normally create both.
  EXPECT_FALSE(fs::exists(data));
  EXPECT_FALSE(fs::exists(tmp.join("run")));
}

TEST_F(KilnBinary, CommandsThatNeverTouchTheDataDirectory) {
  for (auto args : std::vector<std::vector<std::string>>{
           {"service", "rotate-logs", "--log-dir", tmp.join("logs")},
           {"network-port", "--run-dir", tmp.join("port"), "--bridge", "bridge0", "--uid", "-1"},
           {"help", "vm"},
           {"completion", "bash"},
           {"vm", "start", "--help"},
       }) {
    // The exit status is ignored on purpose, since some of these commands may fail here; only the
    // absence of the data directory counts.
    kiln(args);
    EXPECT_FALSE(fs::exists(data)) << testing::PrintToString(args);
  }
}

TEST_F(KilnBinary, DataDirectoryOwnedByAnotherUserIsRefused) {
  // Only root can give a directory away with chown.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a directory to another user";
  fs::create_directories(data);
  // Any owner other than the user running the test would do. The directory already exists, so kiln
  // has to check the owner and not just create it.
  ASSERT_EQ(::chown(data.c_str(), 65534, 65534), 0);
  auto r = kiln({"version"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kiln: mkdir " + data + ": " + data + " must be a private directory owned by the current user\n");
  EXPECT_EQ(r.out, "");
}

TEST_F(KilnBinary, EnvironmentPicksTheDataDirectoryWhenNoFlag) {
  // Works on a copy that already holds the fixture's KILN_DATA_DIR entry, so the one appended
  // below has to take effect over it. The flag is left out, as it would decide the directory
  // itself.
  auto e = env;
  e.push_back("KILN_DATA_DIR=" + tmp.join("from-env"));
  auto r = runKiln({"version"}, e);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::is_directory(tmp.join("from-env") + "/vms"));
}

TEST_F(KilnBinary, StartResolvesTheReferenceByIDOrName) {
  // Creates the vms directory that the manifest is written into.
  ASSERT_EQ(kiln({"version"}).status, 0);
  const std::string id = "4f0c2a9e-6d1b-4c3e-9a57-0b8f1e2d3c4a";
  const std::string disk = "5e2b7d1c-0a9f-4b3e-8d6c-1f2e3d4c5b6a";
  // The manifest is named after the VM's ID and declares a 1 GiB data disk whose file is never
  // created. That gives the start a predictable place to fail, before any guest is launched.
  writeText(data + "/vms/" + id + ".yml", "id: " + id +
                                              "\nname: web\ncpus: 2\nmemory_mib: 2048\ndisk_size_gib: 0\n"
                                              "guest_setup:\n  provisioner: none\n"
                                              "disks:\n  - id: " + disk + "\n    name: data\n    size_gib: 1\n");
  // The error path contains the VM's ID in both rounds, which shows that the name "web" led to the
  // same manifest.
  for (const std::string& ref : {std::string("web"), id}) {
    auto r = kiln({"vm", "start", ref});
    // Resolved either way: the start gets as far as the launch preparation,
    // which finds the data disk missing.
    EXPECT_EQ(r.status, 1) << ref;
    EXPECT_NE(r.err.find("kiln: data disk data unavailable: stat " + data + "/disks/" + id + "/" + disk +
                         ".qcow2: No such file or directory\n"),
              std::string::npos)
        << ref << ": " << r.err;
  }
}

TEST_F(KilnBinary, UserCommandsManageAccountsInTheDatabase) {
  struct Step {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string errHas;  // a part of standard error
  };
  // The steps run in order against one database and build on each other: the first add fails
  // without creating alice, so the second can succeed, and the last list shows that only bob is
  // left. An add without --role makes an admin. The 73-byte passwords are one byte over the 72
  // that bcrypt can use.
  const Step steps[] = {
      {{"user", "add", "alice"}, 1, "", "kiln: --password is required\n"},
      {{"user", "add", "alice", "--password", "s3cret-pass"}, 0, "", "INF user created user=alice role=admin\n"},
      {{"user", "add", "bob", "--password", "x-password", "--role", "viewer"}, 0, "", "role=viewer"},
      {{"user", "add", "carol", "--password", "x-password", "--role", "root"}, 1, "",
       "kiln: role must be \"admin\" or \"viewer\"\n"},
      {{"user", "list"}, 0, "alice                 admin\nbob                   viewer\n", ""},
      {{"user", "passwd", "bob"}, 1, "", "kiln: --password is required\n"},
      {{"user", "passwd", "bob", "--password", "new-password"}, 0, "", "INF password updated user=bob\n"},
      {{"user", "add", "carol", "--password", std::string(73, 'x')}, 1, "", "kiln: password is longer than 72 bytes\n"},
      {{"user", "passwd", "bob", "--password", std::string(73, 'x')}, 1, "",
       "kiln: password is longer than 72 bytes\n"},
      {{"user", "rm", "alice"}, 0, "", "INF user deleted user=alice\n"},
      {{"user", "list"}, 0, "bob                   viewer\n", ""},
  };
  for (const auto& step : steps) {
    auto r = kiln(step.args);
    const std::string what = step.args[0] + " " + step.args[1];
    EXPECT_EQ(r.status, step.status) << what << ": " << r.err;
    EXPECT_EQ(r.out, step.out) << what;
    // Standard output is compared whole, but standard error only has to contain the expected part,
    // so other log text around it is allowed.
    EXPECT_NE(r.err.find(step.errHas), std::string::npos) << what << ": " << r.err;
  }
  // The password was hashed, not stored.
  auto database = db::Open(data + "/web.db");
  ASSERT_TRUE(database);
  auto bob = database->GetUserByUsername(Context::background(), "bob");
  // The lookup reports two things: whether the query worked and, in `second`, whether the user was
  // found. Both are needed before `first` is read.
  ASSERT_TRUE(bob && bob->second);
  // `$2b$10$` is the prefix of a bcrypt hash with cost 10.
  EXPECT_TRUE(bob->first.PasswordHash.starts_with("$2b$10$")) << bob->first.PasswordHash;
}

TEST_F(KilnBinary, NetworksListPrintsTheStoreInIDOrder) {
  ASSERT_EQ(kiln({"version"}).status, 0);
  auto r = kiln({"networks", "list"});
  EXPECT_EQ(r.status, 0) << r.err;
  // An empty store still prints the header line.
  EXPECT_EQ(r.out, "ID                                    NAME              MODE      TARGET\n");

  // The IDs ascend from a to c, but the files are written in the order c, a, b and the names sort
  // as lab, lan, mesh. Only sorting by ID gives the expected rows.
  const std::string a = "10000000-0000-4000-8000-000000000000";
  const std::string b = "20000000-0000-4000-8000-000000000000";
  const std::string c = "30000000-0000-4000-8000-000000000000";
  writeText(data + "/networks/" + c + ".yml", "id: " + c + "\nname: lan\nmode: vmnet-bridged\nuplink: en0\n");
  writeText(data + "/networks/" + a + ".yml", "id: " + a + "\nname: lab\nmode: bridge\n");
  writeText(data + "/networks/" + b + ".yml", "id: " + b + "\nname: mesh\nmode: switch\ngroup: 239.1.2.3:5000\n");
  r = kiln({"net", "list"});
  EXPECT_EQ(r.status, 0) << r.err;
  // TARGET depends on the mode: the uplink for vmnet-bridged, the group for switch, and a dash for
  // a bridge that has neither. A mode wider than its column pushes the target along and is not
  // cut.
  EXPECT_EQ(r.out,
            "ID                                    NAME              MODE      TARGET\n"
            "10000000-0000-4000-8000-000000000000  lab               bridge    -\n"
            "20000000-0000-4000-8000-000000000000  mesh              switch    239.1.2.3:5000\n"
            "30000000-0000-4000-8000-000000000000  lan               vmnet-bridged  en0\n");

  // A broken manifest is listed in its place as invalid, its file and its
  // error on standard error; the others are listed as ever.
  writeText(data + "/networks/" + b + ".yml", "id: " + b + "\nname: mesh\nmode: switch\n");
  r = kiln({"network", "list"});
  // One bad manifest does not fail the command. The row keeps its ID and name, and only the mode
  // is replaced by "invalid".
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, data + "/networks/" + b + ".yml: invalid network: switch requires a multicast group\n");
  EXPECT_EQ(r.out,
            "ID                                    NAME              MODE      TARGET\n"
            "10000000-0000-4000-8000-000000000000  lab               bridge    -\n"
            "20000000-0000-4000-8000-000000000000  mesh              invalid   -\n"
            "30000000-0000-4000-8000-000000000000  lan               vmnet-bridged  en0\n");
}

}  // namespace
}  // namespace kiln::test
