/*
 * Converts between the YAML text of the configuration file and Settings, and loads and saves that
 * file. Reading goes from LoadSettings through parseSettings to decode, whose helpers throw on a
 * value of the wrong kind; parseSettings catches this and turns it into an error result. Saving
 * reads the current file, replaces the TLS part and renders everything again. Top-level keys that
 * decode does not know travel through `others` as YAML text.
 */
#include "config/settings.h"

#include <cerrno>
#include <exception>

#include <yaml-cpp/yaml.h>

#include "storage/storage.h"

namespace kiln::config {

namespace {

// yaml-cpp reports problems by throwing; everything below turns them into
// errors before they leave this file.
struct SchemaError {
  // The complete error text, position included; parseSettings passes it on unchanged.
  std::string message;
};

[[noreturn]] void schemaError(const YAML::Node& node, const std::string& key, std::string_view want) {
  throw SchemaError{fmt::format("yaml: line {}: {} must be {}", node.Mark().line + 1, key, want)};
}

// A key with nothing after it, such as "base_mac:", is null and is treated like a missing key.
bool present(const YAML::Node& node) { return node.IsDefined() && !node.IsNull(); }

// `path` is only the prefix for error messages, with its trailing dot: "tls.acme." and "email"
// make "tls.acme.email". Any scalar is accepted as its text, so an unquoted 42 reads as "42".
std::string readString(const YAML::Node& map, const char* name, const std::string& path) {
  YAML::Node node = map[name];
  if (!present(node)) return {};
  if (!node.IsScalar()) schemaError(node, path + name, "a string");
  return node.Scalar();
}

// A missing key gives an empty list, while a single item that is not a scalar, null included,
// fails the whole read.
std::vector<std::string> readStrings(const YAML::Node& map, const char* name, const std::string& path) {
  YAML::Node node = map[name];
  std::vector<std::string> out;
  if (!present(node)) return out;
  if (!node.IsSequence()) schemaError(node, path + name, "a list of strings");
  for (const auto& item : node) {
    if (!item.IsScalar()) schemaError(item, path + name, "a list of strings");
    out.push_back(item.Scalar());
  }
  return out;
}

// The mapping at `name`, or an undefined node when the key is absent or null.
std::optional<YAML::Node> readMap(const YAML::Node& map, const char* name, const std::string& path) {
  YAML::Node node = map[name];
  if (!present(node)) return std::nullopt;
  if (!node.IsMap()) schemaError(node, path + name, "a mapping");
  return node;
}

Settings decode(const YAML::Node& root) {
  Settings s;
  if (!present(root)) return s;  // an empty file or only comments
  if (!root.IsMap()) schemaError(root, "the document", "a mapping");
  s.base_mac = readString(root, "base_mac", "");
  s.image_mirror = readString(root, "image_mirror", "");
  // Keys this version does not know (written by hand or by a newer kiln)
  // are carried along so that saving the settings never drops them.
  YAML::Node others(YAML::NodeType::Map);
  for (const auto& kv : root) {
    // A key that is not a scalar has no text to compare, so it counts as unknown and is kept.
    const std::string k = kv.first.IsScalar() ? kv.first.Scalar() : std::string();
    if (k != "base_mac" && k != "image_mirror" && k != "tls") others[kv.first] = kv.second;
  }
  // With no unknown keys `others` stays empty, which is what renderSettings tests before adding
  // them.
  if (others.size() > 0) {
    YAML::Emitter e;
    e << others;
    s.others = e.c_str();
  }
  // `tls` stays unset when the section is absent or null. An empty mapping sets it with empty
  // fields, and renderSettings then leaves it out through emptyTLS.
  if (auto tls = readMap(root, "tls", "")) {
    TLSSettings t;
    t.cert = readString(*tls, "cert", "tls.");
    t.key = readString(*tls, "key", "tls.");
    if (auto acme = readMap(*tls, "acme", "tls.")) {
      const std::string at = "tls.acme.";
      ACMESettings a;
      a.directory = readString(*acme, "directory", at);
      a.email = readString(*acme, "email", at);
      a.domains = readStrings(*acme, "domains", at);
      a.http_addr = readString(*acme, "http_addr", at);
      a.ca = readString(*acme, "ca", at);
      a.eab_kid = readString(*acme, "eab_kid", at);
      a.eab_key = readString(*acme, "eab_key", at);
      t.acme = std::move(a);
    }
    s.tls = std::move(t);
  }
  return s;
}

// Readers return an empty string for a missing key, so leaving out an empty value loses nothing on
// the next load.
void emitString(YAML::Emitter& out, const char* key, const std::string& value) {
  if (value.empty()) return;
  out << YAML::Key << key << YAML::Value << value;
}

// An `acme` section counts even when its own fields are empty, since its presence alone carries
// meaning.
bool emptyTLS(const TLSSettings& t) { return t.cert.empty() && t.key.empty() && !t.acme; }

}  // namespace

Result<Settings> parseSettings(const std::string& yaml) {
  try {
    return decode(YAML::Load(yaml));
  } catch (const SchemaError& e) {
    // SchemaError does not derive from std::exception and needs its own handler. YAML::Exception
    // does, so it has to be caught before the general case or its position would be lost.
    return fail(e.message);
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return failf("yaml: {}", e.msg);
    return failf("yaml: line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, e.msg);
  } catch (const std::exception& e) {
    return failf("yaml: {}", e.what());
  }
}

// Writes the known keys in a fixed order, whatever their order in the file that was read, and the
// unknown ones after them.
std::string renderSettings(const Settings& settings) {
  YAML::Emitter out;
  out.SetIndent(2);
  out << YAML::BeginMap;
  emitString(out, "base_mac", settings.base_mac);
  emitString(out, "image_mirror", settings.image_mirror);
  if (settings.tls && !emptyTLS(*settings.tls)) {
    const TLSSettings& t = *settings.tls;
    out << YAML::Key << "tls" << YAML::Value << YAML::BeginMap;
    emitString(out, "cert", t.cert);
    emitString(out, "key", t.key);
    if (t.acme) {
      const ACMESettings& a = *t.acme;
      out << YAML::Key << "acme" << YAML::Value << YAML::BeginMap;
      emitString(out, "directory", a.directory);
      emitString(out, "email", a.email);
      // Always written: an empty list still says "ACME, no domains yet".
      out << YAML::Key << "domains" << YAML::Value;
      // Flow style puts the empty list on the key's line as [].
      if (a.domains.empty()) out << YAML::Flow;
      out << YAML::BeginSeq;
      for (const auto& d : a.domains) out << d;
      out << YAML::EndSeq;
      emitString(out, "http_addr", a.http_addr);
      emitString(out, "ca", a.ca);
      emitString(out, "eab_kid", a.eab_kid);
      emitString(out, "eab_key", a.eab_key);
      out << YAML::EndMap;
    }
    out << YAML::EndMap;
  }
  // The stored text is parsed again and its entries join the top-level mapping. Since decode keeps
  // the three known keys out of `others`, settings it produced never yield a key twice.
  if (!settings.others.empty()) {
    YAML::Node others = YAML::Load(settings.others);
    for (const auto& kv : others) out << YAML::Key << kv.first << YAML::Value << kv.second;
  }
  out << YAML::EndMap;
  std::string text = out.c_str();
  // The emitter does not end a finished document with a newline, so one is added.
  if (text.empty() || text.back() != '\n') text += '\n';
  return text;
}

Result<Settings> LoadSettings(const Paths& paths) {
  auto text = storage::ReadFile(paths.ConfigPath());
  if (!text) {
    // Only a missing file means default settings. Other read errors are returned, which also stops
    // SaveTLSSettings from writing over a file it could not read.
    if (text.error().sysErrno() == ENOENT) return Settings{};
    return fail(std::move(text).error());
  }
  return parseSettings(*text);
}

// Loading first preserves the settings outside `tls`, and a file that does not parse ends the call
// before anything is written. The section is replaced as a whole: empty `cert` and `key` without
// `acme` remove it from the file.
Status SaveTLSSettings(const Paths& paths, const std::string& cert, const std::string& key,
                       const std::optional<ACMESettings>& acme) {
  Settings settings = KILN_TRY(LoadSettings(paths));
  settings.tls = TLSSettings{cert, key, acme};
  return storage::WriteFile(paths.ConfigPath(), renderSettings(settings), 0600);
}

}  // namespace kiln::config
