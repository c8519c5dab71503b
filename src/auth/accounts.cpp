/*
 * Manages user accounts, API keys, SSH keys and signed session tokens on top of the database, and
 * turns the credential of a request into claims. API keys are looked up in the database at each
 * use, while session tokens go through three in-memory maps: verified claims, stored users and
 * revocations. A remembered user or "not revoked" answer counts only while its stamp holds, so
 * code that changes users or sessions must write to the database first and call usersChanged
 * afterwards. The last part creates the first administrator and leaves a generated password in a
 * file.
 */
#include "auth/accounts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <unordered_map>

#include "auth/apikey.h"
#include "auth/password.h"
#include "auth/validate.h"
#include "core/clock.h"
#include "core/text.h"
#include "core/uuid.h"
#include "storage/storage.h"

namespace kiln::auth {

const ErrorTag ErrInvalidCredentials{"invalid credentials", ErrorKind::Unauthenticated};
const ErrorTag ErrIncorrectPassword{"current password is incorrect", ErrorKind::Unauthenticated};
const ErrorTag ErrTooManySSHKeys{"too many SSH keys", ErrorKind::Conflict};
const ErrorTag ErrTooManyAPIKeys{"too many API keys", ErrorKind::Conflict};

namespace {

// The tag's address is the identity callers test with is(), as ChangePassword does; the text alone
// would not be enough.
Error invalidCredentials() { return Error(ErrInvalidCredentials.name, &ErrInvalidCredentials); }

// "invalid credentials: <detail>", keeping the identity.
Error invalidCredentials(std::string_view detail) {
  return Error(fmt::format("{}: {}", ErrInvalidCredentials.name, detail), &ErrInvalidCredentials);
}

// A hash to compare against when the name is unknown, so that unknown
// names and wrong passwords take the same time.
const std::string& decoyHash() {
  // Hashed on first use only. Threads that arrive meanwhile wait in call_once, so they all compare
  // against the same finished hash.
  static std::once_flag once;
  static std::string hash;
  std::call_once(once, [] {
    auto h = HashPassword(GeneratePassword());
    hash = h ? *h : std::string();
  });
  return hash;
}

}  // namespace

Status CheckNewPassword(std::string_view password) {
  if (password.size() < kMinPasswordLength) {
    return fail(fmt::format("new password must be at least {} characters", kMinPasswordLength), &ErrInvalidInput);
  }
  return ValidatePassword(password);
}

// What a session check remembers between requests.
struct Accounts::Caches {
  // Entries per map, counted for each of the three separately. Emptying a full map loses no facts:
  // the claims are verified again and the rest is read again from the database.
  static constexpr size_t kLimit = 4096;

  // The state of the changes file: remembered users are only trusted while
  // it has not moved. `known` is false when it could not be read.
  struct Announced {
    bool known = false;
    ino_t inode = 0;
    off_t size = -1;
    // Compares all three fields. The inode is part of it so that a file replaced by another of the
    // same size still counts as moved.
    bool operator==(const Announced&) const = default;
  };
  // When a remembered answer was read, and what had been announced then.
  struct Stamp {
    std::uint64_t changes = 0;
    Announced announced;
    TimeSource::Steady::time_point readAt;
    // True when an answer read at `earlier` may still be trusted now.
    bool keeps(const Stamp& earlier) const {
      // Called on the current stamp with the remembered one as `earlier`. If the file had size 40
      // then and has 51 now, the answer is dropped however young it is; with nothing announced, it
      // is dropped once its age reaches kUserRecheck. As the stamps must be equal, `known` holds
      // for both.
      return announced.known && earlier.changes == changes && earlier.announced == announced &&
             readAt - earlier.readAt < kUserRecheck;
    }
  };
  // A name that was not found is remembered too, with `found` false, so repeated checks for it
  // skip the database until a change is announced.
  struct User {
    model::User user;
    bool found = false;
    std::string credential;  // CredentialVersion(user), computed once
    Stamp stamp;
  };

