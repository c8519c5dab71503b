// API keys: long-lived bearer keys recognised by their prefix. Only the
// SHA-256 digest of a key is stored (the database layer digests it).
#pragma once

#include "core/text.h"

#include <string>
#include <string_view>

namespace kiln::auth {

// Every API key begins with this; a bearer text that does is never tried
// as a session token.
inline constexpr std::string_view kAPIKeyPrefix = "kiln_";
// The key prefix plus the unpadded URL-safe Base64 form of 32 random bytes.
inline constexpr size_t kAPIKeyLength = 48;
// How much of a key is stored and shown to identify it.
inline constexpr size_t kAPIKeyDisplayLength = 12;

// A new random key.
std::string GenerateAPIKey();

// True when `token` has the API key prefix.
bool IsAPIKey(std::string_view token);

// The shown beginning of a key.
std::string APIKeyDisplayPrefix(std::string_view key);

// Unpadded URL-safe Base64 (core/text.h).
using ::kiln::base64URLEncode;

}  // namespace kiln::auth
