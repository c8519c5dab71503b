/*
 * Builds JSON Schema fragments as plain values, small ones nesting into larger ones. The typed
 * helpers give a described field, with() adds keywords to it, and object() closes a set of fields
 * into a record; label() and page() are made from these. Nothing here keeps state or checks that a
 * referenced schema exists.
 */
#include "api/docs.h"

namespace kiln::api::docs {

Json ref(std::string_view name) { return {{"$ref", "#/components/schemas/" + std::string(name)}}; }

Json schemaFor(std::string_view name) {
  if (name == "text[]") return {{"type", "array"}, {"items", {{"type", "string"}}}};
  // "[Job]" becomes a list of references to "Job": substr(1, 3) drops both brackets. The length
  // test keeps "[]" from giving an empty name.
  if (name.size() > 2 && name.front() == '[')
    return {{"type", "array"}, {"items", ref(name.substr(1, name.size() - 2))}};
  return ref(name);
}

Json str(std::string_view d) { return {{"type", "string"}, {"description", d}}; }
Json integer(std::string_view d) { return {{"type", "integer"}, {"description", d}}; }
Json number(std::string_view d) { return {{"type", "number"}, {"description", d}}; }
Json boolean(std::string_view d) { return {{"type", "boolean"}, {"description", d}}; }
Json strList(std::string_view d) { return {{"type", "array"}, {"items", {{"type", "string"}}}, {"description", d}}; }
Json listOf(Json item, std::string_view d) {
  return {{"type", "array"}, {"items", std::move(item)}, {"description", d}};
}
Json openObject(std::string_view d) { return {{"type", "object"}, {"description", d}}; }

Json with(Json s, const Json& extra) {
  // A keyword already in `s` is overwritten; `s` is a copy, so the caller's schema stays as it
  // was.
  for (const auto& [k, v] : extra.items()) s[k] = v;
  return s;
}

Json object(std::string_view description, Json properties, std::vector<std::string> required) {
  Json s = {{"type", "object"}, {"description", description}, {"properties", std::move(properties)}};
  if (!required.empty()) s["required"] = required;
  s["additionalProperties"] = false;
  return s;
}

Json label(std::string_view d, size_t maxLength) {
  // Three spaces satisfy minLength, but the pattern demands one character that is not whitespace.
  return with(str(d), {{"minLength", 1}, {"maxLength", maxLength}, {"pattern", "\\S"}});
}

Json page(std::string_view item, std::string_view d) {
  return object(d,
                {{"items", listOf(ref(item), "This page's items.")},
                 {"page", with(integer("This page's number."), {{"minimum", 1}})},
                 {"page_size", with(integer("Items per page."), {{"minimum", 1}, {"maximum", 100}})},
                 {"total", with(integer("Items in all pages."), {{"minimum", 0}})},
                 {"total_pages", with(integer("Number of pages, at least 1."), {{"minimum", 1}})}},
                {"items", "page", "page_size", "total", "total_pages"});
}

}  // namespace kiln::api::docs
