// QEMU launch arguments: golden argument lists plus table tests of the
// rules behind them (boot order, node names, MAC addresses, errors).
//
// Golden files live in tests/qemu/golden/NAME.args, one argument per line.
// KILN_UPDATE_GOLDEN=1 rewrites them from the current code; review every
// changed line before keeping it.
#include "qemu/launch.h"

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace kiln::qemu {
namespace {

// The run directory becomes part of the produced arguments, for example -vnc
// unix:/var/lib/kiln/run/web/vnc.sock, so changing it makes the golden files differ. Nothing is
// created there.
const std::string kRunDir = "/var/lib/kiln/run/web";

// KILN_SOURCE_DIR has to be defined by the build. The path leads into the source tree, so an
// update run rewrites the files kept with the tests.
std::string goldenPath(const std::string& name) {
  return std::string(KILN_SOURCE_DIR) + "/tests/qemu/golden/" + name + ".args";
}

// `ok` tells a file that cannot be opened from an empty one, since both give no lines. The newline
// itself is dropped, and a last line without one is still returned.
std::vector<std::string> readLines(const std::string& path, bool& ok) {
  std::ifstream in(path);
  // Has to be read before the loop, because the getline that finds no more input leaves the stream
  // in a failed state.
  ok = static_cast<bool>(in);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// A line diff (longest common subsequence) with three lines of context:
// " " kept, "-" expected only, "+" produced only. Expected line numbers
// are shown.
std::string lineDiff(const std::vector<std::string>& want, const std::vector<std::string>& got) {
  const size_t n = want.size(), m = got.size();
  // l[i][j] is the length of the longest common subsequence of want from i on and got from j on.
  // The extra row and column stay 0 and stand for an empty rest.
  std::vector<std::vector<size_t>> l(n + 1, std::vector<size_t>(m + 1, 0));
  // Filled from the end backwards, as each cell needs its neighbours at i + 1 and j + 1. Testing
  // before the decrement lets the unsigned index stop after 0 without wrapping into the body.
  for (size_t i = n; i-- > 0;)
    for (size_t j = m; j-- > 0;)
      l[i][j] = want[i] == got[j] ? l[i + 1][j + 1] + 1 : std::max(l[i + 1][j], l[i][j + 1]);
  struct Op {
    char kind;
    size_t line;  // expected line number (1-based) at this point
    std::string text;
  };
  std::vector<Op> ops;
  size_t i = 0, j = 0;
  // Walks both lists forwards and follows the longer common rest. On a tie the expected line goes
  // first, so a changed argument reads as "-" then "+": for want {a, b, c} and got {a, x, c}, the
  // cells after "a" are both 1, which gives " a", "-b", "+x", " c".
  while (i < n || j < m) {
    if (i < n && j < m && want[i] == got[j]) {
      ops.push_back({' ', i + 1, want[i]});
      ++i, ++j;
    } else if (i < n && (j == m || l[i + 1][j] >= l[i][j + 1])) {
      ops.push_back({'-', i + 1, want[i]});
      ++i;
    } else {
      // Here j < m always holds: with got used up, i < n must be true and the branch above takes
      // the line. That keeps got[j] in range.
      ops.push_back({'+', i + 1, got[j]});
      ++j;
    }
  }
  constexpr size_t kContext = 3;
  std::vector<bool> show(ops.size(), false);
  // Marks each change and its neighbours for printing. A change at entry 10 shows entries 7 to 13,
  // and changes close together merge into one block because their ranges overlap.
  for (size_t k = 0; k < ops.size(); ++k) {
    if (ops[k].kind == ' ') continue;
    // The test on k avoids an unsigned wrap near the start. ops.size() - 1 cannot wrap, since the
    // loop body only runs when there is at least one entry.
    for (size_t c = (k >= kContext ? k - kContext : 0); c <= std::min(ops.size() - 1, k + kContext); ++c) show[c] = true;
  }
  std::string out;
  bool gap = false;
  for (size_t k = 0; k < ops.size(); ++k) {
    if (!show[k]) {
      // A hidden run is only remembered here and its "..." is written when a later entry is shown.
      // Hidden lines at the very end therefore leave no mark.
      gap = true;
      continue;
    }
    if (gap) out += "  ...\n";
    gap = false;
    // A produced line has no expected line number. The six blanks take the place of the separator,
    // the four-wide number and the second separator, so the text lines up with the other rows.
    if (ops[k].kind == '+') out += fmt::format("+      {}\n", ops[k].text);
    else out += fmt::format("{} {:4} {}\n", ops[k].kind, ops[k].line, ops[k].text);
  }
  return out;
}

// Compares one argument list with its golden file, or writes the file in update mode. The ASSERT
// macros return from this function only, so the caller's loop goes on to the next case after a
// missing or different file.
void expectGolden(const std::string& name, const std::vector<std::string>& got) {
  const std::string path = goldenPath(name);
  const char* update = std::getenv("KILN_UPDATE_GOLDEN");
  // Only the exact value "1" turns on updating. Such a run returns before any comparison, so it
  // passes whatever the arguments are, as long as the file can be written.
  if (update != nullptr && std::string(update) == "1") {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::trunc);
    for (const auto& a : got) out << a << "\n";
    ASSERT_TRUE(out.good()) << "cannot write " << path;
    return;
  }
  bool ok = false;
  auto want = readLines(path, ok);
  ASSERT_TRUE(ok) << "missing golden file " << path << " (KILN_UPDATE_GOLDEN=1 creates it)";
  // The file holds one argument per line, so an argument with a newline would be read back as two
  // lines and could never match. This reports the cause instead of a confusing diff.
  for (const auto& a : got) ASSERT_EQ(a.find('\n'), std::string::npos) << "argument holds a newline: " << a;
  if (want != got) {
    ADD_FAILURE() << "argument list differs from " << path << " (- expected, + produced):\n"
                  << lineDiff(want, got);
  }
}

// The smallest spec that builds: no disks, ISOs or interfaces. The ID is fixed because derived MAC
// addresses and error messages depend on it, and the accelerator is set so that the result does
// not vary with the host running the test.
Spec minimal(Accel accel) {
  Spec s;
  s.ID = "7f3c2a90-5b1e-4d2a-9c61-0e8f4b7a1d22";
  s.Name = "web";
  s.Firmware = "/usr/share/kiln/edk2-aarch64-code.fd";
  s.Accelerator = accel;
  return s;
}

// Leaves the MAC and the fields of the single modes (Group, Uplink, Bridge, Socket, FD) for the
// caller. Only "user" builds without any of them.
InterfaceSpec nic(std::string id, std::string network) {
  InterfaceSpec n;
  n.ID = std::move(id);
  n.Network = std::move(network);
  n.Reference = "default";
  return n;
}

// The name is both the golden file's base name and the trace label. It must be unique, or two
// specs would be held against the same file.
struct GoldenCase {
  std::string name;
  Spec spec;
};

// Both golden tests use this list. A new case needs a golden file, and removing or renaming one
// means removing or renaming its file, or one of the two tests fails.
std::vector<GoldenCase> goldenCases() {
  std::vector<GoldenCase> cases;
  cases.push_back({"minimal-hvf", minimal(Accel::HVF)});
  cases.push_back({"minimal-kvm", minimal(Accel::KVM)});
  cases.push_back({"minimal-tcg", minimal(Accel::TCG)});

  {
    // Everything storage-related, default boot order: ISOs, primary, data disks.
    Spec s = minimal(Accel::HVF);
    s.CPUs = 4;
    s.MemoryMiB = 4096;
    s.DiskPath = "/var/lib/kiln/vms/web/disk.qcow2";
    s.SeedPath = "/var/lib/kiln/vms/web/seed.img";
    s.IgnitionPath = "/var/lib/kiln/vms/web/config.ign";
    s.ISOs = {{"installer", "/isos/debian-12-arm64.iso"}, {"drivers", "/isos/drivers.iso"}};
    s.Disks = {{"data", "/var/lib/kiln/vms/web/disks/data.qcow2"},
               {"logs-archive-volume", "/var/lib/kiln/vms/web/disks/logs.qcow2"}};
    // The case stores a copy of the spec, so setting BootOrder below does not touch this one and
    // it keeps the default order.
    cases.push_back({"storage-default-boot", s});

    // The same with an explicit order naming only some entries.
    s.BootOrder = {"disk:logs-archive-volume", "iso:drivers", "disk"};
    cases.push_back({"storage-boot-order", s});
  }
  {
    Spec s = minimal(Accel::HVF);
    s.Interfaces = {nic("net0", "user")};
    cases.push_back({"net-user", s});
  }
  {
    Spec s = minimal(Accel::HVF);
    auto n = nic("net1", "switch");
    n.Group = "230.0.0.1:5555";
    n.MAC = "52:54:00:12:34:56";
    s.Interfaces = {n};
    cases.push_back({"net-switch", s});
  }
  {
    // Two bridge NICs inherit the port worker connections as fds 3 and 4.
    Spec s = minimal(Accel::TCG);
    auto a = nic("net0", "bridge");
    a.Bridge = "bridge100";
    a.Socket = "/var/lib/kiln/run/web/port-net0.sock";
    a.FD = 3;
    auto b = nic("net2", "bridge");
    b.Bridge = "bridge101";
    b.Socket = "/var/lib/kiln/run/web/port-net2.sock";
    b.FD = 4;
    b.Tap = "ignored";
    s.Interfaces = {a, b};
    cases.push_back({"net-bridge", s});
  }
  {
    Spec s = minimal(Accel::HVF);
    auto n = nic("net0", "vmnet-bridged");
    n.Uplink = "en0";
    s.Interfaces = {n};
    cases.push_back({"net-vmnet-bridged", s});
  }
  {
    Spec s = minimal(Accel::TCG);
    s.CPUs = 2;
    s.MemoryMiB = 2048;
    // One NIC for each of the 32 root ports: netN sits on bus kiln-netN, so net0 to net31 fill
    // them all.
    for (int i = 0; i < 32; ++i) s.Interfaces.push_back(nic(fmt::format("net{}", i), "user"));
    cases.push_back({"nics-32", s});
  }
  return cases;
}

// A spec that fails to build ends the whole test here, while a mismatch inside expectGolden is
// recorded and the remaining cases still run.
TEST(LaunchGoldenTest, ArgumentListsMatchGoldenFiles) {
  for (const auto& c : goldenCases()) {
    SCOPED_TRACE(c.name);
    auto args = c.spec.buildArgs(kRunDir);
    ASSERT_TRUE(args) << args.error().message();
    expectGolden(c.name, *args);
  }
}

TEST(LaunchGoldenTest, EveryGoldenFileHasACase) {
  // A golden file without a case is a test that silently stopped running.
  std::set<std::string> names;
  for (const auto& c : goldenCases()) names.insert(c.name + ".args");
  // The opposite check to the missing-file failure in expectGolden. Together they keep cases and
  // .args files matched one to one; files with other extensions are left alone.
  for (const auto& e : std::filesystem::directory_iterator(std::string(KILN_SOURCE_DIR) + "/tests/qemu/golden")) {
    if (e.path().extension() == ".args") {
      EXPECT_TRUE(names.count(e.path().filename().string())) << e.path();
    }
  }
}

// The free functions and the Spec members are two ways to the same result and have to stay in
// step. An ISO is attached so that the boot index is not empty: it is first in the default order
// and gets 1.
TEST(LaunchTest, FreeFunctionsMatchMembers) {
  Spec s = minimal(Accel::TCG);
  s.ISOs = {{"a", "/a.iso"}};
  auto a = buildArgs(s, kRunDir);
  auto b = s.buildArgs(kRunDir);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(bootIndex(s, "iso:a"), ",bootindex=1");
}

// Value after the first occurrence of `flag`, or "" when absent.
std::string valueOf(const std::vector<std::string>& args, std::string_view flag) {
  // Comparing i + 1 with the size keeps args[i + 1] in range and also works for an empty list,
  // where size() - 1 would wrap. A flag in last place has no value and gives "".
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == flag) return args[i + 1];
  return {};
}

TEST(LaunchTest, AcceleratorOnlyChangesAccelAndCpu) {
  const struct {
    Accel accel;
    std::string accelArg, cpuArg;
  } cases[] = {{Accel::HVF, "hvf", "host"}, {Accel::KVM, "kvm", "host"}, {Accel::TCG, "tcg", "max"}};
  auto base = *minimal(Accel::HVF).buildArgs(kRunDir);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accelArg);
    auto args = *minimal(c.accel).buildArgs(kRunDir);
    // Must hold before the indexing below: with equal sizes, neither args[i] nor base[i] can run
    // past the end.
    ASSERT_EQ(args.size(), base.size());
    // The accelerator and CPU values are expected at positions 5 and 9. An argument added ahead of
    // them in buildArgs shifts both, and the indices here and in the loop must then move too.
    EXPECT_EQ(args[4], "-accel");
    EXPECT_EQ(args[5], c.accelArg);
    EXPECT_EQ(args[8], "-cpu");
    EXPECT_EQ(args[9], c.cpuArg);
    for (size_t i = 0; i < args.size(); ++i) {
      if (i != 5 && i != 9) {
        EXPECT_EQ(args[i], base[i]) << "argument " << i;
      }
    }
  }
}

