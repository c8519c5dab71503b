// The data directory (all persistent state) and the run directory (runtime
// state of running VMs), and every path inside them.
#pragma once

#include <string>

#include "core/error.h"

namespace kiln::config {

struct Paths {
  std::string Root;  // absolute path of the data directory

  std::string VMsDir() const;                          // Root/vms
  std::string ManifestPath(const std::string& id) const;  // Root/vms/<id>.yml
  std::string NetworksDir() const;                     // Root/networks
  std::string ImagesDir() const;                       // Root/images
  std::string TemplatesDir() const;                    // Root/templates
  std::string DisksDir() const;                        // Root/disks
  std::string VMDiskDir(const std::string& id) const;  // Root/disks/<id>
  std::string BackupsDir() const;                      // Root/backups
  std::string VMBackupDir(const std::string& id) const;  // Root/backups/<id>
  std::string FirmwareDir() const;                     // Root/firmware
  std::string DBPath() const;                          // Root/web.db
  std::string InitMarkerPath() const;                  // Root/.initialized
  std::string TLSCertPath() const;                     // Root/tls.crt
  std::string TLSKeyPath() const;                      // Root/tls.key
  std::string TLSDir() const;                          // Root/tls
  std::string ConfigPath() const;                      // Root/config.yaml
  std::string JWTSecretPath() const;                   // Root/jwt.secret

  // $KILN_WORKDIR when set and not empty; otherwise "kiln-" and the first
  // eight hex digits of SHA-256(Root), under /var/run for root and /tmp for
  // everybody else.
  std::string RunDir() const;
  std::string VMRunDir(const std::string& id) const;   // RunDir/<id>
  std::string USBRunDir() const;                       // RunDir/usb

  // Moves a run directory left at its old place (/tmp) to RunDir, then
  // creates the layout: Root, vms, networks, images, templates, disks,
  // backups, firmware and RunDir, each a private directory.
  // Failures: "move <old>: ...", "mkdir <dir>: ...".
  Status EnsureDirs() const;
};

// The run directory's name for a data directory ("kiln-1a2b3c4d").
std::string runDirName(const std::string& root);

// Where the run directory used to live for every user: /tmp/<runDirName>.
std::string oldRunDir(const std::string& root);

// The first step of EnsureDirs. When the old run directory is a real
// directory (not a link), differs from RunDir and nothing exists at RunDir,
// renames it to RunDir and leaves a symbolic link to RunDir in its place.
// Otherwise does nothing. Failures: "rename <old> <new>: ...",
// "symlink <new> <old>: ...".
Status migrateRunDir(const Paths& paths);

// Resolves the data directory: `dir` when not empty, else $KILN_DATA_DIR
// when not empty, else the platform default; made absolute against the
// working directory. Failure: "resolve data dir \"<dir>\": ...".
Result<Paths> Resolve(const std::string& dir);

}  // namespace kiln::config
