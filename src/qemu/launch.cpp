#include "qemu/launch.h"

#include <cctype>
#include <cstdint>

#include <fmt/format.h>

#include "core/path.h"
#include "core/text.h"
#include "core/uuid.h"
#include "platform/platform.h"

namespace kiln::qemu {

// ---------------------------------------------------------------------------
// Accelerator

std::string_view accelName(Accel a) {
  switch (a) {
    case Accel::HVF: return "hvf";
    case Accel::KVM: return "kvm";
    case Accel::TCG: return "tcg";
  }
  return "tcg";
}

std::string_view cpuModel(Accel a) {
  // Software emulation has no host CPU to pass through; "max" enables every
  // feature TCG can emulate.
  return a == Accel::TCG ? "max" : "host";
}

Accel chooseAccel(bool macOS, bool arm64Host, bool kvmUsable) {
  if (macOS) return Accel::HVF;
  if (arm64Host && kvmUsable) return Accel::KVM;
  return Accel::TCG;
}

Accel hostAccel() {
  const auto host = platform::hostVirtualization();
  return chooseAccel(host.macOS, host.arm64, host.kvmUsable);
}

// ---------------------------------------------------------------------------
// Launch arguments

bool NeedsRoot(std::string_view mode) { return mode == model::kModeVmnetBridged; }

namespace {

// A file in the run directory (joined and cleaned lexically).
std::string runFile(std::string_view runDir, std::string_view name) { return joinPath(runDir, name); }

// The device of the root port for NIC slot i: ports fill PCI slots 0x10 to
// 0x13 eight functions at a time; function 0 of each slot carries
// multifunction=on so the other seven can exist.
std::string rootPortDevice(int i) {
  std::string s = fmt::format("pcie-root-port,id=kiln-net{},bus=pcie.0,addr=0x{:x}.{},chassis={},slot={},port={},io-reserve=0",
                              i, 16 + i / 8, i % 8, i + 1, i + 1, i + 1);
  if (i % 8 == 0) s += ",multifunction=on";
  return s;
}

constexpr int kRootPorts = 32;

}  // namespace

std::string rootPortID(std::string_view interfaceID) { return "kiln-" + std::string(interfaceID); }

std::string diskNodeName(std::string_view id) { return "d" + hexEncode(sha256(id).substr(0, 14)); }

std::vector<std::pair<std::string, std::string>> dataDiskDevice(std::string_view diskID) {
  const std::string node = diskNodeName(diskID);
  return {
      {"driver", "scsi-hd"},
      {"bus", "scsi.0"},
      {"id", "device-" + std::string(diskID)},
      {"drive", node},
      {"serial", std::string(diskID)},
      {"device_id", node.substr(0, 20)},
  };
}

std::string Spec::bootIndex(std::string_view entry) const {
  std::vector<std::string> order = BootOrder;
  if (order.empty()) {
    for (const auto& iso : ISOs) order.push_back("iso:" + iso.ID);
    order.push_back("disk");
    for (const auto& d : Disks) order.push_back("disk:" + d.ID);
  }
  for (size_t i = 0; i < order.size(); ++i) {
    if (order[i] == entry) return fmt::format(",bootindex={}", i + 1);
  }
  return {};
}

std::string bootIndex(const Spec& spec, std::string_view entry) { return spec.bootIndex(entry); }

Result<std::vector<std::string>> bridgedNetworkArgs(const InterfaceSpec& nic) {
  if (nic.Bridge.empty() || nic.Socket.empty() || nic.FD <= 2)
    return failf("spec {}: bridge network requires a bridge and helper socket", nic.ID);
  // The port worker's connection is inherited as descriptor FD; the switch
  // does no checksum or segmentation work, so the guest must not offload it.
  return std::vector<std::string>{
      "-netdev",
      fmt::format("stream,id={},server=off,addr.type=fd,addr.str={}", nic.ID, nic.FD),
      "-device",
      fmt::format("virtio-net-pci,netdev={},csum=off,guest_csum=off,gso=off,guest_tso4=off,guest_tso6=off,guest_ecn=off",
                  nic.ID),
  };
}

Result<std::vector<std::string>> networkArgs(const InterfaceSpec& nic) {
  const std::string& id = nic.ID;
  std::vector<std::string> args;
  // The netdev and the device both carry the interface ID, so QMP can
  // remove either by that name.
  if (nic.Network == model::kModeBridge) {
    args = KILN_TRY(bridgedNetworkArgs(nic));
  } else {
    std::string netdev;
    if (nic.Network == model::kModeUser) {
      netdev = "user,id=" + id;
    } else if (nic.Network == model::kModeSwitch) {
      if (nic.Group.empty()) return failf("spec {}: switch nic.Network requires a multicast group", id);
      netdev = "socket,id=" + id + ",mcast=" + nic.Group + ",localaddr=" + std::string(kSwitchLocalAddress);
    } else if (nic.Network == model::kModeVmnetBridged) {
      if (nic.Uplink.empty()) return failf("spec {}: vmnet-bridged requires an uplink interface", id);
      netdev = "vmnet-bridged,id=" + id + ",ifname=" + nic.Uplink;
    } else {
      return failf("spec {}: unknown network mode {}", id, quote(nic.Network));
    }
    args = {"-netdev", netdev, "-device", "virtio-net-pci,netdev=" + id};
  }
  // Each NIC sits alone at address 0 of its own root port, which is what
  // lets it be unplugged and plugged again at run time.
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-device")
      args[i + 1] += ",id=" + id + ",mac=" + nic.MAC + ",bus=" + rootPortID(id) + ",addr=0,disable-legacy=on";
  }
  return args;
}

