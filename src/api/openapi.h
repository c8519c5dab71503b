// The API's OpenAPI 3.1 document: every operation of the route table with
// its schemas, descriptions and the "x-kiln" hints for automated clients.
#pragma once

#include <string>

namespace kiln::api {

// The document as JSON text (built once).
const std::string& openAPIDocument();

}  // namespace kiln::api
