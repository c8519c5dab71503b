#include "modules/host/module.h"

#include <nlohmann/json.hpp>

#include "api/docs.h"
#include "api/json_io.h"
#include "api/operations.h"
#include "engine/engine.h"
#include "modules/host/console.h"

namespace kiln::modules::host {

namespace {

using api::Access;
namespace docs = api::docs;

api::Response hostInfo(api::Request&) {
  engine::HostInfo h = engine::Engine::Host();
  return api::writeOrderedJSON(200, nlohmann::ordered_json{{"cpus", h.cpus}, {"memory_bytes", h.memory_bytes}});
}

Status registerRoutes(api::Operations& ops, const api::ResourceDeps& deps) {
  KILN_TRY(ops.addSchema("HostInfo", docs::object("The host.",
                                                  {{"cpus", docs::integer("CPU count.")},
                                                   {"memory_bytes", docs::integer("Memory in bytes.")}},
                                                  {"cpus", "memory_bytes"})));
  KILN_TRY(ops.add({{"GET", "/host/console", "hostConsole", Access::WebSocket},
                    {.tag = "host",
                     .description = "WebSocket shell on the host, running as the daemon's user. The first message "
                                    "must be {\"token\": session token}; text messages {\"cols\",\"rows\"} resize the "
                                    "terminal, binary messages are input. Needs the admin role.",
                     .status = 101,
                     .transport = api::Transport::Unsupported},
                    consoleStream(deps)}));
  KILN_TRY(ops.add({{"GET", "/host", "hostInfo", Access::User},
                    {.tag = "host",
                     .description = "Returns the host's CPU count and memory. A good first call to learn the host's "
                                    "capacity.",
                     .response = "HostInfo"},
                    hostInfo}));
  ops.addGuidance("hostInfo tells what the host offers.");
  return {};
}

}  // namespace

const Module& module() {
  static const Module m{
      .name = "host",
      .routes = registerRoutes,
  };
  return m;
}

}  // namespace kiln::modules::host
