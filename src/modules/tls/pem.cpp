/*
 * Reads and creates PEM text with OpenSSL, keeping the library's pointers inside this code and
 * handing out plain strings and structs. The readers, blocks and firstCertificate, parse from a
 * memory BIO laid over the caller's text. selfSigned goes the other way, building a certificate in
 * memory, signing it and writing it and its key to memory BIOs that become strings. Smart pointers
 * free most OpenSSL objects on every return path, and failed parses clear OpenSSL's error queue.
 */
#include "modules/tls/pem.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>
#include <optional>

#include "api/tls.h"
#include "core/clock.h"
#include "core/text.h"

namespace kiln::modules::tls::pem {

namespace {

// Turns a free function into a stateless deleter type, so the unique_ptr stays as small as a raw
// pointer.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
// BIO_free returns int, which does not fit the void (*)(T*) parameter of Deleter; this wrapper
// drops the result.
void bioFree(BIO* b) { BIO_free(b); }
using Bio = std::unique_ptr<BIO, Deleter<BIO, bioFree>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using BigNum = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using Encoder = std::unique_ptr<OSSL_ENCODER_CTX, Deleter<OSSL_ENCODER_CTX, OSSL_ENCODER_CTX_free>>;

// The BIO reads straight from the caller's buffer without copying, so `text` must outlive it.
Bio readBio(std::string_view text) { return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))); }

// The data pointer belongs to the BIO, so the bytes are copied out before the BIO can be freed. An
// empty BIO gives an empty string.
std::string bioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

bool addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is passed as both issuer and subject, because it signs itself.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  // X509_add_ext stores its own copy, at the end because of -1, so `ext` still has to be freed
  // here whether or not the call succeeds.
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

}  // namespace

// Walks the text block by block, skipping anything between blocks, and stops at the first read
// that fails. Text without PEM therefore gives an empty list, and blocks after a malformed one are
// not reported.
std::vector<Block> blocks(std::string_view text) {
  std::vector<Block> out;
  auto bio = readBio(text);
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    Block b{name, true};
    if (b.type == "CERTIFICATE") {
      // d2i_X509 advances the pointer it is given, so it gets a copy; `data` must keep its start
      // for OPENSSL_free.
      const unsigned char* p = data;
      X509* x = d2i_X509(nullptr, &p, len);
      b.parsed = x != nullptr;
      X509_free(x);
    }
    out.push_back(std::move(b));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();  // the end of the text reads as an error
  return out;
}

// Blocks of other types before the certificate are skipped, so a key followed by a certificate
// works. If the first certificate block does not decode, the call fails rather than trying the
// next.
Result<CertInfo> firstCertificate(std::string_view text) {
  auto bio = readBio(text);
  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) {
    ERR_clear_error();
    return fail("no certificate found");
  }
  Bio out(BIO_new(BIO_s_mem()));
  X509_NAME_print_ex(out.get(), X509_get_issuer_name(cert.get()), 0, XN_FLAG_RFC2253);
  return CertInfo{bioText(out.get()), api::asn1Time(X509_get0_notAfter(cert.get()))};
}

// Fills in the fields, then the extensions, then signs. The signature covers all of them, so
// anything added after X509_sign would make it invalid.
Result<Pair> selfSigned(const std::string& host) {
  PKey key(EVP_EC_gen("P-256"));
  if (!key) return fail(api::opensslError("generate key"));
  BigNum serial(BN_new());
  if (!serial || BN_rand(serial.get(), 128, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1) {
    return fail(api::opensslError("serial"));
  }
  X509Ptr cert(X509_new());
  auto certFailed = [] { return fail(api::opensslError("create certificate")); };
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) return certFailed();
  if (!BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()))) return certFailed();
  const std::time_t now = std::time(nullptr);
  // Starting an hour back lets clients whose clocks run up to 3600 seconds slow accept the
  // certificate at once.
  if (!ASN1_TIME_set(X509_getm_notBefore(cert.get()), now - 3600)) return certFailed();
  // Ten calendar years on, as a date that always exists (29 February
  // becomes 1 March).
  std::tm tm{};
  gmtime_r(&now, &tm);
  // timegm does the normalising: 2028-02-29 becomes 2038-02-29, which does not exist, and comes
  // out as 2038-03-01.
  tm.tm_year += 10;
  const std::time_t end = timegm(&tm);
  if (!ASN1_TIME_set(X509_getm_notAfter(cert.get()), end)) return certFailed();
  // This pointer belongs to the certificate, so adding the entry edits the subject in place. The
  // issuer is copied from it afterwards and must not be set before the name is complete.
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(host.c_str()), -1,
                                 -1, 0) != 1) {
    return certFailed();
  }
  if (X509_set_issuer_name(cert.get(), name) != 1 || X509_set_pubkey(cert.get(), key.get()) != 1) return certFailed();
  std::string san = "DNS:localhost";
  if (host != "localhost") san += ",DNS:" + host;
  san += ",IP:127.0.0.1,IP:::1";
  if (!addExtension(cert.get(), NID_key_usage, "critical,digitalSignature") ||
      !addExtension(cert.get(), NID_ext_key_usage, "serverAuth") ||
      !addExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !addExtension(cert.get(), NID_subject_alt_name, san.c_str())) {
    return certFailed();
  }
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return certFailed();

  Pair out;
  Bio keyOut(BIO_new(BIO_s_mem()));
  Encoder enc(OSSL_ENCODER_CTX_new_for_pkey(key.get(), EVP_PKEY_KEYPAIR, "PEM", "type-specific", nullptr));
  if (!enc || OSSL_ENCODER_to_bio(enc.get(), keyOut.get()) != 1) return fail(api::opensslError("marshal key"));
  out.keyPEM = bioText(keyOut.get());
  Bio certOut(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509(certOut.get(), cert.get()) != 1) return certFailed();
  out.certPEM = bioText(certOut.get());
  return out;
}

// Trims a local view, so the caller's text is unchanged: "YWI=" is decoded as "YWI", which stands
// for the bytes "ab".
std::optional<std::string> decodeEABKey(std::string_view text) {
  while (text.ends_with('=')) text.remove_suffix(1);
  return kiln::base64URLDecode(text);
}

std::string rfc3339(std::chrono::system_clock::time_point t) {
  return rfc3339FromUnix(std::chrono::system_clock::to_time_t(t));
}

}  // namespace kiln::modules::tls::pem
