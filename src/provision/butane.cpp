/*
 * Turns a YAML document into an Ignition JSON configuration by walking it against static Schema
 * tables. TranslateButane checks the variant and version, then Translator::object recurses through
 * the tables, converting values and recording problems in a shared ButaneReport instead of
 * stopping at the first. A schema's check function runs once its object's members are translated,
 * so it sees typed output and can still change it. The JSON is serialised when the report holds no
 * error; a fatal report comes back inside a successful Result with no configuration set, so
 * callers must look at the report.
 */
#include "provision/butane.h"

#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "core/text.h"

namespace kiln::provision {

namespace {

using Json = nlohmann::ordered_json;

// --- the document schema ----------------------------------------------------
//
// Every object of a Butane document is described by a Schema: its keys, the
// Ignition key each becomes, the value type, and the few rules Ignition would
// otherwise reject the configuration for. Output keys follow the order of the
// fields here, which is the order of Ignition's own configuration types.

enum class Kind {
  String,
  Int,
  Bool,
  StringList,
  Object,
  ObjectList,
  Local,        // a reference to a local file: always fatal here
  Unsupported,  // Butane sugar this translator does not offer: fatal when set
  Skip,         // read elsewhere (variant, version)
};

class Translator;
struct Schema;

// One key of an object under both its names. Where the Ignition name is empty the kind is Local,
// Unsupported or Skip, for which translate() returns null, so the empty name is not written to the
// output.
struct Field {
  std::string_view butane;
  std::string_view ignition;
  Kind kind;
  // Needed for Object and ObjectList, where translate() dereferences it unchecked; null for the
  // other kinds. It points to a namespace-scope constant, so nothing is owned.
  const Schema* schema = nullptr;
};

// Runs after an object was translated; may add report entries or rebuild
// the output (inline contents become a source URL).
using Check = void (*)(Translator&, const YAML::Node& node, const std::string& path, Json& out);

// The required keys are tested against the YAML node, while uniqueKey is looked up both in the
// node and in the translated object, so it must be spelled alike in both key sets, as "name" and
// "device" are.
struct Schema {
  std::vector<Field> fields;
  std::vector<std::string_view> required;  // Butane keys that must be present
  std::string_view uniqueKey;              // unique among the elements of one list
  Check check = nullptr;
};

void checkResource(Translator&, const YAML::Node&, const std::string&, Json&);
void checkNodeOwner(Translator&, const YAML::Node&, const std::string&, Json&);
void checkNode(Translator&, const YAML::Node&, const std::string&, Json&);
void checkUnit(Translator&, const YAML::Node&, const std::string&, Json&);
void checkDropin(Translator&, const YAML::Node&, const std::string&, Json&);
void checkAbsolutePath(Translator&, const YAML::Node&, const std::string&, Json&);

const Schema kHTTPHeader{
    .fields = {{"name", "name", Kind::String}, {"value", "value", Kind::String}},
    .required = {"name"},
    .uniqueKey = "name",
};
const Schema kVerification{.fields = {{"hash", "hash", Kind::String}}};
// "inline" is replaced by a data URL in "source" by checkResource.
const Schema kResource{
    .fields = {{"compression", "compression", Kind::String},
               {"http_headers", "httpHeaders", Kind::ObjectList, &kHTTPHeader},
               {"source", "source", Kind::String},
               {"inline", "inline", Kind::String},
               {"local", "local", Kind::Local},
               {"verification", "verification", Kind::Object, &kVerification}},
    .check = checkResource,
};

// --- ignition

const Schema kIgnitionConfig{.fields = {{"merge", "merge", Kind::ObjectList, &kResource},
                                        {"replace", "replace", Kind::Object, &kResource}}};
const Schema kProxy{.fields = {{"http_proxy", "httpProxy", Kind::String},
                               {"https_proxy", "httpsProxy", Kind::String},
                               {"no_proxy", "noProxy", Kind::StringList}}};
const Schema kTLS{.fields = {{"certificate_authorities", "certificateAuthorities", Kind::ObjectList, &kResource}}};
const Schema kSecurity{.fields = {{"tls", "tls", Kind::Object, &kTLS}}};
const Schema kTimeouts{.fields = {{"http_response_headers", "httpResponseHeaders", Kind::Int},
                                  {"http_total", "httpTotal", Kind::Int}}};
// Has no version key: one given under ignition draws the unknown-key warning and is dropped, and
// TranslateButane writes the output version itself.
const Schema kIgnition{.fields = {{"config", "config", Kind::Object, &kIgnitionConfig},
                                  {"proxy", "proxy", Kind::Object, &kProxy},
                                  {"security", "security", Kind::Object, &kSecurity},
                                  {"timeouts", "timeouts", Kind::Object, &kTimeouts}}};

// --- kernel arguments

const Schema kKernelArguments{.fields = {{"should_exist", "shouldExist", Kind::StringList},
                                         {"should_not_exist", "shouldNotExist", Kind::StringList}}};

// --- passwd

const Schema kUser{
    .fields = {{"gecos", "gecos", Kind::String},
               {"groups", "groups", Kind::StringList},
               {"home_dir", "homeDir", Kind::String},
               {"name", "name", Kind::String},
               {"no_create_home", "noCreateHome", Kind::Bool},
               {"no_log_init", "noLogInit", Kind::Bool},
               {"no_user_group", "noUserGroup", Kind::Bool},
               {"password_hash", "passwordHash", Kind::String},
               {"primary_group", "primaryGroup", Kind::String},
               {"shell", "shell", Kind::String},
               {"should_exist", "shouldExist", Kind::Bool},
               {"ssh_authorized_keys", "sshAuthorizedKeys", Kind::StringList},
               {"ssh_authorized_keys_local", "", Kind::Local},
               {"system", "system", Kind::Bool},
               {"uid", "uid", Kind::Int}},
    .required = {"name"},
    .uniqueKey = "name",
};
// Uniqueness is kept per list by objectList, so a group and a user may share the name "web".
const Schema kGroup{
    .fields = {{"gid", "gid", Kind::Int},
               {"name", "name", Kind::String},
               {"password_hash", "passwordHash", Kind::String},
               {"should_exist", "shouldExist", Kind::Bool},
               {"system", "system", Kind::Bool}},
    .required = {"name"},
    .uniqueKey = "name",
};
const Schema kPasswd{.fields = {{"groups", "groups", Kind::ObjectList, &kGroup},
                                {"users", "users", Kind::ObjectList, &kUser}}};

// --- storage

const Schema kNodeOwner{.fields = {{"id", "id", Kind::Int}, {"name", "name", Kind::String}},
                        .check = checkNodeOwner};

// Files, directories and links share the keys of a filesystem node, which
// come first.
std::vector<Field> nodeFields(std::initializer_list<Field> own) {
  // The two owner objects share one schema, so the id-or-name rule in checkNodeOwner applies to
  // user and group alike.
  std::vector<Field> fields{{"group", "group", Kind::Object, &kNodeOwner},
                            {"overwrite", "overwrite", Kind::Bool},
                            {"path", "path", Kind::String},
                            {"user", "user", Kind::Object, &kNodeOwner}};
  // Appending fixes the output order: a link's keys come out as group, overwrite, path, user,
  // hard, target.
  fields.insert(fields.end(), own);
  return fields;
}

// No uniqueKey here, nor for files and links: a path must be unique across the three lists
// together, which checkNode ensures through Translator::nodePaths().
const Schema kDirectory{
    .fields = nodeFields({{"mode", "mode", Kind::Int}}),
    .required = {"path"},
    .check = checkNode,
};
const Schema kFile{
    .fields = nodeFields({{"append", "append", Kind::ObjectList, &kResource},
                          {"contents", "contents", Kind::Object, &kResource},
                          {"mode", "mode", Kind::Int}}),
    .required = {"path"},
    .check = checkNode,
};
// The target need not be absolute, since checkNode looks at path and mode alone, and with no mode
// field a link skips the mode rule.
const Schema kLink{
    .fields = nodeFields({{"hard", "hard", Kind::Bool}, {"target", "target", Kind::String}}),
    .required = {"path", "target"},
    .check = checkNode,
};

// Both names are written out because the Ignition one does not follow from a fixed rule: size_mib
// becomes sizeMiB, yet type_guid becomes typeGuid.
const Schema kPartition{
    .fields = {{"guid", "guid", Kind::String},
               {"label", "label", Kind::String},
               {"number", "number", Kind::Int},
               {"resize", "resize", Kind::Bool},
               {"should_exist", "shouldExist", Kind::Bool},
               {"size_mib", "sizeMiB", Kind::Int},
               {"start_mib", "startMiB", Kind::Int},
               {"type_guid", "typeGuid", Kind::String},
               {"wipe_partition_entry", "wipePartitionEntry", Kind::Bool}}};
const Schema kDisk{
    .fields = {{"device", "device", Kind::String},
               {"partitions", "partitions", Kind::ObjectList, &kPartition},
               {"wipe_table", "wipeTable", Kind::Bool}},
    .required = {"device"},
    .uniqueKey = "device",
};
// Uses checkAbsolutePath instead of checkNode, so a mount path is not entered in nodePaths: a
// filesystem at /var and a directory entry for /var do not clash. The path may be absent.
const Schema kFilesystem{
    .fields = {{"device", "device", Kind::String},
               {"format", "format", Kind::String},
               {"label", "label", Kind::String},
               {"mount_options", "mountOptions", Kind::StringList},
               {"options", "options", Kind::StringList},
               {"path", "path", Kind::String},
               {"uuid", "uuid", Kind::String},
               {"wipe_filesystem", "wipeFilesystem", Kind::Bool},
               {"with_mount_unit", "", Kind::Unsupported}},
    .required = {"device"},
    .uniqueKey = "device",
    .check = checkAbsolutePath,
};
const Schema kClevisCustom{.fields = {{"config", "config", Kind::String},
                                      {"needs_network", "needsNetwork", Kind::Bool},
                                      {"pin", "pin", Kind::String}}};
const Schema kTang{.fields = {{"advertisement", "advertisement", Kind::String},
                              {"thumbprint", "thumbprint", Kind::String},
                              {"url", "url", Kind::String}}};
const Schema kClevis{.fields = {{"custom", "custom", Kind::Object, &kClevisCustom},
                                {"tang", "tang", Kind::ObjectList, &kTang},
                                {"threshold", "threshold", Kind::Int},
                                {"tpm2", "tpm2", Kind::Bool}}};
// key_file is a full resource, so a key given inline is embedded as a data URL by checkResource.
const Schema kLuks{
    .fields = {{"clevis", "clevis", Kind::Object, &kClevis},
               {"device", "device", Kind::String},
               {"discard", "discard", Kind::Bool},
               {"key_file", "keyFile", Kind::Object, &kResource},
               {"label", "label", Kind::String},
               {"name", "name", Kind::String},
               {"open_options", "openOptions", Kind::StringList},
               {"options", "options", Kind::StringList},
               {"uuid", "uuid", Kind::String},
               {"wipe_volume", "wipeVolume", Kind::Bool}},
    .required = {"name", "device"},
    .uniqueKey = "name",
};
const Schema kRaid{
    .fields = {{"devices", "devices", Kind::StringList},
               {"level", "level", Kind::String},
               {"name", "name", Kind::String},
               {"options", "options", Kind::StringList},
               {"spares", "spares", Kind::Int}},
    .required = {"name"},
    .uniqueKey = "name",
};
// A non-null value for trees is fatal whatever its shape, because translate() refuses Local
// without examining the value.
const Schema kStorage{.fields = {{"directories", "directories", Kind::ObjectList, &kDirectory},
                                 {"disks", "disks", Kind::ObjectList, &kDisk},
                                 {"files", "files", Kind::ObjectList, &kFile},
                                 {"filesystems", "filesystems", Kind::ObjectList, &kFilesystem},
                                 {"links", "links", Kind::ObjectList, &kLink},
                                 {"luks", "luks", Kind::ObjectList, &kLuks},
                                 {"raid", "raid", Kind::ObjectList, &kRaid},
                                 {"trees", "", Kind::Local}}};

// --- systemd

const Schema kDropin{
    .fields = {{"contents", "contents", Kind::String},
               {"contents_local", "", Kind::Local},
               {"name", "name", Kind::String}},
    .required = {"name"},
    .uniqueKey = "name",
    .check = checkDropin,
};
// objectList starts a fresh key map for each unit's dropins, so the same drop-in name may appear
// under two units but not twice under one.
const Schema kUnit{
    .fields = {{"contents", "contents", Kind::String},
               {"contents_local", "", Kind::Local},
               {"dropins", "dropins", Kind::ObjectList, &kDropin},
               {"enabled", "enabled", Kind::Bool},
               {"mask", "mask", Kind::Bool},
               {"name", "name", Kind::String}},
    .required = {"name"},
    .uniqueKey = "name",
    .check = checkUnit,
};
const Schema kSystemd{.fields = {{"units", "units", Kind::ObjectList, &kUnit}}};

// --- the document

const Schema kRoot{.fields = {{"variant", "", Kind::Skip},
                              {"version", "", Kind::Skip},
                              {"ignition", "ignition", Kind::Object, &kIgnition},
                              {"kernel_arguments", "kernelArguments", Kind::Object, &kKernelArguments},
                              {"passwd", "passwd", Kind::Object, &kPasswd},
                              {"storage", "storage", Kind::Object, &kStorage},
                              {"systemd", "systemd", Kind::Object, &kSystemd}}};

// --- scalars ----------------------------------------------------------------

std::string join(const std::string& path, std::string_view key) {
  // The root has the empty path, so the first key gets no leading dot. List indexes are joined
  // like keys: "storage", then "storage.files", then "storage.files.0".
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

// A quoted scalar is always text; a plain one may be a number or a boolean.
bool isQuoted(const YAML::Node& n) { return n.Tag() == "!"; }

// Integers as YAML readers for Go accept them: decimal, 0x, 0o, 0b, and
// the traditional leading-zero octal (mode: 0644), with optional sign and
// digit-group underscores.
std::optional<int64_t> parseInt(std::string_view text) {
  std::string s;
  for (char c : text)
    if (c != '_') s += c;
  std::string_view v = s;
  bool negative = false;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    negative = v[0] == '-';
    v.remove_prefix(1);
  }
  int base = 10;
  // The prefix tests must come before the leading-zero rule, or 0x1F would be taken as octal.
  // Requiring more than two characters lets a bare 0x fall through to octal, where the x fails to
  // parse. A lone 0 stays decimal.
  if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) {
    base = 16;
    v.remove_prefix(2);
  } else if (v.size() > 2 && v[0] == '0' && (v[1] == 'o' || v[1] == 'O')) {
    base = 8;
    v.remove_prefix(2);
  } else if (v.size() > 2 && v[0] == '0' && (v[1] == 'b' || v[1] == 'B')) {
    base = 2;
    v.remove_prefix(2);
  } else if (v.size() > 1 && v[0] == '0') {
    // 0644 leaves 644 in base 8, which is 6*64 + 4*8 + 4 = 420; 08 fails, as 8 is no octal digit.
    base = 8;
    v.remove_prefix(1);
  }
  if (v.empty()) return std::nullopt;
  // Parsed unsigned because the magnitude of INT64_MIN is one more than INT64_MAX. from_chars
  // takes no sign for an unsigned type, so a second sign, as in --5, is refused.
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), magnitude, base);
  // The end test refuses trailing characters: 12ab stops after 12. A value beyond 64 bits sets ec.
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  if (negative) {
    if (magnitude > kMax + 1) return std::nullopt;
    // 2^63 does not fit int64_t, so it cannot be cast and then negated; that one magnitude is
    // answered with INT64_MIN directly.
    return magnitude == kMax + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

// Matches the listed spellings exactly, so tRUE yields nullopt and boolean() reports an error. The
// yes, on and one-letter forms come from YAML 1.1.
std::optional<bool> parseBool(std::string_view s) {
  for (std::string_view t : {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON", "y", "Y"})
    if (s == t) return true;
  for (std::string_view f : {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF", "n", "N"})
    if (s == f) return false;
  return std::nullopt;
}

// Judges the text after the last dot: a.b.timer passes, while .service (nothing before the dot)
// and plain web fail. The comparison is case-sensitive.
bool validUnitSuffix(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string_view ext = name.substr(dot + 1);
  for (std::string_view known : {"service", "socket", "device", "mount", "automount", "swap", "target", "path",
                                 "timer", "snapshot", "slice", "scope"})
    if (ext == known) return true;
  return false;
}

constexpr std::string_view kLocalMessage =
    "local file references are not supported: there is no directory to embed files from";

// --- the walk ---------------------------------------------------------------

class Translator {
 public:
  explicit Translator(ButaneReport& report) : report_(report) {}

  void add(ButaneEntry::Kind kind, const YAML::Node& at, const std::string& path, std::string message) {
    ButaneEntry e{.kind = kind, .path = path, .message = std::move(message)};
    if (at.IsDefined()) {
      YAML::Mark m = at.Mark();
      if (m.line >= 0) {
        e.line = m.line + 1;
        e.column = m.column + 1;
      }
    }
    report_.entries.push_back(std::move(e));
  }
  // Recording an error does not stop the walk, so later problems are still found, but it makes the
  // report fatal and keeps TranslateButane from writing a configuration.
  void error(const YAML::Node& at, const std::string& path, std::string message) {
    add(ButaneEntry::Kind::Error, at, path, std::move(message));
  }
  void warn(const YAML::Node& at, const std::string& path, std::string message) {
    add(ButaneEntry::Kind::Warning, at, path, std::move(message));
  }

  // Translates a mapping; a null result means nothing to output.
  Json object(const YAML::Node& node, const Schema& schema, const std::string& path) {
    if (!node.IsMap()) {
      error(node, path, "expected a mapping");
      return nullptr;
    }
    // One slot per schema field: members are visited in document order but stored by field index,
    // which gives the output the schema's order. Slots start as null, meaning absent.
    std::vector<Json> values(schema.fields.size());
    std::set<std::string> seen;
    for (auto it = node.begin(); it != node.end(); ++it) {
      const YAML::Node key = it->first;
      const YAML::Node value = it->second;
      if (!key.IsScalar()) {
        error(key, path, "mapping keys must be plain text");
        continue;
      }
      const std::string& name = key.Scalar();
      std::string here = join(path, name);
      // Iterating a node yields repeated keys separately. The first occurrence is kept and later
      // ones are errors, even when the first value was null.
      if (!seen.insert(name).second) {
        error(key, here, "duplicate key");
        continue;
      }
      size_t i = 0;
      while (i < schema.fields.size() && schema.fields[i].butane != name) ++i;
      if (i == schema.fields.size()) {
        warn(key, here, "unknown key, ignored");
        continue;
      }
      // An empty value counts as absent, so for a required key it leads to the error below.
      if (value.IsNull()) continue;
      values[i] = translate(value, schema.fields[i], here);
    }
    // The test for a missing key must come first: IsNull() throws on the undefined node that an
    // absent key gives. A value of the wrong type counts as present, so it has its own error and
    // not also "required".
    for (std::string_view req : schema.required)
      if (!node[std::string(req)] || node[std::string(req)].IsNull())
        error(node, join(path, req), "required");
    Json out = Json::object();
    for (size_t i = 0; i < schema.fields.size(); ++i) {
      const Json& v = values[i];
      // Null, empty lists and empty objects are left out; false, 0 and an empty string stay, so
      // should_exist: false reaches the output.
      if (v.is_null() || ((v.is_array() || v.is_object()) && v.empty())) continue;
      out[std::string(schema.fields[i].ignition)] = v;
    }
    // Runs even after errors in the members, so a check must test that a key is in out before
    // reading it.
    if (schema.check) schema.check(*this, node, path, out);
    return out;
  }

  // The absolute node paths already used by files, directories and links.
  std::map<std::string, std::string>& nodePaths() { return nodePaths_; }

 private:
  // Expects a non-null value, since object() filters nulls out, and returns null where nothing is
  // to be written, either by rule or after an error.
  Json translate(const YAML::Node& value, const Field& field, const std::string& path) {
    switch (field.kind) {
      case Kind::String:
        return text(value, path);
      case Kind::Int:
        return integer(value, path);
      case Kind::Bool:
        return boolean(value, path);
      case Kind::StringList: {
        if (!value.IsSequence()) {
          error(value, path, "expected a list");
          return nullptr;
        }
        Json out = Json::array();
        for (size_t i = 0; i < value.size(); ++i) {
          Json v = text(value[i], join(path, std::to_string(i)));
          if (!v.is_null()) out.push_back(std::move(v));
        }
        return out;
      }
      case Kind::Object:
        return object(value, *field.schema, path);
      case Kind::ObjectList:
        return objectList(value, *field.schema, path);
      case Kind::Local:
        error(value, path, std::string(kLocalMessage));
        return nullptr;
      case Kind::Unsupported: {
        // Only a true value asks for something; false is the default.
        auto b = boolean(value, path);
        // After a value that is not a boolean, b is null, which does not equal true, so the error
        // from boolean() stands alone.
        if (b == true) error(value, path, "not supported by this translator");
        return nullptr;
      }
      case Kind::Skip:
        return nullptr;
    }
    return nullptr;
  }

  Json objectList(const YAML::Node& value, const Schema& schema, const std::string& path) {
    if (!value.IsSequence()) {
      error(value, path, "expected a list");
      return nullptr;
    }
    Json out = Json::array();
    std::map<std::string, std::string> keys;  // unique key -> where first seen
    for (size_t i = 0; i < value.size(); ++i) {
      std::string here = join(path, std::to_string(i));
      Json v = object(value[i], schema, here);
      if (v.is_null()) continue;
      if (!schema.uniqueKey.empty()) {
        auto k = v.find(std::string(schema.uniqueKey));
        if (k != v.end() && k->is_string()) {
          // emplace leaves an existing entry alone, so a third duplicate is also reported against
          // the first one. An element whose key is missing or mistyped skips this, object() having
          // reported it.
          auto [pos, fresh] = keys.emplace(k->get<std::string>(), here);
          if (!fresh)
            error(value[i][std::string(schema.uniqueKey)], join(here, schema.uniqueKey),
                  fmt::format("duplicate {} {} (also at {})", schema.uniqueKey, quote(k->get<std::string>()),
                              pos->second));
        }
      }
      out.push_back(std::move(v));
    }
    return out;
  }

  Json text(const YAML::Node& value, const std::string& path) {
    if (!value.IsScalar()) {
      error(value, path, "expected a string");
      return nullptr;
    }
    return value.Scalar();
  }

  // A quoted number is text and is refused: mode: 0644 gives 420, mode: "0644" an error.
  Json integer(const YAML::Node& value, const std::string& path) {
    std::optional<int64_t> v;
    if (value.IsScalar() && !isQuoted(value)) v = parseInt(value.Scalar());
    if (!v) {
      error(value, path, "expected an integer");
      return nullptr;
    }
    return *v;
  }

  // Null marks a failure and stays distinct from false, which object() writes out.
  Json boolean(const YAML::Node& value, const std::string& path) {
    std::optional<bool> v;
    if (value.IsScalar() && !isQuoted(value)) v = parseBool(value.Scalar());
    if (!v) {
      error(value, path, "expected true or false");
      return nullptr;
    }
    return *v;
  }

  ButaneReport& report_;
  // Maps an absolute path to the place it was first used, shared by one whole translation;
  // checkNode fills it.
  std::map<std::string, std::string> nodePaths_;
};

// --- rules checked after translation ------------------------------------------

YAML::Node child(const YAML::Node& node, std::string_view key) {
  // A const node: lookups never add keys.
  return node[std::string(key)];
}

bool hexDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

// Enforces the rules of one resource and then swaps inline text for a URL. The rebuild must stay
// last, or the scheme test would run on the generated URL instead of the one in the document.
void checkResource(Translator& t, const YAML::Node& node, const std::string& path, Json& out) {
  bool hasInline = out.contains("inline");
  bool hasSource = out.contains("source");
  // A local key leaves nothing in out, so its presence is read from the YAML. Together with inline
  // or source it adds a second error to the one translate() recorded.
  bool hasLocal = child(node, "local") && !child(node, "local").IsNull();
  if (int(hasInline) + int(hasSource) + int(hasLocal) > 1)
    t.error(node, path, "only one of source, inline and local may be given");
  if (hasInline && out.contains("compression"))
    t.error(child(node, "compression"), join(path, "compression"), "compression can only be given with source");
  if (auto c = out.find("compression"); c != out.end() && *c != "" && *c != "gzip")
    t.error(child(node, "compression"), join(path, "compression"),
            fmt::format("unsupported compression {} (supported: gzip)", quote(c->get<std::string>())));
  if (auto s = out.find("source"); s != out.end()) {
    std::string url = s->get<std::string>();
    size_t colon = url.find(':');
    // Schemes match in lower case; text without a colon has the empty scheme, which is not in the
    // set.
    std::string scheme = colon == std::string::npos ? "" : url.substr(0, colon);
    static const std::set<std::string> kSchemes{"http", "https", "tftp", "s3", "gs", "arn", "data"};
    if (!kSchemes.contains(scheme))
      t.error(child(node, "source"), join(path, "source"),
              fmt::format("unsupported URL {} (schemes: http, https, tftp, s3, gs, arn, data)", quote(url)));
  }
  if (auto v = out.find("verification"); v != out.end() && v->contains("hash")) {
    std::string hash = (*v)["hash"].get<std::string>();
    size_t dash = hash.find('-');
    std::string fn = dash == std::string::npos ? "" : hash.substr(0, dash);
    std::string sum = dash == std::string::npos ? "" : hash.substr(dash + 1);
    // The digest length depends on the function: 512 bits are 128 hex digits, 256 bits are 64.
    // Without a dash both parts are empty and the test fails.
    bool ok = (fn == "sha512" && sum.size() == 128 && hexDigits(sum)) ||
              (fn == "sha256" && sum.size() == 64 && hexDigits(sum));
    if (!ok)
      t.error(child(child(node, "verification"), "hash"), join(path, "verification.hash"),
              "expected sha512-<128 hex digits> or sha256-<64 hex digits>");
  }
  if (hasInline) {
    // Rebuild in output order with the data URL in place of the text.
    Json rebuilt = Json::object();
    // An ordered object appends new keys, so source must be added just before verification, the
    // one output field that follows it in kResource: "inline, verification" becomes "source,
    // verification".
    for (auto& [k, v] : out.items()) {
      if (k == "inline") continue;
      if (k == "verification") rebuilt["source"] = DataURL(out["inline"].get<std::string>());
      rebuilt[k] = v;
    }
    // No verification was met, so source goes last. An empty inline text is still a string in out
    // and gives the URL "data:,".
    if (!rebuilt.contains("source")) rebuilt["source"] = DataURL(out["inline"].get<std::string>());
    out = std::move(rebuilt);
  }
}

// Tests presence in out, not the value, so id 0 together with a name is refused as well.
void checkNodeOwner(Translator& t, const YAML::Node& node, const std::string& path, Json& out) {
  if (out.contains("id") && out.contains("name")) t.error(node, path, "only one of id and name may be given");
}

// Reading the path as a string cannot fail: text() gives a string or null, and object() drops
// nulls. An absent path passes here.
void checkAbsolutePath(Translator& t, const YAML::Node& node, const std::string& path, Json& out) {
  if (auto p = out.find("path"); p != out.end() && !p->get<std::string>().starts_with("/"))
    t.error(child(node, "path"), join(path, "path"), fmt::format("{} is not an absolute path", quote(p->get<std::string>())));
}

// Runs for files, directories and links, whose paths share one map. A relative path is reported
// and kept out of the map, so it cannot also count as a duplicate.
void checkNode(Translator& t, const YAML::Node& node, const std::string& path, Json& out) {
  auto p = out.find("path");
  if (p != out.end()) {
    std::string target = p->get<std::string>();
    if (!target.starts_with("/")) {
      checkAbsolutePath(t, node, path, out);
    } else {
      auto [pos, fresh] = t.nodePaths().emplace(target, path);
      if (!fresh)
        t.error(child(node, "path"), join(path, "path"),
                fmt::format("duplicate path {} (also at {})", quote(target), pos->second));
    }
  }
  if (auto m = out.find("mode"); m != out.end()) {
    int64_t mode = m->get<int64_t>();
    // 0644 arrives as 420 and passes; 4096, which is 010000 octal, is the first value refused.
    if (mode < 0 || mode > 07777)
      t.error(child(node, "mode"), join(path, "mode"),
              fmt::format("invalid mode {}: must be between 0 and 4095 (07777 octal)", mode));
  }
}

void checkUnit(Translator& t, const YAML::Node& node, const std::string& path, Json& out) {
  if (auto n = out.find("name"); n != out.end() && !validUnitSuffix(n->get<std::string>()))
    t.error(child(node, "name"), join(path, "name"),
            fmt::format("{} is not a systemd unit name (service, socket, timer, mount, ...)",
                        quote(n->get<std::string>())));
}

void checkDropin(Translator& t, const YAML::Node& node, const std::string& path, Json& out) {
  if (auto n = out.find("name"); n != out.end() && !n->get<std::string>().ends_with(".conf"))
    t.error(child(node, "name"), join(path, "name"),
            fmt::format("drop-in name {} must end in .conf", quote(n->get<std::string>())));
}

// --- data URLs ----------------------------------------------------------------

// The characters a data URL carries unescaped (RFC 2396 unreserved).
bool unreserved(unsigned char c) {
  // Spelled out as ASCII ranges, so the locale has no say and bytes from 0x80 up are escaped:
  // U+00E9 in UTF-8 becomes %C3%A9.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '!' || c == '~' || c == '*' || c == '\'' || c == '(' || c == ')';
}

std::string base64(std::string_view data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < data.size(); i += 3) {
    // The casts to uint8_t keep bytes from 0x80 up from being sign-extended into their neighbours.
    uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8) | uint8_t(data[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(v >> shift) & 63];
  }
  if (size_t rest = data.size() - i; rest > 0) {
    // One or two bytes remain, padded with = to four characters. For "M" v is 0x4D0000, giving the
    // indexes 19 and 16 and so "TQ==".
    uint32_t v = uint8_t(data[i]) << 16;
    if (rest == 2) v |= uint8_t(data[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace

// Builds both forms and returns the shorter, the escaped one on a tie. "a b" gives "data:,a%20b",
// 11 characters against 17; ten newlines take 6 + 30 = 36 escaped but 13 + 16 = 29 in base64, so
// base64 wins.
std::string DataURL(std::string_view data) {
  std::string escaped = "data:,";
  for (unsigned char c : data) {
    if (unreserved(c))
      escaped += static_cast<char>(c);
    else
      escaped += fmt::format("%{:02X}", c);
  }
  std::string encoded = "data:;base64," + base64(data);
  return encoded.size() < escaped.size() ? encoded : escaped;
}

std::string ButaneEntry::toString() const {
  std::string s = kind == Kind::Error ? "error: " : "warning: ";
  if (!path.empty()) s += path + ": ";
  s += message;
  if (line > 0) s += fmt::format(" (line {}, column {})", line, column);
  return s;
}

bool ButaneReport::isFatal() const {
  for (const auto& e : entries)
    if (e.kind == ButaneEntry::Kind::Error) return true;
  return false;
}

// Entries keep the order in which the walk recorded them. An entry's text has at least its prefix,
// so s is empty just before the first one, and no newline leads or trails.
std::string ButaneReport::toString() const {
  std::string s;
  for (const auto& e : entries) {
    if (!s.empty()) s += '\n';
    s += e.toString();
  }
  return s;
}

namespace {

// The variant or version of the document: a plain text value, required.
Result<std::string> header(const YAML::Node& root, std::string_view key, std::string_view supported) {
  YAML::Node n = root[std::string(key)];
  if (!n || n.IsNull()) return failf("{} must be given (supported: {})", key, supported);
  if (!n.IsScalar()) return failf("{} must be text (supported: {})", key, supported);
  return n.Scalar();
}

}  // namespace

Result<TranslateResult> TranslateButane(std::string_view yaml, const TranslateOptions& options) {
  try {
    // Syntax errors arrive as a YAML::Exception, caught at the end. Empty input gives a null node,
    // which is answered like a missing variant.
    const YAML::Node root = YAML::Load(std::string(yaml));
    if (!root || root.IsNull()) return fail(fmt::format("variant must be given (supported: {})", kButaneVariant));
    if (!root.IsMap()) return fail("expected a mapping at the top of the document");
    std::string variant = KILN_TRY(header(root, "variant", kButaneVariant));
    // Variant and version are settled before the walk because the tables fit a single pair; a
    // mismatch fails the call outright, with no report.
    if (variant != kButaneVariant) return failf("unknown variant {} (supported: {})", quote(variant), kButaneVariant);
    std::string version = KILN_TRY(header(root, "version", kButaneVersion));
    if (version != kButaneVersion)
      return failf("unsupported version {} of variant {} (supported: {})", quote(version), variant, kButaneVersion);

    TranslateResult result;
    Translator t(result.report);
    Json body = t.object(root, kRoot, "");
    if (result.report.isFatal()) return result;

    Json config = Json::object();
    Json ignition = body.contains("ignition") ? body["ignition"] : Json::object();
    // A document with no ignition section still needs this object, as the version lives in it.
    ignition["version"] = std::string(kIgnitionVersion);
    // Put in first, so that ignition leads the output; the loop then adds the other sections in
    // the order of kRoot.
    config["ignition"] = std::move(ignition);
    for (auto& [k, v] : body.items())
      if (k != "ignition") config[k] = v;
    // dump() throws type_error on bytes that are not UTF-8. Text such as unit contents reaches it
    // as written, whereas inline contents are already ASCII through DataURL.
    try {
      result.config = options.pretty ? config.dump(2) + "\n" : config.dump();
    } catch (const nlohmann::json::type_error&) {
      return fail("the document holds text that is not valid UTF-8");
    }
    return result;
  } catch (const YAML::Exception& e) {
    // yaml-cpp marks are zero-based, hence the + 1 below; an exception without a position carries
    // the null mark.
    if (e.mark.is_null()) return failf("yaml: {}", e.msg);
    return failf("yaml: line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, e.msg);
  }
}

}  // namespace kiln::provision
