/*
 * Makes and recognises API keys: a fixed prefix followed by 32 random bytes in unpadded URL-safe
 * base64.
 */
#include "auth/apikey.h"

#include "core/text.h"
#include "core/uuid.h"

namespace kiln::auth {

std::string base64URLEncode(std::string_view data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // The exact length, rounded up: 32 bytes give (128 + 2) / 3 = 43 characters.
  out.reserve((data.size() * 4 + 2) / 3);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    unsigned v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  if (size_t rest = data.size() - i; rest > 0) {
    // Missing bytes count as zero bits; one byte left gives two characters, two give three,
    // without "=" padding.
    unsigned v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0u);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    if (rest == 2) out += kAlphabet[v >> 6 & 63];
  }
  return out;
}

std::string GenerateAPIKey() { return std::string(kAPIKeyPrefix) + base64URLEncode(randomBytes(32)); }

bool IsAPIKey(std::string_view token) { return hasPrefix(token, kAPIKeyPrefix); }

// A key shorter than the display length is returned whole.
std::string APIKeyDisplayPrefix(std::string_view key) { return std::string(key.substr(0, kAPIKeyDisplayLength)); }

}  // namespace kiln::auth
