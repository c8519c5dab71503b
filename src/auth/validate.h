// Checks of account input: roles and SSH public keys.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace kiln::auth {

// Input refused by a check (InvalidArgument: the API answers 400 with the
// error text).
extern const ErrorTag ErrInvalidInput;

inline constexpr std::string_view kRoleAdmin = "admin";
inline constexpr std::string_view kRoleViewer = "viewer";

// "admin" or "viewer", else `role must be "admin" or "viewer"`.
Status ValidateRole(std::string_view role);

// The trimmed key when it looks like a complete OpenSSH public key: a type
// word beginning with "ssh-", "ecdsa-" or "sk-", white space, a Base64 body
// with at most three "=" and an optional comment on the same line. Else
// "a complete SSH public key is required".
Result<std::string> CheckSSHPublicKey(std::string_view key);

// The longest name of an API key or SSH key, in characters (the records'
// "max" rule).
inline constexpr size_t kMaxNameLength = 64;

// The trimmed name; "name is required" when nothing is left, "name must be
// at most 64 characters" when more is.
Result<std::string> RequireName(std::string_view name);

}  // namespace kiln::auth