// With no accelerator in the spec, buildArgs falls back to the host's. The expected values come
// from hostAccel() as well, so the test holds on any machine.
TEST(LaunchTest, UnsetAcceleratorUsesHost) {
  Spec s = minimal(Accel::HVF);
  s.Accelerator.reset();
  auto args = s.buildArgs(kRunDir);
  ASSERT_TRUE(args);
  EXPECT_EQ(valueOf(*args, "-accel"), accelName(hostAccel()));
  EXPECT_EQ(valueOf(*args, "-cpu"), cpuModel(hostAccel()));
}

// An accelerator needs a host of the guest's own architecture. KVM on a host that is not arm64
// still gives TCG, and on an arm64 Mac the kvm flag makes no difference.
TEST(LaunchTest, ChooseAccel) {
  const struct {
    bool macOS, arm64, kvm;
    Accel want;
  } cases[] = {
      {true, true, false, Accel::HVF},  {true, true, true, Accel::HVF},   {false, true, true, Accel::KVM},
      {false, true, false, Accel::TCG}, {false, false, true, Accel::TCG}, {false, false, false, Accel::TCG},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("macOS={} arm64={} kvm={}", c.macOS, c.arm64, c.kvm));
    EXPECT_EQ(chooseAccel(c.macOS, c.arm64, c.kvm), c.want);
  }
