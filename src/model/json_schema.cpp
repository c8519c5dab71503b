#include "model/json_schema.h"

#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include "model/schema.h"

namespace kiln::model {

namespace {

using Json = nlohmann::ordered_json;
using schema::Field;

long long number(std::string_view param) { return std::stoll(std::string(param)); }

// The value checks behind the rules: "uuid" is JSON Schema's own format;
// the others check what no standard format means to the letter (a host
// name's labels here may end in a hyphen), so they are kiln's own
// annotation.
struct Format {
  std::string_view keyword, name;
};
Format formatOf(std::string_view tag) {
  if (tag == "uuid") return {"format", "uuid"};
  if (tag == "hostname_rfc1123" || tag == "cidr" || tag == "ip" || tag == "mac") return {"x-kiln-format", tag};
  return {};
}

// Builds the schema of one value type; records found on the way are added
// to `out`.
class Builder {
 public:
  explicit Builder(std::map<std::string, Json>& out) : out_(out) {}

  template <class T>
  Json value(const std::vector<std::string_view>& rules, size_t first) {
    if constexpr (schema::Optional<T>) {
      return value<typename T::value_type>(rules, first);
    } else if constexpr (schema::Vector<T>) {
      // The rules after "dive" belong to the items; those before it to
      // the list itself.
      size_t dive = first;
      while (dive < rules.size() && rules[dive] != "dive") ++dive;
      Json items = dive < rules.size() ? value<typename T::value_type>(rules, dive + 1)
                                       : value<typename T::value_type>({}, 0);
      return Json{{"type", "array"}, {"items", std::move(items)}};
    } else if constexpr (schema::Record<T>) {
      record<T>();
      return Json{{"$ref", "#/components/schemas/" + std::string(schema::recordInfo<T>().name)}};
    } else {
      Json s = scalar<T>();
      apply<T>(s, rules, first);
      return s;
    }
  }

  template <class T>
  void record() {
    const std::string name = schema::recordInfo<T>().name;
    if (out_.contains(name)) return;
    out_[name] = Json();  // reserved: a record that refers to itself stops here
    Json properties = Json::object();
    Json required = Json::array();
    auto visit = [&](const Field& f, const auto& member) {
      using M = std::remove_cvref_t<decltype(member)>;
      Json s = value<M>(schema::splitRules(f.rules), 0);
      if (*f.doc && !s.contains("$ref")) s["description"] = f.doc;
      properties[f.key] = std::move(s);
      // What the JSON form always writes, for a record only answered; what
      // the rules require, for one that requests carry.
      const bool requiredRule = std::string_view(f.rules).starts_with("required");
      if (schema::recordInfo<T>().input ? requiredRule : !(f.flags & schema::kOmitJSON)) required.push_back(f.key);
    };
    T probe{};
    schema::fields(visit, probe);
    Json s = {{"type", "object"}, {"description", schema::recordInfo<T>().doc}, {"properties", std::move(properties)}};
    if (!required.empty()) s["required"] = std::move(required);
    s["additionalProperties"] = false;
    out_[name] = std::move(s);
  }

 private:
  template <class T>
  static Json scalar() {
    if constexpr (std::same_as<T, bool>) {
      return {{"type", "boolean"}};
    } else if constexpr (schema::Integer<T>) {
      Json s = {{"type", "integer"}};
      // Narrow types bound themselves.
      if constexpr (sizeof(T) < sizeof(std::int64_t)) {
        s["minimum"] = static_cast<long long>(std::numeric_limits<T>::min());
        s["maximum"] = static_cast<long long>(std::numeric_limits<T>::max());
      }
      return s;
    } else {
      return {{"type", "string"}};
    }
  }

  // The keywords of the rules rules[first..] (up to a "dive") on `s`.
  template <class T>
  static void apply(Json& s, const std::vector<std::string_view>& rules, size_t first) {
    constexpr bool text = std::same_as<T, std::string>;
    bool omitEmpty = false;
    for (size_t i = first; i < rules.size() && rules[i] != "dive"; ++i) {
      auto [tag, param] = schema::parseRule(rules[i]);
      if (tag == "omitempty") {
        omitEmpty = true;
      } else if (tag == "required") {
        // Required means not empty: a text's first character, a number
        // other than zero (the ones required here are never negative).
        if constexpr (text) s["minLength"] = 1;
        if constexpr (schema::Integer<T>) s["minimum"] = 1;
      } else if (tag == "min") {
        // An empty value passes "omitempty,min=N" whatever N is.
        if (!omitEmpty) s[text ? "minLength" : "minimum"] = number(param);
      } else if (tag == "max") {
        s[text ? "maxLength" : "maximum"] = number(param);
      } else if (tag == "oneof") {
        Json values = Json::array();
        if (omitEmpty) values.push_back("");
        while (!param.empty()) {
          auto sp = param.find(' ');
          values.push_back(std::string(param.substr(0, sp)));
          if (sp == std::string_view::npos) break;
          param.remove_prefix(sp + 1);
        }
        s["enum"] = std::move(values);
      } else if (auto format = formatOf(tag); !format.name.empty()) {
        // Formats annotate; an empty value of an omitempty field is
        // simply left out of the JSON.
        s[format.keyword] = format.name;
      }
    }
  }

  std::map<std::string, Json>& out_;
};

}  // namespace

template <class T>
std::map<std::string, nlohmann::ordered_json> jsonSchemas() {
  std::map<std::string, Json> out;
  Builder(out).record<T>();
  return out;
}

template <class T>
std::string schemaName() {
  return schema::recordInfo<T>().name;
}

#define KILN_RECORD_SCHEMA(T)                                                  \
  template std::map<std::string, nlohmann::ordered_json> jsonSchemas<T>(); \
  template std::string schemaName<T>();
KILN_RECORD_SCHEMA(VMInterface)
KILN_RECORD_SCHEMA(VMDisk)
KILN_RECORD_SCHEMA(VMUSBAssignment)
KILN_RECORD_SCHEMA(GuestFile)
KILN_RECORD_SCHEMA(GuestSetup)
KILN_RECORD_SCHEMA(GuestCapability)
KILN_RECORD_SCHEMA(VMManifest)
KILN_RECORD_SCHEMA(VLAN)
KILN_RECORD_SCHEMA(NetworkManifest)
KILN_RECORD_SCHEMA(User)
KILN_RECORD_SCHEMA(SSHKey)
KILN_RECORD_SCHEMA(APIKey)
KILN_RECORD_SCHEMA(BackupSchedule)
#undef KILN_RECORD_SCHEMA

}  // namespace kiln::model
