// Session tokens: HS256-signed JSON Web Tokens that carry a fingerprint of
// the user's credentials, so that a password change ends older sessions.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "model/types.h"

namespace kiln::auth {

// How long a session token issued at login lives.
inline constexpr std::chrono::seconds kSessionLifetime = std::chrono::hours(24);
// Longer bearer texts are refused before any parsing.
inline constexpr size_t kMaxTokenLength = 4096;

// The payload of a session token (JSON keys in comments). Times are Unix
// seconds.
struct Claims {
  std::string Subject;      // "sub": the user name
  std::int64_t IssuedAt = 0;   // "iat"
  std::int64_t ExpiresAt = 0;  // "exp"
  std::string UserID;       // "uid"
  std::string Credentials;  // "credentials": CredentialVersion at issue time
  std::string Role;         // "role": informational; checks read the stored role

  bool operator==(const Claims&) const = default;
};

// Lower-case hexadecimal SHA-256 over the user id, one zero byte and the
// password hash.
std::string CredentialVersion(const model::User& user);

// Signs the claims of `user`, issued now and expiring `lifetime` later,
// with a random token id ("jti", 32 hexadecimal characters; not part of
// Claims): every token issued is another session, so that signing one out
// ends no other.
Result<std::string> IssueUserToken(std::string_view secret, const model::User& user,
                                   std::chrono::seconds lifetime);
// The same with an explicit issue time (Unix seconds).
Result<std::string> IssueUserToken(std::string_view secret, const model::User& user,
                                   std::chrono::seconds lifetime, std::int64_t now);

// Verifies a session token: 1 to 4096 bytes ("invalid token length"), an
// HS256 signature made with `secret`, an expiry after now, an issue time
// not after now, a non-empty subject ("invalid token" otherwise).
Result<Claims> ParseClaims(std::string_view secret, std::string_view token);
// The same, judged at `now` (Unix seconds).
Result<Claims> ParseClaims(std::string_view secret, std::string_view token, std::int64_t now);

}  // namespace kiln::auth
