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
#include <type_traits>
#include <vector>

#include "model/types.h"

namespace kiln::model::schema {

enum Flags : unsigned {
  kOmitYAML = 1u << 0,  // key left out of YAML when the value is empty
  kOmitJSON = 1u << 1,  // key left out of JSON when the value is empty
  kOmit = kOmitYAML | kOmitJSON,
};

// One field: its name in validation paths, its key, flags and the
// validator rules (comma-separated, as "omitempty,cidr" or "dive,ip").
struct Field {
  const char* name;
  const char* key;
  unsigned flags = 0;
  const char* rules = "";
};

// R is T, possibly const: one description serves readers and writers.
template <class R, class T>
concept Is = std::same_as<std::remove_const_t<R>, T>;

// Each fields() overload calls v(field, member) once per field, in
// declaration order.

template <class V, Is<VMInterface> R>
void fields(V& v, R& r) {
  v(Field{"ID", "id", 0, "required"}, r.ID);
  v(Field{"Network", "network"}, r.Network);
  v(Field{"MAC", "mac", kOmit, "omitempty,mac"}, r.MAC);
  v(Field{"Addresses", "addresses", kOmit, "dive,cidr"}, r.Addresses);
  v(Field{"Gateway", "gateway", kOmit, "omitempty,ip"}, r.Gateway);
  v(Field{"Nameservers", "nameservers", kOmit, "dive,ip"}, r.Nameservers);
}

template <class V, Is<VMDisk> R>
void fields(V& v, R& r) {
  v(Field{"ID", "id", 0, "required,uuid"}, r.ID);
  v(Field{"Name", "name", 0, "required"}, r.Name);
  v(Field{"SizeGiB", "size_gib", 0, "min=1"}, r.SizeGiB);
}

template <class V, Is<VMUSBAssignment> R>
void fields(V& v, R& r) {
  v(Field{"VendorID", "vendor_id", 0, "required"}, r.VendorID);
  v(Field{"ProductID", "product_id", 0, "required"}, r.ProductID);
  v(Field{"Serial", "serial", kOmit}, r.Serial);
  v(Field{"Product", "product", kOmit}, r.Product);
}

template <class V, Is<GuestFile> R>
void fields(V& v, R& r) {
  v(Field{"Name", "name", 0, "required"}, r.Name);
  v(Field{"Content", "content"}, r.Content);
}

template <class V, Is<GuestSetup> R>
void fields(V& v, R& r) {
  v(Field{"Provisioner", "provisioner", kOmit}, r.Provisioner);
  v(Field{"Mode", "mode", kOmit}, r.Mode);
  v(Field{"Hostname", "hostname", kOmit, "omitempty,hostname_rfc1123"}, r.Hostname);
  v(Field{"Raw", "raw", kOmit}, r.Raw);
  v(Field{"Files", "files", kOmit, "dive"}, r.Files);
}

template <class V, Is<GuestCapability> R>
void fields(V& v, R& r) {
  v(Field{"Provisioner", "provisioner"}, r.Provisioner);
  v(Field{"Raw", "raw"}, r.Raw);
}

template <class V, Is<VMManifest> R>
void fields(V& v, R& r) {
  // Interfaces is optional: only an absent list counts as empty.
  v(Field{"Interfaces", "interfaces", kOmit, "dive"}, r.Interfaces);
  v(Field{"ISOs", "isos", kOmit}, r.ISOs);
  v(Field{"BootOrder", "boot_order", kOmit}, r.BootOrder);
  v(Field{"Disks", "disks", kOmit, "dive"}, r.Disks);
  v(Field{"USB", "usb", kOmit, "dive"}, r.USB);
  v(Field{"GuestSetup", "guest_setup", kOmit}, r.GuestSetup);
  v(Field{"ID", "id", 0, "required"}, r.ID);
  v(Field{"Name", "name", 0, "required,hostname_rfc1123"}, r.Name);
  v(Field{"Image", "image", kOmitYAML}, r.Image);
  v(Field{"CPUs", "cpus", 0, "min=1"}, r.CPUs);
  v(Field{"MemoryMiB", "memory_mib", 0, "min=64"}, r.MemoryMiB);
  v(Field{"DiskSizeGiB", "disk_size_gib", 0, "min=0"}, r.DiskSizeGiB);
  v(Field{"Network", "network", kOmit}, r.Network);
  v(Field{"Addresses", "addresses", kOmit, "dive,cidr"}, r.Addresses);
  v(Field{"Gateway", "gateway", kOmit, "omitempty,ip"}, r.Gateway);
  v(Field{"Nameservers", "nameservers", kOmit, "dive,ip"}, r.Nameservers);
  v(Field{"SSHKeys", "ssh_keys", kOmit}, r.SSHKeys);
  v(Field{"Tags", "tags", kOmit}, r.Tags);
  v(Field{"Autostart", "autostart", kOmit}, r.Autostart);
}

template <class V, Is<VLAN> R>
void fields(V& v, R& r) {
  v(Field{"Borrowed", "borrowed", kOmit}, r.Borrowed);
  v(Field{"Parent", "parent", 0, "required"}, r.Parent);
  v(Field{"Tag", "tag", 0, "min=1,max=4094"}, r.Tag);
  v(Field{"Device", "device", kOmit}, r.Device);
}

template <class V, Is<NetworkManifest> R>
void fields(V& v, R& r) {
  v(Field{"ID", "id", 0, "required,uuid"}, r.ID);
  v(Field{"Name", "name", 0, "required,hostname_rfc1123"}, r.Name);
  v(Field{"Mode", "mode", 0, "oneof=bridge switch bridged vmnet-bridged user vlan"}, r.Mode);
  v(Field{"Uplink", "uplink", kOmit}, r.Uplink);
  v(Field{"Parent", "parent", kOmit}, r.Parent);
  v(Field{"Tag", "tag", kOmit}, r.Tag);
  v(Field{"Group", "group", kOmit}, r.Group);
  v(Field{"Address", "address", kOmit, "omitempty,cidr"}, r.Address);
  v(Field{"Device", "device", kOmit}, r.Device);
  v(Field{"Members", "members", kOmit}, r.Members);
  v(Field{"VLANs", "vlans", kOmit, "dive"}, r.VLANs);
  v(Field{"Owned", "owned", kOmit}, r.Owned);
  v(Field{"AppliedVLANs", "applied_vlans", kOmit, "dive"}, r.AppliedVLANs);
  v(Field{"AppliedAddress", "applied_address", kOmit, "omitempty,cidr"}, r.AppliedAddress);
  v(Field{"AppliedMembers", "applied_members", kOmit}, r.AppliedMembers);
}

// The password hash is not described: it is never serialised.
template <class V, Is<User> R>
void fields(V& v, R& r) {
  v(Field{"ID", "id"}, r.ID);
  v(Field{"Username", "username"}, r.Username);
  v(Field{"Role", "role"}, r.Role);
  v(Field{"CreatedAt", "created_at"}, r.CreatedAt);
}

template <class V, Is<SSHKey> R>
void fields(V& v, R& r) {
  v(Field{"ID", "id"}, r.ID);
  v(Field{"UserID", "user_id"}, r.UserID);
  v(Field{"Name", "name"}, r.Name);
  v(Field{"PublicKey", "public_key"}, r.PublicKey);
  v(Field{"CreatedAt", "created_at"}, r.CreatedAt);
}

template <class V, Is<APIKey> R>
void fields(V& v, R& r) {
  v(Field{"ID", "id"}, r.ID);
  v(Field{"UserID", "user_id"}, r.UserID);
  v(Field{"Name", "name"}, r.Name);
  v(Field{"Prefix", "prefix"}, r.Prefix);
  v(Field{"CreatedAt", "created_at"}, r.CreatedAt);
  v(Field{"LastUsedAt", "last_used_at", kOmit}, r.LastUsedAt);
  v(Field{"RevokedAt", "revoked_at", kOmit}, r.RevokedAt);
}

template <class V, Is<BackupSchedule> R>
void fields(V& v, R& r) {
  v(Field{"VMID", "vm_id"}, r.VMID);
  v(Field{"Enabled", "enabled"}, r.Enabled);
  v(Field{"IntervalHours", "interval_hours"}, r.IntervalHours);
  v(Field{"KeepLast", "keep_last"}, r.KeepLast);
  v(Field{"KeepDaily", "keep_daily"}, r.KeepDaily);
  v(Field{"KeepWeekly", "keep_weekly"}, r.KeepWeekly);
  v(Field{"KeepMonthly", "keep_monthly"}, r.KeepMonthly);
  v(Field{"KeepYearly", "keep_yearly"}, r.KeepYearly);
  v(Field{"LastRunAt", "last_run_at"}, r.LastRunAt);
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
