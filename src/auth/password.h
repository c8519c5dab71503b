// Password hashing (bcrypt through libxcrypt), verification and generated
// passwords.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace kiln::auth {

// bcrypt work factor of every stored hash.
inline constexpr int kBcryptCost = 10;
// bcrypt only looks at this many bytes of a password.
inline constexpr size_t kMaxPasswordBytes = 72;

// A "$2b$10$..." hash of `password` with a fresh random salt. Passwords
// longer than 72 bytes or holding a NUL byte are refused rather than
// silently cut short.
Result<std::string> HashPassword(std::string_view password);

// True when `password` matches `hash` (compared in constant time). A
// malformed hash never matches.
bool CheckPassword(std::string_view hash, std::string_view password);

// 16 random bytes as 32 lower-case hexadecimal characters.
std::string GeneratePassword();

// Compares two byte strings without leaking where they differ (the length
// is not secret).
bool constantTimeEquals(std::string_view a, std::string_view b);

}  // namespace kiln::auth
