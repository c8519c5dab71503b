// QEMU launch arguments and guest MAC addresses.
//
// A VM runs as one qemu-system-aarch64 process. Spec describes what that
// process needs; buildArgs turns it into the exact argument list. The list
// fixes the guest's device tree (device IDs, block node names, the 32 PCIe
// root ports, the control sockets in the run directory) that QMP hot-plug,
// snapshots and backups later address by name, so every literal here is a
// contract with that code and is pinned by golden tests.
//
// Everything here is pure except hostAccel (probes /dev/kvm) and RandomMAC
// (reads the random source). The prefix of generated MACs is a setting of
// each data directory, so it is always passed in, never kept here.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "model/types.h"

namespace kiln::qemu {

// ---------------------------------------------------------------------------
// Accelerator

// How the guest CPU is run. macOS uses the hypervisor framework; Linux uses
// KVM on an arm64 host with a usable /dev/kvm and software emulation
// otherwise. Only "-accel" and "-cpu" depend on it.
enum class Accel { HVF, KVM, TCG };

// The "-accel" value: "hvf", "kvm" or "tcg".
std::string_view accelName(Accel a);
// The "-cpu" value: "host" for hvf and kvm, "max" for tcg.
std::string_view cpuModel(Accel a);

// The accelerator for a host with these properties (pure; hostAccel's rule).
Accel chooseAccel(bool macOS, bool arm64Host, bool kvmUsable);
// The accelerator for this host: hvf on macOS, kvm when this is an arm64
// build and /dev/kvm opens read-write, else tcg.
Accel hostAccel();

// ---------------------------------------------------------------------------
// Launch description

using NetworkMode = model::NetworkMode;

// The local address of a switch network's multicast socket, at launch and
// at hot-plug alike. QEMU's socket backend joins the group on the interface
// of this address and sends from it. Without one the kernel takes the
// interface of the route to the group, normally the default route's, and the
// guests' frames go out onto the physical segment, where any machine can
// read them and inject its own. On loopback the group is a switch inside the
// host. The host needs nothing for it: the membership is on lo and the
// kernel delivers to the members there without a multicast route and
// whether or not lo carries the MULTICAST flag. lo only has to be up, as it
// always is on a host; where it is down (a fresh network namespace) QEMU
// cannot join the group and refuses the backend instead of sending
// anywhere else.
inline constexpr std::string_view kSwitchLocalAddress = "127.0.0.1";

// True for the modes whose QEMU backend needs root ("vmnet-bridged" only).
bool NeedsRoot(std::string_view mode);

// A disk or an installation medium.
struct DiskSpec {
  std::string ID;    // disk or medium ID
  std::string Path;  // file path

  bool operator==(const DiskSpec&) const = default;
};

// One guest NIC.
struct InterfaceSpec {
  std::string Reference;  // network reference from the manifest
  std::string ID;         // "net0" to "net31"; names the root port it plugs into
  std::string MAC;        // empty: InterfaceMAC(MACPrefix, VM ID, ID) at launch
  NetworkMode Network;    // "user", "bridge", "switch" or "vmnet-bridged"
  std::string Uplink;     // host interface for "vmnet-bridged"
  std::string Bridge;     // native bridge name for "bridge"
  std::string Socket;     // port worker socket for "bridge"
  int FD = 0;             // inherited descriptor of the port worker connection ("bridge")
  std::string Tap;        // not used by the launch arguments
  std::string Group;      // multicast group address:port for "switch" (kept on loopback)

