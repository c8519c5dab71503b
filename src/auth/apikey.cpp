/*
 * Builds, recognises and shortens bearer keys by one shared prefix.
 */
#include "auth/apikey.h"

#include "core/text.h"
#include "core/uuid.h"

namespace kiln::auth {

// 5 prefix characters plus 43 encoding 32 bytes make 48.
std::string GenerateAPIKey() { return std::string(kAPIKeyPrefix) + base64URLEncode(randomBytes(32)); }

bool IsAPIKey(std::string_view token) { return hasPrefix(token, kAPIKeyPrefix); }

// A shorter key comes back whole.
std::string APIKeyDisplayPrefix(std::string_view key) { return std::string(key.substr(0, kAPIKeyDisplayLength)); }

}  // namespace kiln::auth
