/*
 * Connects the daemon's TLS provider to the HTTP API, the command line and the background runner
 * through one Module record. makeProvider builds the provider from the command-line pair or the
 * settings file. The API handlers then find it again through the resource deps, and the background
 * hook runs its loop. An update passes through two checks: parseUpdate looks only at the JSON's
 * shape, and Provider::Apply judges what the values mean. The status command takes a separate
 * path, loading the settings itself and inspecting them without a running provider.
 */
#include "modules/tls/module.h"

#include <fmt/format.h>

#include "api/docs.h"
#include "api/domains.h"
#include "api/errors.h"
#include "api/json_io.h"
#include "api/operations.h"
#include "api/resource_deps.h"
#include "cli/root.h"
#include "cli/tree.h"
#include "config/settings.h"
#include "modules/tls/provider.h"

namespace kiln::modules::tls {

namespace {

using api::Access;
using api::Request;
using api::Response;
namespace docs = api::docs;

// The same name that registerDomains gives its route; the PUT operation carries it, so the two
// strings have to stay equal.
constexpr std::string_view kTLSDomain[] = {"tls"};

// The daemon's provider, or null when it serves plain HTTP.
Provider* providerOf(const api::ResourceDeps& deps) { return dynamic_cast<Provider*>(deps.certificates.get()); }

// Shared by both handlers, so reading and changing give the same 409 when there is no provider.
Response disabled() { return api::errorResponse(409, "tls is disabled"); }

// Also serves the "tls" domain route, so both places return the same JSON. The request is not
// looked at.
Response getTLS(const api::ResourceDeps& deps, Request&) {
  Provider* p = providerOf(deps);
  if (!p) return disabled();
  return api::writeJSON(200, p->View());
}

// The body of an update; nullopt when it is not one.
std::optional<Update> parseUpdate(const Request& req) {
  // This key list covers the top level only; the nested acme object gets its own list below. A new
  // field has to be added to the matching list as well as to the code that reads it.
  auto body = api::readJSON(req, {"mode", "cert_pem", "key_pem", "acme"});
  if (!body) return std::nullopt;
  // Copies an optional string field. An absent or null key counts as success and leaves `out`
  // empty; only a present value of another type gives false. {"mode": null} and {} therefore parse
  // alike, while {"mode": 5} is refused.
  auto text = [](const nlohmann::json& o, const char* key, std::string& out) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  // Fields that were not sent stay empty strings, and Provider::Apply decides what empty means for
  // each mode. A missing mode gets through here and is refused there as unknown.
  Update u;
  if (!text(*body, "mode", u.mode) || !text(*body, "cert_pem", u.cert_pem) || !text(*body, "key_pem", u.key_pem)) {
    return std::nullopt;
  }
  // A null acme is treated like an absent one and leaves `u.acme` unset.
  if (auto it = body->find("acme"); it != body->end() && !it->is_null()) {
    if (!it->is_object()) return std::nullopt;
    if (!api::rejectUnknownKeys(*it, {"directory", "email", "domains", "http_addr", "ca_pem", "eab_kid", "eab_key"})) {
      return std::nullopt;
    }
    ACMEUpdate a;
    if (!text(*it, "directory", a.directory) || !text(*it, "email", a.email) || !text(*it, "http_addr", a.http_addr) ||
        !text(*it, "ca_pem", a.ca_pem) || !text(*it, "eab_kid", a.eab_kid) || !text(*it, "eab_key", a.eab_key)) {
      return std::nullopt;
    }
    // The size is checked before any element is copied: 100 names pass, 101 refuse the whole body.
    // An empty array is accepted here, and blank names are dropped later, when the provider
    // resolves the update.
    if (auto d = it->find("domains"); d != it->end() && !d->is_null()) {
      if (!d->is_array() || d->size() > 100) return std::nullopt;
      for (const auto& v : *d) {
        if (!v.is_string()) return std::nullopt;
        a.domains.push_back(v.get<std::string>());
      }
    }
    // Set even for an empty object, so {"acme": {}} reaches the provider as settings full of empty
    // fields, whereas a missing acme arrives as nullopt, which the acme mode refuses outright.
    u.acme = std::move(a);
  }
  return u;
}

// Answers 400 for a body of the wrong shape and leaves errors about the values to Apply, whose
// tagged errors go through errorResponse. The view is taken after Apply succeeds, so the caller
// sees the new settings in the reply.
Response updateTLS(const api::ResourceDeps& deps, Request& req) {
  Provider* p = providerOf(deps);
  if (!p) return disabled();
  auto update = parseUpdate(req);
  if (!update) return api::errorResponse(400, "invalid request");
  if (auto st = p->Apply(*update); !st) return api::errorResponse(req, st.error());
  return api::writeJSON(200, p->View());
}

// Describes the JSON shapes, then adds the two operations that refer to them by name. The names
// are plain strings, so renaming a schema means changing its uses too. KILN_TRY returns at the
// first failed registration, leaving the rest undone.
Status registerRoutes(api::Operations& ops, const api::ResourceDeps& deps) {
  using docs::boolean;
  using docs::object;
  using docs::str;
  using docs::strList;
  // Replaces the schema's single type with a pair: nullable(str(...), "string") yields "type":
  // ["string", "null"]. It is needed where Provider::View emits null (not_after) and where
  // parseUpdate accepts it (acme).
  auto nullable = [](nlohmann::ordered_json s, const char* type) { return docs::with(std::move(s), {{"type", {type, "null"}}}); };
  KILN_TRY(ops.addSchema(
      "TLSCertificate",
      object("One certificate the daemon may serve.",
             {{"name", str("\"fallback\" or the domain.")},
              {"source", docs::with(str("Where it comes from."), {{"enum", {"self-signed", "file", "acme"}}})},
              {"issuer", str("The issuer's distinguished name (RFC 2253), empty when there is no certificate yet.")},
              {"not_after", nullable(str("End of validity (RFC 3339 date and time); null when there is none."), "string")},
              {"ready", boolean("A certificate is present and not expired.")},
              {"error", str("The last failure to obtain it, empty when none.")}})));
  // Has to match the object built by Provider::View key for key. The binding key itself has no
  // field here, only the flag has_eab_key.
  KILN_TRY(ops.addSchema(
      "TLSView",
      object("TLS settings and the state of every certificate.",
             {{"mode", docs::with(str("Where certificates come from."), {{"enum", {"self-signed", "file", "acme"}}})},
              {"locked", boolean("Set by --tls-cert and --tls-key on the command line: changes are refused.")},
              {"error", str("Why the ACME challenge listener is not listening, empty when it is.")},
              {"cert_pem", str("The configured certificate file's text, empty when none.")},
              {"acme", object("ACME settings (defaults shown when none are set).",
                              {{"directory", str("Directory URL of the certificate authority.")},
                               {"email", str("Account contact address.")},
                               {"domains", strList("Names certified.")},
                               {"http_addr", str("Address of the HTTP-01 challenge listener.")},
                               {"ca_pem", str("The configured CA bundle's text, empty when none.")},
                               {"eab_kid", str("External account binding key id.")},
                               {"has_eab_key", boolean("An external account binding key is stored (it is never shown).")}})},
              {"certificates", docs::listOf(docs::ref("TLSCertificate"), "The fallback first, then one per domain.")}})));
  // Has to match the keys parseUpdate accepts. It differs from TLSView on purpose: key_pem and
  // eab_key can be sent but are not part of the view.
  KILN_TRY(ops.addSchema(
      "TLSUpdate",
      object("TLS changes.",
             {{"mode", docs::with(str("Certificate source."), {{"enum", {"self-signed", "file", "acme"}}})},
              {"cert_pem", str("Certificate chain, leaf first (mode \"file\"; empty keeps the uploaded one).")},
              {"key_pem", str("Private key of the certificate (mode \"file\").")},
              {"acme", nullable(object("ACME settings (mode \"acme\").",
                                       {{"directory", str("Directory URL (https); empty: the public default.")},
                                        {"email", str("Account e-mail.")},
                                        {"domains", strList("Fully qualified names to certify.")},
                                        {"http_addr", str("Challenge listener address (host:port); empty: \":80\".")},
                                        {"ca_pem", str("PEM bundle of a private CA; empty: system roots only.")},
                                        {"eab_kid", str("EAB key id.")},
                                        {"eab_key", str("EAB HMAC key, unpadded base64url; empty keeps the stored "
                                                        "one for the same key id.")}}),
                                "object")}})));
  // The handler keeps a reference to `deps`, not a copy, so `deps` must outlive the registered
  // operations. The same holds for the PUT handler and the domain route.
  KILN_TRY(ops.add({{"GET", "/tls", "getTLS", Access::User},
                    {.tag = "tls",
                     .description = "Returns the daemon's TLS settings and the state of every certificate it may serve.",
                     .response = "TLSView",
                     .errors = {{409, "tls is disabled (the daemon serves plain HTTP)"}}},
                    [&deps](Request& req) { return getTLS(deps, req); }}));
  // Needs Access::Admin where the GET is open to Access::User. It is marked kMayBlock because
  // applying an update reads and writes files before the reply is sent.
  KILN_TRY(ops.add({{"PUT", "/tls", "updateTLS", Access::Admin, api::kMayBlock, kTLSDomain},
                    {.tag = "tls",
                     .description = "Changes where the daemon's certificates come from (self-signed, uploaded files "
                                    "or ACME); the next TLS handshake uses the new settings. Call getTLS to follow "
                                    "an ACME certificate as it is obtained.",
                     .request = "TLSUpdate",
                     .response = "TLSView",
                     .errors = {{400, "invalid tls settings: the cause"},
                                {409, "tls is disabled, or tls is set by --tls-cert and --tls-key on the command line"}},
                     .expose = false},
                    [&deps](Request& req) { return updateTLS(deps, req); }}));
  return {};
}

Status registerDomains(api::Domains& domains, const api::ResourceDeps& deps) {
  return domains.addRoute("tls", [&deps](Request& req) { return getTLS(deps, req); });
}

// "%-30s  %-11s  expires %s  issuer %s" or "%-30s  %-11s  pending".
void printCertificates(std::FILE* out, const std::vector<certs::Certificate>& list) {
  for (const auto& c : list) {
    // An entry that is not ready has no expiry or issuer printed, since those fields may still be
    // unset.
    if (c.ready) {
      std::time_t t = std::chrono::system_clock::to_time_t(c.notAfter);
      std::tm tm{};
      // Converts in UTC, so the printed day can differ from the local one near midnight.
      gmtime_r(&t, &tm);
      // A date such as 2035-06-01 takes 10 characters plus the terminator, which fits in 16.
      char date[16];
      std::strftime(date, sizeof date, "%Y-%m-%d", &tm);
      fmt::print(out, "{:<30}  {:<11}  expires {}  issuer {}\n", c.name, c.source, date, c.issuer);
    } else {
      fmt::print(out, "{:<30}  {:<11}  pending\n", c.name, c.source);
    }
  }
}

// The action captures `cfg` by reference and reads cfg.Paths only when the command runs, so `cfg`
// must still exist then.
void addCommands(cli::Command& root, cli::CLIConfig& cfg) {
  cli::Command& tls = cli::group(root, "tls", "inspect the certificates served by the web UI and API");
  cli::leaf(tls, "status", "print the configured certificates and their expiry", cli::ArgRule::none(),
            [&cfg](cli::Invocation& inv) -> Status {
              auto settings = config::LoadSettings(*cfg.Paths);
              if (!settings) return fail(settings.error().wrap("read " + cfg.Paths->ConfigPath()));
              // A settings file without a tls section is inspected as default settings, the same
              // fallback makeProvider uses, so both start from equal input.
              auto list = KILN_TRY(Provider::Inspect(*cfg.Paths, settings->tls.value_or(config::TLSSettings{})));
              printCertificates(inv.out, list);
              return {};
            });
}

// Chooses between a locked provider and one that follows the settings file. Giving either flag
// selects the locked path, and the settings file is then not read here.
Result<std::shared_ptr<api::CertificateProvider>> makeProvider(const Context& ctx, const TlsRequest& r) {
  std::shared_ptr<Provider> p;
  if (!r.cert.empty() || !r.key.empty()) {
    // Reached when at least one flag is set, so this catches exactly the case of a certificate
    // without its key or a key without its certificate.
    if (r.cert.empty() || r.key.empty()) return fail("--tls-cert and --tls-key must be provided together");
    p = KILN_TRY(Provider::NewLocked(r.paths, r.cert, r.key, r.addr));
  } else {
    auto settings = config::LoadSettings(r.paths);
    if (!settings) return fail(settings.error().wrap("read " + r.paths.ConfigPath()));
    p = KILN_TRY(Provider::New(r.paths, settings->tls.value_or(config::TLSSettings{}), r.addr));
  }
  // Has to come before the return, which moves `p` away and leaves it null.
  ctx.logger().info("tls certificates", {{"mode", p->Mode()}});
  return std::shared_ptr<api::CertificateProvider>(std::move(p));
}

}  // namespace

// The record is a function-local static, built on the first call; later calls return a reference
// to the same object.
const Module& module() {
  static const Module m{
      .name = "tls",
      .routes = registerRoutes,
      .commands = addCommands,
      .domains = registerDomains,
      // The certificate manager's loop: ACME issuance and renewal, and the
      // challenge listener.
      .background =
          [](const Context& ctx, const Background& bg) {
            // Without a provider the hook returns at once; otherwise it stays in Run until `ctx`
            // ends.
            if (Provider* p = providerOf(bg.resources)) p->Run(ctx);
          },
      .certificates = makeProvider,
  };
  return m;
}

}  // namespace kiln::modules::tls
