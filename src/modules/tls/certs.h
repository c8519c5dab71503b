// The certificate manager: supplies the certificate of every TLS handshake
// of the daemon. It always has a fallback (a certificate and key from
// files, or a self-signed pair it makes itself) and can obtain
// certificates for a list of names from an ACME certificate authority with
// the HTTP-01 challenge, answered on a plain-HTTP listener of its own that
// sends every other request to HTTPS.
//
// Issuance never happens inside a handshake: a background loop (Run)
// issues pending certificates and renews those nearing their end, and a
// handshake uses an ACME certificate only once it is present and valid,
// else the fallback. Settings can be replaced while the daemon runs
// (Apply); the next handshake sees them.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/tls.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"

namespace kiln::modules::tls::certs {

// The directory of the public CA used when ACME settings name none.
inline constexpr std::string_view kDefaultDirectory = "https://acme-v02.api.letsencrypt.org/directory";
inline constexpr std::string_view kDefaultChallengeAddr = ":80";

extern const ErrorTag kInvalidPEM;  // "invalid pem file"

struct ACME {
  std::string directory;  // empty: kDefaultDirectory
  std::string email;
  std::vector<std::string> domains;
  std::string challengeAddr;  // empty: kDefaultChallengeAddr
  std::string caFile;         // extra trusted roots for talking to the CA
  std::string eabKid;
  std::string eabKey;  // unpadded URL-safe Base64

  std::string effectiveDirectory() const { return directory.empty() ? std::string(kDefaultDirectory) : directory; }
  std::string effectiveChallengeAddr() const {
    return challengeAddr.empty() ? std::string(kDefaultChallengeAddr) : challengeAddr;
  }
};

struct Settings {
  std::string certFile, keyFile;  // both or neither
  std::optional<ACME> acme;

  // Every problem, one per line.
  Status Validate() const;
  // "acme", "file" or "self-signed".
  std::string Mode() const;
};

struct Options {
  std::string dir;  // the ACME cache lives below it
  // Default dir/"tls.crt" and dir/"tls.key".
  std::string fallbackCert, fallbackKey;
  // The daemon's HTTPS address, for the challenge port's redirects; may be
  // empty (then other requests there get 404).
  std::string httpsAddr;
  // The background loop's period (zero: 15 minutes).
  std::chrono::milliseconds retryInterval{0};
  // Renewal of an issued certificate is due this long before it ends,
  // less a random part of `renewJitter`; a failed renewal is tried again
  // after a random delay between the two retry bounds; an attempt to get
  // a certificate takes at most `attemptLimit`.
  std::chrono::seconds renewBefore{std::chrono::hours(24 * 30)};
  std::chrono::seconds renewJitter{std::chrono::hours(1)};
  std::chrono::seconds renewRetryMin{std::chrono::minutes(30)};
  std::chrono::seconds renewRetryMax{std::chrono::minutes(60)};
  std::chrono::seconds attemptLimit{std::chrono::minutes(10)};
  Logger logger = Logger::global();
};

// The state of one certificate.
struct Certificate {
  std::string name;    // "fallback" or the domain
  std::string source;  // "self-signed", "file" or "acme"
  std::string issuer;  // distinguished name, RFC 2253 form
  std::chrono::system_clock::time_point notAfter{};
  bool ready = false;  // present, parsable and not expired
  std::string error;   // the domain's last failure
};

struct LogEntry {
  std::chrono::system_clock::time_point time;
  std::string level;  // "info" or "error"
  std::string domain;
  std::string message;
};

struct Report {
  std::string mode;
  std::string error;  // the challenge listener's failure
  std::vector<Certificate> certificates;  // the fallback first, then each domain in order
  std::vector<LogEntry> log;
};

// Trims, removes one trailing ".", lower-cases.
std::string NormalizeDomain(std::string_view text);

// Makes a self-signed ECDSA P-256 pair at the two paths unless both are
// regular files already.
Status EnsureSelfSigned(const std::string& certPath, const std::string& keyPath);

// Writes PEM `bytes` atomically: mode 0600 when a block holds a private
// key, 0644 when it holds certificates, else kInvalidPEM. The parent is
// made (0700) when missing.
Status WriteFile(const std::string& path, std::string_view bytes);

// The issuer (RFC 2253), end of validity and readiness of the first
// certificate in PEM `text`.
Result<Certificate> describeCertificate(std::string_view text);

class Provider {
 public:
  static Result<std::unique_ptr<Provider>> New(Options options, Settings settings);
  ~Provider();
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;

  // The background loop: at once and then every retry interval (and at
  // once after Apply) it keeps the challenge listener up and issues or
  // renews certificates, until `ctx` ends (the listener then closes).
  void Run(const Context& ctx);

  // Replaces the settings; on failure the old ones stay.
  Status Apply(Settings settings);

  // The certificate-selection callback of the TLS server.
  Result<std::shared_ptr<const api::Identity>> certificate(std::string_view serverName);

  Report report() const;

  struct RunState;

 private:
  explicit Provider(Options options);
  Result<std::shared_ptr<RunState>> build(Settings settings);
  void add(LogEntry entry);
  // The loop's steps for a state with ACME.
  bool ensureListener(RunState& st);
  void turn(const Context& ctx, RunState& st);
  void obtain(const Context& ctx, RunState& st, const std::string& domain, bool renewal);

  Options options_;
  // The journal of ACME events: the newest 200.
  mutable std::mutex journalMu_;
  std::deque<LogEntry> journal_;

  std::mutex applyMu_;  // Apply, one at a time
  std::atomic<std::shared_ptr<RunState>> state_;
  // Wakes the loop when the settings change.
  std::mutex wakeMu_;
  std::function<void()> wake_;
};

}  // namespace kiln::modules::tls::certs
