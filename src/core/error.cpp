/*
 * Builds error values and combines them as they pass up through callers. Text and identities are
 * kept apart: wrapping rewrites only the text, while identities are only ever appended, so is()
 * and kind() answer the same before and after a wrap. The && overloads change the object in place
 * and move it out, so calls can be chained on a temporary.
 */
#include "core/error.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace kiln {

namespace kinds {
const ErrorTag kInternal{"internal error", ErrorKind::Internal};
const ErrorTag kNotFound{"not found", ErrorKind::NotFound};
const ErrorTag kInvalidArgument{"invalid argument", ErrorKind::InvalidArgument};
const ErrorTag kConflict{"conflict", ErrorKind::Conflict};
const ErrorTag kUnavailable{"unavailable", ErrorKind::Unavailable};
const ErrorTag kNotImplemented{"not implemented", ErrorKind::NotImplemented};
const ErrorTag kUnauthenticated{"unauthenticated", ErrorKind::Unauthenticated};
const ErrorTag kPermissionDenied{"permission denied", ErrorKind::PermissionDenied};
const ErrorTag kResourceExhausted{"resource exhausted", ErrorKind::ResourceExhausted};
const ErrorTag kOutcomeUnknown{"outcome unknown", ErrorKind::OutcomeUnknown};
}  // namespace kinds

Error::Error(std::string message, ErrorId id) : message_(std::move(message)) {
  // No null is ever stored, so kind() and join() can use the entries unchecked.
  if (id != nullptr) ids_.push_back(id);
}

Error Error::fromErrno(int err, std::string_view context) {
  // Copied at once, since a later strerror call may overwrite its buffer.
  std::string text = std::strerror(err);
  // Go-style lower-case system messages read better behind a context.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  Error e(context.empty() ? text : fmt::format("{}: {}", context, text));
  e.errno_ = err;
  return e;
}

bool Error::is(ErrorId id) const {
  return id != nullptr && std::find(ids_.begin(), ids_.end(), id) != ids_.end();
}

ErrorKind Error::kind() const {
  for (auto id : ids_) {
    // Internal is passed over: identities of kinds Internal, Conflict, NotFound in that order give
    // Conflict.
    if (id->kind != ErrorKind::Internal) return id->kind;
  }
  return ErrorKind::Internal;
}

Error Error::wrap(std::string_view context) const& {
  Error copy = *this;
  return std::move(copy).wrap(context);
}

Error Error::wrap(std::string_view context) && {
  message_ = fmt::format("{}: {}", context, message_);
  return std::move(*this);
}

Error Error::withId(ErrorId id) && {
  if (id != nullptr && !is(id)) ids_.push_back(id);
  return std::move(*this);
}

Error Error::withRetryAfter(int seconds) && {
  retryAfter_ = seconds;
  return std::move(*this);
}

Error Error::join(const std::vector<Error>& errors) {
  Error out;
  for (const auto& e : errors) {
    // Leading errors without text add no blank line.
    if (!out.message_.empty()) out.message_ += '\n';
    out.message_ += e.message_;
    for (auto id : e.ids_) {
      // An identity shared by several errors is kept once, at its first place.
      if (!out.is(id)) out.ids_.push_back(id);
    }
    // The first non-zero errno wins.
    if (out.errno_ == 0) out.errno_ = e.errno_;
    out.retryAfter_ = std::max(out.retryAfter_, e.retryAfter_);
  }
  return out;
}

}  // namespace kiln
