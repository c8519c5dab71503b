#include "api/errors.h"

namespace kiln::api {

int httpStatus(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::NotFound: return 404;
    case ErrorKind::InvalidArgument: return 400;
    case ErrorKind::Conflict: return 409;
    case ErrorKind::Unavailable: return 503;
    case ErrorKind::NotImplemented: return 501;
    case ErrorKind::Unauthenticated: return 401;
    case ErrorKind::PermissionDenied: return 403;
    case ErrorKind::ResourceExhausted: return 429;
    // The state the caller must look at before acting again: a conflict to
    // resolve, never an invitation to retry as 503 would be.
    case ErrorKind::OutcomeUnknown: return 409;
    case ErrorKind::Internal: break;
  }
  return 500;
}

int httpStatus(const Error& error) { return httpStatus(error.kind()); }

Response errorResponse(const Request& req, const Error& error) {
  const int status = httpStatus(error);
  if (status != 500) {
    Response res = errorResponse(status, error.message());
    if (error.retryAfter() > 0) res.setHeader("Retry-After", std::to_string(error.retryAfter()));
    // A 401 names the scheme to authenticate with.
    if (status == 401) res.setHeader("WWW-Authenticate", "Bearer");
    return res;
  }
  req.ctx.logger().error("request failed", {{"method", req.method}, {"path", req.path}, {"error", error}});
  return errorResponse(500, kInternalErrorText);
}

}  // namespace kiln::api
