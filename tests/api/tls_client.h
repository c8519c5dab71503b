// TLS for the transport tests: identities made on the spot (EC P-256,
// self-signed, for the names given) and a blocking TLS client over a
// loopback socket that says which server name, protocols (ALPN) and
// versions it offers, so that the tests see what the handshake chose.
#pragma once

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <memory>
#include <string>
#include <vector>

#include "api/tls.h"
#include "http_client.h"

namespace kiln::api::test {

struct TestIdentity {
  std::string certificate;  // PEM
  std::string key;          // PEM
  std::shared_ptr<const Identity> parsed;
};

// A self-signed certificate for `names` (the first is also the subject's
// common name), valid for a day.
inline TestIdentity makeIdentity(const std::vector<std::string>& names) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* subject = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(names[0].c_str()),
                             -1, -1, 0);
  X509_set_issuer_name(cert, subject);
  std::string san;
  for (const auto& n : names) san += (san.empty() ? "DNS:" : ",DNS:") + n;
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str());
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  X509_sign(cert, key, EVP_sha256());
  auto pem = [](auto write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(len));
    BIO_free(bio);
    return out;
  };
  TestIdentity id;
  id.certificate = pem([&](BIO* b) { PEM_write_bio_X509(b, cert); });
  id.key = pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(cert);
  EVP_PKEY_free(key);
  auto parsed = Identity::fromPEM(id.certificate, id.key);
  if (parsed) id.parsed = *parsed;
  return id;
}

struct TlsClientOptions {
  std::string serverName;          // SNI; empty: none sent
  std::vector<std::string> alpn;   // offered protocols; empty: no ALPN
  int minVersion = TLS1_VERSION;   // as SSL_CTX_set_min_proto_version
  int maxVersion = 0;              // 0: the library's highest
};

// A TLS client on a connected socket (it does not own the socket).
class TlsClient final : public Wire {
 public:
  TlsClient(int fd, const TlsClientOptions& o) : fd_(fd) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_security_level(ctx_, 0);  // lets a TLS 1.1 client be made at all
    SSL_CTX_set_min_proto_version(ctx_, o.minVersion);
    if (o.maxVersion) SSL_CTX_set_max_proto_version(ctx_, o.maxVersion);
    if (o.maxVersion && o.maxVersion < TLS1_2_VERSION) SSL_CTX_set_cipher_list(ctx_, "DEFAULT:@SECLEVEL=0");
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd);
    if (!o.serverName.empty()) SSL_set_tlsext_host_name(ssl_, o.serverName.c_str());
    if (!o.alpn.empty()) {
      std::string wire;
      for (const auto& p : o.alpn) wire += static_cast<char>(p.size()) + p;
      SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>(wire.data()),
                          static_cast<unsigned>(wire.size()));
    }
  }
  ~TlsClient() override {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  // Whether the handshake succeeds (within `timeoutMs` of silence).
  bool handshake(int timeoutMs = 10000) {
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    bool ok = SSL_connect(ssl_) == 1;
    ERR_clear_error();
    return ok;
  }
  // The protocol ALPN chose, or "".
  std::string protocol() const {
    const unsigned char* p = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(ssl_, &p, &len);
    return p ? std::string(reinterpret_cast<const char*>(p), len) : std::string();
  }
  // The common name of the certificate the server presented.
  std::string peerName() const {
    X509* cert = SSL_get1_peer_certificate(ssl_);
    if (!cert) return {};
    char buf[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buf, sizeof buf);
    X509_free(cert);
    return buf;
  }
  int version() const { return SSL_version(ssl_); }

  long put(const char* data, size_t size) override {
    int n = SSL_write(ssl_, data, static_cast<int>(size));
    ERR_clear_error();
    return n;
  }
  long get(char* into, size_t size) override {
    int n = SSL_read(ssl_, into, static_cast<int>(size));
    ERR_clear_error();
    return n;
  }
  size_t buffered() const override { return static_cast<size_t>(SSL_pending(ssl_)); }
  // Whether the server's side ended with close_notify (after a read saw
  // the end).
  bool closeNotifyReceived() const { return (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) != 0; }

 private:
  int fd_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

// A connection with its TLS client, the handshake done (check ok()).
struct TlsConnection {
  HttpConnection http;
  TlsClient tls;
  bool handshaken;
  TlsConnection(uint16_t port, const TlsClientOptions& o, int timeoutMs = 10000)
      : http(port), tls(http.fd(), o), handshaken(http.connected() && tls.handshake(timeoutMs)) {
    http.wrap(&tls);
  }
  bool ok() const { return handshaken; }
};

}  // namespace kiln::api::test
