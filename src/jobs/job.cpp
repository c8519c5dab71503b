#include "jobs/job.h"

#include <chrono>
#include <ctime>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "model/json.h"

namespace kiln::jobs {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::pair<std::string_view, std::string_view> kActionLabels[] = {
    {"vm.create", "Create virtual machine"},
    {"vm.start", "Start virtual machine"},
    {"vm.shutdown", "Guest shutdown"},
    {"vm.reboot", "Reboot virtual machine"},
    {"vm.stop", "Stop virtual machine"},
    {"vm.delete", "Delete virtual machine"},
    {"vm.hardware", "Update VM hardware"},
    {"vm.guest-setup", "Update guest setup"},
    {"vm.interface.add", "Add VM interface"},
    {"vm.interface.update", "Update VM interface"},
    {"vm.interface.remove", "Remove VM interface"},
    {"vm.disk.add", "Add VM disk"},
    {"vm.disk.grow", "Grow VM disk"},
    {"vm.disk.remove", "Remove VM disk"},
    {"vm.disk.replace", "Replace VM boot disk"},
    {"vm.disk.wipe", "Wipe VM disk"},
    {"vm.backup", "Back up virtual machine"},
    {"vm.backup.restore", "Restore VM backup"},
    {"vm.backup.delete", "Delete VM backup"},
    {"vm.backup.prune", "Prune VM backups"},
    {"vm.snapshot.create", "Create VM snapshot"},
    {"vm.snapshot.restore", "Restore VM snapshot"},
    {"vm.snapshot.delete", "Delete VM snapshot"},
    {"network.create", "Create network"},
    {"network.update", "Edit network"},
    {"network.apply", "Apply network"},
    {"network.destroy", "Delete network"},
    {"boot.reconcile", "Reconcile on boot"},
    {"host.poweroff", "Power off host"},
    {"host.reboot", "Reboot host"},
};

// A decoding failure that names the key; caught at the top of decodePayload.
struct DecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Reads `key` of object `j` into `out` when present and not null.
template <typename T>
void field(const Json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  try {
    out = it->template get<T>();
  } catch (const Json::exception&) {
    throw DecodeError(fmt::format("json: cannot decode field \"{}\"", key));
  }
}

template <typename T>
void field(const Json& j, const char* key, std::optional<T>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  T v{};
  field(j, key, v);
  out = std::move(v);
}

// Reads a nested record through the model's decoder.
template <typename T>
T record(const Json& j, const char* key) {
  auto r = model::fromJSON<T>(j);
  if (!r) throw DecodeError(fmt::format("{}: {}", key, r.error().message()));
  return std::move(*r);
}

template <typename T>
void records(const Json& j, const char* key, std::vector<T>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_array()) throw DecodeError(fmt::format("json: cannot decode field \"{}\"", key));
  out.clear();
  for (const auto& e : *it) out.push_back(record<T>(e, key));
}

const Json& object(const Json& j, const char* key) {
  static const Json kEmpty = Json::object();
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return kEmpty;
  if (!it->is_object()) throw DecodeError(fmt::format("json: cannot decode field \"{}\"", key));
  return *it;
}

Json toJSON(const engine::CreateVMParams& p) {
  Json j;
  j["isos"] = p.isos;
  j["boot_order"] = p.boot_order;
  j["name"] = p.name;
  j["image"] = p.image;
  j["cpus"] = p.cpus;
  j["memory_mib"] = p.memory_mib;
  j["disk_size_gib"] = p.disk_size_gib;
  j["network"] = p.network;
  j["addresses"] = p.addresses;
  j["gateway"] = p.gateway;
  j["nameservers"] = p.nameservers;
  j["tags"] = p.tags;
  j["autostart"] = p.autostart;
  j["disks"] = Json::array();
  for (const auto& d : p.disks) j["disks"].push_back(Json{{"name", d.name}, {"size_gib", d.size_gib}});
  if (p.interfaces) {
    j["interfaces"] = Json::array();
    for (const auto& i : *p.interfaces) {
      j["interfaces"].push_back(Json{{"id", i.id}, {"network", i.network}, {"mac", i.mac}});
    }
  }
  if (p.guest_setup) j["guest_setup"] = model::toJSON(*p.guest_setup);
  return j;
}

