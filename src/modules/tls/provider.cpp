/*
 * Sits between the saved TLS settings and the certificate manager that does the actual work. The
 * factories translate paths and settings into the manager's own types and build a Provider around
 * it. An update goes through Apply, which resolves it into new settings, hands them to the
 * manager, then keeps and saves them. View and Mode report the current state. The settings are
 * shared between threads and guarded by a mutex, while the lock flag and paths never change after
 * construction.
 */
#include "modules/tls/provider.h"

#include <algorithm>
#include <filesystem>

#include "core/text.h"
#include "modules/tls/pem.h"
#include "storage/storage.h"

namespace kiln::modules::tls {

// The tag's name doubles as the message text, and errors point at these objects, so they have to
// live as long as the program.
const ErrorTag kLocked{"tls is set by --tls-cert and --tls-key on the command line", ErrorKind::Conflict};
const ErrorTag kInvalid{"invalid tls settings", ErrorKind::InvalidArgument};

namespace {

// Overwrites the directory, the fallback pair and the address, whatever the caller put there;
// other options pass through unchanged.
certs::Options managerOptions(const config::Paths& paths, std::string httpsAddr, certs::Options o) {
  o.dir = paths.Root;
  o.fallbackCert = paths.TLSCertPath();
  o.fallbackKey = paths.TLSKeyPath();
  o.httpsAddr = std::move(httpsAddr);
  return o;
}

// A missing or unreadable file reads as empty text instead of an error, so View still works when a
// configured file is gone.
std::string readText(const std::string& path) {
  if (path.empty()) return "";
  auto text = storage::ReadFile(path);
  return text ? *text : "";
}

std::string tlsFile(const config::Paths& paths, const char* name) {
  return (std::filesystem::path(paths.TLSDir()) / name).string();
}

// Puts the tag's name before the cause, as in "invalid tls settings: acme settings are required",
// and attaches the tag so callers can recognise the kind.
Error invalid(const Error& cause) {
  return Error(fmt::format("{}: {}", kInvalid.name, cause.message()), &kInvalid);
}

}  // namespace

// The file paths are copied as they are, and the ACME part is set only when the settings have one.
// Callers can pass temporary settings, since the result holds its own copies.
certs::Settings managerSettings(const config::TLSSettings& tls) {
  certs::Settings s{.certFile = tls.cert, .keyFile = tls.key};
  if (tls.acme) {
    const auto& a = *tls.acme;
    s.acme = certs::ACME{.directory = a.directory,
                         .email = a.email,
                         .domains = a.domains,
                         .challengeAddr = a.http_addr,
                         .caFile = a.ca,
                         .eabKid = a.eab_kid,
                         .eabKey = a.eab_key};
  }
  return s;
}

Result<std::shared_ptr<Provider>> Provider::New(const config::Paths& paths, config::TLSSettings settings,
                                                std::string httpsAddr, certs::Options options) {
  // The manager's settings are derived here, before the next statement moves `settings` into the
  // Provider; the two cannot be swapped. A manager that refuses the settings means no Provider is
  // made.
  auto certs = KILN_TRY(certs::Provider::New(managerOptions(paths, std::move(httpsAddr), std::move(options)),
                                             managerSettings(settings)));
  return std::shared_ptr<Provider>(new Provider(paths, std::move(certs), std::move(settings), false));
}

Result<std::shared_ptr<Provider>> Provider::NewLocked(const config::Paths& paths, std::string cert, std::string key,
                                                      std::string httpsAddr) {
  // The command-line paths are used where they are, with no copy into the data directory, and the
  // `true` below makes Apply refuse changes.
  config::TLSSettings settings{.cert = std::move(cert), .key = std::move(key)};
  auto certs = KILN_TRY(
      certs::Provider::New(managerOptions(paths, std::move(httpsAddr), {}), managerSettings(settings)));
  return std::shared_ptr<Provider>(new Provider(paths, std::move(certs), std::move(settings), true));
}

Result<std::vector<certs::Certificate>> Provider::Inspect(const config::Paths& paths,
                                                          const config::TLSSettings& settings) {
  // Needs no listen address, because this manager is asked for one report and then destroyed
  // without Run being called.
  auto certs = KILN_TRY(certs::Provider::New(managerOptions(paths, "", {}), managerSettings(settings)));
  return certs->report().certificates;
}

api::TlsOptions Provider::tlsOptions() {
  // The callback asks the manager for each name it is given, so later calls can see certificates
  // changed by Apply. It captures `this`, so the Provider must outlive the returned options.
  return {.choose = [this](std::string_view name) { return certs_->certificate(name); }, .http2 = true};
}

// Derived from the settings on each call, not stored, so it follows every applied update.
std::string Provider::Mode() const {
  std::lock_guard lock(mu_);
  return managerSettings(settings_).Mode();
}

// Copies the settings under the mutex and releases it before reading files and building the JSON,
// so slow file reads do not hold the lock.
nlohmann::json Provider::View() const {
  config::TLSSettings s;
  {
    std::lock_guard lock(mu_);
    s = settings_;
  }
  auto report = certs_->report();
  config::ACMESettings a = s.acme.value_or(config::ACMESettings{});
  nlohmann::json certificates = nlohmann::json::array();
  for (const auto& c : report.certificates) {
    // A default time_point, the epoch, marks an unknown expiry and is shown as null, not as a date
    // in 1970.
    const bool known = c.notAfter != std::chrono::system_clock::time_point{};
    certificates.push_back({{"name", c.name},
                            {"source", c.source},
                            {"issuer", c.issuer},
                            {"not_after", known ? nlohmann::json(pem::rfc3339(c.notAfter)) : nlohmann::json()},
                            {"ready", c.ready},
                            {"error", c.error}});
  }
  // Empty directory and listener fields are shown with their defaults but stay empty in the
  // settings. The binding key is reduced to a yes or no. `locked_` is const and needs no mutex.
  return {{"mode", report.mode},
          {"locked", locked_},
          {"error", report.error},
          {"cert_pem", readText(s.cert)},
          {"acme",
           {{"directory", a.directory.empty() ? std::string(certs::kDefaultDirectory) : a.directory},
            {"email", a.email},
            {"domains", a.domains},
            {"http_addr", a.http_addr.empty() ? std::string(certs::kDefaultChallengeAddr) : a.http_addr},
            {"ca_pem", readText(a.ca)},
            {"eab_kid", a.eab_kid},
            {"has_eab_key", !a.eab_key.empty()}}},
          {"certificates", certificates}};
}

// The settings an update asks for; the files it uploads are written.
Result<config::TLSSettings> Provider::resolve(const Update& u) const {
  // Apply calls this with `mu_` held, because the branches below read settings_. Self-signed
  // returns blank settings, so the earlier file paths and ACME values are forgotten once the
  // update is applied.
  if (u.mode == "self-signed") return config::TLSSettings{};
  if (u.mode == "file") {
    // Keeps the current files only when both texts are empty and a certificate is configured. With
    // just one text sent, the pair goes to the check below instead.
    if (u.cert_pem.empty() && u.key_pem.empty() && !settings_.cert.empty()) {
      return config::TLSSettings{.cert = settings_.cert, .key = settings_.key};
    }
    // Parsed before anything is written, so a refused pair leaves earlier uploads on disk
    // untouched.
    if (auto pair = api::Identity::fromPEM(u.cert_pem, u.key_pem); !pair) {
      return fail(invalid(pair.error().wrap("certificate and key")));
    }
    // The names are fixed, so a new upload replaces the previous one.
    const std::string cert = tlsFile(paths_, "custom.crt");
    const std::string key = tlsFile(paths_, "custom.key");
    KILN_TRY(certs::WriteFile(key, u.key_pem));
    KILN_TRY(certs::WriteFile(cert, u.cert_pem));
    return config::TLSSettings{.cert = cert, .key = key};
  }
  if (u.mode == "acme") {
    if (!u.acme) return fail(invalid(Error("acme settings are required")));
    const ACMEUpdate& in = *u.acme;
    config::ACMESettings a{.directory = std::string(trimSpace(in.directory)),
                           .email = std::string(trimSpace(in.email)),
                           .http_addr = std::string(trimSpace(in.http_addr)),
                           .eab_kid = std::string(trimSpace(in.eab_kid)),
                           .eab_key = std::string(trimSpace(in.eab_key))};
    for (const auto& d : in.domains) {
      // " example.org " is kept as "example.org", and a name of blanks only is dropped.
      if (auto t = trimSpace(d); !t.empty()) a.domains.emplace_back(t);
    }
    // The view does not reveal the key, so a client cannot send it back. With "k1" stored, an
    // update with id "k1" and no key keeps the stored key; one with id "k2" does not inherit it.
    if (a.eab_key.empty() && !a.eab_kid.empty() && settings_.acme && settings_.acme->eab_kid == a.eab_kid) {
      a.eab_key = settings_.acme->eab_key;
    }
    // Validates before the CA bundle is written, so a refused update leaves no file behind. `a.ca`
    // is still empty at this point.
    certs::Settings check;
    check.acme = managerSettings(config::TLSSettings{.acme = a}).acme;
    if (auto st = check.Validate(); !st) return fail(invalid(st.error()));
    // Blank CA text leaves `a.ca` empty, which removes a configured bundle; unlike cert_pem, empty
    // does not mean keep.
    if (!trimSpace(in.ca_pem).empty()) {
      auto blocks = pem::blocks(in.ca_pem);
      // One readable certificate is enough, and other blocks are tolerated. Text with no blocks is
      // refused too, since none_of is true for an empty list.
      if (std::none_of(blocks.begin(), blocks.end(), [](const auto& b) { return b.type == "CERTIFICATE" && b.parsed; })) {
        return fail(invalid(Error("no certificate found in the acme ca bundle")));
      }
      const std::string current = settings_.acme ? settings_.acme->ca : "";
      // A client that sends back the text it got from View keeps the current path, so a bundle
      // configured somewhere else is not replaced by a copy in the TLS directory.
      if (!current.empty() && readText(current) == in.ca_pem) {
        a.ca = current;
      } else {
        a.ca = tlsFile(paths_, "acme-ca.pem");
        KILN_TRY(certs::WriteFile(a.ca, in.ca_pem));
      }
    }
    return config::TLSSettings{.acme = std::move(a)};
  }
  // An empty mode also ends here.
  return fail(invalid(Error(fmt::format("unknown mode {}", quote(u.mode)))));
}

// The order matters: settings_ changes only after resolve and the manager have both succeeded, so
// a refused update leaves the recorded settings as they were. Holding the mutex throughout keeps
// two updates from mixing, as resolve reads settings_ and writes to fixed file names.
Status Provider::Apply(const Update& update) {
  if (locked_) return fail(Error(kLocked.name, &kLocked));
  std::lock_guard lock(mu_);
  auto next = KILN_TRY(resolve(update));
  KILN_TRY(certs_->Apply(managerSettings(next)));
  settings_ = next;
  return config::SaveTLSSettings(paths_, next.cert, next.key, next.acme);
}

}  // namespace kiln::modules::tls
