// The resource model: VM and network manifests, the account and schedule
// records of the database, and the derived views every consumer uses
// instead of reading the raw fields.
//
// Records are plain aggregates. Field names are the model's own names
// (they also appear in validation messages); fields are declared in the
// order their keys are written. Serialisation lives in model/yaml.h and
// model/json.h, validation in model/validate.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiln::model {

// One guest network interface.
struct VMInterface {
  std::string ID;                      // interface name such as "net0"
  std::string Network;                 // network ID or "user"
  std::string MAC;                     // empty: derived at launch
  std::vector<std::string> Addresses;  // static CIDRs
  std::string Gateway;
  std::vector<std::string> Nameservers;

  bool operator==(const VMInterface&) const = default;
};

// One additional data disk.
struct VMDisk {
  std::string ID;  // UUID; also the disk's file name
  std::string Name;
  int SizeGiB = 0;

  bool operator==(const VMDisk&) const = default;
};

// A host USB device attached on every start.
struct VMUSBAssignment {
  std::uint16_t VendorID = 0;
  std::uint16_t ProductID = 0;
  std::string Serial;
  std::string Product;  // product name, for display

  bool operator==(const VMUSBAssignment&) const = default;
};

// A file written into the guest at first boot.
struct GuestFile {
  std::string Name;
  std::string Content;

  bool operator==(const GuestFile&) const = default;
};

// First-boot provisioning of a VM.
struct GuestSetup {
  std::string Provisioner;  // "cloud-init" or "ignition"
  std::string Mode;         // "raw" or a structured mode of the provisioner
  std::string Hostname;
  std::string Raw;  // the user's own document in raw mode
  std::vector<GuestFile> Files;

  bool operator==(const GuestSetup&) const = default;
};

// A provisioning capability advertised by the image catalog.
struct GuestCapability {
  std::string Provisioner;
  bool Raw = false;  // whether raw documents are accepted

  bool operator==(const GuestCapability&) const = default;
};

// A VM. Network, Addresses, Gateway and Nameservers are the legacy
// single-interface form, used only while Interfaces is absent.
struct VMManifest {
  // Absent differs from empty: an empty list is a VM without interfaces.
  std::optional<std::vector<VMInterface>> Interfaces;
  std::vector<std::string> ISOs;  // media IDs of attached installation media
  std::vector<std::string> BootOrder;
  std::vector<VMDisk> Disks;
  std::vector<VMUSBAssignment> USB;
  std::optional<model::GuestSetup> GuestSetup;
  std::string ID;
  std::string Name;
  std::string Image;  // catalog key or disk image ID of the primary disk
  int CPUs = 0;
  int MemoryMiB = 0;
  int DiskSizeGiB = 0;  // 0: no primary disk
  std::string Network;
  std::vector<std::string> Addresses;
  std::string Gateway;
  std::vector<std::string> Nameservers;
  std::vector<std::string> SSHKeys;
  std::vector<std::string> Tags;
  bool Autostart = false;

  bool operator==(const VMManifest&) const = default;

  // The boot entries ("disk", "disk:<data disk ID>", "iso:<media ID>"):
  // the preferred order (BootOrder, or every ISO then the primary disk)
  // restricted to entries that exist, without duplicates, followed by the
  // available entries it did not name.
  std::vector<std::string> EffectiveBootOrder() const;
  // A copy of GuestSetup (empty when absent) with the provisioner defaulted
  // to "cloud-init" and the mode to "raw".
  model::GuestSetup EffectiveGuestSetup() const;
  // Interfaces when present (even empty); otherwise one "net0" built from
  // the legacy top-level fields.
  std::vector<VMInterface> EffectiveInterfaces() const;
};

// The network modes. "bridged" is the legacy name of "vmnet-bridged".
using NetworkMode = std::string;
inline constexpr std::string_view kModeBridge = "bridge";
inline constexpr std::string_view kModeSwitch = "switch";
inline constexpr std::string_view kModeBridged = "bridged";
inline constexpr std::string_view kModeVmnetBridged = "vmnet-bridged";
inline constexpr std::string_view kModeUser = "user";
inline constexpr std::string_view kModeVLAN = "vlan";

// One VLAN member of a bridge network.
struct VLAN {
  bool Borrowed = false;  // existed before; never destroyed
  std::string Parent;
  int Tag = 0;
  std::string Device;  // the VLAN interface once created

  bool operator==(const VLAN&) const = default;
};

// A virtual network. The Applied* fields and Owned are bookkeeping of what
// apply last did on the host.
struct NetworkManifest {
  std::string ID;
  std::string Name;
  NetworkMode Mode;
  std::string Uplink;   // host interface of a vmnet-bridged network
  std::string Parent;   // parent interface of a standalone VLAN
  int Tag = 0;          // tag of a standalone VLAN
  std::string Group;    // multicast group of a switch network
  std::string Address;  // host CIDR on the bridge
  std::string Device;   // native bridge (or VLAN) device
  std::vector<std::string> Members;
  std::vector<VLAN> VLANs;
  bool Owned = false;  // kiln created Device and may destroy it
  std::vector<VLAN> AppliedVLANs;
  std::string AppliedAddress;
  std::vector<std::string> AppliedMembers;

  bool operator==(const NetworkManifest&) const = default;
};

// Database records. Times are Unix seconds.

struct User {
  std::string ID;
  std::string Username;
  std::string PasswordHash;  // never serialised
  std::string Role;          // "admin" or "viewer"
  std::int64_t CreatedAt = 0;

  bool operator==(const User&) const = default;
};

struct SSHKey {
  std::string ID;
  std::string UserID;
  std::string Name;
  std::string PublicKey;
  std::int64_t CreatedAt = 0;

  bool operator==(const SSHKey&) const = default;
};

struct APIKey {
  std::string ID;
  std::string UserID;
  std::string Name;
  std::string Prefix;  // the first 12 characters of the token
  std::int64_t CreatedAt = 0;
  std::optional<std::int64_t> LastUsedAt;
  std::optional<std::int64_t> RevokedAt;

  bool operator==(const APIKey&) const = default;
};

// How many backups of each kind to keep.
struct BackupRetention {
  int KeepLast = 0;
  int KeepDaily = 0;
  int KeepWeekly = 0;
  int KeepMonthly = 0;
  int KeepYearly = 0;

  bool operator==(const BackupRetention&) const = default;

  // True when any count is above zero.
  bool Enabled() const;
};

struct BackupSchedule {
  std::string VMID;
  bool Enabled = false;
  int IntervalHours = 0;
  int KeepLast = 0;
  int KeepDaily = 0;
  int KeepWeekly = 0;
  int KeepMonthly = 0;
  int KeepYearly = 0;
  std::int64_t LastRunAt = 0;  // 0: never run

  bool operator==(const BackupSchedule&) const = default;

  BackupRetention Retention() const;
};

// The cached runtime state of a VM (not serialised).
struct VMState {
  std::string ID;
  std::string Phase;
  std::int64_t PID = 0;
  std::int64_t BootTime = 0;
  std::int64_t SeenAt = 0;

  bool operator==(const VMState&) const = default;
};

}  // namespace kiln::model
