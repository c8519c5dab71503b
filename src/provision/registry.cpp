/*
 * Compares the requested name with what each provisioner reports about itself, so an unknown name
 * yields a null pointer.
 */
#include "provision/cloudinit.h"
#include "provision/ignition.h"
#include "provision/provisioner.h"

namespace kiln::provision {

const Provisioner* LookupProvisioner(std::string_view name) {
  if (name == CloudInitProvisioner().Name()) return &CloudInitProvisioner();
  if (name == IgnitionProvisioner().Name()) return &IgnitionProvisioner();
  return nullptr;
}

}  // namespace kiln::provision
