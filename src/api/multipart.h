// Multipart form data (a "multipart/form-data" request body: RFC 7578 over
// the multipart syntax of RFC 2046) read as it arrives from a BodyStream:
// part by part, each part's content in pieces, never holding more than a
// bounded buffer, so that an upload of many gigabytes streams to disk.
//
// Lines end with CRLF, as the RFCs and every browser write them: a body
// whose boundary lines or part headers end with a bare LF is refused
// ("malformed multipart boundary line"), never guessed at.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/http.h"
#include "core/error.h"

namespace kiln::api {

// A body that is not the multipart form it claims to be (InvalidArgument).
extern const ErrorTag kMalformedMultipart;

// The longest boundary RFC 2046 allows, and the largest part header (all
// its lines together) a reader takes.
inline constexpr size_t kMaxBoundary = 70;
inline constexpr size_t kMaxPartHeader = 16384;
// The content a reader holds at most at once, besides a delimiter's length.
inline constexpr size_t kMultipartChunk = 1048576;

// The boundary of a Content-Type "multipart/form-data; boundary=..." (the
// type and parameter names in any letter case, the value a token or a
// quoted string): 1 to 70 of the characters RFC 2046 allows, not ending in
// a space. Failures: "not multipart form data", "no multipart boundary",
// "invalid multipart boundary".
Result<std::string> multipartBoundary(std::string_view contentType);

// One part's header.
struct PartHeader {
  HeaderList headers;  // as received, in order
  // From Content-Disposition: "form-data; name=...; filename=..." (quoted
  // strings with their escapes resolved).
  std::string disposition;  // the type, lower case ("form-data")
  std::string name;
  std::optional<std::string> filename;
  std::string contentType;  // the part's Content-Type, or ""
};

class MultipartReader {
 public:
  // Reads `body` (which outlives the reader) as parts separated by
  // `boundary` (as multipartBoundary gives it).
  MultipartReader(BodyStream& body, std::string boundary);
  MultipartReader(const MultipartReader&) = delete;
  MultipartReader& operator=(const MultipartReader&) = delete;

  // The next part's header, the rest of the current part's content skipped;
  // nullopt after the close delimiter. The preamble before the first
  // boundary is skipped. Failures: the body's own read errors unchanged,
  // "multipart body ends before its closing boundary", "malformed multipart
  // boundary line", "multipart part header too long", "malformed multipart
  // part header" (each kMalformedMultipart).
  Result<std::optional<PartHeader>> nextPart();

  // Up to `into.size()` bytes of the current part's content; 0 at its end
  // (and before the first part). Fails as nextPart does.
  Result<size_t> read(std::span<char> into);

  // The current part's content as a stream (reading it reads this reader).
  BodyStream& part() { return part_; }

 private:
  enum class State { Preamble, Content, Between, Done };

  class Part : public BodyStream {
   public:
    explicit Part(MultipartReader& r) : r_(r) {}
    Result<size_t> read(std::span<char> into) override { return r_.read(into); }

   private:
    MultipartReader& r_;
  };

  // Reads more of the body behind what is buffered (moving that to the
  // front first); false at the body's end.
  Result<bool> fill();
  std::string_view view() const { return {buf_.data() + begin_, end_ - begin_}; }
  // How many bytes at the front of the buffer are content (no delimiter
  // starts among them), reading more as needed; 0 when a delimiter starts
  // at the front.
  Result<size_t> content();
  // Skips content through the next delimiter.
  Status skipContent();
  // After a delimiter: the close delimiter (true) or the end of the
  // boundary line (false).
  Result<bool> boundaryLineEnd();
  Result<PartHeader> readHeader();

  BodyStream& body_;
  std::string delimiter_;  // CRLF "--" boundary
  std::boyer_moore_horspool_searcher<std::string::const_iterator> search_;
  std::vector<char> buf_;
  size_t begin_ = 0, end_ = 0;
  // Of the bytes from begin_: how many are known to be content, and
  // whether a delimiter follows them.
  size_t clear_ = 0;
  bool atDelimiter_ = false;
  State state_ = State::Preamble;
  Part part_{*this};
};

}  // namespace kiln::api
