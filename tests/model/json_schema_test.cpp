// The records' JSON Schemas come from their one description: the keys the
// JSON form writes, which of them it may leave out, and the validator's
// rules as JSON Schema keywords, so the API document follows a field that
// changes there.
#include "model/json_schema.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>

#include "model/json.h"
#include "model/validate.h"

namespace kiln::model {
namespace {

using Json = nlohmann::ordered_json;

template <class T>
Json schemaOf() {
  return jsonSchemas<T>().at(schemaName<T>());
}

std::set<std::string> keysOf(const Json& object) {
  std::set<std::string> out;
  for (const auto& [k, _] : object.items()) out.insert(k);
  return out;
}

// The keys the JSON form of an empty record still writes are exactly the
// required ones (for a record requests carry, `inputRequired`: what its
// rules require); every key it writes is a property; the record is closed.
template <class T>
void expectKeysFollowTheJSONForm(const T& full, std::optional<std::set<std::string>> inputRequired = {}) {
  const Json s = schemaOf<T>();
  SCOPED_TRACE(schemaName<T>());
  EXPECT_EQ(s["type"], "object");
  EXPECT_EQ(s["additionalProperties"], false);
  EXPECT_FALSE(s["description"].get<std::string>().empty());
  std::set<std::string> required;
  for (const auto& k : s.value("required", Json::array())) required.insert(k.get<std::string>());
  EXPECT_EQ(required, inputRequired ? *inputRequired : keysOf(toJSON(T{})));
  EXPECT_EQ(keysOf(s["properties"]), keysOf(toJSON(full)));
  for (const auto& [key, property] : s["properties"].items()) {
    if (!property.contains("$ref")) {
      EXPECT_TRUE(property.contains("description")) << key;
    }
  }
}

TEST(JSONSchema, KeysAndRequiredKeysAreTheJSONForms) {
  VMManifest m;
  m.Interfaces = std::vector<VMInterface>{{"net0", "user", "02:00:00:00:00:01", {"10.0.0.2/24"}, "10.0.0.1", {"1.1.1.1"}}};
  m.ISOs = {"iso"};
  m.BootOrder = {"disk"};
  m.Disks = {{"00000000-0000-4000-8000-000000000000", "data", 1}};
  m.USB = {{1, 2, "s", "p"}};
  m.GuestSetup = GuestSetup{"cloud-init", "raw", "h", "#cloud-config", {{"a", "b"}}};
  m.ID = "id";
  m.Name = "web";
  m.Image = "img";
  m.CPUs = 1;
  m.MemoryMiB = 64;
  m.DiskSizeGiB = 1;
  m.Network = "user";
  m.Addresses = {"10.0.0.2/24"};
  m.Gateway = "10.0.0.1";
  m.Nameservers = {"1.1.1.1"};
  m.SSHKeys = {"ssh-ed25519 AAAA"};
  m.Tags = {"t"};
  m.Autostart = true;
  expectKeysFollowTheJSONForm(m);
  expectKeysFollowTheJSONForm(*m.Interfaces->begin());
  expectKeysFollowTheJSONForm(m.Disks[0]);
  expectKeysFollowTheJSONForm(m.USB[0]);
  // Requests carry these: a key the reading leaves empty when absent is
  // required only when the rules require it.
  expectKeysFollowTheJSONForm(*m.GuestSetup, std::set<std::string>{});
  expectKeysFollowTheJSONForm(m.GuestSetup->Files[0], std::set<std::string>{"name"});

  NetworkManifest n{"id", "lab", "bridge", "en0", "eth0", 5, "239.0.0.1:5000", "10.0.0.1/24", "bridge0",
                    {"eth1"}, {{true, "eth0", 10, "vlan10"}}, true, {{false, "eth0", 11, "vlan11"}},
                    "10.0.0.1/24", {"eth1"}};
  expectKeysFollowTheJSONForm(n);
  expectKeysFollowTheJSONForm(n.VLANs[0], std::set<std::string>{"parent"});
  APIKey key{"id", "u", "ci", "kiln_abc", 1, 2, 3};
  expectKeysFollowTheJSONForm(key);
  expectKeysFollowTheJSONForm(SSHKey{"id", "u", "laptop", "ssh-ed25519 AAAA", 1});
}

// A record's schemas come with those of every record it holds.
TEST(JSONSchema, NestedRecordsAreReferencesToTheirOwnSchemas) {
  auto all = jsonSchemas<VMManifest>();
  std::set<std::string> names;
  for (const auto& [name, _] : all) names.insert(name);
  EXPECT_EQ(names, (std::set<std::string>{"GuestFile", "GuestSetup", "VMDisk", "VMInterface", "VMManifest",
                                          "VMUSBAssignment"}));
  const Json& props = all.at("VMManifest")["properties"];
  EXPECT_EQ(props["guest_setup"], Json({{"$ref", "#/components/schemas/GuestSetup"}}));
  EXPECT_EQ(props["interfaces"]["type"], "array");
  EXPECT_EQ(props["interfaces"]["items"], Json({{"$ref", "#/components/schemas/VMInterface"}}));
  EXPECT_EQ(all.at("GuestSetup")["properties"]["files"]["items"], Json({{"$ref", "#/components/schemas/GuestFile"}}));
}

// The validator's rules, keyword by keyword.
TEST(JSONSchema, RulesBecomeKeywords) {
  struct Case {
    const char* where;
    Json property;
    Json want;  // the keywords the property must have
    std::vector<const char*> absent;
  };
  const Json vm = schemaOf<VMManifest>()["properties"];
  const std::vector<Case> cases = {
      {"memory: min", vm["memory_mib"], {{"type", "integer"}, {"minimum", 64}}, {}},
      {"disk size: min=0", vm["disk_size_gib"], {{"minimum", 0}}, {}},
      {"name: required, hostname, max", vm["name"],
       {{"type", "string"}, {"minLength", 1}, {"maxLength", 63}, {"x-kiln-format", "hostname_rfc1123"}}, {"format"}},
      {"tags: dive,max", vm["tags"]["items"], {{"type", "string"}, {"maxLength", 64}}, {}},
      {"addresses: dive,cidr", vm["addresses"]["items"], {{"x-kiln-format", "cidr"}}, {"format"}},
      {"gateway: omitempty,ip", vm["gateway"], {{"x-kiln-format", "ip"}}, {"minLength", "format"}},
      {"autostart", vm["autostart"], {{"type", "boolean"}}, {"minimum"}},
      {"mac: omitempty,mac", schemaOf<VMInterface>()["properties"]["mac"], {{"x-kiln-format", "mac"}},
       {"minLength", "format"}},
      {"interface id: required", schemaOf<VMInterface>()["properties"]["id"], {{"minLength", 1}}, {"format"}},
      {"disk id: required,uuid", schemaOf<VMDisk>()["properties"]["id"], {{"minLength", 1}, {"format", "uuid"}}, {}},
      {"vendor: a required 16-bit number", schemaOf<VMUSBAssignment>()["properties"]["vendor_id"],
       {{"minimum", 1}, {"maximum", 65535}}, {}},
      {"product: a required 16-bit number", schemaOf<VMUSBAssignment>()["properties"]["product_id"],
       {{"minimum", 1}, {"maximum", 65535}}, {}},
      {"vlan tag: min,max", schemaOf<VLAN>()["properties"]["tag"], {{"minimum", 1}, {"maximum", 4094}}, {}},
      {"mode: oneof", schemaOf<NetworkManifest>()["properties"]["mode"],
       {{"enum", {"bridge", "switch", "bridged", "vmnet-bridged", "user", "vlan"}}}, {}},
      {"a key's name: max", schemaOf<APIKey>()["properties"]["name"], {{"maxLength", 64}}, {"minLength"}},
      {"an optional time", schemaOf<APIKey>()["properties"]["last_used_at"], {{"type", "integer"}}, {"minimum"}},
  };
  for (const auto& c : cases) {
    for (const auto& [k, v] : c.want.items()) EXPECT_EQ(c.property.value(k, Json()), v) << c.where << ": " << k;
    for (const char* k : c.absent) EXPECT_FALSE(c.property.contains(k)) << c.where << ": " << k;
  }
}

// A bound in the document is the validator's bound: the value at it passes,
// the one beyond it fails.
TEST(JSONSchema, BoundsAreTheValidators) {
  auto valid = [] {
    VMManifest m;
    m.ID = "id";
    m.Name = "web";
    m.CPUs = 1;
    m.MemoryMiB = 64;
    return m;
  };
  const Json vm = schemaOf<VMManifest>()["properties"];
  struct Case {
    const char* field;
    std::function<void(VMManifest&, long long)> set;
    long long bound;
    int beyond;  // -1: below a minimum, +1: above a maximum
  };
  const std::vector<Case> cases = {
      // A name of two-byte characters is as long as its characters.
      {"tags (UTF-8)",
       [](VMManifest& m, long long v) {
         std::string tag;
         for (long long i = 0; i < v; ++i) tag += "\xc3\xa9";
         m.Tags = {tag};
       },
       vm["tags"]["items"]["maxLength"].get<long long>(), +1},
      {"memory_mib", [](VMManifest& m, long long v) { m.MemoryMiB = static_cast<int>(v); },
       vm["memory_mib"]["minimum"].get<long long>(), -1},
      {"cpus", [](VMManifest& m, long long v) { m.CPUs = static_cast<int>(v); }, vm["cpus"]["minimum"].get<long long>(),
       -1},
      {"name", [](VMManifest& m, long long v) { m.Name = std::string(static_cast<size_t>(v), 'a'); },
       vm["name"]["maxLength"].get<long long>(), +1},
      {"tags", [](VMManifest& m, long long v) { m.Tags = {std::string(static_cast<size_t>(v), 't')}; },
       vm["tags"]["items"]["maxLength"].get<long long>(), +1},
  };
  for (const auto& c : cases) {
    VMManifest at = valid();
    c.set(at, c.bound);
    EXPECT_TRUE(validate(at)) << c.field << " at " << c.bound;
    VMManifest past = valid();
    c.set(past, c.bound + c.beyond);
    EXPECT_FALSE(validate(past)) << c.field << " at " << c.bound + c.beyond;
  }
}

}  // namespace
}  // namespace kiln::model
