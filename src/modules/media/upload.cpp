#include "modules/media/upload.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <memory>
#include <vector>

#include <openssl/evp.h>

#include "core/text.h"
#include "storage/storage.h"

namespace kiln::modules::media {

namespace {

bool allZero(const char* p, size_t n) {
  static const char kZeros[kZeroBlock] = {};
  return std::memcmp(p, kZeros, n) == 0;
}

// Writes all of `data` at `offset`.
Status writeAt(int fd, const char* data, size_t size, uint64_t offset, const std::string& path) {
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return failErrno(errno, "write " + path);
    }
    data += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return {};
}

// `data` (written at `offset`) with every zero block left unwritten: the
// runs of other blocks written whole.
Status writeSparse(int fd, const char* data, size_t size, uint64_t offset, const std::string& path) {
  size_t run = 0, pos = 0;  // the run of blocks to write: [run, pos)
  while (pos < size) {
    const size_t n = std::min(kZeroBlock, size - pos);
    if (allZero(data + pos, n)) {
      if (pos > run) KILN_TRY(writeAt(fd, data + run, pos - run, offset + run, path));
      run = pos + n;
    }
    pos += n;
  }
  if (size > run) KILN_TRY(writeAt(fd, data + run, size - run, offset + run, path));
  return {};
}

// Reads from `content` until `buf` is full or the stream ends.
Result<size_t> readFull(api::BodyStream& content, std::vector<char>& buf) {
  size_t have = 0;
  while (have < buf.size()) {
    const size_t n = KILN_TRY(content.read(std::span<char>(buf.data() + have, buf.size() - have)));
    if (n == 0) break;
    have += n;
  }
  return have;
}

using Digest = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

}  // namespace

Result<Written> writeUpload(const Context& ctx, api::BodyStream& content, const std::string& path) {
  UniqueFd fd = KILN_TRY(storage::CreatePrivateFile(path, O_WRONLY | O_EXCL));
  Digest md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
    (void)storage::RemoveFile(path);
    return fail("sha256: cannot initialise the digest");
  }
  auto body = [&]() -> Result<uint64_t> {
    // Two buffers: while one is written (on a thread of its own), the next
    // is read and hashed into the other, so that hashing and reading cost
    // no time beside the disk's. (Without a thread to be had, the write
    // runs when it is waited for.)
    std::vector<char> bufs[2] = {std::vector<char>(kUploadBuffer), std::vector<char>(kUploadBuffer)};
    std::future<Status> writing;  // of the other buffer; waited for before it is reused or the file closed
    int cur = 0;
    uint64_t total = 0;
    for (;;) {
      KILN_TRY(ctx.check());
      std::vector<char>& buf = bufs[cur];
      const size_t n = KILN_TRY(readFull(content, buf));
      if (n == 0) break;
      EVP_DigestUpdate(md.get(), buf.data(), n);
      if (writing.valid()) KILN_TRY(writing.get());
      writing = std::async(std::launch::async | std::launch::deferred, [&fd, &path, data = buf.data(), n, offset = total] {
        return writeSparse(fd.get(), data, n, offset, path);
      });
      total += n;
      cur ^= 1;
      if (n < kUploadBuffer) break;  // the stream ended
    }
    if (writing.valid()) KILN_TRY(writing.get());
    // Skipped zeros at the end still count: the file is as long as the
    // stream.
    if (::ftruncate(fd.get(), static_cast<off_t>(total)) != 0) return failErrno(errno, "write " + path);
    // On disk before the caller renames it into place and records it: a
    // crash never leaves a record of an item whose content was lost.
    if (::fsync(fd.get()) != 0) return failErrno(errno, "sync " + path);
    if (::close(fd.release()) != 0) return failErrno(errno, "write " + path);
    return total;
  };
  auto total = body();
  if (!total) {
    fd.reset();
    (void)storage::RemoveFile(path);
    return fail(std::move(total).error());
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  return Written{*total, hexEncode(std::string_view(reinterpret_cast<const char*>(digest), len))};
}

}  // namespace kiln::modules::media
