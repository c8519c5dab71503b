#include "auth/secret.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "core/fd.h"
#include "core/text.h"
#include "core/uuid.h"
#include "storage/storage.h"

namespace kiln::auth {

namespace {

// Outcome of one attempt to create the secret file.
enum class Created { Yes, AlreadyThere };

// Writes `secret` to a private temporary file beside `path` and hard-links
// it to `path`. link() refuses an existing target, which makes the creation
// exclusive, and the target appears with its full content at once, so a
// process that loses the race never reads a partial secret.
Result<Created> createExclusive(const std::string& path, std::string_view secret) {
  const std::filesystem::path target(path);
  const std::string tmp =
      (target.parent_path() / ("." + target.filename().string() + ".tmp-" + hexEncode(randomBytes(6)))).string();
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return failErrno(errno, fmt::format("create {}", tmp));

  struct Cleanup {
    const std::string& path;
    ~Cleanup() { ::unlink(path.c_str()); }
  } cleanup{tmp};

  if (::fchmod(fd.get(), 0600) != 0) return failErrno(errno, fmt::format("chmod {}", tmp));
  if (auto st = writeAll(fd.get(), secret); !st) {
    return failErrno(st.error().sysErrno(), fmt::format("write {}", tmp));
  }
  if (::fsync(fd.get()) != 0) return failErrno(errno, fmt::format("sync {}", tmp));
  if (::close(fd.release()) != 0) return failErrno(errno, fmt::format("close {}", tmp));
  if (::link(tmp.c_str(), path.c_str()) != 0) {
    if (errno == EEXIST) return Created::AlreadyThere;
    return failErrno(errno, fmt::format("create {}", path));
  }
  return Created::Yes;
}

}  // namespace

Result<std::string> LoadOrCreateSecret(const std::string& path) {
  // Each round either reads an existing file or creates one; a lost race
  // sends us back to reading the winner's file.
  for (int round = 0; round < 100; ++round) {
    auto data = storage::ReadFile(path);
    if (data) {
      if (data->size() < kSecretSize) {
        return failf("jwt secret at {} is shorter than {} bytes; delete it to regenerate", path, kSecretSize);
      }
      return std::move(*data);
    }
    if (data.error().sysErrno() != ENOENT) return fail(std::move(data).error());

    std::string secret = randomBytes(kSecretSize);
    auto created = KILN_TRY(createExclusive(path, secret));
    if (created == Created::Yes) return secret;
  }
  return failf("create {}: the file keeps appearing and disappearing", path);
}

}  // namespace kiln::auth
