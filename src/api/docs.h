// Helpers for the component schemas and operation documentation that the
// modules register with their operations (operations.h): JSON Schema
// pieces that read like the records they describe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/operations.h"
#include "core/error.h"
#include "model/json_schema.h"

namespace kiln::api::docs {

using Json = nlohmann::ordered_json;

// A reference to the component schema `name`.
Json ref(std::string_view name);
// The schema of a documented name: "X" a reference, "[X]" a list of them,
// "text[]" a list of strings.
Json schemaFor(std::string_view name);

Json str(std::string_view description);
Json integer(std::string_view description);
Json number(std::string_view description);
Json boolean(std::string_view description);
Json strList(std::string_view description);
Json listOf(Json item, std::string_view description);
// An object whose keys the document does not fix (free-form settings).
Json openObject(std::string_view description);
// `s` with the keywords of `extra` added.
Json with(Json s, const Json& extra);
// A record: exactly the listed keys (a key the server does not know, or
// one the document forgot, fails validation).
Json object(std::string_view description, Json properties, std::vector<std::string> required = {});
// A name the server trims and refuses when nothing is left.
Json label(std::string_view description, size_t maxLength);
// One page of a list: {"items", "page", "page_size", "total", "total_pages"}.
Json page(std::string_view item, std::string_view description);

// The schema of the field `key` of record T (its type, rules and
// description), with the keywords of `extra` added: request records that
// carry a record's fields take them from the record's one description.
template <class T>
Json fieldOf(std::string_view key, const Json& extra = Json::object()) {
  auto schemas = model::jsonSchemas<T>();
  return with(schemas.at(model::schemaName<T>()).at("properties").at(std::string(key)), extra);
}

// Adds the schema of record T and of every record it refers to.
template <class T>
Status addRecord(Operations& ops) {
  for (auto& [name, schema] : model::jsonSchemas<T>()) KILN_TRY(ops.addSchema(name, std::move(schema)));
  return {};
}

}  // namespace kiln::api::docs