#if !defined(__APPLE__) && !defined(__aarch64__)
  // An x86_64 Linux host can only emulate an arm64 guest.
  EXPECT_EQ(hostAccel(), Accel::TCG);
#endif
}

// Zero and negative values are replaced by defaults, 1 CPU and 1024 MiB. The 1024 is not a lower
// limit: a request for 1 MiB is passed on as 1.
TEST(LaunchTest, CpuAndMemoryFloors) {
  const struct {
    int cpus, mem;
    std::string smp, m;
  } cases[] = {
      {0, 0, "1", "1024"}, {-3, -1, "1", "1024"}, {1, 1, "1", "1"}, {8, 16384, "8", "16384"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.cpus, c.mem));
    Spec s = minimal(Accel::HVF);
    s.CPUs = c.cpus;
    s.MemoryMiB = c.mem;
    auto args = s.buildArgs(kRunDir);
    ASSERT_TRUE(args);
    EXPECT_EQ(valueOf(*args, "-smp"), c.smp);
    EXPECT_EQ(valueOf(*args, "-m"), c.m);
  }
}

// The ports exist although this spec has no NIC. Port i sits at device 0x10 + i / 8, function i %
// 8, with chassis, slot and port number i + 1: port 9 is 0x11.1 with number 10, and port 31 is
// 0x13.7 with number 32. A PCI device has at most eight functions, and function 0 carries
// multifunction=on so that the guest looks for the others.
TEST(LaunchTest, RootPorts) {
  auto args = *minimal(Accel::HVF).buildArgs(kRunDir);
  std::vector<std::string> ports;
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "-device" && args[i + 1].starts_with("pcie-root-port,")) ports.push_back(args[i + 1]);
  ASSERT_EQ(ports.size(), 32u);
  EXPECT_EQ(ports[0], "pcie-root-port,id=kiln-net0,bus=pcie.0,addr=0x10.0,chassis=1,slot=1,port=1,io-reserve=0,multifunction=on");
  EXPECT_EQ(ports[7], "pcie-root-port,id=kiln-net7,bus=pcie.0,addr=0x10.7,chassis=8,slot=8,port=8,io-reserve=0");
  EXPECT_EQ(ports[8], "pcie-root-port,id=kiln-net8,bus=pcie.0,addr=0x11.0,chassis=9,slot=9,port=9,io-reserve=0,multifunction=on");
  EXPECT_EQ(ports[9], "pcie-root-port,id=kiln-net9,bus=pcie.0,addr=0x11.1,chassis=10,slot=10,port=10,io-reserve=0");
  EXPECT_EQ(ports[31], "pcie-root-port,id=kiln-net31,bus=pcie.0,addr=0x13.7,chassis=32,slot=32,port=32,io-reserve=0");
}

