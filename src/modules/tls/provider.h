// The daemon's TLS provider: wraps the certificate manager, turns the TLS
// settings of config.yaml into the manager's, lets an administrator switch
// between a self-signed certificate, uploaded files and ACME, writes the
// uploaded material into the data directory, saves the new settings, and
// shows a read-only view of them. Certificate and key given on the
// command line lock it.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/tls.h"
#include "config/paths.h"
#include "config/settings.h"
#include "core/context.h"
#include "core/error.h"
#include "modules/tls/certs.h"

namespace kiln::modules::tls {

extern const ErrorTag kLocked;   // "tls is set by --tls-cert and --tls-key on the command line" (Conflict)
extern const ErrorTag kInvalid;  // "invalid tls settings" (InvalidArgument)

struct ACMEUpdate {
  std::string directory, email;
  std::vector<std::string> domains;
  std::string http_addr, ca_pem, eab_kid, eab_key;
};

struct Update {
  std::string mode, cert_pem, key_pem;
  std::optional<ACMEUpdate> acme;
};

// The manager's settings of a settings file's tls section.
certs::Settings managerSettings(const config::TLSSettings& tls);

class Provider : public api::CertificateProvider {
 public:
  // The provider over the settings (the manager validates them and makes
  // the fallback certificate when needed). `httpsAddr`: the daemon's
  // listen address, for the challenge port's redirects.
  static Result<std::shared_ptr<Provider>> New(const config::Paths& paths, config::TLSSettings settings,
                                               std::string httpsAddr, certs::Options options = {});
  // Certificate and key from the command line: changes are refused.
  static Result<std::shared_ptr<Provider>> NewLocked(const config::Paths& paths, std::string cert, std::string key,
                                                     std::string httpsAddr);
  // The state of every certificate the settings describe, from a manager
  // that is never started.
  static Result<std::vector<certs::Certificate>> Inspect(const config::Paths& paths, const config::TLSSettings& settings);

  // The manager's background work, until `ctx` ends.
  void Run(const Context& ctx) { certs_->Run(ctx); }

  api::TlsOptions tlsOptions() override;
  // "acme", "file" or "self-signed".
  std::string Mode() const;
  bool locked() const { return locked_; }
  nlohmann::json View() const;
  Status Apply(const Update& update);

 private:
  Provider(config::Paths paths, std::unique_ptr<certs::Provider> certs, config::TLSSettings settings, bool locked)
      : paths_(std::move(paths)), certs_(std::move(certs)), locked_(locked), settings_(std::move(settings)) {}
  Result<config::TLSSettings> resolve(const Update& update) const;

  const config::Paths paths_;
  const std::unique_ptr<certs::Provider> certs_;
  const bool locked_;
  mutable std::mutex mu_;
  config::TLSSettings settings_;
};

}  // namespace kiln::modules::tls