  // Guards the three maps, not `changes`, which is atomic. It is held for map access only, never
  // across a database read or a signature check.
  std::mutex mu;
  // Claims of session tokens whose signature was verified, keyed by the
  // SHA-256 of the token (the tokens themselves are not kept). A
  // verification depends only on the token and the secret, so it stays
  // true; the token's times are judged at each use.
  std::unordered_map<std::string, Claims> verified;
  // Stored users by name.
  std::unordered_map<std::string, User> users;
  // Whether a session token was signed out, by the SHA-256 of the token. A
  // revocation lasts as long as the token, so only "not revoked" needs
  // reading again.
  std::unordered_map<std::string, std::pair<bool, Stamp>> revoked;
  // Changes of users and sessions made through this object (and its
  // copies).
  std::atomic<std::uint64_t> changes{0};

  static Announced announced(const std::string& path) {
    // Without a path there is nothing to watch: the constant answer always compares equal, which
    // leaves the change counter and the age to decide.
    if (path.empty()) return Announced{true, 0, 0};
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0) return Announced{true, st.st_ino, st.st_size};
    // A missing file is a known state of its own. Size -1 differs from that of any real file, even
    // an empty one, so the first announcement, which creates the file, is noticed.
    if (errno == ENOENT) return Announced{true, 0, -1};
    // Any other failure leaves `known` false, and then no remembered user or "not revoked" answer
    // is kept.
    return Announced{};
  }

  // Now, for judging remembered answers. Taken before a read: a change
  // announced while it runs makes what it read stale at once.
  Stamp stamp(const std::string& changesPath, const TimeSource& clock) const {
    // The braces evaluate left to right: counter, file, clock. The acquire load pairs with the
    // increment in usersChanged, so whoever sees the new count also sees what was done before it.
    return Stamp{changes.load(std::memory_order_acquire), announced(changesPath), clock.steady()};
  }

  // Remembers `value` under `key` in `map`, which is emptied when full.
  template <class Map, class Value>
  void remember(Map& map, std::string key, Value value) {
    // Takes `mu` itself, so the caller must have released it: the mutex is not recursive.
    std::lock_guard lock(mu);
    if (map.size() >= kLimit) map.clear();
    map.insert_or_assign(std::move(key), std::move(value));
  }
};

// A null clock means the system clock. The path is taken from the member `db_`, as the parameter
// has been moved from by then; `db_` must therefore be declared before `changesPath_`, since
// members are initialised in declaration order. The caches sit behind a shared pointer so that
// copies of the object see each other's changes.
Accounts::Accounts(db::DB db, std::string secret, std::shared_ptr<const TimeSource> clock)
    : db_(std::move(db)),
      secret_(std::move(secret)),
      clock_(clock ? std::move(clock) : systemClock()),
      changesPath_(UserChangesPath(db_.path())),
      caches_(std::make_shared<Caches>()) {}

// For example, "/data/k.db" gives "/data/k.db.users-changed". An empty database path gives an
// empty result, which turns the announcing between processes off.
std::string Accounts::UserChangesPath(const std::string& databasePath) {
  return databasePath.empty() ? std::string() : databasePath + ".users-changed";
}

