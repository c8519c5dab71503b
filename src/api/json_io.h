// JSON reading and writing for the API's handlers, page parameters and the
// reply of routes that queue a job. Handler sources include this header; the
// transport and the router do not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/http.h"
#include "core/error.h"

namespace kiln::api {

// Reads the request body as exactly one JSON object: at most kMaxJSONBody
// bytes (a larger body fails as malformed), nested no deeper than
// kMaxJSONDepth ("invalid JSON: nested deeper than 64 levels", found before
// anything is parsed), nothing but white space after the object ("request
// must contain one JSON object"), and, when `known` is given, no keys
// outside it ("unknown field \"x\""). Every failure is InvalidArgument;
// handlers answer it 400, most with their own message.
Result<nlohmann::json> readJSON(const Request& req);
Result<nlohmann::json> readJSON(const Request& req, std::initializer_list<std::string_view> known);

// Fails with "unknown field \"x\"" when `object` has a key outside `known`;
// used for the nested objects of a request body as well.
Status rejectUnknownKeys(const nlohmann::json& object, std::initializer_list<std::string_view> known);

// `value` as the body: Content-Type application/json, one document and a
// line feed.
Response writeJSON(int status, const nlohmann::json& value);
// The same for documents whose key order is part of the answer.
Response writeOrderedJSON(int status, const nlohmann::ordered_json& value);

// Query parameters "page" (default 1, at least 1) and "page_size" (default
// 25, 1..100). A failure is InvalidArgument (400) with the text to answer.
struct PageParams {
  int64_t page = 1;
  int64_t pageSize = 25;
};
Result<PageParams> pageParams(const Request& req);

// One page of `items` as {"items", "page", "page_size", "total",
// "total_pages"}: at least one page; a page beyond the last is lowered to
// the last.
nlohmann::json paginate(const nlohmann::json& items, PageParams params);

}  // namespace kiln::api
