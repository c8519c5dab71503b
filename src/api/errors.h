// How a failed operation answers over HTTP. The status follows from the
// error's kind alone: a handler picks one by hand only where its route
// deliberately answers otherwise, and says why there. The text a user sees
// is the error's own, except for internal failures, whose details (paths,
// SQL, system errors) stay in the server's log.
#pragma once

#include <string_view>

#include "api/http.h"
#include "core/error.h"

namespace kiln::api {

// The body of every internal failure: {"error": "internal server error"}.
inline constexpr std::string_view kInternalErrorText = "internal server error";

// NotFound 404, InvalidArgument 400, Conflict 409, Unavailable 503,
// NotImplemented 501, Unauthenticated 401, PermissionDenied 403,
// ResourceExhausted 429, OutcomeUnknown 409 (look before acting again),
// Internal 500.
int httpStatus(ErrorKind kind);
int httpStatus(const Error& error);

// The answer for `error`: its status and its text (with Retry-After when
// the error says when to come back, and the Bearer challenge on a 401), or
// for an Internal error
// 500 kInternalErrorText, with the full error logged at error level through
// the request's logger ("request failed", with the method and the path).
Response errorResponse(const Request& req, const Error& error);

}  // namespace kiln::api
