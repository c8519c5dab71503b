// The API's OpenAPI 3.1 document: every operation of the route table with
// its schemas, descriptions and the "x-kiln" hints for automated clients.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace kiln::api {

// The document as JSON text for a server that has a handler for each
// operation `handled` accepts; the others are documented as answering 501
// until their module is built.
std::string openAPIDocument(const std::function<bool(std::string_view operationId)>& handled);

}  // namespace kiln::api
