/*
 * Turns a virtual machine's guest setup into the files its provisioner delivers, and writes the
 * netplan text for its network interfaces. Validation tests the setup as the user wrote it, before
 * templates are expanded. Rendering then replaces the template actions in its texts with values
 * gathered from the manifest and the normalized interfaces, and file selection expects that
 * rendered setup. The functions share no mutable state: each builds a new result from its
 * arguments, and failures travel back as Status or Result values.
 */
#include "provision/guest.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/text.h"
#include "provision/template.h"
#include "storage/storage.h"

namespace kiln::provision {

namespace {

// Plain ASCII ranges keep the answer independent of the locale, and bytes above 127 are simply
// refused, even where char is signed.
bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool isBlank(std::string_view s) { return trimSpace(s).empty(); }

// An empty mode means raw, the only mode there is.
bool isRawMode(std::string_view mode) { return mode.empty() || mode == "raw"; }

// The key strings are what users write after the dot in their texts, so renaming one breaks
// existing configurations even though this code still compiles.
TemplateValue toValue(const GuestTemplateData& d) {
  TemplateValue::List disks;
  for (const auto& disk : d.Disks) {
    disks.push_back(TemplateValue::map({{"Name", disk.Name}, {"SizeGiB", disk.SizeGiB}}));
  }
  TemplateValue::List interfaces;
  for (const auto& nic : d.Interfaces) {
    interfaces.push_back(TemplateValue::map({{"Network", nic.Network},
                                             {"MAC", nic.MAC},
                                             {"Addresses", TemplateValue::list(nic.Addresses)},
                                             {"Gateway", nic.Gateway},
                                             {"Nameservers", TemplateValue::list(nic.Nameservers)}}));
  }
  return TemplateValue::map({{"Name", d.Name},
                             {"Hostname", d.Hostname},
                             {"CPUs", d.CPUs},
                             {"MemoryMiB", d.MemoryMiB},
                             {"DiskSizeGiB", d.DiskSizeGiB},
                             {"SSHKey", d.SSHKey},
                             {"SSHKeys", TemplateValue::list(d.SSHKeys)},
                             {"Network", d.Network},
                             {"Addresses", TemplateValue::list(d.Addresses)},
                             {"Gateway", d.Gateway},
                             {"Nameservers", TemplateValue::list(d.Nameservers)},
                             {"Disks", TemplateValue(std::move(disks))},
                             {"Interfaces", TemplateValue(std::move(interfaces))}});
}

Result<std::string> renderValue(std::string_view label, std::string_view text, const TemplateValue& data) {
  // Text without an opening marker bypasses the template engine, so it cannot fail and comes back
  // unchanged.
  if (text.find("[[") == std::string_view::npos) return std::string(text);
  auto out = RenderTemplate(label, text, data);
  if (!out) return fail(std::move(out).error().wrap(fmt::format("guest {} template", label)));
  return out;
}

// One interface block of the netplan document, under the name `id`,
// renamed `setName` when it has a MAC.
void appendInterfaceBlock(std::string& out, std::string_view id, std::string_view setName, std::string_view mac,
                          const std::vector<std::string>& addresses, const std::vector<std::string>& nameservers,
                          std::string_view gateway) {
  out += fmt::format("  {}:\n", id);
  // Without a MAC there is no match block, and netplan then takes the id itself as the name of the
  // device. The rename needs the match, so both are written together.
  if (!mac.empty()) {
    out += "    match:\n";
    out += fmt::format("      macaddress: {}\n", mac);
    out += fmt::format("    set-name: {}\n", setName);
  }
  // Lets the guest finish booting without waiting for this interface to come up.
  out += "    optional: true\n";
  if (!addresses.empty()) {
    out += "    dhcp4: false\n";
    out += "    addresses:\n";
    for (const auto& a : addresses) out += fmt::format("      - {}\n", a);
    // The default route sits inside the static branch: with DHCP the gateway argument is ignored,
    // since the lease supplies the route.
    if (!gateway.empty()) {
      out += "    routes:\n";
      out += "      - to: default\n";
      out += fmt::format("        via: {}\n", gateway);
    }
  } else {
    out += "    dhcp4: true\n";
  }
  // Written for static and DHCP interfaces alike, so it must stay outside the branch above.
  if (!nameservers.empty()) {
    out += "    nameservers:\n";
    out += "      addresses:\n";
    for (const auto& s : nameservers) out += fmt::format("        - {}\n", s);
  }
}

constexpr std::string_view kNetplanHeader = "version: 2\nrenderer: networkd\n";

}  // namespace

// Consumes one label per turn. "web-1.lab" checks "web-1", drops six characters, then checks "lab"
// and returns true. "web." leaves an empty last label and is refused, as is "a..b".
bool ValidHostname(std::string_view name) {
  if (name.empty()) return false;
  while (true) {
    size_t dot = name.find('.');
    std::string_view label = name.substr(0, dot);
    // The empty test must come first, because front() and back() are undefined on an empty view.
    if (label.empty() || label.size() > 63 || !isAlnum(label.front()) || !isAlnum(label.back())) return false;
    if (!std::all_of(label.begin(), label.end(), [](char c) { return isAlnum(c) || c == '-'; })) return false;
    if (dot == std::string_view::npos) return true;
    name.remove_prefix(dot + 1);
  }
}

Status checkGuestFileName(std::string_view name) {
  // The rule is the one for identifiers that become file names.
  if (!storage::ValidateID(name)) {
    return failf("invalid guest file name {}: must be a single plain file name", quote(name));
  }
  return {};
}

GuestTemplateData guestDataFromManifest(const model::VMManifest& m, const std::string& hostname,
                                        const std::vector<model::VMInterface>& normalizedInterfaces) {
  GuestTemplateData d;
  d.Name = m.Name;
  d.Hostname = hostname.empty() ? m.Name : hostname;
  d.CPUs = m.CPUs;
  d.MemoryMiB = m.MemoryMiB;
  d.DiskSizeGiB = m.DiskSizeGiB;
  if (!m.SSHKeys.empty()) d.SSHKey = m.SSHKeys.front();
  d.SSHKeys = m.SSHKeys;
  d.Network = m.Network;
  // With no interfaces the top-level address fields stay empty; front() must not be reached on an
  // empty vector.
  if (!normalizedInterfaces.empty()) {
    const auto& first = normalizedInterfaces.front();
    d.Addresses = first.Addresses;
    d.Gateway = first.Gateway;
    d.Nameservers = first.Nameservers;
  }
  for (const auto& disk : m.Disks) d.Disks.push_back({disk.Name, disk.SizeGiB});
  for (const auto& nic : normalizedInterfaces) {
    // Filled by position, so the order here must follow the field order of GuestTemplateInterface;
    // swapping two strings would still compile.
    d.Interfaces.push_back({nic.Network, nic.MAC, nic.Addresses, nic.Gateway, nic.Nameservers});
  }
  return d;
}

Status validateGuestSetup(const std::vector<model::GuestCapability>& capabilities, const model::GuestSetup& setup) {
  auto cap = std::find_if(capabilities.begin(), capabilities.end(),
                          [&](const model::GuestCapability& c) { return c.Provisioner == setup.Provisioner; });
  // Must precede the use of cap->Raw below, which would otherwise dereference the end iterator.
  if (cap == capabilities.end()) return failf("image does not support {} provisioning", setup.Provisioner);
  if (!setup.Hostname.empty() && !ValidHostname(setup.Hostname)) {
    return fail("hostname must be a valid RFC 1123 hostname");
  }
  if (!isRawMode(setup.Mode)) return failf("invalid guest setup mode {}", quote(setup.Mode));
  if (!cap->Raw) return failf("{} does not support raw mode for this image", setup.Provisioner);
  // One text that is not blank is enough: an empty file is accepted beside a filled one, but
  // whitespace alone does not count.
  bool hasContent = !isBlank(setup.Raw) ||
                    std::any_of(setup.Files.begin(), setup.Files.end(),
                                [](const model::GuestFile& f) { return !isBlank(f.Content); });
  if (!hasContent) return fail("a manual configuration is required");
  for (const auto& f : setup.Files) KILN_TRY(checkGuestFileName(f.Name));
  return {};
}

Result<std::string> renderGuestValue(std::string_view label, std::string_view text, const GuestTemplateData& data) {
  // Tested here as well as in renderValue so that plain text does not pay for building the value
  // tree.
  if (text.find("[[") == std::string_view::npos) return std::string(text);
  return renderValue(label, text, toValue(data));
}

// Starts from a copy, so mode, host name and file names pass through unrendered. The value tree is
// built once and shared by all texts.
Result<model::GuestSetup> renderGuestSetup(const model::GuestSetup& setup, const GuestTemplateData& data) {
  const TemplateValue values = toValue(data);
  model::GuestSetup out = setup;
  out.Raw = KILN_TRY(renderValue("raw", setup.Raw, values));
  for (auto& f : out.Files) f.Content = KILN_TRY(renderValue("file " + f.Name, f.Content, values));
  return out;
}

Result<std::vector<File>> guestDeliveryFiles(const Provisioner& provisioner, const model::GuestSetup& rendered,
                                             const Params& params) {
  const bool raw = isRawMode(rendered.Mode);
  // Files given by the user replace the generated set entirely, and a raw text set beside them is
  // not delivered.
  if (raw && !rendered.Files.empty()) {
    std::vector<File> files;
    for (const auto& f : rendered.Files) {
      KILN_TRY(checkGuestFileName(f.Name));
      files.push_back({f.Name, f.Content});
    }
    return files;
  }
  std::vector<File> files = provisioner.Render(params);
  if (raw && !isBlank(rendered.Raw)) {
    const std::string target = provisioner.Name() == "ignition" ? "config.bu" : "user-data";
    auto it = std::find_if(files.begin(), files.end(), [&](const File& f) { return f.Name == target; });
    // Replacing in place keeps the file's position and avoids two entries with one name.
    if (it != files.end()) {
      it->Content = rendered.Raw;
    } else {
      files.push_back({target, rendered.Raw});
    }
  }
  return files;
}

std::string guestNetworkConfig(std::string_view mac, const std::vector<std::string>& addresses,
                               const std::vector<std::string>& nameservers, std::string_view gateway) {
  std::string out(kNetplanHeader);
  out += "ethernets:\n";
  appendInterfaceBlock(out, "lab", "lab0", mac, addresses, nameservers, gateway);
  return out;
}

std::string guestInterfacesConfig(const std::vector<model::VMInterface>& interfaces) {
  std::string out(kNetplanHeader);
  // An explicit empty map is needed, since a bare "ethernets:" key would read as null in YAML.
  if (interfaces.empty()) return out + "ethernets: {}\n";
  out += "ethernets:\n";
  for (const auto& nic : interfaces) {
    std::string_view number = nic.ID;
    // "net0" becomes "lab0"; an ID without the prefix is kept whole, so "x1" gives "labx1".
    if (number.starts_with("net")) number.remove_prefix(3);
    appendInterfaceBlock(out, nic.ID, fmt::format("lab{}", number), nic.MAC, nic.Addresses, nic.Nameservers,
                         nic.Gateway);
  }
  return out;
}

}  // namespace kiln::provision
