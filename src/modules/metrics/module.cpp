/*
 * Declares the metrics endpoints and the shape of their samples as documentation only: each
 * operation is added with its route, access level and response but no handler. registerRoutes
 * reaches the API through the record that module() returns. Its dependencies argument is unnamed
 * because nothing here runs against an Engine yet.
 */
#include "modules/metrics/module.h"

#include "api/docs.h"
#include "api/operations.h"

namespace kiln::modules::metrics {

namespace {

using api::Access;
namespace docs = api::docs;

Status registerRoutes(api::Operations& ops, const api::ResourceDeps&) {
  using docs::integer;
  using docs::number;
  // The operation below names this schema as "[MetricPoint]", so a rename has to be made in both
  // places.
  KILN_TRY(ops.addSchema("MetricPoint", docs::object("A metric sample.",
                                                     {{"ts", integer("Time.")},
                                                      {"cpu_percent", number("CPU use in percent.")},
                                                      {"memory_bytes", integer("Memory used.")},
                                                      {"memory_total", integer("Memory total.")},
                                                      {"rx_bytes", integer("Bytes received.")},
                                                      {"tx_bytes", integer("Bytes sent.")},
                                                      {"rx_bytes_ps", number("Bytes received per second.")},
                                                      {"tx_bytes_ps", number("Bytes sent per second.")}})));
  // Not built yet: no handlers.
  KILN_TRY(ops.add(
      {{"GET", "/metrics", "metricsHistory", Access::User},
       {.tag = "host",
        .description = "Returns metric samples of the host, a VM or an interface over a time range.",
        .response = "[MetricPoint]",
        .query = {{"scope", {{"type", "string"}, {"enum", {"host", "vm", "interface"}}}, "What was measured."},
                  {"target", {{"type", "string"}}, "\"host\", a VM id or an interface name."},
                  {"range", {{"type", "string"}, {"enum", {"1h", "6h", "24h", "7d"}}, {"default", "1h"}},
                   "Time span."}}}}));
  // Answers bare names, so unlike the history it needs no schema of its own.
  KILN_TRY(ops.add({{"GET", "/metrics/interfaces", "metricInterfaces", Access::User},
                    {.tag = "host",
                     .description = "Lists the interface names that have metric samples.",
                     .response = "text[]"}}));
  return {};
}

}  // namespace

const Module& module() {
  // Built on the first call and kept until the program exits, so the reference stays valid. Parts
  // not named here are empty functions, which callers have to test before calling, as
  // engineServices does.
  static const Module m{
      .name = "metrics",
      .routes = registerRoutes,
  };
  return m;
}

}  // namespace kiln::modules::metrics
