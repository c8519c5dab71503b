/*
 * Computes the derived views of a VM manifest and a backup schedule, filling in defaults without
 * changing the stored record. Callers get copies, so edits to a result do not reach the manifest.
 */
#include "model/types.h"

#include <algorithm>

namespace kiln::model {

std::vector<std::string> VMManifest::EffectiveBootOrder() const {
  std::vector<std::string> available;
  if (DiskSizeGiB >= 1) available.push_back("disk");
  for (const auto& d : Disks) available.push_back("disk:" + d.ID);
  for (const auto& iso : ISOs) available.push_back("iso:" + iso);

  // With a primary disk, data disk "a", ISO "x" and no BootOrder, available is disk, disk:a, iso:x
  // and preferred is iso:x, disk, giving iso:x, disk, disk:a.
  std::vector<std::string> preferred = BootOrder;
  if (preferred.empty()) {
    for (const auto& iso : ISOs) preferred.push_back("iso:" + iso);
    if (DiskSizeGiB >= 1) preferred.push_back("disk");
  }

  // Preferred entries first, then whatever is available but was not named;
  // stale names and repeats fall out.
  std::vector<std::string> out;
  // Lookups are linear, and out itself serves as the record of what was already taken.
  auto keep = [&](const std::string& entry) {
    bool isAvailable = std::find(available.begin(), available.end(), entry) != available.end();
    bool kept = std::find(out.begin(), out.end(), entry) != out.end();
    if (isAvailable && !kept) out.push_back(entry);
  };
  for (const auto& e : preferred) keep(e);
  for (const auto& e : available) keep(e);
  return out;
}

model::GuestSetup VMManifest::EffectiveGuestSetup() const {
  model::GuestSetup g = GuestSetup.value_or(model::GuestSetup{});
  if (g.Provisioner.empty()) g.Provisioner = "cloud-init";
  if (g.Mode.empty()) g.Mode = "raw";
  return g;
}

std::vector<VMInterface> VMManifest::EffectiveInterfaces() const {
  // Tests presence, not content: an empty list is returned as it is and gets no "net0".
  if (Interfaces) return *Interfaces;
  VMInterface primary;
  primary.ID = "net0";
  primary.Network = Network;
  primary.Addresses = Addresses;
  primary.Gateway = Gateway;
  primary.Nameservers = Nameservers;
  return {primary};
}

bool BackupRetention::Enabled() const {
  return KeepLast > 0 || KeepDaily > 0 || KeepWeekly > 0 || KeepMonthly > 0 || KeepYearly > 0;
}

BackupRetention BackupSchedule::Retention() const {
  // Positional initialisation: the order must match the field declarations of BackupRetention.
  return BackupRetention{KeepLast, KeepDaily, KeepWeekly, KeepMonthly, KeepYearly};
}

}  // namespace kiln::model