  bool operator==(const InterfaceSpec&) const = default;
};

// Everything needed to launch one VM.
struct Spec {
  std::vector<InterfaceSpec> Interfaces;  // in manifest order
  std::vector<DiskSpec> ISOs;             // raw, read-only media
  std::vector<std::string> BootOrder;     // "disk", "disk:<ID>", "iso:<ID>"
  std::vector<DiskSpec> Disks;            // additional qcow2 data disks
  std::string ID;
  std::string Name;          // guest name (-name)
  int CPUs = 0;              // below 1: 1
  int MemoryMiB = 0;         // below 1: 1024
  std::string DiskPath;      // primary qcow2 disk; empty: none
  std::string SeedPath;      // raw cloud-init seed image; empty: none
  std::string IgnitionPath;  // Ignition config passed through fw_cfg; empty: none
  std::string Firmware;      // UEFI code image; required
  std::string MACPrefix;     // of the MACs derived at launch ("xx:xx:xx"); empty: the default
  // The accelerator; unset means hostAccel() at build time.
  std::optional<Accel> Accelerator;

  bool operator==(const Spec&) const = default;

  // The QEMU argument list (without the program name) for a VM whose
  // sockets and serial log live in `runDir`. No partial list on error.
  Result<std::vector<std::string>> buildArgs(std::string_view runDir) const;

  // ",bootindex=N" for the 1-based position of `entry` in the boot order
  // (BootOrder, or by default every ISO, then "disk", then every data
  // disk), or "" when the entry is not in it.
  std::string bootIndex(std::string_view entry) const;
};

// The free-function forms of the two members above.
Result<std::vector<std::string>> buildArgs(const Spec& spec, std::string_view runDir);
std::string bootIndex(const Spec& spec, std::string_view entry);

// The "-netdev"/"-device" arguments of one NIC. `nic.MAC` is used as it
// stands (buildArgs fills an empty one first).
Result<std::vector<std::string>> networkArgs(const InterfaceSpec& nic);
// The arguments of a "bridge" NIC: a stream netdev over the inherited
// descriptor nic.FD, with every checksum and segmentation offload off.
// Without the per-NIC suffix that networkArgs appends to the device.
Result<std::vector<std::string>> bridgedNetworkArgs(const InterfaceSpec& nic);

// Fails when the launch needs something this host cannot provide: vmnet-bridged
// networking exists only on macOS. The one-argument form checks this host.
Status validateForHost(const Spec& spec, bool macOS);
Status validateForHost(const Spec& spec);

// The block node name of a disk or medium: "d" + hex of the first 14 bytes
// of SHA-256(id), 29 characters.
std::string diskNodeName(std::string_view id);

// The device of data disk `diskID` as property/value pairs, "driver" first:
// a scsi-hd on the SCSI controller's bus "scsi.0" with the ID
// "device-<diskID>" over the block node diskNodeName(diskID), the disk ID as
// its serial number and the first 20 characters of the node name as its
// device identifier. The launch gives it as "-device" (with the disk's boot
// index), a hot-plug as "device_add", so the guest sees the same disk either
// way and across restarts.
std::vector<std::pair<std::string, std::string>> dataDiskDevice(std::string_view diskID);

// The PCIe root port NIC `interfaceID` plugs into ("kiln-" + ID).
std::string rootPortID(std::string_view interfaceID);

// ---------------------------------------------------------------------------
// MAC addresses

inline constexpr std::string_view kDefaultMACPrefix = "02:00:00";

// Normalises a base MAC (or prefix) into "xx:xx:xx": lower-cased, trimmed,
// octets after the third dropped. Empty gives the default prefix. Fails for
// fewer than three octets, an octet that is not hex of at most 8 bits, or a
// multicast first octet.
Result<std::string> NormalizeMACPrefix(std::string_view base);

// In the functions below `prefix` is a normalised prefix (as
// NormalizeMACPrefix gives it); empty means kDefaultMACPrefix.

// prefix + the first three bytes of SHA-256(id). Stable per ID and prefix.
std::string MAC(std::string_view prefix, std::string_view id);
// MAC(prefix, vmID) for "net0", MAC(prefix, vmID + ":" + interfaceID)
// otherwise.
std::string InterfaceMAC(std::string_view prefix, std::string_view vmID, std::string_view interfaceID);
// prefix + three bytes from the cryptographic random source.
std::string RandomMAC(std::string_view prefix);

}  // namespace kiln::qemu
