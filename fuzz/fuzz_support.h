// What the fuzz targets share: the input as text, a check that stops the
// run when an invariant breaks, and the check that a stream decoder does
// not depend on how its input is cut into reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

// Stops the run when `cond` does not hold: libFuzzer keeps the input as a
// crash. Used for the properties a target checks beyond "does not crash".
#define KILN_FUZZ_CHECK(cond)                                                             \
  do {                                                                                    \
    if (!(cond)) {                                                                        \
      std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", __FILE__, __LINE__, #cond);  \
      std::abort();                                                                       \
    }                                                                                     \
  } while (0)

namespace kiln::fuzz {

inline std::string_view text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// `bytes` cut into pieces of `size` bytes (0: one piece).
inline std::vector<std::string_view> pieces(std::string_view bytes, size_t size) {
  std::vector<std::string_view> out;
  if (size == 0) size = bytes.size() > 0 ? bytes.size() : 1;
  for (size_t i = 0; i < bytes.size(); i += size) out.push_back(bytes.substr(i, size));
  return out;
}

// Checks that a stream decoder's outcome does not depend on how the bytes
// arrive: `decode(bytes, size)` reads them in pieces of `size` bytes (0:
// all at once), and one byte at a time or pieces of 7 must give the same
// outcome as all at once.
template <typename Decode>
void checkReadsAgree(std::string_view bytes, const Decode& decode) {
  const auto whole = decode(bytes, size_t{0});
  for (size_t size : {size_t{1}, size_t{7}}) KILN_FUZZ_CHECK(decode(bytes, size) == whole);
}

}  // namespace kiln::fuzz
