/*
 * Translates the VM jobs' payloads between C++ structs and JSON fields. Each payload has a
 * toFields that writes it and a fromFields that reads it back, and the two must use the same keys.
 * Nested parameters go through helper pairs, of which the creation pair is also used for API
 * request bodies. Reading stops at the first field that cannot be decoded. Only CreateVM goes on
 * to check the values against the Engine's rules.
 */
#include "modules/vm/payloads.h"

#include "model/json.h"
#include "modules/fields.h"

namespace kiln::modules::vm {

namespace {

using jobs::Fields;
namespace fields = jobs::fields;
using modules::records;

// Writes every key, also for empty values. The keys must match guestSetupFrom and the list of keys
// the guest setup route accepts.
Fields guestSetupFields(const engine::GuestSetupParams& p) {
  Fields j;
  j["provisioner"] = p.provisioner;
  j["mode"] = p.mode;
  j["hostname"] = p.hostname;
  j["addresses"] = p.addresses;
  j["gateway"] = p.gateway;
  j["nameservers"] = p.nameservers;
  // Set to an array before the loop, so that no files gives [] and not a missing key.
  j["files"] = Fields::array();
  for (const auto& f : p.files) j["files"].push_back(model::toJSON(f));
  return j;
}

// The counterpart of guestSetupFields; it checks how the values decode, not whether they make
// sense together.
Result<engine::GuestSetupParams> guestSetupFrom(const Fields& j) {
  engine::GuestSetupParams p;
  KILN_TRY(fields::get(j, "provisioner", p.provisioner));
  KILN_TRY(fields::get(j, "mode", p.mode));
  KILN_TRY(fields::get(j, "hostname", p.hostname));
  KILN_TRY(fields::get(j, "addresses", p.addresses));
  KILN_TRY(fields::get(j, "gateway", p.gateway));
  KILN_TRY(fields::get(j, "nameservers", p.nameservers));
  KILN_TRY(records(j, "files", p.files));
  return p;
}

}  // namespace

// A new setting has to be added here, in createVMParamsFrom and in the key list of the API's
// creation route; left out of that list, it would be refused as unknown.
Fields createVMFields(const engine::CreateVMParams& p) {
  Fields j;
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
  j["disks"] = Fields::array();
  for (const auto& d : p.disks) j["disks"].push_back(Fields{{"name", d.name}, {"size_gib", d.size_gib}});
  // Unset and empty differ: unset interfaces leave the key out, while an empty list is written as
  // [] and asks for a VM with no interface.
  if (p.interfaces) {
    j["interfaces"] = Fields::array();
    for (const auto& i : *p.interfaces) {
      j["interfaces"].push_back(Fields{{"id", i.id}, {"network", i.network}, {"mac", i.mac}});
    }
  }
  if (p.guest_setup) j["guest_setup"] = model::toJSON(*p.guest_setup);
  return j;
}

// Reverses createVMFields. It is used for job payloads and, after the check for unknown keys, for
// API bodies.
Result<engine::CreateVMParams> createVMParamsFrom(const Fields& j) {
  engine::CreateVMParams p;
  KILN_TRY(fields::get(j, "isos", p.isos));
  KILN_TRY(fields::get(j, "boot_order", p.boot_order));
  KILN_TRY(fields::get(j, "name", p.name));
  KILN_TRY(fields::get(j, "image", p.image));
  KILN_TRY(fields::get(j, "cpus", p.cpus));
  KILN_TRY(fields::get(j, "memory_mib", p.memory_mib));
  KILN_TRY(fields::get(j, "disk_size_gib", p.disk_size_gib));
  KILN_TRY(fields::get(j, "network", p.network));
  KILN_TRY(fields::get(j, "addresses", p.addresses));
  KILN_TRY(fields::get(j, "gateway", p.gateway));
  KILN_TRY(fields::get(j, "nameservers", p.nameservers));
  KILN_TRY(fields::get(j, "tags", p.tags));
  KILN_TRY(fields::get(j, "autostart", p.autostart));
  if (const Fields* disks = KILN_TRY(fields::array(j, "disks"))) {
    for (const auto& d : *disks) {
      // Checked before the element's fields are read, so a list such as [3] fails with the name of
      // the list.
      if (!d.is_object()) return fail("json: cannot decode field \"disks\"");
      engine::CreateDiskParams disk;
      KILN_TRY(fields::get(d, "name", disk.name));
      KILN_TRY(fields::get(d, "size_gib", disk.size_gib));
      p.disks.push_back(std::move(disk));
    }
  }
  if (const Fields* list = KILN_TRY(fields::array(j, "interfaces"))) {
    // Done before the loop, so that [] comes back as a set but empty list and does not turn into
    // unset.
    p.interfaces.emplace();
    for (const auto& i : *list) {
      if (!i.is_object()) return fail("json: cannot decode field \"interfaces\"");
      engine::InterfaceParams iface;
      KILN_TRY(fields::get(i, "id", iface.id));
      KILN_TRY(fields::get(i, "network", iface.network));
      KILN_TRY(fields::get(i, "mac", iface.mac));
      p.interfaces->push_back(std::move(iface));
    }
  }
  // An explicit null counts as absent and leaves the setup unset.
  if (auto it = j.find("guest_setup"); it != j.end() && !it->is_null()) {
    auto setup = model::fromJSON<model::GuestSetup>(*it);
    if (!setup) return failf("guest_setup: {}", setup.error().message());
    p.guest_setup = std::move(*setup);
  }
  return p;
}

// The inner KILN_TRY yields a pointer to the "vm" object, which is then decoded as creation
// settings.
Result<CreateVM> CreateVM::decode(const Fields& f) {
  CreateVM p;
  p.vm = KILN_TRY(createVMParamsFrom(*KILN_TRY(fields::object(f, "vm"))));
  KILN_TRY(fields::get(f, "ssh_keys", p.sshKeys));
  return p;
}

// The creation route makes the same check before it queues the job; this one covers a payload read
// by any other path.
Result<CreateVM> CreateVM::fromFields(const Fields& f) {
  CreateVM p = KILN_TRY(decode(f));
  KILN_TRY(engine::CheckCreateVMParams(p.vm));
  return p;
}

void CreateVM::toFields(Fields& f) const {
  f["vm"] = createVMFields(vm);
  f["ssh_keys"] = sshKeys;
}

Result<Reboot> Reboot::fromFields(const Fields& f) {
  Reboot p;
  KILN_TRY(fields::get(f, "force", p.force));
  return p;
}

void Reboot::toFields(Fields& f) const { f["force"] = force; }

// Also used by the guest setup route to validate a request body, which it first wraps under the
// key "guest_setup".
Result<SetGuestSetup> SetGuestSetup::fromFields(const Fields& f) {
  SetGuestSetup p;
  p.setup = KILN_TRY(guestSetupFrom(*KILN_TRY(fields::object(f, "guest_setup"))));
  return p;
}

void SetGuestSetup::toFields(Fields& f) const { f["guest_setup"] = guestSetupFields(setup); }

}  // namespace kiln::modules::vm
