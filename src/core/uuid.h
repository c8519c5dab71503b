// Random identifiers and digests.
#pragma once

#include <string>
#include <string_view>

namespace kiln {

// A random (version 4) UUID in its lower-case text form.
std::string newUUID();
// `n` bytes from the cryptographic random source.
std::string randomBytes(size_t n);
// The SHA-256 digest of `data` (32 raw bytes).
std::string sha256(std::string_view data);

}  // namespace kiln
