// The JSON Schemas of the records, for the API document: made from the
// records' one description (schema.h), so that a field changed there
// changes the document too. Each record is an object of exactly its keys;
// a key is required when its JSON form never leaves it out (for a record
// that requests carry: when its rules require it); the validator rules
// become JSON Schema keywords ("min"/"max" minimum and maximum, or
// minLength and maxLength for texts; "required" minLength 1 or minimum 1;
// "oneof" an enum; "uuid" the format, "hostname_rfc1123", "cidr", "ip" and
// "mac" kiln's own x-kiln-format); a record inside another is a reference
// to its own schema.
#pragma once

#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "model/types.h"

namespace kiln::model {

// The schema of `T` under its name, with the schemas of every record it
// refers to, by name: ready to be the API document's components. Defined
// for every record of json.h.
template <class T>
std::map<std::string, nlohmann::ordered_json> jsonSchemas();

// The name `T`'s schema has among them.
template <class T>
std::string schemaName();

}  // namespace kiln::model
