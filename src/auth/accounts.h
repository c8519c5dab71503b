// Accounts over the database: users with a role, their API keys and SSH
// keys, password logins, and the check of a bearer token (API key or
// session token) that every API request goes through.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "auth/token.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "db/db.h"
#include "model/types.h"

namespace kiln::auth {

// A wrong login, an unknown, revoked or expired bearer: the API answers
// 401. Failures without this identity (the database) mean the check could
// not be made (503).
extern const ErrorTag ErrInvalidCredentials;  // "invalid credentials"
// The current password given to a password change is wrong.
extern const ErrorTag ErrIncorrectPassword;  // "current password is incorrect"
// An account holds as many SSH keys as it may (kMaxSSHKeysPerAccount).
extern const ErrorTag ErrTooManySSHKeys;  // kind Conflict
// An account holds as many API keys as it may (kMaxAPIKeysPerAccount).
extern const ErrorTag ErrTooManyAPIKeys;  // kind Conflict

// Shortest password a user may choose for themselves.
inline constexpr size_t kMinPasswordLength = 8;

// The rules of a password a user chooses for themselves: at least 8 bytes
// ("new password must be at least 8 characters") and one ValidatePassword
// accepts; ErrInvalidInput otherwise.
Status CheckNewPassword(std::string_view password);

// EnsureAdmin's outcome.
struct EnsureAdminResult {
  bool created = false;
  std::string generatedPassword;  // empty unless a password was generated
};

// CreateAPIKey's outcome: the stored record and the full key, shown once.
struct CreatedAPIKey {
  model::APIKey key;
  std::string token;
};

class Accounts {
 public:
  // `secret` signs and checks session tokens; commands that only manage
  // accounts may leave it empty. `clock` gives the times stored in
  // records, judges session tokens and spaces the rereads of remembered
  // users.
  explicit Accounts(db::DB db, std::string secret = {}, std::shared_ptr<const TimeSource> clock = systemClock());

  const db::DB& database() const { return db_; }

  // users
  // The user with this name and password, else ErrInvalidCredentials (the
  // same answer for an unknown name and a wrong password).
  Result<model::User> Authenticate(const Context& ctx, std::string_view name, std::string_view password) const;
  // The name must pass ValidateUserName and be free, the role
  // ValidateRole (ErrInvalidInput otherwise).
  Result<model::User> AddUser(const Context& ctx, std::string_view name, std::string_view password,
                              std::string_view role) const;
  // All users ordered by name.
  Result<std::vector<model::User>> ListUsers(const Context& ctx) const;
  // A name that matches nobody changes nothing and is not an error.
  Status SetPassword(const Context& ctx, std::string_view name, std::string_view password) const;
  // The user's API keys and SSH keys stay; the keys no longer authenticate.
  Status DeleteUser(const Context& ctx, std::string_view name) const;
  // With no users at all, creates "admin" (role admin) with `password`, or
  // with a generated one when `password` is empty.
  Result<EnsureAdminResult> EnsureAdmin(const Context& ctx, std::string_view password) const;

  // API keys
  // RequireName (ErrInvalidInput); an account with kMaxAPIKeysPerAccount
  // active keys already gets ErrTooManyAPIKeys.
  Result<CreatedAPIKey> CreateAPIKey(const Context& ctx, std::string_view userID, std::string_view name) const;
  // Active keys, newest first.
  Result<std::vector<model::APIKey>> ListAPIKeys(const Context& ctx, std::string_view userID) const;
  // The key stops working (the kMaxAPIKeysPerAccount revoked last are kept
  // as revoked); false when the user has no active key with that id.
  Result<bool> RevokeAPIKey(const Context& ctx, std::string_view userID, std::string_view keyID) const;
  // The owner of an active key, recording its use; else ErrInvalidCredentials.
  Result<model::User> AuthenticateAPIKey(const Context& ctx, std::string_view key) const;

  // SSH keys
  // RequireName and CheckSSHPublicKey (ErrInvalidInput); an account with
  // kMaxSSHKeysPerAccount keys already gets ErrTooManySSHKeys.
  Result<model::SSHKey> AddSSHKey(const Context& ctx, std::string_view userID, std::string_view name,
                                  std::string_view publicKey) const;
  // Newest first.
  Result<std::vector<model::SSHKey>> ListSSHKeys(const Context& ctx, std::string_view userID) const;
  Result<bool> DeleteSSHKey(const Context& ctx, std::string_view userID, std::string_view keyID) const;
  // The public-key texts, newest first (given to new VMs).
  Result<std::vector<std::string>> SSHKeyValues(const Context& ctx, std::string_view userID) const;

