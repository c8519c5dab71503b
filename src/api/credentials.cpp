/*
 * Wraps the shared accounts in two callables that turn verified claims into a Principal or a
 * Session; each closure holds its own share, so the accounts live as long as the check does.
 */
#include "api/credentials.h"

#include "auth/accounts.h"

namespace kiln::api {

Authenticator accountsAuthenticator(std::shared_ptr<const auth::Accounts> accounts) {
  return [accounts = std::move(accounts)](const Context& ctx, std::string_view credential) -> Result<Principal> {
    auto claims = KILN_TRY(accounts->authenticate(ctx, credential));
    return Principal{std::move(claims.UserID), std::move(claims.Subject), std::move(claims.Role)};
  };
}

SessionCheck sessionChecker(std::shared_ptr<const auth::Accounts> accounts) {
  return [accounts = std::move(accounts)](const Context& ctx, std::string_view token) -> Result<Session> {
    auto claims = KILN_TRY(accounts->authenticateToken(ctx, token));
    // Unlike the bearer check, this result carries the expiry too.
    return Session{{std::move(claims.UserID), std::move(claims.Subject), std::move(claims.Role)}, claims.ExpiresAt};
  };
}

}  // namespace kiln::api
