// The daemon: `kiln serve` brings up the signing secret, the first
// administrator, the job service and the API server, serves HTTP until
// SIGINT or SIGTERM and then shuts down in order.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "api/resource_handlers.h"
#include "api/server.h"
#include "api/streams.h"
#include "config/paths.h"
#include "core/context.h"
#include "core/embedded.h"
#include "core/error.h"
#include "modules/module.h"

namespace kiln::cli {

struct ServeOptions {
  std::string addr = ":8080";  // "host:port"; an empty host means every address
  std::string devDir;          // serve the web UI from this directory
  // The web UI built into the executable, served when no devDir is given
  // (empty: the daemon serves the API alone).
  std::span<const EmbeddedFile> builtinUI;
  bool reconcile = true;       // queue a "boot.reconcile" job at start
  bool tls = true;
  std::string tlsCert, tlsKey;
  // The value of KILN_ADMIN_PASSWORD (empty when unset).
  std::string adminPassword;
  // The modules whose actions and routes the daemon serves.
  modules::ModuleList modules;
};

// How long requests in progress may take to finish at shutdown.
inline constexpr std::chrono::seconds kShutdownGrace{10};

// Splits a listen address into host and port: ":8080" -> ("", 8080),
// "127.0.0.1:0" -> ("127.0.0.1", 0), "[::1]:80" -> ("::1", 80). Fails with
// "invalid listen address %q" otherwise.
Result<std::pair<std::string, uint16_t>> splitListenAddress(std::string_view addr);

// The daemon's API handlers: accounts, jobs, live streams and every
// module's routes.
Result<api::Routes> daemonRoutes(const api::ResourceDeps& resources, std::shared_ptr<const api::StreamDeps> streams,
                                 modules::ModuleList modules);

// Runs the daemon until SIGINT, SIGTERM or the end of `ctx`; returns the
// result of serving (success after an orderly shutdown).
Status Serve(const Context& ctx, const config::Paths& paths, const ServeOptions& opts);

}  // namespace kiln::cli