// The directory is cleaned as text: doubled and trailing slashes, "." and ".." disappear. A
// relative directory stays relative, and an empty one gives plain "vnc.sock" and not "/vnc.sock".
TEST(LaunchTest, RunDirectoryIsJoinedAndCleaned) {
  const std::pair<std::string, std::string> cases[] = {
      {"/run/vm", "unix:/run/vm/vnc.sock"},
      {"/run/vm/", "unix:/run/vm/vnc.sock"},
      {"/run/./vm//", "unix:/run/vm/vnc.sock"},
      {"run", "unix:run/vnc.sock"},
      {"", "unix:vnc.sock"},
      {"/run/vm/../other", "unix:/run/other/vnc.sock"},
  };
  for (const auto& [dir, want] : cases) {
    SCOPED_TRACE(dir);
    auto args = minimal(Accel::HVF).buildArgs(dir);
    ASSERT_TRUE(args);
    EXPECT_EQ(valueOf(*args, "-vnc"), want);
  }
}

// The interface ID is used three times, as netdev, as device ID and in the bus name kiln-net3, so
// it decides which root port the NIC takes.
TEST(LaunchTest, NetworkArgsUserNet3) {
  auto n = nic("net3", "user");
  n.MAC = "02:00:00:aa:bb:cc";
  auto args = networkArgs(n);
  ASSERT_TRUE(args) << args.error().message();
  EXPECT_EQ(*args, (std::vector<std::string>{
                       "-netdev", "user,id=net3", "-device",
                       "virtio-net-pci,netdev=net3,id=net3,mac=02:00:00:aa:bb:cc,bus=kiln-net3,addr=0,disable-legacy=on"}));
}

// networkArgs does not know the VM, so it derives no address and an empty MAC stays as "mac=".
// Filling it in is left to Spec::buildArgs. For a bridge NIC only the descriptor reaches the
// arguments, here 9 as addr.str=9; the bridge name and socket path are required but not printed.
TEST(LaunchTest, NetworkArgsPerMode) {
  auto sw = nic("net10", "switch");
  sw.Group = "230.0.0.10:6000";
  auto vm = nic("net5", "vmnet-bridged");
  vm.Uplink = "en1";
  auto br = nic("net7", "bridge");
  br.Bridge = "br0";
  br.Socket = "/run/p.sock";
  br.FD = 9;
  // The end shared by the device arguments in the table. What comes before it differs: only the
  // bridge form turns the checksum and segmentation offloads off.
  const std::string tail = ",addr=0,disable-legacy=on";
  const std::pair<InterfaceSpec, std::vector<std::string>> cases[] = {
      {sw,
       {"-netdev", "socket,id=net10,mcast=230.0.0.10:6000,localaddr=127.0.0.1", "-device",
        "virtio-net-pci,netdev=net10,id=net10,mac=,bus=kiln-net10" + tail}},
      {vm,
       {"-netdev", "vmnet-bridged,id=net5,ifname=en1", "-device",
        "virtio-net-pci,netdev=net5,id=net5,mac=,bus=kiln-net5" + tail}},
      {br,
       {"-netdev", "stream,id=net7,server=off,addr.type=fd,addr.str=9", "-device",
        "virtio-net-pci,netdev=net7,csum=off,guest_csum=off,gso=off,guest_tso4=off,guest_tso6=off,guest_ecn=off,"
        "id=net7,mac=,bus=kiln-net7" + tail}},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in.Network);
    auto args = networkArgs(in);
    ASSERT_TRUE(args) << args.error().message();
    EXPECT_EQ(*args, want);
  }
  // The bridged form alone has no per-NIC suffix.
  auto bare = bridgedNetworkArgs(br);
  // Index 3 is the device value, after "-netdev", its value and "-device". networkArgs is what
  // adds id, mac, bus and the rest.
  ASSERT_TRUE(bare);
  EXPECT_EQ((*bare)[3], "virtio-net-pci,netdev=net7,csum=off,guest_csum=off,gso=off,guest_tso4=off,guest_tso6=off,guest_ecn=off");
}

