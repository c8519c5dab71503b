/*
 * Creates or loads P-256 keys through OpenSSL and signs ACME messages and certificate requests
 * with them. generate() and fromPEM() both end in init(), which checks the curve and fills the JWK
 * text, so a key that reaches a caller has both. signES256() encodes header and payload, has
 * EcKey::sign() sign the two joined by a dot and packs all three as JSON; externalAccountBinding()
 * takes the same path with an HMAC instead of the key pair. OpenSSL objects sit in unique_ptrs, so
 * the early returns release them.
 */
#include "modules/tls/acme/jws.h"

#include "api/tls.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "core/uuid.h"

namespace kiln::modules::tls::acme {

namespace {

using nlohmann::json;

// The free function is a template argument, so the deleter carries no state. It must return void,
// which BIO_free_all does and BIO_free does not.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using SigPtr = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using ReqPtr = std::unique_ptr<X509_REQ, Deleter<X509_REQ, X509_REQ_free>>;
// Frees the extensions along with the stack, so whatever was pushed belongs to the stack.
struct ExtsFree {
  void operator()(STACK_OF(X509_EXTENSION) * s) const { sk_X509_EXTENSION_pop_free(s, X509_EXTENSION_free); }
};
using ExtsPtr = std::unique_ptr<STACK_OF(X509_EXTENSION), ExtsFree>;

// Big-endian and padded with zeros on the left: the value 1 in 32 bytes is 31 zero bytes and 0x01.
// JWK coordinates and ES256 signatures need this fixed width. The number must fit into `size`
// bytes.
std::string bnBytes(const BIGNUM* bn, int size) {
  std::string out(static_cast<size_t>(size), '\0');
  BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), size);
  return out;
}

}  // namespace

void EcKey::Free::operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }

Result<EcKey> EcKey::generate() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (!key) return fail(api::opensslError("acme: generate key"));
  // The wrapper owns the key before init() runs, so a failure there frees it.
  EcKey k(key);
  KILN_TRY(k.init());
  return k;
}

Result<EcKey> EcKey::fromPEM(std::string_view pem) {
  // At most 65536 bytes, which also keeps the cast to int below in range.
  if (pem.size() > 1 << 16) return fail("acme: private key: too large");
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return fail("acme: private key: out of memory");
  // A passphrase callback that gives none: an encrypted key fails.
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr);
  if (!key) {
    // The reply is a fixed text, so OpenSSL's own errors are dropped here rather than left in the
    // thread's queue for a later call.
    ERR_clear_error();
    return fail("acme: private key: no PEM private key found");
  }
  EcKey k(key);
  KILN_TRY(k.init());
  return k;
}

Status EcKey::init() {
  char group[64] = {};
  size_t len = 0;
  // "prime256v1" is OpenSSL's name for P-256. Keys of another type or curve stop here, which is
  // what lets the rest count on 32-byte numbers.
  if (EVP_PKEY_get_base_id(key_.get()) != EVP_PKEY_EC ||
      EVP_PKEY_get_utf8_string_param(key_.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1 ||
      std::string_view(group, len) != "prime256v1") {
    ERR_clear_error();
    return fail("acme: private key: not an ECDSA P-256 key");
  }
  // Null pointers make OpenSSL allocate the numbers. If only the first call succeeds, `x` must
  // still be freed; BN_free accepts null for the other.
  BIGNUM* x = nullptr;
  BIGNUM* y = nullptr;
  if (EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_EC_PUB_X, &x) != 1 ||
      EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_EC_PUB_Y, &y) != 1) {
    BN_free(x);
    BN_free(y);
    return fail(api::opensslError("acme: private key: public point"));
  }
  BnPtr xp(x), yp(y);
  // thumbprint() hashes this text as it stands, so a changed order or an added space would give
  // another thumbprint. Doubled braces are fmt's escape for single ones.
  jwk_ = fmt::format(R"({{"crv":"P-256","kty":"EC","x":"{}","y":"{}"}})", base64URLEncode(bnBytes(x, 32)),
                     base64URLEncode(bnBytes(y, 32)));
  return {};
}