Result<std::vector<std::string>> Spec::buildArgs(std::string_view runDir) const {
  if (Firmware.empty()) return failf("spec {}: firmware is required", ID);
  const Accel accel = Accelerator ? *Accelerator : hostAccel();
  const int cpus = CPUs < 1 ? 1 : CPUs;
  const int mem = MemoryMiB < 1 ? 1024 : MemoryMiB;

  std::vector<std::string> a;
  auto add = [&a](std::initializer_list<std::string> items) { a.insert(a.end(), items); };

  add({"-name", Name});
  add({"-machine", "virt,highmem=on,gic-version=3"});
  add({"-accel", std::string(accelName(accel))});
  add({"-drive", "if=pflash,format=raw,readonly=on,file=" + Firmware});
  add({"-cpu", std::string(cpuModel(accel))});
  add({"-smp", std::to_string(cpus)});
  add({"-m", std::to_string(mem)});
  add({"-device", "virtio-scsi-pci,id=scsi"});

  if (!DiskPath.empty()) {
    add({"-drive", "if=none,id=bootdisk,format=qcow2,file=" + DiskPath});
    add({"-device", "scsi-hd,bus=scsi.0,drive=bootdisk" + bootIndex("disk")});
  }
  if (!SeedPath.empty()) {
    // The seed is only read by cloud-init; it never boots.
    add({"-drive", "if=none,id=seed,format=raw,file=" + SeedPath});
    add({"-device", "scsi-hd,bus=scsi.0,drive=seed"});
  }
  if (!IgnitionPath.empty()) add({"-fw_cfg", "name=opt/org.flatcar-linux/config,file=" + IgnitionPath});

  for (const auto& iso : ISOs) {
    const std::string n = diskNodeName(iso.ID);
    add({"-drive", "if=none,id=" + n + ",format=raw,readonly=on,file=" + iso.Path});
    add({"-device", "scsi-cd,bus=scsi.0,drive=" + n + bootIndex("iso:" + iso.ID)});
  }
  for (const auto& d : Disks) {
    // The same device a hot-plugged disk gets, so it looks the same after a
    // restart.
    add({"-drive", "if=none,id=" + diskNodeName(d.ID) + ",format=qcow2,file=" + d.Path});
    std::string device;
    for (const auto& [key, value] : dataDiskDevice(d.ID))
      device += key == "driver" ? value : "," + key + "=" + value;
    add({"-device", device + bootIndex("disk:" + d.ID)});
  }

  // Every root port exists whether or not a NIC uses it, so NICs can be
  // hot-plugged into any of them later.
  for (int i = 0; i < kRootPorts; ++i) add({"-device", rootPortDevice(i)});

  for (const auto& nic : Interfaces) {
    InterfaceSpec n = nic;
    if (n.MAC.empty()) n.MAC = InterfaceMAC(MACPrefix, ID, n.ID);
    auto na = KILN_TRY(networkArgs(n));
    a.insert(a.end(), na.begin(), na.end());
  }
  // Without any network option QEMU adds a default card of its own; a VM
  // without interfaces must stay without them (hot-plug still works).
  if (Interfaces.empty()) add({"-nic", "none"});

  add({"-display", "none"});
  add({"-vnc", "unix:" + runFile(runDir, "vnc.sock")});
  add({"-device", "virtio-gpu-pci"});
  add({"-device", "qemu-xhci,id=kiln-usb"});
  add({"-device", "usb-kbd"});
  add({"-device", "usb-tablet"});
  add({"-chardev", "socket,id=serial0,path=" + runFile(runDir, "console.sock") +
                       ",server=on,wait=off,logfile=" + runFile(runDir, "serial.log")});
  add({"-serial", "chardev:serial0"});
  add({"-qmp", "unix:" + runFile(runDir, "qmp.sock") + ",server,nowait"});
  add({"-chardev", "socket,path=" + runFile(runDir, "guest-agent.sock") + ",server=on,wait=off,id=qga0"});
  add({"-device", "virtio-serial-pci,id=kiln-qga-serial"});
  add({"-device", "virtserialport,chardev=qga0,name=org.qemu.guest_agent.0"});
  add({"-device", "virtio-rng-pci"});
  return a;
}

