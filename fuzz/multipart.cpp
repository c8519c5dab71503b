// Multipart form bodies as an upload route reads them: the boundary of the
// Content-Type, then the parts, their headers and their content.
//
// The input is the Content-Type value, a line feed, then the body. Beyond
// not crashing: the outcome is the same however the body arrives (all at
// once, byte by byte, in pieces of 7); a boundary is 1 to 70 characters;
// no read gives more than it was asked or than the body holds; and no part
// header is larger than the reader's bound.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "api/multipart.h"
#include "fuzz_support.h"

namespace {

using namespace kiln;

// The body in pieces of a fixed size.
class Pieces : public api::BodyStream {
 public:
  Pieces(std::string_view bytes, size_t piece) : rest_(bytes), piece_(piece) {}
  kiln::Result<size_t> read(std::span<char> into) override {
    size_t n = std::min(into.size(), rest_.size());
    if (piece_ > 0) n = std::min(n, piece_);
    std::memcpy(into.data(), rest_.data(), n);
    rest_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view rest_;
  size_t piece_;
};

// Each part as its header fields and content, then the error, if any.
std::vector<std::string> decode(std::string_view body, const std::string& boundary, size_t piece) {
  Pieces stream(body, piece);
  api::MultipartReader reader(stream, boundary);
  std::vector<std::string> out;
  size_t total = 0;
  for (;;) {
    auto part = reader.nextPart();
    if (!part) {
      KILN_FUZZ_CHECK(part.error().is(&api::kMalformedMultipart));
      out.push_back("error " + part.error().message());
      return out;
    }
    if (!*part) return out;
    size_t headerBytes = 0;
    for (const auto& [k, v] : (*part)->headers) headerBytes += k.size() + v.size();
    KILN_FUZZ_CHECK(headerBytes <= api::kMaxPartHeader);
    std::string item = (*part)->disposition + "|" + (*part)->name + "|" + (*part)->filename.value_or("-") + "|" +
                       (*part)->contentType + "|";
    char buf[4099];
    for (;;) {
      auto n = reader.read(std::span<char>(buf, 1 + body.size() % sizeof buf));
      if (!n) {
        out.push_back(item + "error " + n.error().message());
        return out;
      }
      KILN_FUZZ_CHECK(*n <= 1 + body.size() % sizeof buf);
      if (*n == 0) break;
      total += *n;
      KILN_FUZZ_CHECK(total <= body.size());
      item.append(buf, *n);
    }
    out.push_back(std::move(item));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes = fuzz::text(data, size);
  const size_t nl = bytes.find('\n');
  if (nl == std::string_view::npos) return 0;
  auto boundary = api::multipartBoundary(bytes.substr(0, nl));
  if (!boundary) return 0;
  KILN_FUZZ_CHECK(!boundary->empty() && boundary->size() <= api::kMaxBoundary);
  const std::string_view body = bytes.substr(nl + 1);
  fuzz::checkReadsAgree(body, [&](std::string_view b, size_t piece) { return decode(b, *boundary, piece); });
  return 0;
}