  // sessions
  // A session token for this user, valid 24 hours.
  Result<std::string> IssueToken(const model::User& user) const;
  // Authenticate, then a fresh session token. Wrong login:
  // ErrInvalidCredentials.
  Result<std::string> Login(const Context& ctx, std::string_view name, std::string_view password) const;
  // The caller `name` changes their password: a new password
  // CheckNewPassword refuses is ErrInvalidInput (checked before the current
  // password), a wrong current one ErrIncorrectPassword. Returns a new
  // session token; every older one of the user stops working.
  Result<std::string> ChangePassword(const Context& ctx, std::string_view name, std::string_view currentPassword,
                                     std::string_view newPassword) const;
  // Signs out: the session token stops authenticating at once, here and in
  // every process over the same database, until it would have expired
  // anyway; the user's other sessions go on. An API key is ErrInvalidInput
  // ("an API key cannot sign out; revoke it with DELETE
  // /api/me/api-keys/{id}"); a token that is no valid session token
  // ErrInvalidCredentials.
  Status RevokeSession(const Context& ctx, std::string_view token) const;
  // Forgets the revocations of tokens that have expired (they are refused
  // for their expiry now); returns how many.
  Result<std::int64_t> PurgeRevokedSessions(const Context& ctx) const;

  // The bearer check: a token with the API key prefix is an API key,
  // anything else a session token. The claims carry the stored role.
  Result<Claims> authenticate(const Context& ctx, std::string_view token) const;
  // Claims of an API key's owner (subject, user id, role).
  Result<Claims> authenticateAPIKey(const Context& ctx, std::string_view key) const;
  // A session token, checked against the stored user and the revoked
  // sessions: "invalid credentials: <cause>" for a bad token, "invalid
  // credentials: session must be renewed" without user id or fingerprint,
  // "invalid credentials: session revoked" when the user is gone, the
  // credentials changed or the session was signed out.
  //
  // The stored user, and whether the token was signed out, are remembered
  // between checks while nothing announced a change, and for at most
  // kUserRecheck. Every change of users or sessions made through Accounts,
  // in this process or another one (the command line, another daemon), is
  // announced: it moves this object's change count and appends a line to
  // the file UserChangesPath(database path). So a password change, a
  // removal or a sign-out ends the sessions at once; only an edit of the
  // database behind Accounts' back waits for kUserRecheck.
  Result<Claims> authenticateToken(const Context& ctx, std::string_view token) const;

  // The longest time a remembered user is trusted without reading it again.
  static constexpr std::chrono::milliseconds kUserRecheck{1000};
  // The file beside the database that announces changes of users to other
  // processes ("<database>.users-changed"); empty without a path.
  static std::string UserChangesPath(const std::string& databasePath);

 private:
  struct Caches;

  // Now on the accounts' clock, in Unix seconds.
  std::int64_t now() const { return clock_->seconds(); }
  struct StoredUser;
  struct CacheStamp;

  // The key a session token is remembered under: its SHA-256, computed
  // once per request (empty for a token too long to remember).
  static std::string tokenKey(std::string_view token);
  // ParseClaims with its failures wrapped as invalid credentials. A token
  // whose signature was verified before is not verified again.
  Result<Claims> verifiedClaims(std::string_view token) const;
  Result<Claims> verifiedClaims(std::string_view token, const std::string& key) const;
  // GetUserByUsername, through the remembered users, with the user's
  // credential version; `stamp` is the moment of the request.
  Result<StoredUser> storedUser(const Context& ctx, std::string_view name, const CacheStamp& stamp) const;
  // IsSessionRevoked, through the remembered answers.
  Result<bool> sessionRevoked(const Context& ctx, std::string_view token, const std::string& key,
                              const CacheStamp& stamp) const;
  // Announces a committed change of users or sessions.
  void usersChanged(const Context& ctx) const;

  db::DB db_;
  std::string secret_;
  std::shared_ptr<const TimeSource> clock_;
  std::string changesPath_;
  std::shared_ptr<Caches> caches_;
};

// The file under the data directory root that receives a generated
// administrator password.
inline constexpr std::string_view kInitialAdminPasswordFile = "initial-admin-password";

// Writes `password` and a line feed atomically to
// <root>/initial-admin-password, readable only by the owner, and returns
// the file's path. The password itself never goes to the log.
Result<std::string> WriteInitialAdminPassword(const std::string& root, std::string_view password);

// What the daemon did about the first administrator.
struct FirstAdmin {
  bool created = false;
  bool generated = false;
  std::string passwordFile;  // set when the password was generated
};

// The daemon's start-up step: EnsureAdmin with `envPassword` (the value of
// KILN_ADMIN_PASSWORD); a generated password is written with
// WriteInitialAdminPassword. Logs "created admin from KILN_ADMIN_PASSWORD"
// or "created admin with generated password" (warning, with the file's
// path) on the context's logger.
Result<FirstAdmin> EnsureFirstAdmin(const Context& ctx, const Accounts& accounts, const std::string& root,
                                    std::string_view envPassword);

}  // namespace kiln::auth