engine::InterfaceParams interfaceFrom(const Json& j) {
  engine::InterfaceParams p;
  field(j, "id", p.id);
  field(j, "network", p.network);
  field(j, "mac", p.mac);
  return p;
}

engine::CreateVMParams createVMFrom(const Json& j) {
  engine::CreateVMParams p;
  field(j, "isos", p.isos);
  field(j, "boot_order", p.boot_order);
  field(j, "name", p.name);
  field(j, "image", p.image);
  field(j, "cpus", p.cpus);
  field(j, "memory_mib", p.memory_mib);
  field(j, "disk_size_gib", p.disk_size_gib);
  field(j, "network", p.network);
  field(j, "addresses", p.addresses);
  field(j, "gateway", p.gateway);
  field(j, "nameservers", p.nameservers);
  field(j, "tags", p.tags);
  field(j, "autostart", p.autostart);
  if (auto it = j.find("disks"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) throw DecodeError("json: cannot decode field \"disks\"");
    for (const auto& d : *it) {
      engine::CreateDiskParams disk;
      field(d, "name", disk.name);
      field(d, "size_gib", disk.size_gib);
      p.disks.push_back(std::move(disk));
    }
  }
  if (auto it = j.find("interfaces"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) throw DecodeError("json: cannot decode field \"interfaces\"");
    p.interfaces.emplace();
    for (const auto& i : *it) p.interfaces->push_back(interfaceFrom(i));
  }
  if (auto it = j.find("guest_setup"); it != j.end() && !it->is_null()) {
    p.guest_setup = record<model::GuestSetup>(*it, "guest_setup");
  }
  return p;
}

Json toJSON(const engine::GuestSetupParams& p) {
  Json j;
  j["provisioner"] = p.provisioner;
  j["mode"] = p.mode;
  j["hostname"] = p.hostname;
  j["addresses"] = p.addresses;
  j["gateway"] = p.gateway;
  j["nameservers"] = p.nameservers;
  j["files"] = Json::array();
  for (const auto& f : p.files) j["files"].push_back(model::toJSON(f));
  return j;
}

engine::GuestSetupParams guestSetupFrom(const Json& j) {
  engine::GuestSetupParams p;
  field(j, "provisioner", p.provisioner);
  field(j, "mode", p.mode);
  field(j, "hostname", p.hostname);
  field(j, "addresses", p.addresses);
  field(j, "gateway", p.gateway);
  field(j, "nameservers", p.nameservers);
  records(j, "files", p.files);
  return p;
}

Json toJSON(const UpdateHardwareParams& p) {
  Json j = Json::object();
  if (p.name) j["name"] = *p.name;
  if (p.autostart) j["autostart"] = *p.autostart;
  if (p.cpus) j["cpus"] = *p.cpus;
  if (p.memory_mib) j["memory_mib"] = *p.memory_mib;
  if (p.disk_size_gib) j["disk_size_gib"] = *p.disk_size_gib;
  if (p.tags) j["tags"] = *p.tags;
  return j;
}

Json toJSON(const NetworkParams& p) {
  Json j;
  j["name"] = p.name;
  j["mode"] = p.mode;
  j["uplink"] = p.uplink;
  j["parent"] = p.parent;
  j["tag"] = p.tag;
  j["address"] = p.address;
  j["device"] = p.device;
  j["members"] = p.members;
  j["vlans"] = Json::array();
  for (const auto& v : p.vlans) j["vlans"].push_back(model::toJSON(v));
  return j;
}

}  // namespace

std::string actionLabel(std::string_view action) {
  for (const auto& [name, label] : kActionLabels) {
    if (name == action) return std::string(label);
  }
  return std::string(action);
}

