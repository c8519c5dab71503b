/*
 * Converts the model records to and from ordered JSON by walking the schema's field descriptions
 * with small visitor objects. Writing recurses between value() and Writer; reading recurses
 * between read() and Reader, which share one ReadState. The first error stored there stops the
 * rest of the walk, so fromJSON returns either a filled record or a single error naming the path.
 * The macro at the end generates the public functions per record type and instantiates fromJSON,
 * whose body is visible only in this source file.
 */
#include "model/json.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "core/json.h"
#include "model/schema.h"

namespace kiln::model {

namespace {

using schema::Field;
using schema::fields;

// --- writing ----------------------------------------------------------------

template <class T>
Json value(const T& v);

struct Writer {
  Json& obj;
  template <class T>
  void operator()(const Field& f, const T& v) {
    // The flag alone does not drop a key. An absent Interfaces is left out, but a present empty
    // list is written as [], which keeps the two states distinct.
    if ((f.flags & schema::kOmitJSON) && schema::isEmpty(v)) return;
    obj[f.key] = value(v);
  }
};

template <class T>
Json value(const T& v) {
  if constexpr (schema::Optional<T>) {
    return v ? value(*v) : Json(nullptr);
  } else if constexpr (schema::Vector<T>) {
    Json arr = Json::array();
    for (const auto& e : v) arr.push_back(value(e));
    return arr;
  } else if constexpr (schema::Record<T>) {
    Json obj = Json::object();
    Writer w{obj};
    fields(w, v);
    return obj;
  } else {
    return Json(v);
  }
}

// --- reading ----------------------------------------------------------------

std::string describe(const Json& j) {
  switch (j.type()) {
    case Json::value_t::object:
      return "an object";
    case Json::value_t::array:
      return "an array";
    case Json::value_t::string:
      return "a string";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "the number " + j.dump();
    // Reached for null when the top-level value is null, since read() accepts nested nulls before
    // any type check.
    default:
      return j.type_name();
  }
}

Error typeError(const Json& j, const std::string& path, std::string_view expected) {
  std::string where = path.empty() ? "" : path + ": ";
  return Error(fmt::format("json: {}expected {}, got {}", where, expected, describe(j)));
}

std::string child(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

// One instance is passed by reference through the whole recursion, so strict mode covers nested
// records too.
struct ReadState {
  bool strict;
  std::optional<Error> err;
};

template <class T>
void read(const Json& j, const std::string& path, T& out, ReadState& ctx);

struct KeyCollector {
  std::set<std::string_view> keys;
  template <class T>
  void operator()(const Field& f, const T&) {
    // The views point at the string literals in the schema, so they outlive the temporary Field.
    keys.insert(f.key);
  }
};

struct Reader {
  const Json& obj;
  const std::string& path;
  ReadState& ctx;
  template <class T>
  void operator()(const Field& f, T& out) {
    // fields() cannot be interrupted, so after a failure the remaining calls fall through here.
    if (ctx.err) return;
    auto it = obj.find(f.key);
    if (it == obj.end()) return;
    read(*it, child(path, f.key), out, ctx);
  }
};

template <class T>
void read(const Json& j, const std::string& path, T& out, ReadState& ctx) {
  if (ctx.err || j.is_null()) return;  // null reads as the zero value
  if constexpr (schema::Optional<T>) {
    // Null has already returned above, so the optional becomes present only for a real value: null
    // stays absent, [] becomes a present empty list.
    read(j, path, out.emplace(), ctx);
  } else if constexpr (schema::Vector<T>) {
    if (!j.is_array()) return void(ctx.err = typeError(j, path, "an array"));
    for (size_t i = 0; i < j.size() && !ctx.err; ++i) {
      // The element is appended before it is read, so a null element still takes a place with its
      // zero value. Paths grow as in "disks[1].size_gib".
      read(j[i], path + "[" + std::to_string(i) + "]", out.emplace_back(), ctx);
    }
  } else if constexpr (schema::Record<T>) {
    if (!j.is_object()) return void(ctx.err = typeError(j, path, "an object"));
    // Unknown keys are looked for before any field of this object is read, so they win over type
    // errors inside it.
    if (ctx.strict) {
      KeyCollector known;
      fields(known, out);
      for (const auto& item : j.items()) {
        if (!known.keys.contains(item.key())) {
          ctx.err = Error(fmt::format("json: unknown field \"{}\"", child(path, item.key())));
          return;
        }
      }
    }
    Reader r{j, path, ctx};
    fields(r, out);
  } else if constexpr (std::same_as<T, std::string>) {
    if (!j.is_string()) return void(ctx.err = typeError(j, path, "a string"));
    out = j.get<std::string>();
  } else if constexpr (std::same_as<T, bool>) {
    if (!j.is_boolean()) return void(ctx.err = typeError(j, path, "a boolean"));
    out = j.get<bool>();
  } else {
    static_assert(schema::Integer<T>);
    if (!integerFits(j, out)) {
      // For a 16-bit field the message reads "an integer from 0 to 65535"; signed types are
      // described without their range.
      std::string expected = std::is_unsigned_v<T>
                                 ? fmt::format("an integer from 0 to {}", std::numeric_limits<T>::max())
                                 : std::string("an integer");
      ctx.err = typeError(j, path, expected);
    }
  }
}

}  // namespace

template <class T>
Result<T> fromJSON(const Json& j, bool strict) {
  ReadState ctx{strict, std::nullopt};
  T out{};
  // Needed before read(), which would accept a top-level null and return an empty record.
  if (!j.is_object()) return fail(typeError(j, "", "an object"));
  read(j, "", out, ctx);
  if (ctx.err) return fail(std::move(*ctx.err));
  return out;
}

#define KILN_MODEL_JSON(T)                            \
  Json toJSON(const T& r) { return value(r); }        \
  void to_json(Json& j, const T& r) { j = value(r); } \
  template Result<T> fromJSON<T>(const Json& j, bool strict);

KILN_MODEL_JSON(VMInterface)
KILN_MODEL_JSON(VMDisk)
KILN_MODEL_JSON(VMUSBAssignment)
KILN_MODEL_JSON(GuestFile)
KILN_MODEL_JSON(GuestSetup)
KILN_MODEL_JSON(GuestCapability)
KILN_MODEL_JSON(VMManifest)
KILN_MODEL_JSON(VLAN)
KILN_MODEL_JSON(NetworkManifest)
KILN_MODEL_JSON(User)
KILN_MODEL_JSON(SSHKey)
KILN_MODEL_JSON(APIKey)
KILN_MODEL_JSON(BackupSchedule)

#undef KILN_MODEL_JSON

}  // namespace kiln::model
