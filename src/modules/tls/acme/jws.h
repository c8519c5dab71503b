// The keys and signatures of the ACME protocol: ECDSA P-256 keys, their JWK
// and thumbprint (RFC 7638), JWS in the flattened JSON form signed with
// ES256 (RFC 7515/7518), the HS256 external account binding and the CSR of
// a certificate order. Private key material never leaves this file's
// objects except as the PEM text written to the cache.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace kiln::modules::tls::acme {

class EcKey {
 public:
  // A fresh P-256 key.
  static Result<EcKey> generate();
  // A P-256 private key from PEM (any private key form). Errors never quote
  // the text.
  static Result<EcKey> fromPEM(std::string_view pem);

  EcKey(EcKey&&) noexcept = default;
  EcKey& operator=(EcKey&&) noexcept = default;

  // The private key as an "EC PRIVATE KEY" PEM block.
  Result<std::string> toPEM() const;
  // {"crv":"P-256","kty":"EC","x":"...","y":"..."}: the members in
  // lexicographic order without white space, as the thumbprint hashes them.
  const std::string& jwk() const { return jwk_; }
  // base64url(SHA-256(jwk())).
  std::string thumbprint() const;
  // The ES256 signature of `data`: r and s, 32 bytes each.
  Result<std::string> sign(std::string_view data) const;
  // A DER certificate signing request for `domain` (subject CN and the
  // only DNS subject alternative name), signed with this key.
  Result<std::string> csr(std::string_view domain) const;

  EVP_PKEY* get() const { return key_.get(); }

 private:
  struct Free {
    void operator()(EVP_PKEY* k) const;
  };
  explicit EcKey(EVP_PKEY* key) : key_(key) {}
  Status init();

  std::unique_ptr<EVP_PKEY, Free> key_;
  std::string jwk_;
};

// base64url(SHA-256(data)).
std::string sha256URL(std::string_view data);
// HMAC-SHA-256 of `data` under `key`.
std::string hmacSHA256(std::string_view key, std::string_view data);

// A flattened JWS: {"protected":..., "payload":..., "signature":...}, with
// `protectedHeader` and `payload` as JSON text (payload "" for POST-as-GET).
Result<std::string> signES256(const EcKey& key, std::string_view protectedHeader, std::string_view payload);

// The external account binding of a new account: an HS256 JWS over the
// account's JWK, with `kid` and the new-account `url` in its header.
std::string externalAccountBinding(std::string_view kid, std::string_view macKey, std::string_view url,
                                   std::string_view accountJWK);

}  // namespace kiln::modules::tls::acme
