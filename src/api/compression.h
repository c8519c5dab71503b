// Compressed forms of answers the daemon builds while it runs (the API
// document). The web UI's files come compressed from the build already.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace kiln::api {

// A gzip stream (RFC 1952) of `data` at zlib's best level.
Result<std::string> gzipCompress(std::string_view data);

// A Brotli stream (RFC 7932) of `data` at `quality` (0 fastest .. 11
// smallest), tuned for text.
Result<std::string> brotliCompress(std::string_view data, int quality);

}  // namespace kiln::api