// The NIC with a MAC of its own sits between two without one, which shows that derivation is
// decided per interface and uses the interface's ID.
TEST(LaunchTest, InterfaceMACDerivedOnlyWhenEmpty) {
  Spec s = minimal(Accel::HVF);
  auto a = nic("net0", "user");
  auto b = nic("net1", "user");
  b.MAC = "52:54:00:00:00:01";
  auto c = nic("net2", "user");
  s.Interfaces = {a, b, c};
  auto args = s.buildArgs(kRunDir);
  ASSERT_TRUE(args);
  std::vector<std::string> nics;
  for (size_t i = 0; i + 1 < args->size(); ++i)
    if ((*args)[i] == "-device" && (*args)[i + 1].starts_with("virtio-net-pci,")) nics.push_back((*args)[i + 1]);
  ASSERT_EQ(nics.size(), 3u);
  // The commas on both sides make the search match the complete property, not just the beginning
  // of a longer value.
  EXPECT_NE(nics[0].find(",mac=" + InterfaceMAC("", s.ID, "net0") + ","), std::string::npos) << nics[0];
  EXPECT_NE(nics[1].find(",mac=52:54:00:00:00:01,"), std::string::npos) << nics[1];
  EXPECT_NE(nics[2].find(",mac=" + InterfaceMAC("", s.ID, "net2") + ","), std::string::npos) << nics[2];
  EXPECT_NE(InterfaceMAC("", s.ID, "net0"), InterfaceMAC("", s.ID, "net2"));
}

TEST(LaunchTest, Errors) {
  // Puts a valid NIC in front of the faulty one, so the message must name the interface that
  // failed and not simply the first.
  auto withNic = [](InterfaceSpec n) {
    Spec s = minimal(Accel::HVF);
    s.Interfaces = {nic("net0", "user"), std::move(n)};
    return s;
  };
  // Lets the cases spoil one field at a time: bridge, socket or descriptor. Descriptors 0 to 2 are
  // standard input, output and error, so 2 and 0 are refused like a missing value.
  auto bridge = [](std::string br, std::string sock, int fd) {
    auto n = nic("net4", "bridge");
    n.Bridge = std::move(br);
    n.Socket = std::move(sock);
    n.FD = fd;
    return n;
  };
  Spec noFirmware = withNic(nic("net1", "nonsense"));
  noFirmware.Firmware.clear();
  auto vmnet = nic("net2", "vmnet-bridged");
  const std::pair<Spec, std::string> cases[] = {
      // Firmware is checked first, before any interface.
      {noFirmware, "spec 7f3c2a90-5b1e-4d2a-9c61-0e8f4b7a1d22: firmware is required"},
      {withNic(nic("net1", "switch")), "spec net1: switch nic.Network requires a multicast group"},
      {withNic(vmnet), "spec net2: vmnet-bridged requires an uplink interface"},
      {withNic(nic("net3", "nonsense")), "spec net3: unknown network mode \"nonsense\""},
      {withNic(nic("net3", "")), "spec net3: unknown network mode \"\""},
      // The legacy name is not a launch mode; the engine maps it before.
      {withNic(nic("net3", "bridged")), "spec net3: unknown network mode \"bridged\""},
      {withNic(bridge("", "/s.sock", 3)), "spec net4: bridge network requires a bridge and helper socket"},
      {withNic(bridge("br0", "", 3)), "spec net4: bridge network requires a bridge and helper socket"},
      {withNic(bridge("br0", "/s.sock", 2)), "spec net4: bridge network requires a bridge and helper socket"},
      {withNic(bridge("br0", "/s.sock", 0)), "spec net4: bridge network requires a bridge and helper socket"},
  };
  for (const auto& [spec, want] : cases) {
    SCOPED_TRACE(want);
    auto args = spec.buildArgs(kRunDir);
    // A failure in one interface fails the whole build; no partial argument list comes back for
    // the valid NIC before it.
    ASSERT_FALSE(args) << "got " << args->size() << " arguments";
    EXPECT_EQ(args.error().message(), want);
  }
  // The smallest descriptor a bridge NIC may use is 3.
  EXPECT_TRUE(withNic(bridge("br0", "/s.sock", 3)).buildArgs(kRunDir));
}

