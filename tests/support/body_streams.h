// Request bodies as a streaming route reads them (api::BodyStream), made
// by the tests themselves: bytes handed out in pieces of a chosen size,
// bytes generated on the fly, and a body that fails part-way.
#pragma once

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "api/http.h"

namespace kiln::test {

// `bytes` in reads of at most `piece` bytes (0: as much as is asked),
// then the given cut points first when `cuts` is set. Counts the reads.
class PieceStream : public api::BodyStream {
 public:
  explicit PieceStream(std::string bytes, size_t piece = 0) : bytes_(std::move(bytes)), piece_(piece) {}
  // Reads that end exactly at these offsets (ascending), then as `piece`.
  PieceStream& cutAt(std::vector<size_t> cuts) {
    cuts_ = std::move(cuts);
    return *this;
  }
  Result<size_t> read(std::span<char> into) override {
    ++reads_;
    size_t n = std::min(into.size(), bytes_.size() - pos_);
    if (piece_ > 0) n = std::min(n, piece_);
    for (size_t cut : cuts_) {
      if (cut > pos_) {
        n = std::min(n, cut - pos_);
        break;
      }
    }
    std::memcpy(into.data(), bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  int reads() const { return reads_; }

 private:
  std::string bytes_;
  size_t piece_;
  std::vector<size_t> cuts_;
  size_t pos_ = 0;
  int reads_ = 0;
};

// `size` bytes made by `byteAt(offset)` as they are read, so that a large
// body is never held in memory; when `failAt` is below `size`, the read
// that would pass it fails instead ("connection reset by peer").
class GeneratedStream : public api::BodyStream {
 public:
  GeneratedStream(uint64_t size, std::function<char(uint64_t)> byteAt, uint64_t failAt = UINT64_MAX)
      : size_(size), byteAt_(std::move(byteAt)), failAt_(failAt) {}
  Result<size_t> read(std::span<char> into) override {
    ++reads_;
    if (pos_ >= failAt_ || (failAt_ < size_ && pos_ + into.size() > failAt_)) {
      return fail("connection reset by peer");
    }
    const size_t n = static_cast<size_t>(std::min<uint64_t>(into.size(), size_ - pos_));
    for (size_t i = 0; i < n; ++i) into[i] = byteAt_(pos_ + i);
    pos_ += n;
    return n;
  }
  int reads() const { return reads_; }

 private:
  uint64_t size_;
  std::function<char(uint64_t)> byteAt_;
  uint64_t failAt_;
  uint64_t pos_ = 0;
  int reads_ = 0;
};

// Streams several in turn: a prefix, a generated middle, a suffix.
class JoinedStream : public api::BodyStream {
 public:
  explicit JoinedStream(std::vector<api::BodyStream*> parts) : parts_(std::move(parts)) {}
  Result<size_t> read(std::span<char> into) override {
    while (at_ < parts_.size()) {
      const size_t n = KILN_TRY(parts_[at_]->read(into));
      if (n > 0) return n;
      ++at_;
    }
    return 0;
  }

 private:
  std::vector<api::BodyStream*> parts_;
  size_t at_ = 0;
};

}  // namespace kiln::test
