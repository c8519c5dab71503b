// The cloud-init provisioner: meta-data and network-config for the NoCloud
// data source, delivered as an ISO 9660 seed image labelled CIDATA.
#pragma once

#include "platform/command.h"
#include "provision/provisioner.h"

namespace kiln::provision {

// The cloud-init provisioner over a given command runner (tests inject one;
// everything else uses CloudInitProvisioner()).
class CloudInit : public Provisioner {
 public:
  explicit CloudInit(platform::CommandRunner& runner) : runner_(runner) {}

  // "cloud-init".
  std::string_view Name() const override;
  // "meta-data" (instance-id and local-hostname, both the host name), then
  // "network-config" holding the network document when there is one. No
  // user-data: that only comes from the user.
  std::vector<File> Render(const Params& params) const override;
  // Writes the files (0600) into a private temporary directory
  // "kiln-cidata-XXXXXX" under $TMPDIR (or /tmp), builds
  // `directory`/seed.iso from it and removes the temporary directory on
  // every way out. An unsafe file name is refused before anything is
  // written.
  Result<Delivery> Deliver(const Context& ctx, const std::string& directory,
                           const std::vector<File>& files) const override;

 private:
  platform::CommandRunner& runner_;
};

// The process-wide instance over the real command runner.
const Provisioner& CloudInitProvisioner();

}  // namespace kiln::provision