// Building the list does not look at the file system. The other tests depend on this, as they use
// made-up firmware, disk and ISO paths.
TEST(LaunchTest, PathsAreNotChecked) {
  Spec s = minimal(Accel::HVF);
  s.Firmware = "/does/not/exist.fd";
  s.DiskPath = "/nor/this.qcow2";
  EXPECT_TRUE(s.buildArgs(kRunDir));
}

TEST(LaunchTest, ValidateForHost) {
  auto vmnet = nic("net1", "vmnet-bridged");
  vmnet.Uplink = "en0";
  auto br = nic("net2", "bridge");
  Spec withVmnet = minimal(Accel::HVF);
  withVmnet.Interfaces = {nic("net0", "user"), vmnet};
  Spec plain = minimal(Accel::HVF);
  // The bridge and switch NICs lack their bridge, socket and group, yet this spec is accepted
  // below. validateForHost judges only whether the host supports a mode; incomplete fields are
  // reported by buildArgs.
  plain.Interfaces = {nic("net0", "user"), br, nic("net3", "switch")};
  // Passing macOS as an argument lets both answers be tested on either platform. The form without
  // it, checked at the end, goes by the platform the test runs on.
  const struct {
    const Spec* spec;
    bool macOS;
    std::string want;  // "" = accepted
  } cases[] = {
      {&withVmnet, false, "spec net1: vmnet-bridged networking is only available on macOS"},
      {&withVmnet, true, ""},
      {&plain, false, ""},
      {&plain, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} macOS={}", c.want, c.macOS));
    auto st = validateForHost(*c.spec, c.macOS);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
#if defined(__APPLE__)
  EXPECT_TRUE(validateForHost(withVmnet));
#else
  EXPECT_FALSE(validateForHost(withVmnet));
#endif
}

// Only vmnet-bridged needs root. An unknown or empty mode gives false and no error, so this call
// cannot be used to check a mode's name.
TEST(LaunchTest, NeedsRoot) {
  const std::pair<std::string, bool> cases[] = {
      {"vmnet-bridged", true}, {"user", false}, {"bridge", false}, {"switch", false}, {"bridged", false}, {"", false},
  };
  for (const auto& [mode, want] : cases) EXPECT_EQ(NeedsRoot(mode), want) << mode;
}

// The result is a ready-made suffix with its leading comma, so it can be appended to a device
// argument as it is; "" means the device is not booted from. The "iso:" or "disk:" part belongs to
// the name, so "disk:cd1" does not find the ISO cd1.
TEST(LaunchTest, BootIndex) {
  Spec s = minimal(Accel::HVF);
  s.ISOs = {{"cd1", "/a.iso"}, {"cd2", "/b.iso"}};
  s.Disks = {{"d1", "/d1.qcow2"}, {"d2", "/d2.qcow2"}};
  Spec ordered = s;
  // The repeated entry checks duplicates: disk:d2 keeps index 1 from its first place and is not
  // moved to 3, and iso:cd1 gets 2.
  ordered.BootOrder = {"disk:d2", "iso:cd1", "disk:d2"};
  const struct {
    const Spec* spec;
    std::string entry, want;
  } cases[] = {
      // Default order: ISOs, primary disk, data disks.
      {&s, "iso:cd1", ",bootindex=1"},
      {&s, "iso:cd2", ",bootindex=2"},
      {&s, "disk", ",bootindex=3"},
      {&s, "disk:d1", ",bootindex=4"},
      {&s, "disk:d2", ",bootindex=5"},
      {&s, "disk:cd1", ""},
      {&s, "iso:d1", ""},
      {&s, "", ""},
      // Explicit order: first occurrence counts; unnamed entries get none.
      {&ordered, "disk:d2", ",bootindex=1"},
      {&ordered, "iso:cd1", ",bootindex=2"},
      {&ordered, "disk", ""},
      {&ordered, "iso:cd2", ""},
      {&ordered, "disk:d1", ""},
  };
  for (const auto& c : cases) {
    // Comparing addresses is enough to label the case, as the table points at the two specs above
    // and does not copy them.
    SCOPED_TRACE(fmt::format("{} {}", c.spec == &s ? "default" : "ordered", c.entry));
    EXPECT_EQ(c.spec->bootIndex(c.entry), c.want);
  }
  // With nothing attached the primary disk is still first.
  EXPECT_EQ(minimal(Accel::HVF).bootIndex("disk"), ",bootindex=1");
}

TEST(LaunchTest, BootIndexInArguments) {
  // Default order with one ISO, a primary disk and one data disk.
  Spec s = minimal(Accel::HVF);
  s.DiskPath = "/p.qcow2";
  s.ISOs = {{"cd", "/cd.iso"}};
  s.Disks = {{"data", "/data.qcow2"}};
  auto args = *s.buildArgs(kRunDir);
  // Captures args by reference, so after the list is rebuilt further down the same lambda searches
  // the new one. It returns the first device containing the text, or "" if there is none.
  auto deviceWith = [&](std::string_view part) {
    for (size_t i = 0; i + 1 < args.size(); ++i)
      if (args[i] == "-device" && args[i + 1].find(part) != std::string::npos) return args[i + 1];
    return std::string();
  };
  EXPECT_EQ(deviceWith("scsi-cd"), "scsi-cd,bus=scsi.0,drive=" + diskNodeName("cd") + ",bootindex=1");
  EXPECT_EQ(deviceWith("drive=bootdisk"), "scsi-hd,bus=scsi.0,drive=bootdisk,bootindex=2");
  // Third in the default order: the ISO has 1, the primary disk 2 and the data disk 3.
  EXPECT_TRUE(deviceWith("id=device-data").ends_with(",bootindex=3"));

  // Only the data disk named: it boots first, the primary disk not at all.
  s.BootOrder = {"disk:data"};
  args = *s.buildArgs(kRunDir);
  EXPECT_EQ(deviceWith("drive=bootdisk"), "scsi-hd,bus=scsi.0,drive=bootdisk");
  EXPECT_TRUE(deviceWith("id=device-data").ends_with(",bootindex=1"));
  EXPECT_EQ(deviceWith("scsi-cd"), "scsi-cd,bus=scsi.0,drive=" + diskNodeName("cd"));
}

// The name is the letter "d" followed by 28 hex digits, 29 characters for an ID of any length.
// This fits QEMU's limit of 31 for node names, and the letter matters because QEMU names must not
// start with a digit, as the digest of "data" does (3a6e...).
TEST(LaunchTest, DiskNodeName) {
  // Expected values are the first 14 bytes of well-known SHA-256 digests
  // (computed independently with sha256sum).
  const std::pair<std::string, std::string> cases[] = {
      {"", "de3b0c44298fc1c149afbf4c8996f"},
      {"abc", "dba7816bf8f01cfea414140de5dae"},
      {"data", "d3a6eb0790f39ac87c94f3856b2dd"},
      {"installer", "d9c0d294c05fc1d88d698034609bb"},
  };
  for (const auto& [id, want] : cases) {
    SCOPED_TRACE(id);
    EXPECT_EQ(diskNodeName(id), want);
    EXPECT_EQ(diskNodeName(id).size(), 29u);
  }
}

// The input is trimmed and lower-cased, then its first three parts are read as hex values and
// written with two digits each, so "2:a:f" becomes "02:0a:0f". Input that is empty after trimming
// selects the default prefix and is not an error.
TEST(MACTest, NormalizeValid) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "02:00:00"},
      {"   \t\n", "02:00:00"},
      {"02:00:00", "02:00:00"},
      {"  AA:BB:CC:DD \n", "aa:bb:cc"},  // lower-cased, trimmed, fourth octet dropped
      {"52:54:00:12:34:56", "52:54:00"},
      {"2:a:f", "02:0a:0f"},
      {"000e:0:00", "0e:00:00"},  // leading zeros are fine
      {"fe:ff:ff", "fe:ff:ff"},
      {"0e:1:2:", "0e:01:02"},
      {"0e:1:2:zz:??", "0e:01:02"},  // parts after the third are ignored
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    auto got = NormalizeMACPrefix(in);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, want);
  }
}

