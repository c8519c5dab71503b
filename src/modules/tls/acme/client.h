// The ACME client (RFC 8555): registers an account, orders certificates for
// single domain names with the HTTP-01 challenge and keeps them in a cache
// directory, one file per domain.
//
// The cache directory holds the account key ("acme_account+key", a name no
// domain can have) and one entry per domain, named after it: the PEM
// private key block, then the certificate chain, leaf first. Every file in
// it is written atomically with mode 0600.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "modules/tls/acme/transport.h"

namespace kiln::modules::tls::acme {

struct Certificate {
  std::string keyPEM;
  std::string chainPEM;  // leaf first
  std::chrono::system_clock::time_point notAfter;
};

// A cache entry: one PEM private key block and one or more CERTIFICATE
// blocks, the key belonging to the first certificate. Errors: "acme: cache
// entry: <what is wrong>" (never quoting the key).
Result<Certificate> parseCacheEntry(std::string_view text);
// The text parseCacheEntry reads: the key, then the chain.
std::string formatCacheEntry(const Certificate& cert);

// The account key's file in the cache directory.
inline constexpr std::string_view kAccountKeyFile = "acme_account+key";

struct ClientOptions {
  std::string directory;  // the directory URL
  std::string email;      // contact; empty: none
  std::string cacheDir;
  std::string eabKid;  // external account binding; empty: none
  std::string eabKey;  // the decoded HMAC key bytes
  std::shared_ptr<Transport> transport;
};

class Client {
 public:
  explicit Client(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The key authorization to answer for an HTTP-01 `token` while a
  // challenge of this client is pending. Thread-safe.
  std::optional<std::string> keyAuthorization(std::string_view token) const;

  // The cached certificate of `domain`; never talks to the CA.
  Result<Certificate> cached(std::string_view domain) const;

  // Obtains a new certificate for `domain` and stores it in the cache (see
  // above); registers the account first when this client has none yet.
  // Gives up after 10 minutes or when `ctx` ends. Calls run one at a time.
  Result<Certificate> obtain(const Context& ctx, std::string_view domain);

  struct State;

 private:
  ClientOptions options_;
  mutable std::mutex tokensMu_;
  std::map<std::string, std::string, std::less<>> tokens_;  // token -> key authorization
  std::mutex obtainMu_;
  std::unique_ptr<State> state_;  // guarded by obtainMu_

  friend struct Session;
};

}  // namespace kiln::modules::tls::acme