// Call it after the database write has succeeded. If it came first, a request in between could
// read the old row under the new count and go on trusting it.
void Accounts::usersChanged(const Context& ctx) const {
  caches_->changes.fetch_add(1, std::memory_order_acq_rel);
  if (changesPath_.empty()) return;
  // One short line appended in one write: other processes see the size
  // move. The line says when, for whoever reads the file.
  const std::string line = std::to_string(now()) + "\n";
  // O_APPEND puts each line at the current end even when several processes announce at once, so
  // every announcement makes the file grow.
  int fd = ::open(changesPath_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  bool written = fd >= 0 && ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  // Saved before close, which may overwrite errno.
  int err = errno;
  if (fd >= 0) ::close(fd);
  if (!written) {
    // The change itself is saved; other processes notice it within
    // kUserRecheck instead of at once.
    ctx.logger().warn("announce user change failed", {{"path", changesPath_}, {"error", std::strerror(err)}});
  }
}

// ---- users ----

Result<model::User> Accounts::Authenticate(const Context& ctx, std::string_view name,
                                           std::string_view password) const {
  auto [user, found] = KILN_TRY_WRAP(db_.GetUserByUsername(ctx, name), "look up user");
  if (!found) {
    (void)CheckPassword(decoyHash(), password);
    return fail(invalidCredentials());
  }
  // The same error as for an unknown name, so the answer does not tell which names exist.
  if (!CheckPassword(user.PasswordHash, password)) return fail(invalidCredentials());
  return user;
}

Result<model::User> Accounts::AddUser(const Context& ctx, std::string_view name, std::string_view password,
                                      std::string_view role) const {
  KILN_TRY(ValidateRole(role));
  KILN_TRY(ValidateUserName(name));
  // Looked up before the password is hashed, so a taken name gets a clear message without paying
  // for the hash.
  auto [existing, found] = KILN_TRY_WRAP(db_.GetUserByUsername(ctx, name), "look up user");
  if (found) return fail(fmt::format("user {} already exists", quote(name)), &ErrInvalidInput);

  model::User user;
  user.ID = newUUID();
  user.Username = std::string(name);
  user.PasswordHash = KILN_TRY(HashPassword(password));
  user.Role = std::string(role);
  user.CreatedAt = now();
  KILN_TRY_WRAP(db_.CreateUser(ctx, user), "create user");
  // Needed for a new user too: this name may be remembered as not found.
  usersChanged(ctx);
  return user;
}

Result<std::vector<model::User>> Accounts::ListUsers(const Context& ctx) const {
  return wrap(db_.ListUsers(ctx), "list users");
}

Status Accounts::SetPassword(const Context& ctx, std::string_view name, std::string_view password) const {
  // Hashed before anything is written, so a password that HashPassword refuses leaves the stored
  // one as it was.
  auto hash = KILN_TRY(HashPassword(password));
  KILN_TRY(wrap(db_.UpdateUserPassword(ctx, name, hash), "update password"));
  usersChanged(ctx);
  return {};
}

Status Accounts::DeleteUser(const Context& ctx, std::string_view name) const {
  KILN_TRY(wrap(db_.DeleteUser(ctx, name), "delete user"));
  // Once announced, the next check of a session of this user reads the database, finds no such
  // user and refuses the token.
  usersChanged(ctx);
  return {};
}

Result<EnsureAdminResult> Accounts::EnsureAdmin(const Context& ctx, std::string_view password) const {
  auto count = KILN_TRY_WRAP(db_.CountUsers(ctx), "count users");
  // Any stored user is enough to stop here, whatever its name or role; the result then has
  // `created` false.
  if (count > 0) return EnsureAdminResult{};
  EnsureAdminResult out;
  std::string chosen(password);
  if (chosen.empty()) {
    // Filled in only for a generated password. EnsureFirstAdmin relies on this to tell it from one
    // that was passed in.
    out.generatedPassword = GeneratePassword();
    chosen = out.generatedPassword;
  }
  KILN_TRY(AddUser(ctx, kRoleAdmin, chosen, kRoleAdmin));
  out.created = true;
  return out;
}

// ---- API keys ----

Result<CreatedAPIKey> Accounts::CreateAPIKey(const Context& ctx, std::string_view userID,
                                             std::string_view name) const {
  CreatedAPIKey out;
  out.key.Name = KILN_TRY(RequireName(name));
  out.token = GenerateAPIKey();
  out.key.ID = newUUID();
  out.key.UserID = std::string(userID);
  out.key.Prefix = APIKeyDisplayPrefix(out.token);
  out.key.CreatedAt = now();
  // False means the account already holds the maximum. The limit is handed to the database call
  // instead of being counted here first.
  if (!KILN_TRY_WRAP(db_.CreateAPIKey(ctx, out.key, out.token, kMaxAPIKeysPerAccount), "create api key")) {
    return fail(fmt::format("an account holds at most {} API keys; revoke one first", kMaxAPIKeysPerAccount),
                &ErrTooManyAPIKeys);
  }
  return out;
}

Result<std::vector<model::APIKey>> Accounts::ListAPIKeys(const Context& ctx, std::string_view userID) const {
  return wrap(db_.ListAPIKeysByUser(ctx, userID), "list api keys");
}

// Needs no usersChanged: no answer about an API key is remembered, so the next use of the key asks
// the database.
Result<bool> Accounts::RevokeAPIKey(const Context& ctx, std::string_view userID, std::string_view keyID) const {
  return wrap(db_.RevokeAPIKey(ctx, userID, keyID, now(), kMaxAPIKeysPerAccount), "revoke api key");
}

Result<model::User> Accounts::AuthenticateAPIKey(const Context& ctx, std::string_view key) const {
  auto [apiKey, keyFound] = KILN_TRY_WRAP(db_.GetAPIKeyByToken(ctx, key), "look up api key");
  if (!keyFound) return fail(invalidCredentials());
  auto [user, userFound] = KILN_TRY_WRAP(db_.GetUserByID(ctx, apiKey.UserID), "look up user");
  // A key whose owner no longer exists is refused just like an unknown key.
  if (!userFound) return fail(invalidCredentials());
  // The last-use time is informational; failing to record it does not
  // fail the request.
  if (auto st = db_.TouchAPIKey(ctx, apiKey.ID, now()); !st) {
    ctx.logger().debug("record api key use failed", {{"id", apiKey.ID}, {"error", st.error()}});
  }
  return user;
}

// ---- SSH keys ----

Result<model::SSHKey> Accounts::AddSSHKey(const Context& ctx, std::string_view userID, std::string_view name,
                                          std::string_view publicKey) const {
  model::SSHKey key;
  key.Name = KILN_TRY(RequireName(name));
  // What is stored is the value CheckSSHPublicKey returns, not the text that was passed in.
  key.PublicKey = KILN_TRY(CheckSSHPublicKey(publicKey));
  key.ID = newUUID();
  key.UserID = std::string(userID);
  key.CreatedAt = now();
  if (!KILN_TRY_WRAP(db_.CreateUserSSHKey(ctx, key, kMaxSSHKeysPerAccount), "create ssh key")) {
    return fail(fmt::format("an account holds at most {} SSH keys; delete one first", kMaxSSHKeysPerAccount),
                &ErrTooManySSHKeys);
  }
  return key;
}

Result<std::vector<model::SSHKey>> Accounts::ListSSHKeys(const Context& ctx, std::string_view userID) const {
  return wrap(db_.ListUserSSHKeys(ctx, userID), "list ssh keys");
}

Result<bool> Accounts::DeleteSSHKey(const Context& ctx, std::string_view userID, std::string_view keyID) const {
  return wrap(db_.DeleteUserSSHKey(ctx, userID, keyID), "delete ssh key");
}

Result<std::vector<std::string>> Accounts::SSHKeyValues(const Context& ctx, std::string_view userID) const {
  auto keys = KILN_TRY(ListSSHKeys(ctx, userID));
  std::vector<std::string> out;
  out.reserve(keys.size());
  // The list is this function's own copy, so the strings can be moved out of it.
  for (auto& k : keys) out.push_back(std::move(k.PublicKey));
  return out;
}

// ---- sessions ----

Result<std::string> Accounts::IssueToken(const model::User& user) const {
  return IssueUserToken(secret_, user, kSessionLifetime, now());
}

Result<std::string> Accounts::Login(const Context& ctx, std::string_view name, std::string_view password) const {
  auto user = KILN_TRY(Authenticate(ctx, name, password));
  return IssueToken(user);
}

Result<std::string> Accounts::ChangePassword(const Context& ctx, std::string_view name,
                                             std::string_view currentPassword,
                                             std::string_view newPassword) const {
  // Checked before the current password, so an unacceptable new one is refused without a lookup or
  // a hash comparison.
  KILN_TRY(CheckNewPassword(newPassword));
  if (auto user = Authenticate(ctx, name, currentPassword); !user) {
    // Only a credentials mismatch becomes "current password is incorrect"; a database failure, for
    // instance, is passed on as it is.
    if (user.error().is(&ErrInvalidCredentials)) {
      return fail(ErrIncorrectPassword.name, &ErrIncorrectPassword);
    }
    return fail(std::move(user).error());
  }
  KILN_TRY(SetPassword(ctx, name, newPassword));
  // Reads the user again so that the token is issued for the row as now stored. A session check
  // compares the token's Credentials with the credential version of that row.
  auto user = KILN_TRY(Authenticate(ctx, name, newPassword));
  return IssueToken(user);
}

Status Accounts::RevokeSession(const Context& ctx, std::string_view token) const {
  if (IsAPIKey(token)) {
    return fail("an API key cannot sign out; revoke it with DELETE /api/me/api-keys/{id}", &ErrInvalidInput);
  }
  // The token must verify first, so a forged or expired one adds no revocation. The claims also
  // supply the expiry that is stored with it.
  auto claims = KILN_TRY(verifiedClaims(token));
  KILN_TRY_WRAP(db_.RevokeSession(ctx, token, claims.UserID, claims.ExpiresAt, now()), "revoke session");
  // Makes every remembered "not revoked" stale, here and in other processes that watch the file.
  usersChanged(ctx);
  return {};
}

Result<std::int64_t> Accounts::PurgeRevokedSessions(const Context& ctx) const {
  return wrap(db_.PurgeSessionRevocations(ctx, now()), "purge revoked sessions");
}

Result<Claims> Accounts::authenticate(const Context& ctx, std::string_view token) const {
  if (IsAPIKey(token)) return authenticateAPIKey(ctx, token);
  return authenticateToken(ctx, token);
}

Result<Claims> Accounts::authenticateAPIKey(const Context& ctx, std::string_view key) const {
  auto user = KILN_TRY(AuthenticateAPIKey(ctx, key));
  // The times and Credentials keep their defaults: no session token stands behind these claims,
  // and the user has just been read.
  Claims claims;
  claims.Subject = user.Username;
  claims.UserID = user.ID;
  claims.Role = user.Role;
  return claims;
}

// One moment of a request, shared by every remembered answer it looks at
// (one look at the changes file per request).
struct Accounts::CacheStamp {
  Caches::Stamp stamp;
};

// A copy of the remembered user without its stamp, so that the caller can use it after the lock is
// released.
struct Accounts::StoredUser {
  model::User user;
  bool found = false;
  std::string credential;
};

std::string Accounts::tokenKey(std::string_view token) {
  // An empty key means "do not remember": the callers then skip the maps. The length check also
  // avoids hashing oversized input.
  if (token.empty() || token.size() > kMaxTokenLength) return {};
  return sha256(token);
}

Result<Claims> Accounts::authenticateToken(const Context& ctx, std::string_view token) const {
  const std::string key = tokenKey(token);
  auto claims = KILN_TRY(verifiedClaims(token, key));
  // Without both fields the token cannot be tied to a stored user and its current credentials, so
  // it is refused even though its signature is good.
  if (claims.UserID.empty() || claims.Credentials.empty()) {
    return fail(invalidCredentials("session must be renewed"));
  }
  // Taken once, before both lookups, so the user and the revocation are judged against the same
  // moment.
  const CacheStamp stamp{caches_->stamp(changesPath_, *clock_)};
  auto stored = KILN_TRY(storedUser(ctx, claims.Subject, stamp));
  // The ID is compared as well as the name: a user deleted and added again under the same name
  // gets a new UUID, so tokens of the earlier account stay refused. The revocation lookup comes
  // last and runs only when the user matches.
  if (!stored.found || stored.user.ID != claims.UserID || !constantTimeEquals(stored.credential, claims.Credentials) ||
      KILN_TRY(sessionRevoked(ctx, token, key, stamp))) {
    return fail(invalidCredentials("session revoked"));
  }
  // The role comes from the stored user, not from the token, so a changed role applies to sessions
  // already issued.
  claims.Role = stored.user.Role;
  return claims;
}

Result<Claims> Accounts::verifiedClaims(std::string_view token) const { return verifiedClaims(token, tokenKey(token)); }

Result<Claims> Accounts::verifiedClaims(std::string_view token, const std::string& key) const {
  const std::int64_t t = now();
  if (!key.empty()) {
    std::lock_guard lock(caches_->mu);
    if (auto it = caches_->verified.find(key); it != caches_->verified.end()) {
      // Valid from IssuedAt up to but not including ExpiresAt: with 1000 and 1600, a token passes
      // at 1000 and at 1599, but not at 1600. Outside that range the entry is erased and
      // ParseClaims decides.
      if (t < it->second.ExpiresAt && t >= it->second.IssuedAt) return it->second;
      caches_->verified.erase(it);
    }
  }
  auto claims = ParseClaims(secret_, token, t);
  // Failures are not remembered, so bad tokens take no room in the map.
  if (!claims) return fail(invalidCredentials(claims.error().message()));
  if (!key.empty()) {
    std::lock_guard lock(caches_->mu);
    if (caches_->verified.size() >= Caches::kLimit) caches_->verified.clear();
    // Parsing ran without the lock, so another thread may have stored the same token meanwhile;
    // emplace then keeps that entry, which came from the same token and secret.
    caches_->verified.emplace(key, *claims);
  }
  return claims;
}

Result<Accounts::StoredUser> Accounts::storedUser(const Context& ctx, std::string_view name,
                                                  const CacheStamp& now) const {
  const Caches::Stamp& stamp = now.stamp;
  {
    std::lock_guard lock(caches_->mu);
    if (auto it = caches_->users.find(std::string(name)); it != caches_->users.end()) {
      const auto& u = it->second;
      if (stamp.keeps(u.stamp)) return StoredUser{u.user, u.found, u.credential};
    }
  }
  // Read without the lock, so two requests may both ask for the same name. The stamp is older than
  // the read, so a change made during it makes the entry stale.
  auto [user, found] = KILN_TRY_WRAP(db_.GetUserByUsername(ctx, name), "look up user");
  std::string credential = found ? CredentialVersion(user) : std::string();
  StoredUser out{std::move(user), found, std::move(credential)};
  // With the changes file unreadable, an entry could never pass keeps(), so none is stored.
  if (stamp.announced.known) {
    caches_->remember(caches_->users, std::string(name), Caches::User{out.user, out.found, out.credential, stamp});
  }
  return out;
}

Result<bool> Accounts::sessionRevoked(const Context& ctx, std::string_view token, const std::string& tokenKey,
                                      const CacheStamp& now) const {
  const Caches::Stamp& stamp = now.stamp;
  if (!tokenKey.empty()) {
    std::lock_guard lock(caches_->mu);
    if (auto it = caches_->revoked.find(tokenKey); it != caches_->revoked.end()) {
      const auto& [revoked, read] = it->second;
      // A revoked answer is returned whatever the age of its stamp; "not revoked" must still be
      // fresh.
      if (revoked || stamp.keeps(read)) return revoked;
    }
  }
  const bool revoked = KILN_TRY_WRAP(db_.IsSessionRevoked(ctx, token), "look up session");
  // For the same reason a revoked answer is worth storing even when the changes file could not be
  // read.
  if (!tokenKey.empty() && (stamp.announced.known || revoked)) {
    caches_->remember(caches_->revoked, tokenKey, std::pair{revoked, stamp});
  }
  return revoked;
}

// ---- first administrator ----

Result<std::string> WriteInitialAdminPassword(const std::string& root, std::string_view password) {
  const std::string path = (std::filesystem::path(root) / kInitialAdminPasswordFile).string();
  std::string content(password);
  // The file ends with a newline that is not part of the password.
  content.push_back('\n');
  // Mode 0600, as the file holds the password in plain text.
  KILN_TRY_WRAP(storage::WriteFile(path, content, 0600), "write initial admin password");
  return path;
}

Result<FirstAdmin> EnsureFirstAdmin(const Context& ctx, const Accounts& accounts, const std::string& root,
                                    std::string_view envPassword) {
  auto ensured = KILN_TRY_WRAP(accounts.EnsureAdmin(ctx, envPassword), "ensure admin user");
  FirstAdmin out;
  out.created = ensured.created;
  if (!ensured.created) return out;
  // Empty although the account was created: the password came from the environment, so the
  // operator has it already and no file is written.
  if (ensured.generatedPassword.empty()) {
    ctx.logger().info("created admin from KILN_ADMIN_PASSWORD", {{"user", kRoleAdmin}});
    return out;
  }
  out.generated = true;
  auto path = WriteInitialAdminPassword(root, ensured.generatedPassword);
  if (!path) {
    // Nobody could learn the password: take the account back so that the
    // next start tries again.
    if (auto st = accounts.DeleteUser(ctx, kRoleAdmin); !st) {
      // Both errors are reported, since the account is then still stored.
      return fail(Error::join({path.error(), st.error()}));
    }
    return fail(std::move(path).error());
  }
  out.passwordFile = *path;
  // The log names the file, not the password.
  ctx.logger().warn("created admin with generated password", {{"user", kRoleAdmin}, {"path", out.passwordFile}});
  return out;
}

}  // namespace kiln::auth
