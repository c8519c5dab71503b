// The session token signing secret: a file of random bytes created once
// under the data directory and never rotated by the program.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace kiln::auth {

inline constexpr std::string_view kSecretFileName = "jwt.secret";
inline constexpr size_t kSecretSize = 32;

// Reads the secret at `path` (the whole file, at least 32 bytes). A missing
// file is created with mode 0600 and 32 random bytes. When several
// processes start at once, exactly one creates the file and all of them end
// up with its content; no process ever sees the file half-written.
// A short file fails with "jwt secret at <path> is shorter than 32 bytes;
// delete it to regenerate".
Result<std::string> LoadOrCreateSecret(const std::string& path);

}  // namespace kiln::auth
