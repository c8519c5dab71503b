/*
 * Hashes and checks passwords with bcrypt through a libcrypt opened at run time. Both directions
 * screen the password first, fetch the one shared function table, and then run crypt_r on a work
 * area of their own, so concurrent calls share nothing that changes.
 */
#include "auth/password.h"

#include <crypt.h>

#include <cstring>
#include <memory>

#include <openssl/crypto.h>

#include "auth/validate.h"
#include "core/text.h"
#include "core/uuid.h"
#include "platform/dynload.h"

namespace kiln::auth {

namespace {

// libcrypt, loaded on first use: only account commands and logins hash passwords.
struct CryptAPI {
  decltype(&::crypt_gensalt_rn) crypt_gensalt_rn = nullptr;
  decltype(&::crypt_r) crypt_r = nullptr;
};

// The static is initialised once, even under concurrent first calls. Its outcome is kept either
// way: after a failed load each later call returns the same error until the process restarts.
Result<const CryptAPI*> loadCrypt() {
  static const Result<CryptAPI> api = []() -> Result<CryptAPI> {
    auto lib = KILN_TRY(platform::SharedLibrary::open("crypt", 1));
    CryptAPI a;
    KILN_TRY(lib.bind(a.crypt_gensalt_rn, "crypt_gensalt_rn"));
    KILN_TRY(lib.bind(a.crypt_r, "crypt_r"));
    return a;
  }();
  if (!api) return fail(api.error());
  return &*api;
}


// libxcrypt signals failure either with a null pointer or with a hash
// beginning with '*'.
bool cryptFailed(const char* out) { return out == nullptr || out[0] == '*'; }

}  // namespace

Status ValidatePassword(std::string_view password) {
  if (password.size() > kMaxPasswordBytes) {
    return fail(fmt::format("password is longer than {} bytes", kMaxPasswordBytes), &ErrInvalidInput);
  }
  if (password.find('\0') != std::string_view::npos) {
    return fail("password must not contain a NUL byte", &ErrInvalidInput);
  }
  return {};
}

Result<std::string> HashPassword(std::string_view password) {
  KILN_TRY(ValidatePassword(password));
  const CryptAPI* cryptAPI = KILN_TRY(loadCrypt());
  const std::string salt = randomBytes(16);
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (cryptAPI->crypt_gensalt_rn("$2b$", kBcryptCost, salt.data(), static_cast<int>(salt.size()), setting,
                       sizeof setting) == nullptr) {
    return failErrno(errno, "hash password: generate salt");
  }
  // On the heap because crypt_data is tens of kilobytes; make_unique also zeroes it, which crypt_r
  // needs before first use.
  auto data = std::make_unique<crypt_data>();
  const std::string phrase(password);
  const char* out = cryptAPI->crypt_r(phrase.c_str(), setting, data.get());
  if (cryptFailed(out)) return failErrno(errno != 0 ? errno : EINVAL, "hash password");
  return std::string(out);
}

bool CheckPassword(std::string_view hash, std::string_view password) {
  if (hash.empty() || !ValidatePassword(password)) return false;
  auto api = loadCrypt();
  if (!api) return false;
  const CryptAPI* cryptAPI = *api;
  auto data = std::make_unique<crypt_data>();
  const std::string phrase(password);
  const std::string setting(hash);
  // The stored hash doubles as the setting: crypt_r reads the scheme, cost and salt from its
  // beginning, so the same password reproduces the whole string.
  const char* out = cryptAPI->crypt_r(phrase.c_str(), setting.c_str(), data.get());
  if (cryptFailed(out)) return false;
  return constantTimeEquals(out, hash);
}

std::string GeneratePassword() { return hexEncode(randomBytes(16)); }

bool constantTimeEquals(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp takes a single length, so unequal sizes must be settled before it.
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace kiln::auth
