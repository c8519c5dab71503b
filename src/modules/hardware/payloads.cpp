#include "modules/hardware/payloads.h"

namespace kiln::modules::hardware {

namespace {

using jobs::Fields;
namespace fields = jobs::fields;

// Reads `key` of `j` into `out` when present and not null, with the checks
// of fields::get.
template <typename T>
Status optional(const Fields& j, const char* key, std::optional<T>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  T value{};
  KILN_TRY(fields::get(j, key, value));
  out = std::move(value);
  return {};
}

template <typename T>
void put(Fields& j, const char* key, const std::optional<T>& value) {
  if (value) j[key] = *value;
}

}  // namespace

Result<HardwareChange> HardwareChange::fromFields(const Fields& f) {
  const Fields& j = *KILN_TRY(fields::object(f, "hardware"));
  HardwareChange c;
  auto& p = c.hardware;
  KILN_TRY(optional(j, "name", p.name));
  KILN_TRY(optional(j, "autostart", p.autostart));
  KILN_TRY(optional(j, "cpus", p.cpus));
  KILN_TRY(optional(j, "memory_mib", p.memory_mib));
  KILN_TRY(optional(j, "disk_size_gib", p.disk_size_gib));
  KILN_TRY(optional(j, "tags", p.tags));
  return c;
}

void HardwareChange::toFields(Fields& f) const {
  const auto& p = hardware;
  Fields j = Fields::object();
  put(j, "name", p.name);
  put(j, "autostart", p.autostart);
  put(j, "cpus", p.cpus);
  put(j, "memory_mib", p.memory_mib);
  put(j, "disk_size_gib", p.disk_size_gib);
  put(j, "tags", p.tags);
  f["hardware"] = std::move(j);
}

Result<HostPower> HostPower::fromFields(const Fields& f) {
  HostPower p;
  KILN_TRY(fields::get(f, "force", p.force));
  return p;
}

void HostPower::toFields(Fields& f) const { f["force"] = force; }

}  // namespace kiln::modules::hardware