// The message quotes the input as trimmed and lower-cased, not as typed. The lowest bit of the
// first octet marks a multicast address, so odd values such as 03 and ff are refused. Signs, inner
// blanks and "0x", which a lenient parser like strtol accepts, are invalid, and 100 is too large
// for one octet.
TEST(MACTest, NormalizeInvalid) {
  const std::pair<std::string, std::string> cases[] = {
      {"03:00:00", "base MAC \"03:00:00\" must be unicast (an even first octet)"},
      {" 01:00:5E:00 ", "base MAC \"01:00:5e:00\" must be unicast (an even first octet)"},
      {"00ff:0:00", "base MAC \"00ff:0:00\" must be unicast (an even first octet)"},
      {"02:00", "base MAC \"02:00\" needs at least three octets"},
      {"020000", "base MAC \"020000\" needs at least three octets"},
      {"02:0G:00", "base MAC \"02:0g:00\" has an invalid octet \"0g\""},
      {"02:100:00", "base MAC \"02:100:00\" has an invalid octet \"100\""},
      {"02::00", "base MAC \"02::00\" has an invalid octet \"\""},
      {"02:00:0x1", "base MAC \"02:00:0x1\" has an invalid octet \"0x1\""},
      {"02:+1:00", "base MAC \"02:+1:00\" has an invalid octet \"+1\""},
      {"02:-1:00", "base MAC \"02:-1:00\" has an invalid octet \"-1\""},
      {"02: 1:00", "base MAC \"02: 1:00\" has an invalid octet \" 1\""},
      {"zz:00:00:00", "base MAC \"zz:00:00:00\" has an invalid octet \"zz\""},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    auto got = NormalizeMACPrefix(in);
    ASSERT_FALSE(got) << "got " << *got;
    EXPECT_EQ(got.error().message(), want);
  }
}

