/*
 * Turns account requests into calls on auth::Accounts and the results into JSON answers. A handler
 * with a body first reads it into strings, answering 400 if that fails; most later errors go to
 * errorResponse, which derives the status from their kind. Apart from login, handlers take the
 * user from the request's Principal, never from the body or path. accountHandlers binds them to
 * the shared services, while accountsAuthenticator and sessionChecker turn credentials into the
 * identity that such handlers depend on.
 */
#include "api/account_handlers.h"

#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "api/errors.h"
#include "api/json_io.h"
#include "auth/accounts.h"
#include "auth/login_guard.h"
#include "model/json.h"

namespace kiln::api {

namespace {

using OrderedJson = nlohmann::ordered_json;

Response unauthorized() { return errorResponse(401, "unauthorized"); }
Response invalidRequest() { return errorResponse(400, "invalid request"); }

// A string member of a request object: absent or null reads as "", any
// other type makes the request unreadable (nullopt).
std::optional<std::string> stringField(const nlohmann::json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Reads the named string members of a JSON object body; nullopt when the
// body is not exactly one object of those keys with string values.
template <size_t N>
std::optional<std::array<std::string, N>> readStrings(const Request& req, const char* const (&keys)[N],
                                                       std::initializer_list<std::string_view> known) {
  auto body = readJSON(req, known);
  if (!body) return std::nullopt;
  std::array<std::string, N> out;
  // Values come out in the order of `keys`, which callers rely on when they index the result. A
  // body of {"username":"a"} gives {"a", ""}: a missing member is not an error here, so the
  // accounts call has to judge the empty string.
  for (size_t i = 0; i < N; ++i) {
    auto v = stringField(*body, keys[i]);
    if (!v) return std::nullopt;
    out[i] = std::move(*v);
  }
  return out;
}

Response tokenResponse(const std::string& token) { return writeOrderedJSON(200, OrderedJson{{"token", token}}); }

Response statusOK() { return writeOrderedJSON(200, OrderedJson{{"status", "ok"}}); }

// The path parameter "id", decoded; nullopt when its escapes are malformed.
std::optional<std::string> idParam(const Request& req) { return percentDecode(req.param("id")); }

// Passes a failed lookup on as an error answer. Starting from an explicit array makes an empty
// list answer [], where a default-constructed value would answer null.
template <class T>
Response listResponse(const Request& req, const Result<std::vector<T>>& items) {
  if (!items) return errorResponse(req, items.error());
  OrderedJson out = OrderedJson::array();
  for (const auto& item : *items) out.push_back(model::toJSON(item));
  return writeOrderedJSON(200, out);
}

// Wraps a handler so that it answers 401 unless the request carries a
// Principal.
Handler requireCaller(std::function<Response(Request&)> next) {
  return [next = std::move(next)](Request& req) -> Response {
    // The handlers repeat this check because they are also declared in the header and can be
    // called without this wrapper; each dereferences the principal.
    if (!req.principal) return unauthorized();
    return next(req);
  };
}

}  // namespace

Response handleLogin(const auth::Accounts& accounts, auth::LoginGuard& guard, Request& req) {
  // Admission comes before the body is read and the password checked, so a refused client costs
  // neither.
  auto slot = guard.acquire(req.remote);
  if (!slot) {
    Response r = errorResponse(429, "too many login attempts");
    r.setHeader("Retry-After", std::to_string(kLoginRetryAfterSeconds));
    return r;
  }
  // The slot is released when `slot` goes out of scope, on every path.
  static const char* const keys[] = {"username", "password"};
  auto fields = readStrings(req, keys, {"username", "password"});
  if (!fields) return invalidRequest();
  auto user = accounts.Authenticate(req.ctx, (*fields)[0], (*fields)[1]);
  // One answer for every failure to sign in: it must not tell whether the
  // user exists or what else went wrong.
  if (!user) return errorResponse(401, "invalid credentials");
  // The credentials were right by now, so a failure here is reported by its own kind and not as a
  // 401.
  auto token = accounts.IssueToken(*user);
  if (!token) return errorResponse(req, token.error());
  return tokenResponse(*token);
}

// Answers from the Principal alone, without asking the accounts, so it shows the name and role
// found when the request was authenticated.
Response currentUser(Request& req) {
  if (!req.principal) return unauthorized();
  return writeOrderedJSON(200, OrderedJson{{"username", req.principal->userName}, {"role", req.principal->role}});
}

// The account is named by the Principal, so the body can't choose another user's. The new token
// goes back in the answer because the one the caller holds stops working.
Response changePassword(const auth::Accounts& accounts, Request& req) {
  if (!req.principal) return unauthorized();
  static const char* const keys[] = {"current_password", "new_password"};
  auto fields = readStrings(req, keys, {"current_password", "new_password"});
  if (!fields) return invalidRequest();
  auto token = accounts.ChangePassword(req.ctx, req.principal->userName, (*fields)[0], (*fields)[1]);
  if (!token) {
    // A wrong current password is a credential the caller presented: 401,
    // as for any credential, not the 400 of its kind.
    if (token.error().is(&auth::ErrIncorrectPassword)) return errorResponse(401, "current password is incorrect");
    return errorResponse(req, token.error());
  }
  return tokenResponse(*token);
}

Response listAPIKeys(const auth::Accounts& accounts, Request& req) {
  if (!req.principal) return unauthorized();
  return listResponse(req, accounts.ListAPIKeys(req.ctx, req.principal->userId));
}

// The token is a member beside the key's own JSON, which is the same form the list route uses. A
// missing name reaches CreateAPIKey as "".
Response createAPIKey(const auth::Accounts& accounts, Request& req) {
  if (!req.principal) return unauthorized();
  static const char* const keys[] = {"name"};
  auto fields = readStrings(req, keys, {"name"});
  if (!fields) return invalidRequest();
  auto created = accounts.CreateAPIKey(req.ctx, req.principal->userId, (*fields)[0]);
  if (!created) return errorResponse(req, created.error());
  return writeOrderedJSON(201, OrderedJson{{"api_key", model::toJSON(created->key)}, {"token", created->token}});
}

// The user id goes along with the key id, which ties the request to the caller. Two tests follow
// the call: an empty result means the operation failed and is answered by its kind, while a false
// value means that nothing was revoked and gives 404. An id with malformed escapes gives the same
// 404.
Response revokeAPIKey(const auth::Accounts& accounts, Request& req) {
  if (!req.principal) return unauthorized();
  auto id = idParam(req);
  if (!id) return errorResponse(404, "API key not found");
  auto revoked = accounts.RevokeAPIKey(req.ctx, req.principal->userId, *id);
  if (!revoked) return errorResponse(req, revoked.error());
  if (!*revoked) return errorResponse(404, "API key not found");
  return statusOK();
}

Response listSSHKeys(const auth::Accounts& accounts, Request& req) {
  if (!req.principal) return unauthorized();
  return listResponse(req, accounts.ListSSHKeys(req.ctx, req.principal->userId));
}

// Only the JSON shape is checked here. Whatever AddSSHKey rejects is answered by the error's kind,
// for example 400 for InvalidArgument or 409 for Conflict.
Response addSSHKey(const auth::Accounts& accounts, Request& req) {
  if (!req.principal) return unauthorized();
  static const char* const keys[] = {"name", "public_key"};
  auto fields = readStrings(req, keys, {"name", "public_key"});
  if (!fields) return invalidRequest();
  auto key = accounts.AddSSHKey(req.ctx, req.principal->userId, (*fields)[0], (*fields)[1]);
  if (!key) return errorResponse(req, key.error());
  return writeOrderedJSON(201, model::toJSON(*key));
}

// Follows revokeAPIKey: a failed operation and a false result are told apart, and the latter
// answers 404.
Response deleteSSHKey(const auth::Accounts& accounts, Request& req) {
  if (!req.principal) return unauthorized();
  auto id = idParam(req);
  if (!id) return errorResponse(404, "SSH key not found");
  auto deleted = accounts.DeleteSSHKey(req.ctx, req.principal->userId, *id);
  if (!deleted) return errorResponse(req, deleted.error());
  if (!*deleted) return errorResponse(404, "SSH key not found");
  return statusOK();
}

std::map<std::string, Handler, std::less<>> accountHandlers(std::shared_ptr<const auth::Accounts> accounts,
                                                            std::shared_ptr<auth::LoginGuard> guard) {
  using AccountFn = Response (*)(const auth::Accounts&, Request&);
  // `bind` may hold `accounts` by reference because it is used only before this function returns.
  // The inner lambda copies the shared_ptr, which keeps the accounts alive as long as the handler.
  auto bind = [&accounts](AccountFn fn) -> Handler {
    return requireCaller([accounts, fn](Request& req) { return fn(*accounts, req); });
  };
  std::map<std::string, Handler, std::less<>> out;
  // Login stays outside requireCaller, since its caller has no Principal yet.
  out["handleLogin"] = [accounts, guard](Request& req) { return handleLogin(*accounts, *guard, req); };
  out["currentUser"] = requireCaller(currentUser);
  out["changePassword"] = bind(changePassword);
  out["listAPIKeys"] = bind(listAPIKeys);
  out["createAPIKey"] = bind(createAPIKey);
  out["revokeAPIKey"] = bind(revokeAPIKey);
  out["listSSHKeys"] = bind(listSSHKeys);
  out["addSSHKey"] = bind(addSSHKey);
  out["deleteSSHKey"] = bind(deleteSSHKey);
  return out;
}

// The returned closure owns its share of the accounts. The claims' Subject becomes the Principal's
// user name, which changePassword later uses to find the account.
Authenticator accountsAuthenticator(std::shared_ptr<const auth::Accounts> accounts) {
  return [accounts = std::move(accounts)](const Context& ctx, std::string_view credential) -> Result<Principal> {
    auto claims = KILN_TRY(accounts->authenticate(ctx, credential));
    return Principal{std::move(claims.UserID), std::move(claims.Subject), std::move(claims.Role)};
  };
}

// Calls authenticateToken where the authenticator above calls authenticate, and adds the expiry to
// the identity so that the session's end is known.
SessionCheck sessionChecker(std::shared_ptr<const auth::Accounts> accounts) {
  return [accounts = std::move(accounts)](const Context& ctx, std::string_view token) -> Result<Session> {
    auto claims = KILN_TRY(accounts->authenticateToken(ctx, token));
    return Session{{std::move(claims.UserID), std::move(claims.Subject), std::move(claims.Role)}, claims.ExpiresAt};
  };
}

}  // namespace kiln::api