std::string formatTime(std::int64_t unixMillis) {
  std::int64_t secs = unixMillis / 1000;
  std::int64_t millis = unixMillis % 1000;
  if (millis < 0) {
    millis += 1000;
    secs -= 1;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&t, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (millis != 0) {
    std::string frac = fmt::format("{:03}", millis);
    while (frac.back() == '0') frac.pop_back();
    out += '.' + frac;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
  }
  return out;
}

std::string toJSON(const Job& job) {
  Json j;
  j["id"] = job.ID;
  j["action"] = job.Action;
  j["label"] = job.Label;
  j["target"] = job.Target;
  j["state"] = job.State;
  j["created_at"] = formatTime(job.CreatedAt);
  if (job.StartedAt) j["started_at"] = formatTime(*job.StartedAt);
  if (job.FinishedAt) j["finished_at"] = formatTime(*job.FinishedAt);
  if (!job.Error.empty()) j["error"] = job.Error;
  if (!job.Result.empty()) j["result"] = job.Result;
  j["logs"] = job.Logs;
  return j.dump();
}

std::string encodePayload(const Payload& p) {
  Json j;
  j["interface"] = Json{{"id", p.Interface.id}, {"network", p.Interface.network}, {"mac", p.Interface.mac}};
  j["usb"] = Json{{"device_id", p.USB.device_id},
                  {"fingerprint", p.USB.fingerprint},
                  {"attachment_id", p.USB.attachment_id},
                  {"assignment_key", p.USB.assignment_key}};
  j["hardware"] = toJSON(p.Hardware);
  j["disk"] = Json{
      {"image_id", p.Disk.image_id}, {"id", p.Disk.id}, {"name", p.Disk.name}, {"size_gib", p.Disk.size_gib}};
  j["id"] = p.ID;
  j["action"] = p.Action;
  j["target"] = p.Target;
  j["force"] = p.Force;
  j["vm"] = toJSON(p.VM);
  j["ssh_keys"] = p.SSHKeys;
  j["network"] = toJSON(p.Network);
  j["backup"] = Json{{"timestamp", p.Backup.timestamp}, {"as_new", p.Backup.as_new}, {"prune", p.Backup.prune}};
  j["snapshot"] = Json{{"tag", p.Snapshot.tag}, {"include_ram", p.Snapshot.include_ram}};
  j["guest_setup"] = toJSON(p.GuestSetup);
  return j.dump();
}

Result<Payload> decodePayload(std::string_view text) {
  // Stored payloads are read back from the database: outside text, whose
  // nesting is capped before anything copies it.
  Json j = KILN_TRY(parseOrderedJSON(text));
  if (!j.is_object()) return fail("json: payload is not an object");
  try {
    Payload p;
    p.Interface = interfaceFrom(object(j, "interface"));
    const Json& usb = object(j, "usb");
    field(usb, "device_id", p.USB.device_id);
    field(usb, "fingerprint", p.USB.fingerprint);
    field(usb, "attachment_id", p.USB.attachment_id);
    field(usb, "assignment_key", p.USB.assignment_key);
    const Json& hw = object(j, "hardware");
    field(hw, "name", p.Hardware.name);
    field(hw, "autostart", p.Hardware.autostart);
    field(hw, "cpus", p.Hardware.cpus);
    field(hw, "memory_mib", p.Hardware.memory_mib);
    field(hw, "disk_size_gib", p.Hardware.disk_size_gib);
    field(hw, "tags", p.Hardware.tags);
    const Json& disk = object(j, "disk");
    field(disk, "image_id", p.Disk.image_id);
    field(disk, "id", p.Disk.id);
    field(disk, "name", p.Disk.name);
    field(disk, "size_gib", p.Disk.size_gib);
    field(j, "id", p.ID);
    field(j, "action", p.Action);
    field(j, "target", p.Target);
    field(j, "force", p.Force);
    p.VM = createVMFrom(object(j, "vm"));
    field(j, "ssh_keys", p.SSHKeys);
    const Json& net = object(j, "network");
    field(net, "name", p.Network.name);
    field(net, "mode", p.Network.mode);
    field(net, "uplink", p.Network.uplink);
    field(net, "parent", p.Network.parent);
    field(net, "tag", p.Network.tag);
    field(net, "address", p.Network.address);
    field(net, "device", p.Network.device);
    field(net, "members", p.Network.members);
    records(net, "vlans", p.Network.vlans);
    const Json& backup = object(j, "backup");
    field(backup, "timestamp", p.Backup.timestamp);
    field(backup, "as_new", p.Backup.as_new);
    field(backup, "prune", p.Backup.prune);
    const Json& snap = object(j, "snapshot");
    field(snap, "tag", p.Snapshot.tag);
    field(snap, "include_ram", p.Snapshot.include_ram);
    p.GuestSetup = guestSetupFrom(object(j, "guest_setup"));
    return p;
  } catch (const DecodeError& e) {
    return fail(e.what());
  }
}

}  // namespace kiln::jobs