// An address is the prefix plus the first three bytes of the SHA-256 of the ID, so the same ID
// gets the same address on every launch. Changing the rule would give existing guests new
// addresses.
TEST(MACTest, DerivedMACs) {
  // SHA-256("abc") starts ba 78 16; SHA-256("") starts e3 b0 c4.
  // SHA-256("vm1:net1") and SHA-256("vm1") computed with sha256sum. An
  // empty prefix is the default one.
  const struct {
    std::string prefix, id, want;
  } macs[] = {
      {"", "abc", "02:00:00:ba:78:16"},
      {"", "", "02:00:00:e3:b0:c4"},
      {"", "vm1", "02:00:00:7b:11:e3"},
      {"", "vm1:net1", "02:00:00:00:88:cc"},
      {"02:00:00", "abc", "02:00:00:ba:78:16"},
      {"52:54:00", "abc", "52:54:00:ba:78:16"},
      {"0e:01:02", "vm1", "0e:01:02:7b:11:e3"},
  };
  for (const auto& c : macs) {
    SCOPED_TRACE(c.prefix + " " + c.id);
    EXPECT_EQ(MAC(c.prefix, c.id), c.want);
  }

  // net0 hashes the VM ID alone and other interfaces hash "vm:iface", so vm1 with net1 uses
  // "vm1:net1" and ends in 00:88:cc. An empty interface name is not taken as net0: it hashes
  // "vm1:" with the colon.
  const struct {
    std::string prefix, vm, iface, want;
  } cases[] = {
      {"", "vm1", "net0", MAC("", "vm1")},
      {"", "vm1", "net1", MAC("", "vm1:net1")},
      {"", "vm1", "net31", MAC("", "vm1:net31")},
      {"", "abc", "net0", "02:00:00:ba:78:16"},
      {"", "vm1", "", MAC("", "vm1:")},
      {"52:54:00", "abc", "net0", "52:54:00:ba:78:16"},
      {"52:54:00", "vm1", "net1", "52:54:00:00:88:cc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix + " " + c.vm + " " + c.iface);
    EXPECT_EQ(InterfaceMAC(c.prefix, c.vm, c.iface), c.want);
  }
  EXPECT_NE(InterfaceMAC("", "vm1", "net1"), InterfaceMAC("", "vm1", "net0"));
}

// Each launch derives its MACs with the prefix it carries; two launch
// descriptions with different prefixes in one process never see each
// other's.
TEST(MACTest, EachLaunchCarriesItsPrefix) {
  // Returns the MAC found in the built arguments, or "" if there is none. If several arguments
  // held one the last would win, so the specs below have a single NIC.
  auto derivedMAC = [](const Spec& s) {
    auto args = s.buildArgs(kRunDir);
    // ASSERT_TRUE cannot be used here, as it returns without a value and this lambda returns a
    // string. After a failed build the loop sees an empty list, and the caller's comparison fails
    // as well.
    EXPECT_TRUE(args) << args.error().message();
    std::string mac;
    for (const auto& a : args.value_or(std::vector<std::string>{})) {
      // Skips the five characters of ",mac=" and takes 17: six octets of two digits and five
      // colons.
      if (auto at = a.find(",mac="); at != std::string::npos) mac = a.substr(at + 5, 17);
    }
    return mac;
  };
  Spec local = minimal(Accel::HVF);
  // With net0 only the VM ID is hashed, so this ID gives the known ending ba:78:16 and the cases
  // differ in nothing but the prefix.
  local.ID = "abc";
  local.Interfaces = {nic("net0", "user")};
  local.MACPrefix = "52:54:00";
  Spec plain = local;
  plain.MACPrefix = "";
  Spec other = local;
  other.MACPrefix = "0e:01:02";

  EXPECT_EQ(derivedMAC(local), "52:54:00:ba:78:16");
  EXPECT_EQ(derivedMAC(plain), "02:00:00:ba:78:16");
  EXPECT_EQ(derivedMAC(other), "0e:01:02:ba:78:16");
  EXPECT_EQ(derivedMAC(local), "52:54:00:ba:78:16") << "building the others changed nothing";

  // An interface with its own MAC keeps it whatever the prefix.
  local.Interfaces[0].MAC = "02:aa:bb:cc:dd:ee";
  EXPECT_EQ(derivedMAC(local), "02:aa:bb:cc:dd:ee");
}

// Only the last three octets are random; the prefix is kept, and an empty one means the default
// 02:00:00.
TEST(MACTest, RandomMAC) {
  EXPECT_TRUE(RandomMAC("52:54:00").starts_with("52:54:00:"));
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    std::string m = RandomMAC("");
    ASSERT_EQ(m.size(), 17u) << m;
    EXPECT_TRUE(m.starts_with("02:00:00:")) << m;
    // Starts after the nine characters of "02:00:00:". Colons then fall at 11 and 14, where k % 3
    // is 2, and the other places must be lower-case hex digits.
    for (size_t k = 9; k < m.size(); ++k) {
      // isxdigit and isupper are undefined for negative values, which a plain char can hold.
      const auto c = static_cast<unsigned char>(m[k]);
      if (k % 3 == 2) {
        EXPECT_EQ(c, ':') << m;
      } else {
        EXPECT_TRUE(std::isxdigit(c) && !std::isupper(c)) << m;
      }
    }
    seen.insert(m);
  }
  // Eight draws of 24 random bits colliding down to one value does not happen.
  EXPECT_GT(seen.size(), 1u);
}

}  // namespace
}  // namespace kiln::qemu
