// Checks of account input: roles, user names, labels and SSH public keys.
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

// The longest public key text accepted, in characters, as received. The
// largest real OpenSSH public keys are RSA keys of 16384 bits (the most
// ssh-keygen makes), about 2.8 KB as a line, and certificates: one for such
// a key signed by a CA key of the same size is about 8.6 KB before its key
// id, principals and options. 16 KiB holds those with room to spare, and
// nothing a real key needs is longer.
inline constexpr size_t kMaxSSHPublicKeyLength = 16384;
// The most SSH keys one account holds (so at most 1 Mi characters of key
// text).
inline constexpr size_t kMaxSSHKeysPerAccount = 64;
// The most active API keys one account holds, and revoked ones it keeps
// (the older go).
inline constexpr size_t kMaxAPIKeysPerAccount = 64;

// The trimmed key when it is one complete OpenSSH public key line of at
// most kMaxSSHPublicKeyLength characters (before trimming; else "SSH public
// key must be at most 16384 characters"). After trimming ASCII white space:
// a type word of printable ASCII beginning with "ssh-", "ecdsa-" or "sk-",
// spaces or tabs, a Base64 body with at most three "=", and optionally a
// space or tab and a comment: text without ASCII control characters (a tab
// aside). Else "a complete SSH public key is required".
// kSSHPublicKeyPattern is the same rule as a regular expression.
Result<std::string> CheckSSHPublicKey(std::string_view key);

// CheckSSHPublicKey's rule, as the API document gives it (an ECMA-262
// regular expression over the untrimmed text; with the length limit it
// accepts exactly what the check accepts).
inline constexpr std::string_view kSSHPublicKeyPattern =
    R"(^[\t\n\v\f\r ]*(ssh-|ecdsa-|sk-)[!-~]+[\t ]+[A-Za-z0-9+/]+={0,3}([\t ][^\x00-\x08\x0a-\x1f\x7f]*)?)"
    R"([\t\n\v\f\r ]*$)";

// The longest name of an API key or SSH key, in characters (the records'
// "max" rule).
inline constexpr size_t kMaxNameLength = 64;

// The trimmed name; "name is required" when nothing is left, "name must be
// at most 64 characters" when more is.
Result<std::string> RequireName(std::string_view name);

// The longest user name, in characters.
inline constexpr size_t kMaxUserNameLength = 64;

// A user name as an account is created with: "username is required" when
// empty, "username must be at most 64 characters", "username must be UTF-8
// text", "username must not begin or end with white space", "username must
// not contain control characters". (Names are compared exactly, so two
// accounts must not differ only by invisible characters around or inside.)
Status ValidateUserName(std::string_view name);

}  // namespace kiln::auth
