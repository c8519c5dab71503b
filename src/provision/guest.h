// Guest setup rules: checking a VM's guest setup against what its image
// supports, the template values its texts may refer to, rendering those
// texts, choosing the files a provisioner delivers, and the netplan network
// configuration document handed to the guest.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "model/types.h"
#include "provision/provisioner.h"

namespace kiln::provision {

// Dot-separated labels of 1 to 63 letters, digits and inner hyphens (a label
// neither starts nor ends with a hyphen).
bool ValidHostname(std::string_view name);

// A guest file name must be one plain path component: not empty, not "."
// or "..", no slash (nor backslash or NUL). Failure: "invalid guest file
// name %q: must be a single plain file name". Checked when a setup is
// validated and again by every delivery, so nothing is ever written outside
// the delivery's directory.
Status checkGuestFileName(std::string_view name);

// The values guest configuration texts refer to as [[ .Name ]] and so on.
struct GuestTemplateDisk {
  std::string Name;
  int SizeGiB = 0;
};

struct GuestTemplateInterface {
  std::string Network;  // network ID or "user"
  std::string MAC;
  std::vector<std::string> Addresses;
  std::string Gateway;
  std::vector<std::string> Nameservers;
};

struct GuestTemplateData {
  std::string Name;
  std::string Hostname;
  int CPUs = 0;
  int MemoryMiB = 0;
  int DiskSizeGiB = 0;
  std::string SSHKey;  // the first of SSHKeys, or empty
  std::vector<std::string> SSHKeys;
  std::string Network;  // the VM-level network field as stored
  // The first interface's static configuration.
  std::vector<std::string> Addresses;
  std::string Gateway;
  std::vector<std::string> Nameservers;
  std::vector<GuestTemplateDisk> Disks;
  std::vector<GuestTemplateInterface> Interfaces;
};

// The template values of a VM. `hostname` is the guest setup's host name
// (the VM name is used when it is empty); `normalizedInterfaces` are the
// VM's interfaces with IDs, MACs and resolved networks, in order.
GuestTemplateData guestDataFromManifest(const model::VMManifest& m, const std::string& hostname,
                                        const std::vector<model::VMInterface>& normalizedInterfaces);

// Checks a guest setup against the image's capabilities; the first failing
// rule wins:
//   "image does not support %s provisioning"
//   "hostname must be a valid RFC 1123 hostname"
//   "invalid guest setup mode %q"            (an empty mode counts as "raw")
//   "%s does not support raw mode for this image"
//   "a manual configuration is required"
//   the checkGuestFileName error for an unsafe file name
Status validateGuestSetup(const std::vector<model::GuestCapability>& capabilities, const model::GuestSetup& setup);

// Renders one configuration text. A text without "[[" is given back byte
// for byte. Failure: "guest <label> template: <template error>".
Result<std::string> renderGuestValue(std::string_view label, std::string_view text, const GuestTemplateData& data);

// The setup with its raw text (label "raw") and each file's content (label
// "file <name>") rendered, in that order, stopping at the first failure.
Result<model::GuestSetup> renderGuestSetup(const model::GuestSetup& setup, const GuestTemplateData& data);

// The files to deliver for a rendered setup:
//   raw mode with files: exactly those files, in order;
//   raw mode with a raw text that is not blank: the provisioner's generated
//     files, with the raw text as "config.bu" (the "ignition" provisioner)
//     or "user-data" (any other), replacing the first file of that name or
//     appended;
//   otherwise the provisioner's generated files.
// Fails on an unsafe file name.
Result<std::vector<File>> guestDeliveryFiles(const Provisioner& provisioner, const model::GuestSetup& rendered,
                                             const Params& params);

// A whole netplan (version 2) document for one interface named "lab",
// renamed lab0 by its MAC; a gateway is only written with static addresses.
std::string guestNetworkConfig(std::string_view mac, const std::vector<std::string>& addresses,
                               const std::vector<std::string>& nameservers, std::string_view gateway);

// The netplan document for all interfaces: one block per interface in
// order, named by its ID and renamed "lab" plus the interface number;
// "ethernets: {}" when there are none.
std::string guestInterfacesConfig(const std::vector<model::VMInterface>& interfaces);

}  // namespace kiln::provision
