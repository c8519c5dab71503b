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

// Checks that bcrypt can take `password` whole: a password over 72 bytes
// would be cut short silently and one holding a NUL byte ends at it, so
// both are the caller's error (ErrInvalidInput): "password is longer than
// 72 bytes" or "password must not contain a NUL byte".
Status ValidatePassword(std::string_view password);

// A "$2b$10$..." hash of `password` with a fresh random salt; a password
// ValidatePassword refuses is refused with its error.
Result<std::string> HashPassword(std::string_view password);

// True when `password` matches `hash` (compared in constant time). A
// malformed hash never matches, and neither does a password no stored hash
// can come from (over 72 bytes or holding a NUL byte): bcrypt would
// compare only its first 72 bytes.
bool CheckPassword(std::string_view hash, std::string_view password);

// The SHA-512 crypt hash of `password` that Linux account files take:
// "$6$", the salt, "$" and 86 characters (SHA-crypt with its default 5000
// rounds, as glibc's crypt(3) and `openssl passwd -6` compute it). The salt
// is cut at 16 characters and at a '$', as those cut it.
std::string Sha512Crypt(std::string_view password, std::string_view salt);
// The same with a new salt of 16 characters from the crypt alphabet
// ("./0-9A-Za-z"), drawn from the cryptographic random source: how kiln
// writes a guest's initial password into its first-boot configuration.
std::string HashGuestPassword(std::string_view password);

// 16 random bytes as 32 lower-case hexadecimal characters.
std::string GeneratePassword();

// Compares two byte strings without leaking where they differ (the length
// is not secret).
bool constantTimeEquals(std::string_view a, std::string_view b);

}  // namespace kiln::auth
