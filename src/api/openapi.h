// The API's OpenAPI 3.1 document, generated from the operations the
// modules registered (operations.h): every operation with its parameters,
// bodies and answers, the component schemas, and the "x-kiln" hints for
// automated clients. What operations of one kind share (the answers of
// their access, of a body, of a queued job, of a live stream) is derived
// here; what one operation adds is its own documentation.
#pragma once

#include <string>

#include "api/operations.h"

namespace kiln::api {

// The document as JSON text. Operations without a handler are documented
// as answering 501 until their module is built.
std::string openAPIDocument(const Operations& operations);

}  // namespace kiln::api
