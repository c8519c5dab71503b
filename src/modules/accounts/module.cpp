/*
 * Serves sign-in and the caller's own account over HTTP (password, sessions, API keys, SSH keys),
 * adds the "user" commands and purges revoked sessions in the background. A request first meets
 * the wrapper built in registerRoutes, which answers 401 without a principal and 503 without an
 * accounts store; the handler then reads the body, calls auth::Accounts and turns the Result into
 * JSON. Handlers rely on that wrapper and use the principal unchecked. Login and password change
 * share one sign-in guard. The commands skip HTTP and open the data directory's database
 * themselves, and module() hands all three parts to the program in one static record.
 */
#include "modules/accounts/module.h"

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "api/docs.h"
#include "api/errors.h"
#include "api/json_io.h"
#include "api/operations.h"
#include "api/resource_deps.h"
#include "auth/accounts.h"
#include "auth/login_guard.h"
#include "auth/password.h"
#include "auth/validate.h"
#include "cli/root.h"
#include "cli/tree.h"
#include "db/db.h"
#include "engine/engine.h"
#include "model/json.h"

namespace kiln::modules::accounts {

namespace {

using OrderedJson = nlohmann::ordered_json;
using api::Access;
using api::Request;
using api::Response;
namespace docs = api::docs;

using api::kMayBlock;

// Gives the error a kind and leaves the status to errorResponse, unlike invalidRequest below,
// which fixes 400 itself.
Response unauthorized(const Request& req) {
  return api::errorResponse(req, Error("unauthorized", &kinds::kUnauthenticated));
}
// The answer cannot say which member was wrong, since readStrings reports no more than nullopt.
Response invalidRequest() { return api::errorResponse(400, "invalid request"); }

// A string member of a request object: absent or null reads as "", any
// other type makes the request unreadable (nullopt).
std::optional<std::string> stringField(const nlohmann::json& body, const char* key) {
  auto it = body.find(key);
  // So {} and {"name": null} both give "" and go on to the accounts, which judge the empty value,
  // while {"name": 5} ends as a 400 in the handler.
  if (it == body.end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Reads the named string members of a JSON object body; nullopt when the
// body is not exactly one object of those keys with string values.
template <size_t N>
std::optional<std::array<std::string, N>> readStrings(const Request& req, const char* const (&keys)[N],
                                                       std::initializer_list<std::string_view> known) {
  // The keys that readJSON accepts and the keys read below come from two separate lists, so a new
  // member has to be added to both at the call.
  auto body = api::readJSON(req, known);
  if (!body) return std::nullopt;
  std::array<std::string, N> out;
  // The result follows the order of `keys`, not of the body: with keys username, password, the
  // body {"password": "b", "username": "a"} gives out[0] = "a" and out[1] = "b". Callers index by
  // that position.
  for (size_t i = 0; i < N; ++i) {
    auto v = stringField(*body, keys[i]);
    if (!v) return std::nullopt;
    out[i] = std::move(*v);
  }
  return out;
}

// The double braces matter: a list holding one pair that starts with a string becomes an object,
// while a single pair of braces would give the array ["token", ...].
Response tokenResponse(const std::string& token) {
  return api::writeOrderedJSON(200, OrderedJson{{"token", token}});
}

// For handlers that end or remove something and so have no record to return.
Response statusOK() { return api::writeOrderedJSON(200, OrderedJson{{"status", "ok"}}); }

// The path parameter "id", decoded; nullopt when its escapes are malformed.
std::optional<std::string> idParam(const Request& req) { return api::percentDecode(req.param("id")); }

// T needs a model::toJSON overload. The output starts as an array, so an account without keys gets
// [] and not null.
template <class T>
Response listResponse(const Request& req, const Result<std::vector<T>>& items) {
  if (!items) return api::errorResponse(req, items.error());
  OrderedJson out = OrderedJson::array();
  for (const auto& item : *items) out.push_back(model::toJSON(item));
  return api::writeOrderedJSON(200, out);
}

// ---- handlers; every one but login answers 401 unless the request
// carries a Principal (the authentication middleware puts it there) ----

// A password check the sign-in guard refused.
Response tooManyAttempts(const Request& req, const char* what) {
  // The text differs between sign-ins and password changes, but the kind and the wait are the
  // same, so clients can treat both refusals alike.
  return api::errorResponse(req, Error(what, &kinds::kResourceExhausted).withRetryAfter(kLoginRetryAfterSeconds));
}

Response handleLogin(const auth::Accounts& accounts, auth::LoginGuard& guard, Request& req) {
  // Taken before the body is read, so a request with an unreadable body has to pass the guard too.
  // The key is the remote address, as no account is known yet.
  auto slot = guard.acquire(req.remote);
  if (!slot) return tooManyAttempts(req, "too many login attempts");
  // The slot is released when `slot` goes out of scope, on every path.
  static const char* const keys[] = {"username", "password"};
  auto fields = readStrings(req, keys, {"username", "password"});
  if (!fields) return invalidRequest();
  // A missing user name or password arrives here as "" and is not told apart from a wrong one by
  // this handler.
  auto user = accounts.Authenticate(req.ctx, (*fields)[0], (*fields)[1]);
  // One answer for every failure to sign in: it must not tell whether the
  // user exists or what else went wrong.
  if (!user) return api::errorResponse(req, Error("invalid credentials", &kinds::kUnauthenticated));
  // The password was right by now, so an error in issuing the token is passed on as it is and not
  // hidden behind "invalid credentials".
  auto token = accounts.IssueToken(*user);
  if (!token) return api::errorResponse(req, token.error());
  return tokenResponse(*token);
}

// Answers from the principal alone, without a database read. The unnamed accounts parameter is
// there to fit the function type that own() takes.
Response currentUser(const auth::Accounts&, Request& req) {
  return api::writeOrderedJSON(200,
                               OrderedJson{{"username", req.principal->userName}, {"role", req.principal->role}});
}

// The sign-in guard's client for the password changes of an account: the
// guesses are at that account's password, wherever they come from.
std::string passwordClient(const api::Principal& caller) { return "user:" + caller.userId; }

// The steps run from cheap to guarded: body, rules for the new password, guard, then the check of
// the current password together with the change. Moving the guard up would make a mere typing
// mistake in the new password use up attempts.
Response changePassword(const auth::Accounts& accounts, auth::LoginGuard& guard, Request& req) {
  static const char* const keys[] = {"current_password", "new_password"};
  auto fields = readStrings(req, keys, {"current_password", "new_password"});
  if (!fields) return invalidRequest();
  // Only a check of the current password is a guess: a new password the
  // rules refuse costs nothing.
  if (auto st = auth::CheckNewPassword((*fields)[1]); !st) return api::errorResponse(req, st.error());
  // This is the same guard that login keys by remote address; the "user:" prefix keeps account ids
  // apart from addresses. `slot` is not used again but stays in scope until the password check is
  // over.
  auto slot = guard.admit(passwordClient(*req.principal));
  if (!slot) return tooManyAttempts(req, "too many password attempts");
  // A wrong current password is a credential the caller presented: 401.
  auto token = accounts.ChangePassword(req.ctx, req.principal->userName, (*fields)[0], (*fields)[1]);
  if (!token) return api::errorResponse(req, token.error());
  // The caller gets a new token because the change ends the earlier ones, including the one this
  // request came with.
  return tokenResponse(*token);
}

// Revokes the token the request presented, taken from req.bearer() and not from the principal, so
// the account's other sessions go on. There is no check for API keys here: their refusal comes
// back as the error of RevokeSession.
Response signOut(const auth::Accounts& accounts, Request& req) {
  if (auto st = accounts.RevokeSession(req.ctx, req.bearer()); !st) return api::errorResponse(req, st.error());
  return statusOK();
}

// The account id comes from the principal and never from the request, here and in the other key
// handlers, so a caller has no way to name another account.
Response listAPIKeys(const auth::Accounts& accounts, Request& req) {
  return listResponse(req, accounts.ListAPIKeys(req.ctx, req.principal->userId));
}

Response createAPIKey(const auth::Accounts& accounts, Request& req) {
  static const char* const keys[] = {"name"};
  auto fields = readStrings(req, keys, {"name"});
  if (!fields) return invalidRequest();
  // The name goes on as it was sent. Its rules and the limit on keys are not checked in this
  // handler; a refusal comes back as the error of this call.
  auto created = accounts.CreateAPIKey(req.ctx, req.principal->userId, (*fields)[0]);
  if (!created) return api::errorResponse(req, created.error());
  // The full key stands beside the record, not inside it, because listAPIKeys sends the same
  // record form later and must not show the key again.
  return api::writeOrderedJSON(201,
                               OrderedJson{{"api_key", model::toJSON(created->key)}, {"token", created->token}});
}

Response revokeAPIKey(const auth::Accounts& accounts, Request& req) {
  auto id = idParam(req);
  // An id with broken escapes, such as "%zz", cannot name a key, so it gets the same 404 as an
  // unknown id and not a 400.
  if (!id) return api::errorResponse(404, "API key not found");
  // The result has two layers: an error means the call itself failed, while a value of false means
  // that no key matched, which becomes the 404 below. Testing just the outer layer would report
  // success for an unknown id.
  auto revoked = accounts.RevokeAPIKey(req.ctx, req.principal->userId, *id);
  if (!revoked) return api::errorResponse(req, revoked.error());
  if (!*revoked) return api::errorResponse(404, "API key not found");
  return statusOK();
}

Response listSSHKeys(const auth::Accounts& accounts, Request& req) {
  return listResponse(req, accounts.ListSSHKeys(req.ctx, req.principal->userId));
}

Response addSSHKey(const auth::Accounts& accounts, Request& req) {
  static const char* const keys[] = {"name", "public_key"};
  auto fields = readStrings(req, keys, {"name", "public_key"});
  if (!fields) return invalidRequest();
  // Name and public key are both strings, so swapping the entries of `keys` above would still
  // compile and would store each in the other's place.
  auto key = accounts.AddSSHKey(req.ctx, req.principal->userId, (*fields)[0], (*fields)[1]);
  if (!key) return api::errorResponse(req, key.error());
  // The record is the whole answer: a public key has no secret part to hand over once, unlike a
  // new API key.
  return api::writeOrderedJSON(201, model::toJSON(*key));
}

Response deleteSSHKey(const auth::Accounts& accounts, Request& req) {
  auto id = idParam(req);
  if (!id) return api::errorResponse(404, "SSH key not found");
  // Two layers as in revokeAPIKey: an error of the call, or false when the caller has no such key.
  auto deleted = accounts.DeleteSSHKey(req.ctx, req.principal->userId, *id);
  if (!deleted) return api::errorResponse(req, deleted.error());
  if (!*deleted) return api::errorResponse(404, "SSH key not found");
  return statusOK();
}

// ---- documentation ----

Status registerSchemas(api::Operations& ops) {
  using docs::object;
  using docs::ref;
  using docs::str;
  using docs::with;
  // These two record schemas are what ref("APIKey") and the "[APIKey]", "SSHKey" and "[SSHKey]"
  // responses of the routes refer to by name.
  KILN_TRY(docs::addRecord<model::APIKey>(ops));
  KILN_TRY(docs::addRecord<model::SSHKey>(ops));
  // In these object() calls the last list names the required members.
  KILN_TRY(ops.addSchema("LoginRequest", object("Sign-in credentials.",
                                                {{"username", str("User name.")}, {"password", str("Password.")}},
                                                {"username", "password"})));
  // Shared by login and password change. The 24 hours are plain text here and in the description
  // of the login route, so a change of the token lifetime has to be carried into both by hand.
  KILN_TRY(ops.addSchema("LoginResponse",
                         object("A session token valid for 24 hours.", {{"token", str("Bearer token.")}}, {"token"})));
  // The two roles are written out here and again in the help of the --role flag; a new role has to
  // be added in both places.
  KILN_TRY(ops.addSchema("CurrentUser", object("The signed-in account.",
                                               {{"username", str("User name.")},
                                                {"role", with(str("Role."), {{"enum", {"admin", "viewer"}}})}},
                                               {"username", "role"})));
  // The limits come from the auth constants in both the prose and the schema numbers, so the two
  // cannot drift apart.
  KILN_TRY(ops.addSchema(
      "ChangePasswordRequest",
      object("A password change.",
             {{"current_password", str("The current password.")},
              {"new_password",
               with(str(fmt::format("The new password: at least {} and at most {} bytes of UTF-8.",
                                    auth::kMinPasswordLength, auth::kMaxPasswordBytes)),
                    {{"minLength", auth::kMinPasswordLength}, {"maxLength", auth::kMaxPasswordBytes}})}},
             {"current_password", "new_password"})));
  // Used by both create requests, API key and SSH key, so their names are documented with one
  // rule. The 400 text for it is nameRule in registerRoutes.
  const auto name = docs::label("Label; surrounding white space is dropped, blank is refused.", auth::kMaxNameLength);
  KILN_TRY(ops.addSchema("CreateAPIKeyRequest", object("A new API key.", {{"name", name}}, {"name"})));
  KILN_TRY(ops.addSchema("CreateAPIKeyResponse",
                         object("A created key.",
                                {{"api_key", ref("APIKey")}, {"token", str("The full key; shown only once.")}},
                                {"api_key", "token"})));
  // Length and pattern come from auth, but the description spells the accepted form out in words,
  // so a change of the pattern needs a new text here.
  KILN_TRY(ops.addSchema(
      "CreateSSHKeyRequest",
      object("A new SSH public key.",
             {{"name", name},
              {"public_key",
               with(str(fmt::format("One complete OpenSSH public key line of at most {} characters: the key type "
                                    "(\"ssh-...\", \"ecdsa-...\" or \"sk-...\"), spaces or tabs, the Base64 "
                                    "key and optionally a space and a comment (text without control characters; "
                                    "tabs may appear). Surrounding white space is dropped.",
                                    auth::kMaxSSHPublicKeyLength)),
                    {{"maxLength", auth::kMaxSSHPublicKeyLength},
                     {"pattern", auth::kSSHPublicKeyPattern},
                     {"example", "ssh-ed25519 AAAAC3Nza... me@laptop"}})}},
             {"name", "public_key"})));
  return {};
}

// The handlers built here keep a reference to `deps`, so it must outlive them.
Status registerRoutes(api::Operations& ops, const api::ResourceDeps& deps) {
  // Comes first because the operations below name these schemas as their requests and responses.
  KILN_TRY(registerSchemas(ops));
  // The sign-in guard lives as long as the handlers.
  auto guard = std::make_shared<auth::LoginGuard>();
  // A handler over the accounts; unless `signedIn` is false, only for a
  // signed-in caller (of whose own account it is).
  auto accountHandler = [&deps](std::function<Response(const auth::Accounts&, Request&)> fn, bool signedIn) {
    // `fn` is moved into the closure, since the handler runs long after this function has
    // returned. deps.accounts is looked at on each request and not at registration, so it may
    // still be empty at this point.
    return api::Handler([&deps, fn = std::move(fn), signedIn](Request& req) {
      // This test is what lets the handlers dereference req.principal. It comes before the 503, so
      // a caller who is not signed in does not learn whether the accounts are available.
      if (signedIn && !req.principal) return unauthorized(req);
      if (!deps.accounts) return api::errorResponse(503, "authentication unavailable");
      return fn(*deps.accounts, req);
    });
  };
  // Takes a plain function pointer and always asks for a signed-in caller; login, the one
  // exception, goes through withGuard with false.
  auto own = [&](Response (*fn)(const auth::Accounts&, Request&)) { return accountHandler(fn, true); };
  // The same with the sign-in guard: its password checks are limited.
  auto withGuard = [&](Response (*fn)(const auth::Accounts&, auth::LoginGuard&, Request&), bool signedIn) {
    // `guard` is captured by value: the local pointer ends with this function, and the copies keep
    // the one LoginGuard alive. Both guarded routes therefore share its state, which is how limits
    // across login and password change can work.
    return accountHandler([guard, fn](const auth::Accounts& a, Request& req) { return fn(a, *guard, req); }, signedIn);
  };
  // Completes the 400 entries of createAPIKey and addSSHKey; the latter appends its own rule for
  // the public key.
  const std::string nameRule = fmt::format("a name that is empty once trimmed or longer than {} characters",
                                           auth::kMaxNameLength);
  // Each entry joins the route, its documentation and its handler. Access and the wrapper state
  // the sign-in rule separately and must agree: Access::User goes with own() or withGuard(...,
  // true), Access::Public with false. The two routes that check a password are the ones marked
  // kMayBlock.
  const std::vector<api::Operation> list = {
      {{"POST", "/login", "handleLogin", Access::Public, kMayBlock},
       {.tag = "login",
        .description = "Signs in with a user name and password and returns a session token valid for 24 hours. Send "
                       "it as \"Authorization: Bearer <token>\" on every other call. Repeated quick attempts from "
                       "one address are refused with 429 and Retry-After.",
        .request = "LoginRequest",
        .response = "LoginResponse",
        .errors = {{401, "the user name or the password is wrong (one answer for both)"},
                   {429, "too many quick sign-in attempts from this address (or from everywhere): wait the seconds "
                         "of Retry-After"}},
        .transport = api::Transport::Unsupported},
       withGuard(handleLogin, false)},
      {{"GET", "/me", "currentUser", Access::User},
       {.tag = "login",
        .description = "Returns the signed-in account's user name and role. A good first call to learn what the "
                       "credential may do.",
        .response = "CurrentUser"},
       own(currentUser)},
      {{"POST", "/me/logout", "signOut", Access::User},
       {.tag = "login",
        .description = "Signs out: ends the presented session token on the server. From now on it is refused with "
                       "401 on every route, and live streams signed in with it close within seconds (\"session "
                       "revoked\"); the account's other sessions go on. An API key cannot sign out: revoke it with "
                       "revokeAPIKey.",
        .response = "StatusResponse",
        .success = "Signed out: the token no longer works.",
        .errors = {{400, "the credential is an API key (revoke it with DELETE /api/me/api-keys/{id})"}}},
       own(signOut)},
      {{"PATCH", "/me/password", "changePassword", Access::User, kMayBlock},
       {.tag = "login",
        .description = "Changes the caller's own password and answers a new session token; every session token "
                       "issued before the change stops working. A wrong current password answers 401 and leaves the "
                       "session valid. Checks of the current password are limited like sign-ins, per account: "
                       "repeated quick attempts are refused with 429 and Retry-After.",
        .request = "ChangePasswordRequest",
        .response = "LoginResponse",
        .success = "The password was changed: a new session token (earlier tokens no longer work).",
        .errors = {{401, "or current_password is wrong: the session stays valid, so send the right password with the "
                         "same token"},
                   {400, "a new_password that is too short or too long"},
                   {429, "too many quick password attempts for this account (or sign-ins and password changes "
                         "from everywhere): wait the seconds of Retry-After"}}},
       withGuard(changePassword, true)},
      {{"GET", "/me/api-keys", "listAPIKeys", Access::User},
       {.tag = "api-keys",
        .description = "Lists the caller's active API keys (never the key text itself).",
        .response = "[APIKey]"},
       own(listAPIKeys)},
      {{"POST", "/me/api-keys", "createAPIKey", Access::User},
       {.tag = "api-keys",
        .description = fmt::format("Creates an API key for the caller. The full key is returned once, in this "
                                   "answer only. An account holds at most {} active keys.",
                                   auth::kMaxAPIKeysPerAccount),
        .request = "CreateAPIKeyRequest",
        .status = 201,
        .response = "CreateAPIKeyResponse",
        .errors = {{400, nameRule},
                   {409, fmt::format("The account holds {} API keys already, as many as it may: revoke one first.",
                                     auth::kMaxAPIKeysPerAccount)}}},
       own(createAPIKey)},
      {{"DELETE", "/me/api-keys/{id}", "revokeAPIKey", Access::User},
       {.tag = "api-keys",
        .description = "Revokes one of the caller's API keys; it stops authenticating at once.",
        .response = "StatusResponse",
        .errors = {{404, "The caller has no active API key with this id."}}},
       own(revokeAPIKey)},
      {{"GET", "/me/ssh-keys", "listSSHKeys", Access::User},
       {.tag = "ssh-keys",
        .description = "Lists the caller's SSH public keys; they are provisioned into VMs the caller creates.",
        .response = "[SSHKey]"},
       own(listSSHKeys)},
      {{"POST", "/me/ssh-keys", "addSSHKey", Access::User},
       {.tag = "ssh-keys",
        .description = "Adds an SSH public key to the caller's account.",
        .request = "CreateSSHKeyRequest",
        .status = 201,
        .response = "SSHKey",
        .errors = {{400, nameRule + ", or a public_key that is not one complete key line or is longer than " +
                             std::to_string(auth::kMaxSSHPublicKeyLength) + " characters"},
                   {409, fmt::format("The account holds {} SSH keys already, as many as it may: delete one first.",
                                     auth::kMaxSSHKeysPerAccount)}}},
       own(addSSHKey)},
      {{"DELETE", "/me/ssh-keys/{id}", "deleteSSHKey", Access::User},
       {.tag = "ssh-keys",
        .description = "Deletes one of the caller's SSH public keys.",
        .response = "StatusResponse",
        .errors = {{404, "The caller has no SSH key with this id."}}},
       own(deleteSSHKey)},
  };
  // The first failure ends the registration with its error; operations added before it are not
  // taken back.
  for (const auto& op : list) KILN_TRY(ops.add(op));
  // Names the operation currentUser in plain text, so renaming that entry in the list means
  // changing this sentence too.
  ops.addGuidance("Start from currentUser to learn who you are and what your credential may do.");
  return {};
}

// ---- commands ----

// The accounts of the data directory's database.
Result<auth::Accounts> openAccounts(const cli::Invocation& inv, const cli::CLIConfig& cfg) {
  // Called from inside the command actions, so cfg.Paths is read when a command runs, not while
  // the command tree is built, and must be set by then.
  db::DB database = KILN_TRY(db::Shared(inv.ctx, cfg.Paths->DBPath()));
  return auth::Accounts(std::move(database));
}

// The actions keep a reference to `cfg`, so it must live as long as the commands.
void addCommands(cli::Command& root, cli::CLIConfig& cfg) {
  using cli::ArgRule;
  using cli::group;
  using cli::Invocation;
  using cli::leaf;
  cli::Command& user = group(root, "user", "manage web UI accounts");
  // One struct for the flags of both commands, with a password field each, so the flags of add and
  // passwd do not write to the same string.
  struct Flags {
    std::string userPassword, userRole, passwdPassword;
  };
  // The command owns this storage. The flags hold pointers into it and the actions a reference,
  // both used after this function returns, so a local variable would dangle.
  Flags& f = user.keep<Flags>();
  cli::Command& add = leaf(user, "add USERNAME", "create a web UI account", ArgRule::exact(1),
                           [&cfg, &f](Invocation& inv) -> Status {
                             // The default is "", so leaving the flag out and passing an empty
                             // password look the same and are both refused, before the database is
                             // opened.
                             if (f.userPassword.empty()) return fail("--password is required");
                             auth::Accounts accounts = KILN_TRY(openAccounts(inv, cfg));
                             // The role goes on as typed, "admin" if the flag is absent; there is
                             // no check of it in this command.
                             KILN_TRY(accounts.AddUser(inv.ctx, inv.args[0], f.userPassword, f.userRole));
                             // Logs the name and the role but not the password.
                             inv.ctx.logger().info("user created", {{"user", inv.args[0]}, {"role", f.userRole}});
                             return {};
                           });
  add.stringFlag(&f.userPassword, "password", 0, "", "account password");
  add.stringFlag(&f.userRole, "role", 0, "admin", "account role (admin or viewer)");
  // Extra arguments are accepted and ignored.
  leaf(user, "list", "list web UI accounts", ArgRule::any(), [&cfg](Invocation& inv) -> Status {
    auth::Accounts accounts = KILN_TRY(openAccounts(inv, cfg));
    for (const auto& u : KILN_TRY(accounts.ListUsers(inv.ctx))) {
      // Pads the name to 20 characters and adds two spaces: "ann" is followed by 17 + 2 spaces, so
      // the roles line up. A longer name is not cut and pushes its role to the right.
      fmt::print(inv.out, "{:<20}  {}\n", u.Username, u.Role);
    }
    return {};
  });
  cli::Command& passwd = leaf(user, "passwd USERNAME", "change an account password", ArgRule::exact(1),
                              [&cfg, &f](Invocation& inv) -> Status {
                                if (f.passwdPassword.empty()) return fail("--password is required");
                                auth::Accounts accounts = KILN_TRY(openAccounts(inv, cfg));
                                // Unlike the HTTP route, this asks for no current password and
                                // passes no sign-in guard.
                                KILN_TRY(accounts.SetPassword(inv.ctx, inv.args[0], f.passwdPassword));
                                inv.ctx.logger().info("password updated", {{"user", inv.args[0]}});
                                return {};
                              });
  passwd.stringFlag(&f.passwdPassword, "password", 0, "", "new password");
  leaf(user, "rm USERNAME", "delete a web UI account", ArgRule::exact(1), [&cfg](Invocation& inv) -> Status {
    auth::Accounts accounts = KILN_TRY(openAccounts(inv, cfg));
    // An error returns from here, so the deletion is logged just when it succeeded. There is no
    // question back to the user first.
    KILN_TRY(accounts.DeleteUser(inv.ctx, inv.args[0]));
    inv.ctx.logger().info("user deleted", {{"user", inv.args[0]}});
    return {};
  });
}

}  // namespace

// Purges once at the start and then after each period, until sleepFor reports that the wait was
// cut short. It blocks for that whole time, and a failed round is logged without ending the loop.
void purgeRevokedSessions(const Context& ctx, engine::Engine& engine, std::chrono::milliseconds period) {
  do {
    // The inner lambda gives KILN_TRY a function to return from, as the outer one returns nothing.
    // A database that cannot be opened thus costs one round, and the next round opens it afresh.
    auto purged = [&]() -> Result<std::int64_t> {
      auth::Accounts accounts(KILN_TRY(engine.OpenDB(ctx)));
      return accounts.PurgeRevokedSessions(ctx);
    }();
    if (!purged) {
      // Once the context is done a failure is expected, so shutting down leaves no warning in the
      // log.
      if (!ctx.done()) ctx.logger().warn("purge revoked sessions", {{"error", purged.error()}});
    } else if (*purged > 0) {
      // Rounds that removed nothing stay silent, which keeps an idle server's debug log short.
      ctx.logger().debug("purged revoked sessions", {{"count", *purged}});
    }
  } while (!ctx.sleepFor(period));
}

// The record is a local static: built on the first call, so it does not depend on the
// initialization order of other files, and later calls return the same object.
const Module& module() {
  static const Module m{
      .name = "accounts",
      .routes = registerRoutes,
      .commands = addCommands,
      .background = [](const Context& ctx, const Background& bg) {
        // Runs until the context ends, so whoever calls .background must give it a thread or task
        // of its own.
        purgeRevokedSessions(ctx, bg.engine, kRevocationPurgePeriod);
      },
  };
  return m;
}

}  // namespace kiln::modules::accounts
