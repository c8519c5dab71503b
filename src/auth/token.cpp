/*
 * Issues and verifies signed session tokens, calling libjwt through function pointers bound at run
 * time. Issuing copies a user's name, id, role and credential fingerprint into a token object,
 * adds the dates and a random id, then signs and encodes it. Parsing goes the other way: length
 * and key checks, signature, algorithm, then the payload as JSON, where claim types and dates are
 * judged. The fingerprint is handed back in Claims without being compared, so the caller has to
 * match it against CredentialVersion of the stored user.
 */
#include "auth/token.h"

#include <jwt.h>

#include <cstdlib>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/text.h"
#include "core/uuid.h"
#include "platform/dynload.h"

namespace kiln::auth {

namespace {

// libjwt, loaded on first use: only the daemon signs and checks tokens.
struct JwtAPI {
  // decltype takes each signature from jwt.h without evaluating the function, so calls are
  // type-checked while this table needs no link-time reference to libjwt.
  decltype(&::jwt_add_grant) jwt_add_grant = nullptr;
  decltype(&::jwt_add_grant_int) jwt_add_grant_int = nullptr;
  decltype(&::jwt_decode) jwt_decode = nullptr;
  decltype(&::jwt_encode_str) jwt_encode_str = nullptr;
  decltype(&::jwt_free) jwt_free = nullptr;
  decltype(&::jwt_get_alg) jwt_get_alg = nullptr;
  decltype(&::jwt_get_grants_json) jwt_get_grants_json = nullptr;
  decltype(&::jwt_new) jwt_new = nullptr;
  decltype(&::jwt_set_alg) jwt_set_alg = nullptr;
};

// The static is initialised once, even with concurrent first callers, and its result is kept
// either way: a failed load is reported again on later calls, not retried. One missing symbol
// fails the whole load, so callers need no null checks on single members. The pointer returned
// stays valid while the program runs.
Result<const JwtAPI*> loadJwt() {
  static const Result<JwtAPI> api = []() -> Result<JwtAPI> {
    auto lib = KILN_TRY(platform::SharedLibrary::open("jwt", 0));
    JwtAPI a;
    KILN_TRY(lib.bind(a.jwt_add_grant, "jwt_add_grant"));
    KILN_TRY(lib.bind(a.jwt_add_grant_int, "jwt_add_grant_int"));
    KILN_TRY(lib.bind(a.jwt_decode, "jwt_decode"));
    KILN_TRY(lib.bind(a.jwt_encode_str, "jwt_encode_str"));
    KILN_TRY(lib.bind(a.jwt_free, "jwt_free"));
    KILN_TRY(lib.bind(a.jwt_get_alg, "jwt_get_alg"));
    KILN_TRY(lib.bind(a.jwt_get_grants_json, "jwt_get_grants_json"));
    KILN_TRY(lib.bind(a.jwt_new, "jwt_new"));
    KILN_TRY(lib.bind(a.jwt_set_alg, "jwt_set_alg"));
    return a;
  }();
  if (!api) return fail(api.error());
  return &*api;
}


struct JwtFree {
  // Only reached once the library is loaded.
  void operator()(jwt_t* j) const { (*loadJwt())->jwt_free(j); }
};
using JwtPtr = std::unique_ptr<jwt_t, JwtFree>;

// For text from jwt_encode_str and jwt_get_grants_json, which the caller owns and must give back
// to the C allocator; delete would be the wrong match.
struct CharFree {
  void operator()(char* p) const { std::free(p); }
};

// One wording for bad signatures, wrong algorithms, malformed claims and expired dates, so the
// reply does not tell which check refused the token.
Error invalidToken() { return Error("invalid token"); }

// A claim that must be a string when present; nullopt when it is not one.
std::optional<std::string> stringClaim(const nlohmann::json& payload, const char* key) {
  auto it = payload.find(key);
  // Absent and null both read as an empty string, not as a failure, which is why ParseClaims tests
  // the subject for emptiness separately.
  if (it == payload.end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A numeric date; nullopt when missing or not a number.
std::optional<std::int64_t> timeClaim(const nlohmann::json& payload, const char* key) {
  auto it = payload.find(key);
  if (it == payload.end()) return std::nullopt;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  // The fraction is dropped: 1700000000.9 becomes 1700000000.
  if (it->is_number_float()) return static_cast<std::int64_t>(it->get<double>());
  return std::nullopt;
}

}  // namespace

std::string CredentialVersion(const model::User& user) {
  std::string material = user.ID;
  // The zero byte keeps the boundary visible: without it, id "ab" with hash "c" and id "a" with
  // hash "bc" would give the same digest.
  material.push_back('\0');
  material += user.PasswordHash;
  return hexEncode(sha256(material));
}

Result<std::string> IssueUserToken(std::string_view secret, const model::User& user,
                                   std::chrono::seconds lifetime) {
  return IssueUserToken(secret, user, lifetime, unixSeconds());
}

Result<std::string> IssueUserToken(std::string_view secret, const model::User& user,
                                   std::chrono::seconds lifetime, std::int64_t now) {
  // ParseClaims refuses an empty secret too, so a token signed with one could never be read back.
  if (secret.empty()) return fail("sign token: empty signing secret");
  const JwtAPI* jwtAPI = KILN_TRY(loadJwt());
  jwt_t* raw = nullptr;
  if (int rc = jwtAPI->jwt_new(&raw); rc != 0) return failErrno(rc, "sign token");
  // Ownership passes here, so the returns below free the token object.
  JwtPtr jwt(raw);

  const std::string subject = user.Username, uid = user.ID, credentials = CredentialVersion(user),
                    role = user.Role;
  // libjwt returns 0 or an errno value. The first failure skips the remaining steps and is
  // reported once, after the last of them.
  int rc = 0;
  if (rc == 0) rc = jwtAPI->jwt_add_grant(jwt.get(), "sub", subject.c_str());
  if (rc == 0) rc = jwtAPI->jwt_add_grant_int(jwt.get(), "iat", static_cast<long>(now));
  // With a lifetime of 86400 seconds and now = 1700000000, exp is 1700086400, and the last second
  // the token is accepted is 1700086399.
  if (rc == 0) rc = jwtAPI->jwt_add_grant_int(jwt.get(), "exp", static_cast<long>(now + lifetime.count()));
  if (rc == 0) rc = jwtAPI->jwt_add_grant(jwt.get(), "uid", uid.c_str());
  if (rc == 0) rc = jwtAPI->jwt_add_grant(jwt.get(), "credentials", credentials.c_str());
  if (rc == 0) rc = jwtAPI->jwt_add_grant(jwt.get(), "role", role.c_str());
  // Two sign-ins of one user in the same second would otherwise be the
  // same token, and signing one out would end the other.
  const std::string id = hexEncode(randomBytes(16));
  if (rc == 0) rc = jwtAPI->jwt_add_grant(jwt.get(), "jti", id.c_str());
  if (rc == 0) {
    // A new libjwt object starts with algorithm "none", so this must come before encoding or the
    // token would go out unsigned. The length is passed along because the secret is random bytes
    // and may contain zeros.
    rc = jwtAPI->jwt_set_alg(jwt.get(), JWT_ALG_HS256, reinterpret_cast<const unsigned char*>(secret.data()),
                     static_cast<int>(secret.size()));
  }
  if (rc != 0) return failErrno(rc, "sign token");

  std::unique_ptr<char, CharFree> out(jwtAPI->jwt_encode_str(jwt.get()));
  // ENOMEM stands in when errno is unset, so the error never carries code 0.
  if (!out) return failErrno(errno != 0 ? errno : ENOMEM, "sign token");
  return std::string(out.get());
}

Result<Claims> ParseClaims(std::string_view secret, std::string_view token) {
  return ParseClaims(secret, token, unixSeconds());
}

Result<Claims> ParseClaims(std::string_view secret, std::string_view token, std::int64_t now) {
  if (token.empty() || token.size() > kMaxTokenLength) return fail("invalid token length");
  // The decoder gets a C string and would stop at a NUL, leaving the rest of the token unexamined.
  if (secret.empty() || token.find('\0') != std::string_view::npos) return fail(invalidToken());

  const JwtAPI* jwtAPI = KILN_TRY(loadJwt());
  const std::string text(token);
  jwt_t* raw = nullptr;
  // This verifies the signature as well as splitting the token; the dates are judged further down
  // against `now`.
  if (jwtAPI->jwt_decode(&raw, text.c_str(), reinterpret_cast<const unsigned char*>(secret.data()),
                 static_cast<int>(secret.size())) != 0) {
    return fail(invalidToken());
  }
  JwtPtr jwt(raw);
  // Only HS256 is ever issued; a token naming another algorithm (including
  // "none" or another HMAC width verified with the same key) is refused.
  if (jwtAPI->jwt_get_alg(jwt.get()) != JWT_ALG_HS256) return fail(invalidToken());

  // A null name asks for the whole payload, not one grant.
  std::unique_ptr<char, CharFree> grants(jwtAPI->jwt_get_grants_json(jwt.get(), nullptr));
  if (!grants) return fail(invalidToken());
  // With exceptions off, broken JSON yields a discarded value, which the is_object test then
  // refuses.
  auto payload = nlohmann::json::parse(grants.get(), nullptr, /*allow_exceptions=*/false);
  if (!payload.is_object()) return fail(invalidToken());

  auto subject = stringClaim(payload, "sub");
  auto uid = stringClaim(payload, "uid");
  auto credentials = stringClaim(payload, "credentials");
  auto role = stringClaim(payload, "role");
  auto issuedAt = timeClaim(payload, "iat");
  auto expiresAt = timeClaim(payload, "exp");
  if (!subject || !uid || !credentials || !role || !issuedAt || !expiresAt) return fail(invalidToken());
  // Valid while now < exp, and not before iat.
  if (now >= *expiresAt || now < *issuedAt) return fail(invalidToken());
  if (subject->empty()) return fail(invalidToken());

  // The order must follow the declaration of Claims: swapping the two dates, or two of the
  // strings, would still compile.
  return Claims{std::move(*subject), *issuedAt, *expiresAt, std::move(*uid), std::move(*credentials),
                std::move(*role)};
}

}  // namespace kiln::auth
