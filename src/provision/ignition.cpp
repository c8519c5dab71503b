#include "provision/ignition.h"

#include <yaml-cpp/yaml.h>

#include "core/text.h"
#include "provision/butane.h"
#include "storage/storage.h"

namespace kiln::provision {

namespace {

// podman's published default image trust policy; Flatcar ships none, and
// podman refuses to pull without one. The guest fetches it at first boot.
constexpr std::string_view kPolicyURL = "https://raw.githubusercontent.com/containers/podman/main/test/policy.json";

constexpr int kMode0644 = 0644;  // written as 420: Butane modes are decimal

// Text ending in one line feed reads best as a literal block. The emitter
// writes a block's final line feed itself, so it is given the text without
// it; other text is quoted as needed.
void emitText(YAML::Emitter& e, const std::string& text) {
  bool block = text.ends_with('\n') && !text.ends_with("\n\n") && !text.starts_with(' ') &&
               !text.starts_with('\n') && text.find_first_of("\t\r") == std::string::npos;
  if (block)
    e << YAML::Literal << text.substr(0, text.size() - 1);
  else
    e << text;
}

void emitInlineFile(YAML::Emitter& e, std::string_view path, const std::string& contents) {
  e << YAML::BeginMap;
  e << YAML::Key << "path" << YAML::Value << std::string(path);
  e << YAML::Key << "mode" << YAML::Value << kMode0644;
  e << YAML::Key << "contents" << YAML::Value << YAML::BeginMap << YAML::Key << "inline" << YAML::Value;
  emitText(e, contents);
  e << YAML::EndMap << YAML::EndMap;
}

// The systemd-networkd unit that gives the first interface its static
// addresses, matched by MAC.
std::string networkUnit(const Params& p) {
  std::string s = "[Match]\nMACAddress=" + p.MAC + "\n\n[Network]\n";
  for (const auto& a : p.Addresses) s += "Address=" + a + "\n";
  if (!p.Gateway.empty()) s += "Gateway=" + p.Gateway + "\n";
  for (const auto& d : p.Nameservers) s += "DNS=" + d + "\n";
  return s;
}

std::string renderButane(const Params& p) {
  YAML::Emitter e;
  e << YAML::BeginMap;
  e << YAML::Key << "variant" << YAML::Value << std::string(kButaneVariant);
  e << YAML::Key << "version" << YAML::Value << std::string(kButaneVersion);

  e << YAML::Key << "storage" << YAML::Value << YAML::BeginMap;
  e << YAML::Key << "files" << YAML::Value << YAML::BeginSeq;
  emitInlineFile(e, "/etc/flatcar/enabled-sysext.conf", "podman\npython\n");
  e << YAML::BeginMap << YAML::Key << "path" << YAML::Value << "/etc/containers/policy.json";
  e << YAML::Key << "contents" << YAML::Value << YAML::BeginMap << YAML::Key << "source" << YAML::Value
    << std::string(kPolicyURL) << YAML::EndMap << YAML::EndMap;
  if (!p.Hostname.empty()) emitInlineFile(e, "/etc/hostname", p.Hostname + "\n");
  if (!p.MAC.empty() && !p.Addresses.empty())
    emitInlineFile(e, "/etc/systemd/network/00-kiln.network", networkUnit(p));
  e << YAML::EndSeq;
  // Links to /dev/null mask the Docker and containerd system extensions:
  // podman is the container engine of these guests.
  e << YAML::Key << "links" << YAML::Value << YAML::BeginSeq;
  for (const char* link : {"/etc/extensions/docker-flatcar.raw", "/etc/extensions/containerd-flatcar.raw"}) {
    e << YAML::BeginMap << YAML::Key << "path" << YAML::Value << link << YAML::Key << "target" << YAML::Value
      << "/dev/null" << YAML::Key << "overwrite" << YAML::Value << true << YAML::EndMap;
  }
  e << YAML::EndSeq;
  e << YAML::EndMap;

  e << YAML::Key << "systemd" << YAML::Value << YAML::BeginMap;
  e << YAML::Key << "units" << YAML::Value << YAML::BeginSeq;
  e << YAML::BeginMap << YAML::Key << "name" << YAML::Value << "podman.socket" << YAML::Key << "enabled"
    << YAML::Value << true << YAML::EndMap;
  e << YAML::EndSeq << YAML::EndMap;
  e << YAML::EndMap;
  return std::string(e.c_str()) + "\n";
}

class Ignition final : public Provisioner {
 public:
  std::string_view Name() const override { return "ignition"; }

  std::vector<File> Render(const Params& params) const override {
    return {File{.Name = "config.bu", .Content = renderButane(params)}};
  }

  Result<Delivery> Deliver(const Context& ctx, const std::string& directory,
                           const std::vector<File>& files) const override {
    KILN_TRY(ctx.check());
    std::string butane;
    for (const auto& f : files) {
      // Names come from users; nothing may be written outside `directory`.
      if (!storage::ValidateID(f.Name)) return failf("invalid guest file name {}", quote(f.Name));
      if (f.Name == "config.bu") butane = f.Content;
    }
    TranslateResult translated = KILN_TRY_WRAP(TranslateButane(butane), "butane");
    if (translated.report.isFatal()) return failf("butane: {}", translated.report.toString());
    KILN_TRY(storage::EnsurePrivateDir(directory));
    std::string path = directory + "/config.ign";
    KILN_TRY_WRAP(storage::WriteFile(path, translated.config, 0600), "write ignition config");
    return Delivery{.IgnitionPath = path};
  }
};

}  // namespace

const Provisioner& IgnitionProvisioner() {
  static const Ignition provisioner;
  return provisioner;
}

}  // namespace kiln::provision