Result<std::string> EcKey::toPEM() const {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey_traditional(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return fail(api::opensslError("acme: encode private key"));
  }
  char* data = nullptr;
  // `data` points into the BIO's own buffer: copy first, then wipe it. The returned string still
  // holds the unencrypted key.
  long n = BIO_get_mem_data(bio.get(), &data);
  std::string out(data, static_cast<size_t>(n));
  OPENSSL_cleanse(data, static_cast<size_t>(n));
  return out;
}

std::string EcKey::thumbprint() const { return sha256URL(jwk_); }

Result<std::string> EcKey::sign(std::string_view data) const {
  MdCtxPtr md(EVP_MD_CTX_new());
  size_t len = 0;
  // The first EVP_DigestSign has no output buffer and only reports the largest possible length.
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return fail(api::opensslError("acme: sign"));
  }
  std::string der(len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(der.data()), &len,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return fail(api::opensslError("acme: sign"));
  }
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // OpenSSL signs in DER, whose length varies, while JWS wants bare r and s. `len` now holds the
  // real length, which may be below der.size().
  SigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len)));
  if (!sig) return fail(api::opensslError("acme: sign"));
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  // `r` and `s` stay owned by `sig` and must not be freed.
  ECDSA_SIG_get0(sig.get(), &r, &s);
  return bnBytes(r, 32) + bnBytes(s, 32);
}

Result<std::string> EcKey::csr(std::string_view domain) const {
  ReqPtr req(X509_REQ_new());
  // The field value 0 stands for version 1 of the request format.
  if (!req || X509_REQ_set_version(req.get(), 0) != 1) return fail(api::opensslError("acme: csr"));
  const std::string name(domain);
  X509_NAME* subject = X509_REQ_get_subject_name(req.get());
  if (X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()),
                                 -1, -1, 0) != 1) {
    return fail(api::opensslError("acme: csr: subject"));
  }
  ExtsPtr exts(sk_X509_EXTENSION_new_null());
  const std::string san = "DNS:" + name;
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str());
  if (!exts || !ext || !sk_X509_EXTENSION_push(exts.get(), ext)) {
    // The stack did not take `ext` over, so it is freed by hand; after a successful push that
    // would be a double free.
    X509_EXTENSION_free(ext);
    return fail(api::opensslError("acme: csr: subject alternative name"));
  }
  // Signing comes last because the signature covers the extensions and the public key.
  // X509_REQ_sign returns a length, hence the test for <= 0.
  if (X509_REQ_add_extensions(req.get(), exts.get()) != 1 || X509_REQ_set_pubkey(req.get(), key_.get()) != 1 ||
      X509_REQ_sign(req.get(), key_.get(), EVP_sha256()) <= 0) {
    return fail(api::opensslError("acme: csr"));
  }
  int n = i2d_X509_REQ(req.get(), nullptr);
  if (n <= 0) return fail(api::opensslError("acme: csr"));
  std::string der(static_cast<size_t>(n), '\0');
  // i2d moves the pointer it is given past the written bytes, so it gets a copy.
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509_REQ(req.get(), &out);
  return der;
}

std::string sha256URL(std::string_view data) { return base64URLEncode(sha256(data)); }

std::string hmacSHA256(std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), mac, &len);
  // The raw 32 bytes, not hex.
  return std::string(reinterpret_cast<const char*>(mac), len);
}

Result<std::string> signES256(const EcKey& key, std::string_view protectedHeader, std::string_view payload) {
  const std::string prot = base64URLEncode(protectedHeader);
  const std::string body = base64URLEncode(payload);
  // The signature covers the encoded texts, so the very same strings must go into the JSON.
  auto sig = KILN_TRY(key.sign(prot + "." + body));
  return json{{"protected", prot}, {"payload", body}, {"signature", base64URLEncode(sig)}}.dump();
}

std::string externalAccountBinding(std::string_view kid, std::string_view macKey, std::string_view url,
                                   std::string_view accountJWK) {
  const std::string prot =
      base64URLEncode(json{{"alg", "HS256"}, {"kid", std::string(kid)}, {"url", std::string(url)}}.dump(-1, ' ', false, json::error_handler_t::replace));
  const std::string body = base64URLEncode(accountJWK);
  // `macKey` is used byte for byte; a key kept in encoded form has to be decoded by the caller.
  const std::string mac = hmacSHA256(macKey, prot + "." + body);
  return json{{"protected", prot}, {"payload", body}, {"signature", base64URLEncode(mac)}}.dump();
}

}  // namespace kiln::modules::tls::acme
