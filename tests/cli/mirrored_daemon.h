// A daemon that creates VMs from kImage: a temporary directory whose
// processes (the daemon, QEMU) end with it, a catalog mirror serving the
// image (4 MiB of zeros, a disk that boots to the firmware only) and
// `kiln serve` started beside it with the first administrator's password.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/daemon_support.h"
#include "support/mirror.h"
#include "vm/driver_support.h"

namespace kiln::test {

struct MirroredDaemon {
  MirroredDaemon() {
    mirror.serve(kImage, std::string(4 << 20, '\0'));
    daemon.emplace(tmp, std::vector<std::string>{"--reconcile=false"}, kPassword,
                   std::vector<std::string>{mirror.env()});
    port = daemon->waitReady();
  }

  TempDir tmp;
  vm::testing::ProcessGuard guard{tmp.path()};  // also ends the daemon
  CatalogMirror mirror;
  std::optional<Daemon> daemon;
  uint16_t port = 0;  // 0 when the daemon did not start
};

}  // namespace kiln::test
