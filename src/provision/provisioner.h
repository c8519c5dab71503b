// First-boot provisioning: the interface every provisioner implements and
// the registry that maps a guest setup's provisioner name to one.
//
// A provisioner turns a list of named files into the artefact QEMU is given:
// a cloud-init seed image (attached as a raw disk) or an Ignition
// configuration (passed through the firmware configuration device).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace kiln::provision {

// One file handed to the guest.
struct File {
  std::string Name;
  std::string Content;

  bool operator==(const File&) const = default;
};

// What a provisioner needs to generate its default files.
struct Params {
  std::string Hostname;
  std::string MAC;  // of the first interface; empty without interfaces
  std::vector<std::string> Addresses;
  std::string Gateway;
  std::vector<std::string> Nameservers;
  std::string NetworkConfig;  // the netplan document for all interfaces
};

// What a delivery produced; exactly one of the two paths is set.
struct Delivery {
  std::string SeedPath;
  std::string IgnitionPath;
};

class Provisioner {
 public:
  virtual ~Provisioner() = default;
  // The registry name: "cloud-init" or "ignition".
  virtual std::string_view Name() const = 0;
  // The files delivered when the user gives none.
  virtual std::vector<File> Render(const Params& params) const = 0;
  // Writes the artefact for `files` into `directory` (created 0700 when
  // missing); nothing is written outside it.
  virtual Result<Delivery> Deliver(const Context& ctx, const std::string& directory,
                                   const std::vector<File>& files) const = 0;
};

// The provisioner registered under `name`, or nullptr. The registry is built
// once and read-only afterwards.
const Provisioner* LookupProvisioner(std::string_view name);

}  // namespace kiln::provision
