// Guest provisioning of the Engine: showing and changing a VM's guest setup,
// and turning it into the artefact QEMU is given at start (a cloud-init seed
// image or an Ignition file in the VM's disk directory).
#include "core/text.h"
#include "engine/engine.h"
#include "provision/guest.h"
#include "provision/provisioner.h"

namespace kiln::engine {

namespace {

// The first effective interface's static configuration (all empty without
// interfaces).
struct FirstInterface {
  // Plain copies rather than references into the manifest, so GuestSetup can move them into its
  // view.
  std::vector<std::string> addresses;
  std::string gateway;
  std::vector<std::string> nameservers;
};

// Takes the front of the effective list and ignores later interfaces. With no interface the result
// is value-initialised, so callers need no check of their own.
FirstInterface firstInterface(const model::VMManifest& m) {
  const auto nics = m.EffectiveInterfaces();
  if (nics.empty()) return {};
  return {nics.front().Addresses, nics.front().Gateway, nics.front().Nameservers};
}

}  // namespace

Result<GuestSetupView> Engine::GuestSetup(const std::string& ref) const {
  model::VMManifest m = KILN_TRY(vms_.Resolve(ref));
  const model::GuestSetup setup = m.EffectiveGuestSetup();
  GuestSetupView view;
  view.provisioner = setup.Provisioner;
  view.mode = setup.Mode;
  view.hostname = setup.Hostname;
  FirstInterface first = firstInterface(m);
  view.addresses = std::move(first.addresses);
  view.gateway = std::move(first.gateway);
  view.nameservers = std::move(first.nameservers);
  view.files = setup.Files;
  // Stored files win over the raw text. Raw text is shown as one file only when there are no files
  // and it holds more than white space; "ignition" names it config.bu, any other provisioner
  // user-data.
  if (view.files.empty() && !trimSpace(setup.Raw).empty()) {
    view.files.push_back({setup.Provisioner == "ignition" ? "config.bu" : "user-data", setup.Raw});
  }
  view.provisioning = guestCapabilities(m);
  return view;
}

Status Engine::SetGuestSetup(const Context&, const std::string& ref, const GuestSetupParams& params) {
  model::VMManifest m = KILN_TRY(vms_.Resolve(ref));
  model::GuestSetup setup;
  setup.Provisioner = params.provisioner;
  setup.Mode = params.mode;
  setup.Hostname = std::string(trimSpace(params.hostname));
  setup.Files = params.files;
  if (setup.Provisioner.empty()) {
    // The request's provisioner wins, then the stored one, then cloud-init. This reads
    // m.GuestSetup and so must run before the new setup replaces it.
    setup.Provisioner = m.GuestSetup && !m.GuestSetup->Provisioner.empty() ? m.GuestSetup->Provisioner : "cloud-init";
  }
  // provisionGuest counts "raw" as a user configuration, so a setup saved without a mode is
  // delivered even to a VM without an image.
  if (setup.Mode.empty()) setup.Mode = "raw";
  // Both checks run before the manifest is touched, so a refused request leaves the stored VM as
  // it was.
  KILN_TRY(provision::validateGuestSetup(guestCapabilities(m), setup));
  KILN_TRY(validateGuestNetwork(params.addresses, params.gateway, params.nameservers));

  std::vector<std::string> addresses = trimAddresses(params.addresses);
  std::vector<std::string> nameservers = trimAddresses(params.nameservers);
  std::string gateway(trimSpace(params.gateway));
  m.GuestSetup = std::move(setup);
  // Without an explicit interface list the VM's own address fields are written, otherwise the
  // first entry's. Its MAC and network, and any later interfaces, keep their values.
  if (!m.Interfaces || m.Interfaces->empty()) {
    m.Addresses = std::move(addresses);
    m.Gateway = std::move(gateway);
    m.Nameservers = std::move(nameservers);
  } else {
    auto& nic = m.Interfaces->front();
    nic.Addresses = std::move(addresses);
    nic.Gateway = std::move(gateway);
    nic.Nameservers = std::move(nameservers);
  }
  return vms_.Save(m);
}

Result<provision::Delivery> Engine::provisionGuest(const Context& ctx, const model::VMManifest& m,
                                                   const std::vector<model::VMInterface>& nics) {
  model::GuestSetup setup = m.EffectiveGuestSetup();
  // Set before the template data and the parameters are built, so both see the same name.
  if (setup.Hostname.empty()) setup.Hostname = m.Name;
  if (setup.Provisioner == "none") {
    ctx.logger().info("Guest provisioning disabled; no seed or Ignition config");
    return provision::Delivery{};
  }
  const bool manual = setup.Mode == "raw" || !setup.Files.empty();
  // An installation from ISO configures itself unless the user gave a
  // configuration.
  if (m.Image.empty() && !manual) return provision::Delivery{};
  // Looked up after the early returns, so a VM that needs no provisioning cannot fail on its
  // provisioner.
  const provision::Provisioner* provisioner = provision::LookupProvisioner(setup.Provisioner);
  if (provisioner == nullptr) return failf("unknown provisioner {}", quote(setup.Provisioner));

  const provision::GuestTemplateData data = provision::guestDataFromManifest(m, setup.Hostname, nics);
  const model::GuestSetup rendered = KILN_TRY(provision::renderGuestSetup(setup, data));
  provision::Params params;
  params.Hostname = setup.Hostname;
  // These single-value fields describe the first interface only and stay at their defaults without
  // one; the network config below is built from the whole list.
  if (!nics.empty()) {
    params.MAC = nics.front().MAC;
    params.Addresses = nics.front().Addresses;
    params.Gateway = nics.front().Gateway;
    params.Nameservers = nics.front().Nameservers;
  }
  params.NetworkConfig = provision::guestInterfacesConfig(nics);
  const std::vector<provision::File> files = KILN_TRY(provision::guestDeliveryFiles(*provisioner, rendered, params));
  ctx.logger().info("Preparing guest provisioning", {{"provisioner", setup.Provisioner}});
  // The paths in the returned Delivery are what prepareSpec copies into the QEMU spec.
  return provisioner->Deliver(ctx, paths_.VMDiskDir(m.ID), files);
}

}  // namespace kiln::engine
