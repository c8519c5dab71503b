// The settings file config.yaml: the MAC prefix and the daemon's TLS
// choice. Keys are written in a fixed order and empty values are left out.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config/paths.h"
#include "core/error.h"

namespace kiln::config {

struct ACMESettings {
  std::string directory;
  std::string email;
  std::vector<std::string> domains;  // written even when empty
  std::string http_addr;
  std::string ca;
  std::string eab_kid;
  std::string eab_key;

  bool operator==(const ACMESettings&) const = default;
};

struct TLSSettings {
  std::string cert;
  std::string key;
  std::optional<ACMESettings> acme;

  bool operator==(const TLSSettings&) const = default;
};

struct Settings {
  std::string base_mac;
  // Base URL replacing the distributions' servers for catalog image
  // downloads ($KILN_IMAGE_MIRROR overrides it); empty: no mirror.
  std::string image_mirror;
  std::optional<TLSSettings> tls;
  // Top-level entries of the file this version does not know, as a YAML
  // mapping; written back after the known keys.
  std::string others;

  bool operator==(const Settings&) const = default;
};

// Parses the YAML form. Unknown keys are ignored; an empty document gives
// empty settings; malformed YAML or a value of the wrong kind is an error
// ("yaml: line 3, column 5: ...", "yaml: line 2: tls.cert must be a string").
Result<Settings> parseSettings(const std::string& yaml);
// Renders the YAML form: base_mac, image_mirror, then tls (cert, key, acme). Empty strings
// are left out, and so is a tls section with nothing in it; acme.domains is
// written even when empty. Only the keys above are written.
std::string renderSettings(const Settings& settings);

// Reads config.yaml; a missing file gives empty settings.
Result<Settings> LoadSettings(const Paths& paths);

// Replaces the tls section (cert, key, acme), keeps the other keys, and writes the
// file atomically with mode 0600. A load error ends the save unchanged.
Status SaveTLSSettings(const Paths& paths, const std::string& cert, const std::string& key,
                       const std::optional<ACMESettings>& acme);

}  // namespace kiln::config
