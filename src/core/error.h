// Error values and Result<T>.
//
// An Error carries the text a user sees, built up as it travels: each layer
// puts a short context in front ("read manifest: <cause>"). Callers that must
// react to a particular failure test its identity with is(), never its text;
// identities survive wrapping and joining. Front ends that only need to know
// what the caller should do next (the API's HTTP status, for one) read the
// error's kind() instead of listing identities.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace kiln {

// What the caller of a failed operation does next. A closed set: every
// identity belongs to one of these, and a failure nobody classified is
// Internal.
enum class ErrorKind : std::uint8_t {
  Internal,         // a failure of the system itself; the caller can fix nothing
  NotFound,         // what the request names does not exist
  InvalidArgument,  // the request is wrong as it stands; sent unchanged it fails again
  Conflict,         // the request clashes with the present state; change that first
  Unavailable,      // cannot be served now; the same request may succeed later
  NotImplemented,   // this build has no module for the operation
  Unauthenticated,  // the credential presented was not accepted; fix it, do not repeat it
  PermissionDenied,  // the caller's role may not do this; another account may
  ResourceExhausted,  // the caller used up its share for now; wait (retryAfter) and send it again
  OutcomeUnknown,   // the change may or may not have happened: look at the resource before acting
};

// An error identity: a unique tag object defined once by the module that owns
// the failure, with the kind of failure it is. Compare by address.
struct ErrorTag {
  const char* name;
  ErrorKind kind = ErrorKind::Internal;
};
using ErrorId = const ErrorTag*;

// One identity per kind, for failures that need no identity of their own:
// fail("unknown image", &kinds::kInvalidArgument).
namespace kinds {
extern const ErrorTag kInternal;         // "internal error"
extern const ErrorTag kNotFound;         // "not found"
extern const ErrorTag kInvalidArgument;  // "invalid argument"
extern const ErrorTag kConflict;         // "conflict"
extern const ErrorTag kUnavailable;      // "unavailable"
extern const ErrorTag kNotImplemented;   // "not implemented"
extern const ErrorTag kUnauthenticated;  // "unauthenticated"
extern const ErrorTag kPermissionDenied;  // "permission denied"
extern const ErrorTag kResourceExhausted;  // "resource exhausted"
extern const ErrorTag kOutcomeUnknown;   // "outcome unknown"
}  // namespace kinds

// Every kind, in declaration order (for tables that must cover them all).
inline constexpr ErrorKind kAllErrorKinds[] = {
    ErrorKind::Internal,       ErrorKind::NotFound,         ErrorKind::InvalidArgument,   ErrorKind::Conflict,
    ErrorKind::Unavailable,    ErrorKind::NotImplemented,   ErrorKind::Unauthenticated,   ErrorKind::PermissionDenied,
    ErrorKind::ResourceExhausted, ErrorKind::OutcomeUnknown,
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorId id = nullptr);

  // An error carrying an operating-system error number; its text is the
  // system's description, optionally behind a context.
  static Error fromErrno(int err, std::string_view context = {});

  const std::string& message() const { return message_; }
  const char* what() const { return message_.c_str(); }

  // The errno value this error came from, or 0.
  int sysErrno() const { return errno_; }

  // True when this error, or anything it wraps or joins, has identity `id`.
  bool is(ErrorId id) const;

  // The kind of the first of this error's identities that has one other
  // than Internal (the error's own before those added later, a joined
  // error's in the order joined); Internal when none has.
  ErrorKind kind() const;

  // "context: message"; identities and errno are kept.
  Error wrap(std::string_view context) const&;
  Error wrap(std::string_view context) &&;

  // Adds an identity to this error (for example a store's "not found").
  Error withId(ErrorId id) &&;

  // The seconds after which the same request may succeed (0: not said);
  // kept through wrapping, the largest of a join's.
  int retryAfter() const { return retryAfter_; }
  Error withRetryAfter(int seconds) &&;

  // Joins several errors into one whose text lists them one per line.
  static Error join(const std::vector<Error>& errors);

 private:
  std::string message_;
  std::vector<ErrorId> ids_;
  int errno_ = 0;
  int retryAfter_ = 0;
};

template <typename T = void>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string message, ErrorId id = nullptr) {
  return std::unexpected<Error>(Error(std::move(message), id));
}
template <typename... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}
inline std::unexpected<Error> failErrno(int err, std::string_view context = {}) {
  return std::unexpected<Error>(Error::fromErrno(err, context));
}

// Wraps the error of a failed result with context, passing success through.
template <typename T>
Result<T> wrap(Result<T> r, std::string_view context) {
  if (r) return r;
  return std::unexpected<Error>(std::move(r).error().wrap(context));
}

}  // namespace kiln

// Evaluates a Result expression; on failure returns its error from the
// enclosing function, otherwise yields the value.
#define KILN_TRY(expr)                                                        \
  ({                                                                          \
    auto&& kiln_try_r_ = (expr);                                              \
    if (!kiln_try_r_) return ::std::unexpected<::kiln::Error>(std::move(kiln_try_r_).error()); \
    std::move(kiln_try_r_).value();                                           \
  })

// Like KILN_TRY, with a context put in front of the error.
#define KILN_TRY_WRAP(expr, context)                                          \
  ({                                                                          \
    auto&& kiln_try_r_ = (expr);                                              \
    if (!kiln_try_r_)                                                         \
      return ::std::unexpected<::kiln::Error>(std::move(kiln_try_r_).error().wrap(context)); \
    std::move(kiln_try_r_).value();                                           \
  })
