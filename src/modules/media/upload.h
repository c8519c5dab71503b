// Writing an uploaded stream to a file: fast (large reads and writes) and
// with bounded memory, keeping runs of zeros as holes, with the SHA-256 of
// the bytes computed on the way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "api/http.h"
#include "core/context.h"
#include "core/error.h"

namespace kiln::modules::media {

// The size of the reads; writes are as large or larger.
inline constexpr size_t kUploadBuffer = 4 * 1048576;
// Zero blocks of this size are skipped (left as holes) rather than written.
inline constexpr size_t kZeroBlock = 4096;

struct Written {
  uint64_t bytes = 0;
  std::string sha256;  // lower-case hex
};

// Writes all of `content` into the new file `path`, created exclusively
// with mode 0600, and closes it. A failure (of the stream, the disk, or
// `ctx` ending) removes the file: "write <path>: ..." for the disk, the
// stream's and the context's errors unchanged.
Result<Written> writeUpload(const Context& ctx, api::BodyStream& content, const std::string& path);

}  // namespace kiln::modules::media
