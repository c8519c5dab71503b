#include "modules/tls/module.h"

#include "api/docs.h"
#include "api/operations.h"
#include "cli/root.h"
#include "cli/tree.h"
#include "config/settings.h"

namespace kiln::modules::tls {

namespace {

using api::Access;
namespace docs = api::docs;

Status registerRoutes(api::Operations& ops, const api::ResourceDeps&) {
  using docs::object;
  using docs::str;
  using docs::strList;
  KILN_TRY(ops.addSchema("TLSView", docs::openObject("TLS settings and certificate state.")));
  KILN_TRY(ops.addSchema(
      "TLSUpdate",
      object("TLS changes.",
             {{"mode", str("Certificate source.")},
              {"cert_pem", str("Certificate.")},
              {"key_pem", str("Private key.")},
              {"acme", docs::with(object("ACME settings.", {{"directory", str("Directory URL.")},
                                                            {"email", str("Account e-mail.")},
                                                            {"domains", strList("Domains.")},
                                                            {"http_addr", str("Challenge listener address.")},
                                                            {"ca_pem", str("PEM bundle of a private CA.")},
                                                            {"eab_kid", str("EAB key id.")},
                                                            {"eab_key", str("EAB key.")}}),
                                  {{"type", {"object", "null"}}})}})));
  // Not built yet: no handlers.
  KILN_TRY(ops.add({{"GET", "/tls", "getTLS", Access::User},
                    {.tag = "tls",
                     .description = "Returns the daemon's TLS settings and certificate state.",
                     .response = "TLSView"}}));
  KILN_TRY(ops.add({{"PUT", "/tls", "updateTLS", Access::Admin},
                    {.tag = "tls",
                     .description = "Changes the daemon's TLS settings (self-signed, files or ACME).",
                     .request = "TLSUpdate",
                     .response = "TLSView",
                     .expose = false}}));
  return {};
}

void addCommands(cli::Command& root, cli::CLIConfig& cfg) {
  cli::Command& tls = cli::group(root, "tls", "inspect the certificates served by the web UI and API");
  cli::leaf(tls, "status", "print the configured certificates and their expiry", cli::ArgRule::none(),
            [&cfg](cli::Invocation& inv) -> Status {
              auto settings = config::LoadSettings(*cfg.Paths);
              if (!settings) return fail(settings.error().wrap("read " + cfg.Paths->ConfigPath()));
              return cli::notImplemented(inv);
            });
}

}  // namespace

const Module& module() {
  static const Module m{
      .name = "tls",
      .routes = registerRoutes,
      .commands = addCommands,
  };
  return m;
}

}  // namespace kiln::modules::tls
