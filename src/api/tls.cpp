/*
 * Turns PEM text into a certificate chain with its key, and OpenSSL's errors and times into the
 * program's own types. The identity is filled step by step and handed out as const only after the
 * key match and the end date have been checked; on an early return its destructor frees what was
 * already stored.
 */
#include "api/tls.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <ctime>

namespace kiln::api {

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The BIO reads the text in place without copying, so the text must outlive it.
BioPtr memBio(std::string_view text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

}  // namespace

Error opensslError(std::string_view what) {
  unsigned long code = ERR_peek_last_error();
  std::string msg(what);
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    msg += ": ";
    msg += buf;
  }
  ERR_clear_error();
  return Error(msg);
}

std::chrono::system_clock::time_point asn1Time(const ASN1_TIME* t) {
  std::tm tm{};
  // The null test matters: ASN1_TIME_to_tm takes null to mean the current time. The fields are in
  // UTC, hence timegm rather than mktime.
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return {};
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// Also runs on a half-built identity, where later members are still null.
Identity::~Identity() {
  X509_free(leaf_);
  if (chain_) sk_X509_pop_free(chain_, X509_free);
  EVP_PKEY_free(key_);
}

Result<std::shared_ptr<const Identity>> Identity::fromPEM(std::string_view certificatePEM, std::string_view keyPEM) {
  // The bound of 16777216 bytes each keeps the sizes within the int that memBio casts to.
  if (certificatePEM.size() > 1 << 24 || keyPEM.size() > 1 << 24) return fail("certificate or key too large");
  // The constructor is private, out of make_shared's reach.
  std::shared_ptr<Identity> id(new Identity());
  ERR_clear_error();
  {
    auto bio = memBio(certificatePEM);
    id->leaf_ = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (!id->leaf_) return fail(opensslError("no certificate found"));
    id->chain_ = sk_X509_new_null();
    if (!id->chain_) return fail("out of memory");
    while (X509* next = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
      if (!sk_X509_push(id->chain_, next)) {
        // The stack owns a certificate only once the push succeeds, so this one is freed here.
        X509_free(next);
        return fail("out of memory");
      }
    }
    ERR_clear_error();  // the end of the text reads as an error
  }
  {
    auto bio = memBio(keyPEM);
    // A passphrase callback that gives none: an encrypted key fails.
    id->key_ = PEM_read_bio_PrivateKey(bio.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr);
    if (!id->key_) return fail(opensslError("no private key found"));
  }
  if (X509_check_private_key(id->leaf_, id->key_) != 1) {
    ERR_clear_error();
    return fail("private key does not match the certificate");
  }
  id->notAfter_ = asn1Time(X509_get0_notAfter(id->leaf_));
  // The epoch is asn1Time's mark for a failed conversion, so an end date of exactly that moment is
  // refused too.
  if (id->notAfter_ == std::chrono::system_clock::time_point{}) return fail("certificate has no valid end date");
  return std::shared_ptr<const Identity>(std::move(id));
}

}  // namespace kiln::api
