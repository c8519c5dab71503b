/*
 * Compresses a whole buffer in one call, without streaming. Both functions size the output for the
 * worst case first, let the library fill it, then cut the string to the length really written.
 */
#include "api/compression.h"

#include <brotli/encode.h>
#include <zlib.h>

#include <algorithm>
#include <limits>

namespace kiln::api {

Result<std::string> gzipCompress(std::string_view data) {
  // zlib counts input in a uInt, so a longer size would be truncated by the cast below.
  if (data.size() > std::numeric_limits<uInt>::max()) return fail("gzip: input too large");
  z_stream z{};
  // 15 window bits, plus 16: a gzip header and trailer instead of zlib's.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return fail("gzip: cannot initialise the compressor");
  }
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  // Read before deflateEnd(), which has to run on success and failure alike to free the
  // compressor's state.
  const size_t written = out.size() - z.avail_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return failf("gzip: compression failed (zlib status {})", rc);
  out.resize(written);
  return out;
}

Result<std::string> brotliCompress(std::string_view data, int quality) {
  quality = std::clamp(quality, BROTLI_MIN_QUALITY, BROTLI_MAX_QUALITY);
  // `size` goes in as the buffer's capacity and comes back from the encoder as the compressed
  // length.
  size_t size = BrotliEncoderMaxCompressedSize(data.size());
  if (size == 0) return fail("brotli: input too large");
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    return fail("brotli: compression failed");
  }
  out.resize(size);
  return out;
}

}  // namespace kiln::api
