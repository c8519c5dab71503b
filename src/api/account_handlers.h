// The account routes: login, the caller's own profile and password, and
// the caller's API keys and SSH keys; plus the bearer check that turns a
// credential into the request's Principal.
//
// Every handler except login answers 401 {"error":"unauthorized"} when the
// request carries no Principal (the authentication middleware puts it
// there).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "api/http.h"
#include "api/server.h"
#include "api/streams.h"

namespace kiln::auth {
class Accounts;
class LoginGuard;
}  // namespace kiln::auth

namespace kiln::api {

// How long a client refused by the login guard is asked to wait, in
// seconds (one token of an address's bucket).
inline constexpr int kLoginRetryAfterSeconds = 12;

// POST /api/login: admission by the guard (429 with Retry-After "12"
// otherwise), {"username","password"}, 401 "invalid credentials" for any
// failed check, 200 {"token"}.
Response handleLogin(const auth::Accounts& accounts, auth::LoginGuard& guard, Request& req);
// GET /api/me: {"username","role"} of the caller.
Response currentUser(Request& req);
// PATCH /api/me/password: {"current_password","new_password"}; answers a
// fresh token, every older one of the caller stops working.
Response changePassword(const auth::Accounts& accounts, Request& req);
// GET, POST /api/me/api-keys and DELETE /api/me/api-keys/{id}.
Response listAPIKeys(const auth::Accounts& accounts, Request& req);
Response createAPIKey(const auth::Accounts& accounts, Request& req);
Response revokeAPIKey(const auth::Accounts& accounts, Request& req);
// GET, POST /api/me/ssh-keys and DELETE /api/me/ssh-keys/{id}.
Response listSSHKeys(const auth::Accounts& accounts, Request& req);
Response addSSHKey(const auth::Accounts& accounts, Request& req);
Response deleteSSHKey(const auth::Accounts& accounts, Request& req);

// The nine handlers above by operation id, ready for
// ServerOptions::handlers. Both objects are shared with the handlers.
std::map<std::string, Handler, std::less<>> accountHandlers(std::shared_ptr<const auth::Accounts> accounts,
                                                            std::shared_ptr<auth::LoginGuard> guard);

// The server's bearer check over the accounts: the claims of an API key or
// a session token become the Principal (user id, name, stored role).
// Failures keep their identity; pair it with
// ServerOptions::invalidCredentials = &auth::ErrInvalidCredentials.
Authenticator accountsAuthenticator(std::shared_ptr<const auth::Accounts> accounts);
// The session-token check of the WebSocket routes (API keys are refused).
SessionCheck sessionChecker(std::shared_ptr<const auth::Accounts> accounts);

}  // namespace kiln::api
