// The one description of every serialised record: its fields in declaration
// order, their YAML/JSON key, when a key is left out, and the validator
// rules. The YAML and JSON codecs and the validator are visitors over this
// description, so a field is added or changed in one place.
//
// Internal to the model library; other modules use model/yaml.h,
// model/json.h and model/validate.h.
#pragma once

#include <concepts>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include "model/types.h"

namespace kiln::model::schema {

enum Flags : unsigned {
  kOmitYAML = 1u << 0,  // key left out of YAML when the value is empty
  kOmitJSON = 1u << 1,  // key left out of JSON when the value is empty
  kOmit = kOmitYAML | kOmitJSON,
};

// One field: its name in validation paths, its key, flags, the validator
// rules (comma-separated, as "omitempty,cidr" or "dive,ip"; "min" and
// "max" bound a number's value and a text's length in characters) and
// what it means, for the API document.
struct Field {
  const char* name;
  const char* key;
  unsigned flags = 0;
  const char* rules = "";
  const char* doc = "";
};

// The rules of a field, split at the commas.
inline std::vector<std::string_view> splitRules(std::string_view rules) {
  std::vector<std::string_view> out;
  while (!rules.empty()) {
    auto comma = rules.find(',');
    out.push_back(rules.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rules.remove_prefix(comma + 1);
  }
  return out;
}

// One rule's tag and parameter: "min=1" is ("min", "1").
struct Rule {
  std::string_view tag;
  std::string_view param;
};
inline Rule parseRule(std::string_view rule) {
  auto eq = rule.find('=');
  return {rule.substr(0, eq), eq == std::string_view::npos ? std::string_view() : rule.substr(eq + 1)};
}

// A record's name in the API document and what it is. A record that
// requests carry (`input`) is read with absent keys left empty, so its
// schema requires only the keys its rules require.
struct RecordInfo {
  const char* name;
  const char* doc;
  bool input = false;
};
// Defined for each record below.
template <class T>
RecordInfo recordInfo();

// R is T, possibly const: one description serves readers and writers.
template <class R, class T>
concept Is = std::same_as<std::remove_const_t<R>, T>;

// Each fields() overload calls v(field, member) once per field, in
// declaration order.

template <>
inline RecordInfo recordInfo<VMInterface>() {
  return {"VMInterface", "A network interface of a VM."};
}
template <class V, Is<VMInterface> R>
void fields(V& v, R& r) {
  v(Field{"ID", "id", 0, "required", "Interface name, net0 to net31."}, r.ID);
  v(Field{"Network", "network", 0, "", "Network id or \"user\"."}, r.Network);
  v(Field{"MAC", "mac", kOmit, "omitempty,mac", "MAC address; absent: derived."}, r.MAC);
  v(Field{"Addresses", "addresses", kOmit, "dive,cidr", "Static addresses in CIDR form."}, r.Addresses);
  v(Field{"Gateway", "gateway", kOmit, "omitempty,ip", "Default gateway."}, r.Gateway);
  v(Field{"Nameservers", "nameservers", kOmit, "dive,ip", "DNS servers."}, r.Nameservers);
}

template <>
inline RecordInfo recordInfo<VMDisk>() {
  return {"VMDisk", "A data disk of a VM."};
}
template <class V, Is<VMDisk> R>
void fields(V& v, R& r) {
  v(Field{"ID", "id", 0, "required,uuid", "Disk id (UUID), also its file name."}, r.ID);
  v(Field{"Name", "name", 0, "required,max=64", "Disk name."}, r.Name);
  v(Field{"SizeGiB", "size_gib", 0, "min=1", "Size in GiB."}, r.SizeGiB);
}

template <>
inline RecordInfo recordInfo<VMUSBAssignment>() {
  return {"VMUSBAssignment", "A USB device assigned to a VM."};
}
template <class V, Is<VMUSBAssignment> R>
void fields(V& v, R& r) {
  v(Field{"VendorID", "vendor_id", 0, "required", "USB vendor id."}, r.VendorID);
  v(Field{"ProductID", "product_id", 0, "required", "USB product id."}, r.ProductID);
  v(Field{"Serial", "serial", kOmit, "", "Serial number."}, r.Serial);
  v(Field{"Product", "product", kOmit, "", "Product name."}, r.Product);
}

template <>
inline RecordInfo recordInfo<GuestFile>() {
  return {"GuestFile", "A file given to the guest's provisioner.", true};
}
template <class V, Is<GuestFile> R>
void fields(V& v, R& r) {
  v(Field{"Name", "name", 0, "required,max=255", "File name."}, r.Name);
  v(Field{"Content", "content", 0, "", "Content."}, r.Content);
}

template <>
inline RecordInfo recordInfo<GuestSetup>() {
  return {"GuestSetup", "First-boot provisioning of a VM.", true};
}
template <class V, Is<GuestSetup> R>
void fields(V& v, R& r) {
  v(Field{"Provisioner", "provisioner", kOmit, "", "\"cloud-init\", \"ignition\" or \"none\"."}, r.Provisioner);
  v(Field{"Mode", "mode", kOmit, "", "\"raw\" or a structured mode of the provisioner."}, r.Mode);
  v(Field{"Hostname", "hostname", kOmit, "omitempty,hostname_rfc1123,max=253", "Guest host name."}, r.Hostname);
  v(Field{"Raw", "raw", kOmit, "", "The user's own document, raw mode."}, r.Raw);
  v(Field{"Files", "files", kOmit, "dive", "Files for the provisioner."}, r.Files);
}

template <>
inline RecordInfo recordInfo<GuestCapability>() {
  return {"GuestCapability", "A provisioning capability of an image."};
}
template <class V, Is<GuestCapability> R>
void fields(V& v, R& r) {
  v(Field{"Provisioner", "provisioner", 0, "", "\"cloud-init\" or \"ignition\"."}, r.Provisioner);
  v(Field{"Raw", "raw", 0, "", "Whether raw documents are accepted."}, r.Raw);
}

template <>
inline RecordInfo recordInfo<VMManifest>() {
  return {"VMManifest", "A VM's settings. Empty lists and texts are left out."};
}
template <class V, Is<VMManifest> R>
void fields(V& v, R& r) {
  // Interfaces is optional: only an absent list counts as empty.
  v(Field{"Interfaces", "interfaces", kOmit, "dive", "Network interfaces."}, r.Interfaces);
  v(Field{"ISOs", "isos", kOmit, "", "Media ids of attached ISOs."}, r.ISOs);
  v(Field{"BootOrder", "boot_order", kOmit, "", "\"disk\", \"disk:<id>\" or \"iso:<id>\" entries."}, r.BootOrder);
  v(Field{"Disks", "disks", kOmit, "dive", "Data disks."}, r.Disks);
  v(Field{"USB", "usb", kOmit, "dive", "Assigned USB devices."}, r.USB);
  v(Field{"GuestSetup", "guest_setup", kOmit, "", "First-boot provisioning."}, r.GuestSetup);
  v(Field{"ID", "id", 0, "required", "VM id."}, r.ID);
  v(Field{"Name", "name", 0, "required,hostname_rfc1123,max=63", "VM name."}, r.Name);
  v(Field{"Image", "image", kOmitYAML, "", "Catalog key or disk image id of the boot disk."}, r.Image);
  v(Field{"CPUs", "cpus", 0, "min=1", "Virtual CPUs."}, r.CPUs);
  v(Field{"MemoryMiB", "memory_mib", 0, "min=64", "Memory in MiB."}, r.MemoryMiB);
  v(Field{"DiskSizeGiB", "disk_size_gib", 0, "min=0", "Boot disk size in GiB; 0: no boot disk."}, r.DiskSizeGiB);
  v(Field{"Network", "network", kOmit, "", "Network of the single-interface form."}, r.Network);
  v(Field{"Addresses", "addresses", kOmit, "dive,cidr", "Addresses of the single-interface form."}, r.Addresses);
  v(Field{"Gateway", "gateway", kOmit, "omitempty,ip", "Gateway of the single-interface form."}, r.Gateway);
  v(Field{"Nameservers", "nameservers", kOmit, "dive,ip", "DNS servers of the single-interface form."}, r.Nameservers);
  v(Field{"SSHKeys", "ssh_keys", kOmit, "", "SSH public keys provisioned into the guest."}, r.SSHKeys);
  v(Field{"Tags", "tags", kOmit, "dive,max=64", "Free-form tags."}, r.Tags);
  v(Field{"Autostart", "autostart", kOmit, "", "Start with the daemon."}, r.Autostart);
}

template <>
inline RecordInfo recordInfo<VLAN>() {
  return {"VLANParams", "A VLAN on a parent interface, joined to a bridge.", true};
}
template <class V, Is<VLAN> R>
void fields(V& v, R& r) {
  v(Field{"Borrowed", "borrowed", kOmit, "", "The VLAN interface existed before."}, r.Borrowed);
  v(Field{"Parent", "parent", 0, "required", "Parent interface."}, r.Parent);
  v(Field{"Tag", "tag", 0, "min=1,max=4094", "VLAN tag."}, r.Tag);
  v(Field{"Device", "device", kOmit, "", "The VLAN interface, as apply recorded it."}, r.Device);
}

template <>
inline RecordInfo recordInfo<NetworkManifest>() {
  return {"NetworkManifest", "A virtual network, with what apply did on the host."};
}
template <class V, Is<NetworkManifest> R>
void fields(V& v, R& r) {
  v(Field{"ID", "id", 0, "required,uuid", "Network id."}, r.ID);
  v(Field{"Name", "name", 0, "required,hostname_rfc1123,max=63", "Name."}, r.Name);
  v(Field{"Mode", "mode", 0, "oneof=bridge switch bridged vmnet-bridged user vlan", "Mode."}, r.Mode);
  v(Field{"Uplink", "uplink", kOmit, "", "Host interface (bridged modes)."}, r.Uplink);
  v(Field{"Parent", "parent", kOmit, "", "Parent interface (vlan)."}, r.Parent);
  v(Field{"Tag", "tag", kOmit, "", "VLAN tag (vlan)."}, r.Tag);
  v(Field{"Group", "group", kOmit, "", "Multicast group and port (switch)."}, r.Group);
  v(Field{"Address", "address", kOmit, "omitempty,cidr", "Host IPv4 CIDR on the bridge."}, r.Address);
  v(Field{"Device", "device", kOmit, "", "The native bridge or VLAN interface in use."}, r.Device);
  v(Field{"Members", "members", kOmit, "", "Member interfaces."}, r.Members);
  v(Field{"VLANs", "vlans", kOmit, "dive", "VLANs joined to the bridge."}, r.VLANs);
  v(Field{"Owned", "owned", kOmit, "", "Apply created the device and destroys it with the network."}, r.Owned);
  v(Field{"AppliedVLANs", "applied_vlans", kOmit, "dive", "VLAN interfaces apply resolved."}, r.AppliedVLANs);
  v(Field{"AppliedAddress", "applied_address", kOmit, "omitempty,cidr", "The address apply set on the bridge."},
    r.AppliedAddress);
  v(Field{"AppliedMembers", "applied_members", kOmit, "", "Interfaces apply joined to the bridge."}, r.AppliedMembers);
}

// The password hash is not described: it is never serialised.
template <>
inline RecordInfo recordInfo<User>() {
  return {"User", "An account."};
}
template <class V, Is<User> R>
void fields(V& v, R& r) {
  v(Field{"ID", "id", 0, "", "Account id."}, r.ID);
  v(Field{"Username", "username", 0, "", "User name."}, r.Username);
  v(Field{"Role", "role", 0, "oneof=admin viewer", "Role."}, r.Role);
  v(Field{"CreatedAt", "created_at", 0, "", "Creation time, Unix seconds."}, r.CreatedAt);
}

template <>
inline RecordInfo recordInfo<SSHKey>() {
  return {"SSHKey", "An SSH public key."};
}
template <class V, Is<SSHKey> R>
void fields(V& v, R& r) {
  v(Field{"ID", "id", 0, "", "Key id."}, r.ID);
  v(Field{"UserID", "user_id", 0, "", "Owner."}, r.UserID);
  v(Field{"Name", "name", 0, "max=64", "Label."}, r.Name);
  v(Field{"PublicKey", "public_key", 0, "", "The public key line."}, r.PublicKey);
  v(Field{"CreatedAt", "created_at", 0, "", "Creation time, Unix seconds."}, r.CreatedAt);
}

template <>
inline RecordInfo recordInfo<APIKey>() {
  return {"APIKey", "An API key (without its secret text)."};
}
template <class V, Is<APIKey> R>
void fields(V& v, R& r) {
  v(Field{"ID", "id", 0, "", "Key id."}, r.ID);
  v(Field{"UserID", "user_id", 0, "", "Owner."}, r.UserID);
  v(Field{"Name", "name", 0, "max=64", "Label."}, r.Name);
  v(Field{"Prefix", "prefix", 0, "", "First 12 characters, for recognition."}, r.Prefix);
  v(Field{"CreatedAt", "created_at", 0, "", "Creation time, Unix seconds."}, r.CreatedAt);
  v(Field{"LastUsedAt", "last_used_at", kOmit, "", "Last use, Unix seconds; absent when unused."}, r.LastUsedAt);
  v(Field{"RevokedAt", "revoked_at", kOmit, "", "Revocation time, Unix seconds; absent while active."}, r.RevokedAt);
}

template <>
inline RecordInfo recordInfo<BackupSchedule>() {
  return {"BackupSchedule", "A VM's backup schedule and retention rules."};
}
template <class V, Is<BackupSchedule> R>
void fields(V& v, R& r) {
  v(Field{"VMID", "vm_id", 0, "", "VM id."}, r.VMID);
  v(Field{"Enabled", "enabled", 0, "", "Scheduled backups on."}, r.Enabled);
  v(Field{"IntervalHours", "interval_hours", 0, "", "Hours between backups."}, r.IntervalHours);
  v(Field{"KeepLast", "keep_last", 0, "", "Newest backups kept."}, r.KeepLast);
  v(Field{"KeepDaily", "keep_daily", 0, "", "Daily backups kept."}, r.KeepDaily);
  v(Field{"KeepWeekly", "keep_weekly", 0, "", "Weekly backups kept."}, r.KeepWeekly);
  v(Field{"KeepMonthly", "keep_monthly", 0, "", "Monthly backups kept."}, r.KeepMonthly);
  v(Field{"KeepYearly", "keep_yearly", 0, "", "Yearly backups kept."}, r.KeepYearly);
  v(Field{"LastRunAt", "last_run_at", 0, "", "Last scheduled run, Unix seconds; 0: never."}, r.LastRunAt);
}

// Value categories the visitors dispatch on.

struct Probe {
  template <class T>
  void operator()(const Field&, T&) {}
};

template <class T>
concept Record = requires(Probe& p, T& t) {
  fields(p, t);
};

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
concept Vector = IsVector<std::remove_const_t<T>>::value;

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
concept Optional = IsOptional<std::remove_const_t<T>>::value;

template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool>;

// The emptiness the omit flags test: empty text or list, zero, false, or an
// absent optional (a present optional is never empty, whatever it holds).
template <class T>
bool isEmpty(const T& v) {
  if constexpr (Optional<T>) {
    return !v.has_value();
  } else if constexpr (Vector<T>) {
    return v.empty();
  } else if constexpr (std::same_as<T, std::string>) {
    return v.empty();
  } else if constexpr (std::same_as<T, bool>) {
    return !v;
  } else if constexpr (Integer<T>) {
    return v == 0;
  } else {
    return false;
  }
}

}  // namespace kiln::model::schema
