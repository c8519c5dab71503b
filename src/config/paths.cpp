/*
 * Derives each location kiln uses from one data directory and prepares those places on disk.
 * Resolve chooses the root and makes it absolute; the path methods then join names to it and touch
 * no files. EnsureDirs does the disk work: it moves an old run directory through migrateRunDir
 * first and creates the layout afterwards. That order is needed, because the move is skipped as
 * soon as something exists at the new place.
 */
#include "config/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "core/path.h"
#include "core/text.h"
#include "core/uuid.h"
#include "platform/platform.h"
#include "storage/storage.h"

namespace kiln::config {

namespace {

std::string join(const std::string& dir, const std::string& name) { return joinPath(dir, name); }

// Absolute input is only cleaned; anything else is joined to the working directory, so "data" in
// /srv becomes /srv/data. ERANGE means the buffer is too small and doubles it; other errors end
// the loop.
Result<std::string> absolutePath(const std::string& p) {
  if (!p.empty() && p.front() == '/') return cleanPath(p);
  std::string cwd(4096, '\0');
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return failErrno(errno, "getwd");
    cwd.resize(cwd.size() * 2);
  }
  // Cuts the buffer at getcwd's terminator; otherwise the unused zero bytes would stay inside the
  // path.
  cwd.resize(std::char_traits<char>::length(cwd.c_str()));
  return join(cwd, p);
}

// Whether anything (a link included) exists at `path`. Errors other than
// "does not exist" count as existing: nothing is moved over what cannot be
// examined.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

}  // namespace

std::string Paths::VMsDir() const { return join(Root, "vms"); }
std::string Paths::ManifestPath(const std::string& id) const { return join(VMsDir(), id + ".yml"); }
std::string Paths::NetworksDir() const { return join(Root, "networks"); }
std::string Paths::ImagesDir() const { return join(Root, "images"); }
std::string Paths::TemplatesDir() const { return join(Root, "templates"); }
std::string Paths::DisksDir() const { return join(Root, "disks"); }
std::string Paths::VMDiskDir(const std::string& id) const { return join(DisksDir(), id); }
std::string Paths::BackupsDir() const { return join(Root, "backups"); }
std::string Paths::VMBackupDir(const std::string& id) const { return join(BackupsDir(), id); }
std::string Paths::FirmwareDir() const { return join(Root, "firmware"); }
std::string Paths::DBPath() const { return join(Root, "web.db"); }
std::string Paths::InitMarkerPath() const { return join(Root, ".initialized"); }
std::string Paths::TLSCertPath() const { return join(Root, "tls.crt"); }
std::string Paths::TLSKeyPath() const { return join(Root, "tls.key"); }
std::string Paths::TLSDir() const { return join(Root, "tls"); }
std::string Paths::ConfigPath() const { return join(Root, "config.yaml"); }
std::string Paths::JWTSecretPath() const { return join(Root, "jwt.secret"); }

// Four digest bytes give the eight hex digits. The hash covers the text of `root` as it stands, so
// two spellings of one directory yield two names.
std::string runDirName(const std::string& root) {
  return "kiln-" + hexEncode(sha256(root).substr(0, 4));
}

std::string oldRunDir(const std::string& root) { return join("/tmp", runDirName(root)); }

std::string Paths::RunDir() const {
  // The override is returned as given: no per-root name is appended, and a relative value stays
  // relative.
  if (const char* dir = std::getenv("KILN_WORKDIR"); dir != nullptr && *dir != '\0') return dir;
  return join(platform::isRoot() ? "/var/run" : "/tmp", runDirName(Root));
}

std::string Paths::VMRunDir(const std::string& id) const { return join(RunDir(), id); }
std::string Paths::USBRunDir() const { return join(RunDir(), "usb"); }

Status migrateRunDir(const Paths& paths) {
  const std::string from = oldRunDir(paths.Root);
  const std::string to = paths.RunDir();
  // Without an override, a user other than root gets the same /tmp path twice and stops here.
  if (cleanPath(from) == cleanPath(to)) return {};

  struct stat st {};
  // lstat does not follow links, so the link left by an earlier move is not taken for a directory
  // and a repeated call does nothing.
  if (::lstat(from.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  // rename would silently replace an empty directory at the target, hence the check beforehand.
  if (exists(to)) return {};

  if (::rename(from.c_str(), to.c_str()) != 0) {
    return failErrno(errno, fmt::format("rename {} {}", from, to));
  }
  // The link lives in /tmp, so it must not depend on the working directory
  // of whoever resolved a relative KILN_WORKDIR.
  std::string target = to;
  if (auto abs = absolutePath(to)) target = *abs;
  while (::symlink(target.c_str(), from.c_str()) != 0) {
    if (errno == EINTR) continue;
    return failErrno(errno, fmt::format("symlink {} {}", target, from));
  }
  return {};
}

Status Paths::EnsureDirs() const {
  if (auto st = migrateRunDir(*this); !st) {
    return fail(std::move(st).error().wrap(fmt::format("move {}", oldRunDir(Root))));
  }
  // Root comes before the directories inside it. The first failure ends the loop and leaves those
  // already made.
  const std::string dirs[] = {
      Root,       VMsDir(),     NetworksDir(), ImagesDir(), TemplatesDir(),
      DisksDir(), BackupsDir(), FirmwareDir(), RunDir(),
  };
  for (const auto& dir : dirs) {
    if (auto st = storage::EnsurePrivateDir(dir); !st) {
      return fail(std::move(st).error().wrap(fmt::format("mkdir {}", dir)));
    }
  }
  return {};
}

Result<Paths> Resolve(const std::string& dir) {
  std::string chosen = dir;
  if (chosen.empty()) {
    // A variable that is set but empty leaves `chosen` empty, so the platform default still
    // applies.
    if (const char* env = std::getenv("KILN_DATA_DIR"); env != nullptr) chosen = env;
  }
  if (chosen.empty()) chosen = platform::defaultDataDir();
  auto abs = absolutePath(chosen);
  if (!abs) return fail(std::move(abs).error().wrap(fmt::format("resolve data dir {}", quote(chosen))));
  return Paths{*abs};
}

}  // namespace kiln::config