Result<std::vector<std::string>> buildArgs(const Spec& spec, std::string_view runDir) {
  return spec.buildArgs(runDir);
}

Status validateForHost(const Spec& spec, bool macOS) {
  if (macOS) return {};
  for (const auto& nic : spec.Interfaces) {
    if (nic.Network == model::kModeVmnetBridged)
      return failf("spec {}: vmnet-bridged networking is only available on macOS", nic.ID);
  }
  return {};
}

Status validateForHost(const Spec& spec) {
#if defined(__APPLE__)
  return validateForHost(spec, true);
#else
  return validateForHost(spec, false);
#endif
}

// ---------------------------------------------------------------------------
// MAC addresses

namespace {

// Parses hex digits of at most 8 bits; leading zeros are allowed, signs and
// "0x" are not.
std::optional<unsigned> parseOctet(std::string_view s) {
  if (s.empty()) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    int d = hexDigitValue(c);
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<unsigned>(d);
    if (v > 0xff) return std::nullopt;
  }
  return v;
}

std::string withPrefix(std::string_view prefix, std::string_view bytes) {
  auto b = [&](size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[i])); };
  return fmt::format("{}:{:02x}:{:02x}:{:02x}", prefix.empty() ? kDefaultMACPrefix : prefix, b(0), b(1), b(2));
}

}  // namespace

Result<std::string> NormalizeMACPrefix(std::string_view base) {
  std::string s = asciiLower(trimSpace(base));
  if (s.empty()) return std::string(kDefaultMACPrefix);
  std::vector<std::string> parts = split(s, ':');
  if (parts.size() < 3) return failf("base MAC {} needs at least three octets", quote(s));
  unsigned octets[3];
  for (int i = 0; i < 3; ++i) {
    auto v = parseOctet(parts[i]);
    if (!v) return failf("base MAC {} has an invalid octet {}", quote(s), quote(parts[i]));
    octets[i] = *v;
  }
  if (octets[0] & 1) return failf("base MAC {} must be unicast (an even first octet)", quote(s));
  return fmt::format("{:02x}:{:02x}:{:02x}", octets[0], octets[1], octets[2]);
}

std::string MAC(std::string_view prefix, std::string_view id) { return withPrefix(prefix, sha256(id)); }

std::string InterfaceMAC(std::string_view prefix, std::string_view vmID, std::string_view interfaceID) {
  if (interfaceID == "net0") return MAC(prefix, vmID);
  return MAC(prefix, std::string(vmID) + ":" + std::string(interfaceID));
}

std::string RandomMAC(std::string_view prefix) { return withPrefix(prefix, randomBytes(3)); }

}  // namespace kiln::qemu
