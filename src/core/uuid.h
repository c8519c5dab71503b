// Random identifiers and digests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kiln {

// A random (version 4) UUID in its lower-case text form.
std::string newUUID();
// `n` bytes from the cryptographic random source.
std::string randomBytes(size_t n);
// The SHA-256 digest of `data` (32 raw bytes).
std::string sha256(std::string_view data);

// SHA-256 over data given in pieces. Our own implementation: short commands
// hash a few bytes (run directory names, MACs) and must not pay for
// initialising a crypto library.
class Sha256 {
 public:
  Sha256();
  void update(std::string_view data);
  // The digest (32 raw bytes); the object must not be used afterwards.
  std::string final();

 private:
  void block(const unsigned char* p);
  uint32_t h_[8];
  unsigned char buf_[64];
  size_t used_ = 0;
  uint64_t total_ = 0;
};

}  // namespace kiln
