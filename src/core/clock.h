// Wall-clock time as stored in records, manifests and the database.
#pragma once

#include <chrono>
#include <cstdint>

namespace kiln {

// Now, in whole Unix seconds.
inline std::int64_t unixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Now, in Unix milliseconds.
inline std::int64_t unixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace kiln
