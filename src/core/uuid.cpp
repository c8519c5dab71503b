/*
 * Draws bytes from OpenSSL's random generator, shapes sixteen of them into a UUID and computes
 * one-shot SHA-256 digests; results are returned as strings used as byte buffers.
 */
#include "core/uuid.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <stdexcept>

#include <fmt/format.h>

namespace kiln {

std::string randomBytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    // The random source failing is not a recoverable condition.
    throw std::runtime_error("cryptographic random source failed");
  }
  return out;
}

std::string newUUID() {
  std::string b = randomBytes(16);
  auto u = reinterpret_cast<unsigned char*>(b.data());
  // The high half of byte 6 holds the version and the top two bits of byte 8 the variant: 0xff
  // becomes 0x4f and 0xbf, which leaves 122 random bits.
  u[6] = static_cast<unsigned char>((u[6] & 0x0f) | 0x40);
  u[8] = static_cast<unsigned char>((u[8] & 0x3f) | 0x80);
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     u[0], u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13],
                     u[14], u[15]);
}

std::string sha256(std::string_view data) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
         reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

}  // namespace kiln
