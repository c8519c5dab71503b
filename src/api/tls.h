// TLS as the transport serves it: the certificate chain and key one
// handshake presents (Identity), and the choice of it per handshake, which
// the daemon's certificate provider makes from the name the client asked
// for. The listener builds the OpenSSL context itself (TLS 1.2 at least,
// ALPN "h2" then "http/1.1") and asks the chooser during every handshake.
#pragma once

#include <openssl/safestack.h>
#include <openssl/types.h>
#include <openssl/x509.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace kiln::api {

// A parsed certificate chain (leaf first) and the private key of its leaf.
// Immutable once made; shared by every handshake that presents it.
class Identity {
 public:
  // From PEM text: one or more CERTIFICATE blocks (the leaf first) and one
  // private key block (any PEM private key form); both may be in one text.
  // Fails when either is missing or does not parse, or when the key is not
  // the leaf's ("private key does not match the certificate").
  static Result<std::shared_ptr<const Identity>> fromPEM(std::string_view certificatePEM, std::string_view keyPEM);

  ~Identity();
  Identity(const Identity&) = delete;
  Identity& operator=(const Identity&) = delete;

  X509* leaf() const { return leaf_; }
  // The certificates after the leaf (may be empty).
  STACK_OF(X509) * intermediates() const { return chain_; }
  EVP_PKEY* key() const { return key_; }
  // The leaf's end of validity.
  std::chrono::system_clock::time_point notAfter() const { return notAfter_; }

 private:
  Identity() = default;
  X509* leaf_ = nullptr;
  STACK_OF(X509) * chain_ = nullptr;
  EVP_PKEY* key_ = nullptr;
  std::chrono::system_clock::time_point notAfter_{};
};

// `what`, then the reason OpenSSL gives last (when it gives one); the
// error queue is cleared. For every OpenSSL failure of kiln.
Error opensslError(std::string_view what);
// An ASN.1 time (a certificate's validity bounds) as a time point; the
// epoch when it does not convert.
std::chrono::system_clock::time_point asn1Time(const ASN1_TIME* t);

// Chooses the identity of one handshake from the server name the client
// asked for (SNI, as sent; empty when it sent none). Called concurrently
// from the transport's threads during handshakes: it must answer from
// memory or local files, never wait on the network. A failure (or null)
// fails the handshake.
using IdentityChooser = std::function<Result<std::shared_ptr<const Identity>>(std::string_view serverName)>;

struct TlsOptions {
  IdentityChooser choose;
  // Whether "h2" is offered (before "http/1.1").
  bool http2 = true;
};

// The daemon's certificate provider, as the server and the routes hold it
// (null when the daemon serves plain HTTP).
class CertificateProvider {
 public:
  virtual ~CertificateProvider() = default;
  // What the listener serves HTTPS with.
  virtual TlsOptions tlsOptions() = 0;
};

}  // namespace kiln::api
