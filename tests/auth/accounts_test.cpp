// Accounts over a real SQLite database: users, logins, session checks,
// API keys, SSH keys and the first administrator.
#include <jwt.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>

#include <gtest/gtest.h>

#include "auth/accounts.h"
#include "auth/apikey.h"
#include "auth/validate.h"
#include "core/clock.h"
#include "core/text.h"
#include "support/capture_sink.h"
#include "support/testsupport.h"

namespace kiln::auth {
namespace {

using kiln::test::CaptureSink;

// Signs the tokens of `accounts_` and of the further Accounts that must accept them, and lets
// TokenFailuresAreWrapped craft tokens that pass the signature check.
const std::string kSecret(32, 's');
// Has the type word and the key data but no trailing comment, so a test can append one and tell
// whether it was kept.
const std::string kSSHKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl";

// Collects log records so tests can check what reached the log.
class AccountsTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so users, files and clock movements do not
  // carry over from one test to the next. If the database cannot be opened, the fatal assertion
  // leaves `db_` null and the test body is skipped.
  void SetUp() override {
    auto db = db::InitDB(ctx_, dir_.join("web.db"));
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::make_unique<db::DB>(*db);
    // The clock is shared, not copied: a test that advances `clock_` moves the time that
    // `accounts_` works with.
    accounts_ = std::make_unique<Accounts>(*db_, kSecret, clock_);
  }
  void TearDown() override {
    // TearDown runs even when SetUp failed, and `db_` is still null then.
    if (db_) db_->Close();
  }

  // Uses EXPECT because the fatal ASSERT macros need a function returning void. After a failure
  // the test goes on with a default User, so later expectations may fail as a consequence; the
  // first message is the one to read.
  model::User addUser(const std::string& name, const std::string& password, const std::string& role = "admin") {
    auto u = accounts_->AddUser(ctx_, name, password, role);
    EXPECT_TRUE(u) << u.error().message();
    return u.value_or(model::User{});
  }

  // The error message of a failed authentication, or "ok".
  std::string check(const std::string& token) {
    // Folding the outcome into one string lets a test compare success and the exact reason for
    // refusal alike, and a mismatch prints the reason. A successful call may also leave a
    // remembered answer behind, which several tests rely on.
    auto c = accounts_->authenticate(ctx_, token);
    return c ? "ok" : c.error().message();
  }

  Context ctx_ = Context::background();
  test::TempDir dir_;
  // Members are destroyed in reverse order of declaration: `accounts_` goes before the database it
  // was built on, and the database before the directory that holds its file.
  std::unique_ptr<db::DB> db_;
  std::unique_ptr<Accounts> accounts_;
  // The accounts' clock, in Unix seconds.
  std::int64_t now() const { return clock_->seconds(); }
  // ManualClock counts in milliseconds, so this start is 1,800,000,000 in the Unix seconds that
  // now() returns. Time stands still until a test moves it, which makes exact comparisons of
  // timestamps possible.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(1'800'000'000'000);
};

TEST_F(AccountsTest, AddUserChecksRoleAndStoresAHash) {
  auto u = addUser("alice", "wonderland", "viewer");
  EXPECT_EQ(u.Username, "alice");
  EXPECT_EQ(u.Role, "viewer");
  EXPECT_EQ(u.CreatedAt, now());
  EXPECT_EQ(u.ID.size(), 36u);
  // The bcrypt prefix names variant 2b and cost 10. A change of cost would change this prefix.
  EXPECT_TRUE(hasPrefix(u.PasswordHash, "$2b$10$"));
  EXPECT_EQ(u.PasswordHash.find("wonderland"), std::string::npos);

  // The outer result says whether the query ran; the flag in `second` says whether a user was
  // found. Both must hold before `first` means anything.
  auto stored = db_->GetUserByUsername(ctx_, "alice");
  ASSERT_TRUE(stored && stored->second);
  EXPECT_EQ(stored->first, u);

  // Roles are compared exactly: a different case is refused, and an empty role does not fall back
  // to a default.
  for (std::string role : {"root", "", "Admin"}) {
    auto bad = accounts_->AddUser(ctx_, "bob", "password1", role);
    ASSERT_FALSE(bad) << role;
    EXPECT_EQ(bad.error().message(), "role must be \"admin\" or \"viewer\"");
  }
  // Password and role differ from the stored ones, so a name already taken must be refused, not
  // treated as an update.
  auto dup = accounts_->AddUser(ctx_, "alice", "other-password", "admin");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "user \"alice\" already exists");
  // 65 characters is one past the limit. In the last name the hex escape ends at the bracket,
  // which is no hex digit, so the name holds a single ESC byte followed by printable text.
  const std::pair<std::string, std::string> badNames[] = {
      {"", "username is required"},
      {std::string(65, 'b'), "username must be at most 64 characters"},
      {"bob ", "username must not begin or end with white space"},
      {"bo\x1b[8mb", "username must not contain control characters"},
  };
  for (const auto& [name, error] : badNames) {
    auto refused = accounts_->AddUser(ctx_, name, "password1", "admin");
    ASSERT_FALSE(refused) << quote(name);
    EXPECT_EQ(refused.error().message(), error);
    EXPECT_TRUE(refused.error().is(&ErrInvalidInput));
  }
  // Only alice may be there: neither the bad roles, the duplicate nor the bad names left a row
  // behind.
  EXPECT_EQ(db_->CountUsers(ctx_).value(), 1);
}

TEST_F(AccountsTest, AuthenticateGivesOneAnswerForEveryFailure) {
  auto alice = addUser("alice", "wonderland");
  auto ok = accounts_->Authenticate(ctx_, "alice", "wonderland");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->ID, alice.ID);

  // Covers a password in the wrong case, an empty password, a name in the wrong case, an unknown
  // name and two empty strings. The answers must be identical, or a caller could find out which
  // names exist.
  const std::pair<const char*, const char*> bad[] = {
      {"alice", "Wonderland"}, {"alice", ""}, {"Alice", "wonderland"}, {"nobody", "wonderland"}, {"", ""}};
  for (const auto& [name, password] : bad) {
    auto r = accounts_->Authenticate(ctx_, name, password);
    ASSERT_FALSE(r) << name << "/" << password;
    EXPECT_EQ(r.error().message(), "invalid credentials");
    EXPECT_TRUE(r.error().is(&ErrInvalidCredentials));
  }
}

TEST_F(AccountsTest, ListSetPasswordAndDelete) {
  addUser("zoe", "password-z", "viewer");
  addUser("adam", "password-a");
  addUser("mike", "password-m", "viewer");
  auto users = accounts_->ListUsers(ctx_);
  ASSERT_TRUE(users);
  std::vector<std::string> names;
  for (const auto& u : *users) names.push_back(u.Username);
  // The users were added as zoe, adam, mike, so this order can only come from sorting by name.
  EXPECT_EQ(names, (std::vector<std::string>{"adam", "mike", "zoe"}));

  ASSERT_TRUE(accounts_->SetPassword(ctx_, "mike", "new-password"));
  EXPECT_FALSE(accounts_->Authenticate(ctx_, "mike", "password-m"));
  EXPECT_TRUE(accounts_->Authenticate(ctx_, "mike", "new-password"));
  // Success here must not mean that a user was created; the count of 3 that follows shows that
  // none was.
  EXPECT_TRUE(accounts_->SetPassword(ctx_, "ghost", "whatever1")) << "unknown name is not an error";
  EXPECT_EQ(db_->CountUsers(ctx_).value(), 3);

  ASSERT_TRUE(accounts_->DeleteUser(ctx_, "zoe"));
  EXPECT_FALSE(accounts_->Authenticate(ctx_, "zoe", "password-z"));
  EXPECT_EQ(accounts_->ListUsers(ctx_)->size(), 2u);
  EXPECT_TRUE(accounts_->DeleteUser(ctx_, "zoe")) << "deleting again changes nothing";
}

// A password bcrypt cannot take whole is the caller's error (the API
// answers 400, the command line prints it) on every way a password is set,
// and it changes nothing.
TEST_F(AccountsTest, PasswordsBcryptWouldCutShortAreInvalidInput) {
  addUser("alice", "wonderland");
  const std::string longest(72, 'p');
  // The first password is 73 bytes, one past the limit. The last is built with an explicit length
  // of 13 (7 letters, the NUL, 5 letters); without it the string would end at the NUL and become
  // the harmless "looking".
  const struct {
    std::string password;
    std::string error;
  } cases[] = {
      {longest + "q", "password is longer than 72 bytes"},
      {std::string(200, 'x'), "password is longer than 72 bytes"},
      {std::string("looking\0glass", 13), "password must not contain a NUL byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error + " / " + std::to_string(c.password.size()));
    // The calls return results with different value types, hence the generic lambda. Success
    // becomes a default Error, so a password wrongly accepted shows up below as a mismatch of
    // message and kind.
    auto errorOf = [](const auto& r) { return r ? Error() : r.error(); };
    // The calls run in the order listed. Both changes are refused with the same error, whether the
    // current password is right or wrong.
    const std::pair<const char*, Error> outcomes[] = {
        {"add", errorOf(accounts_->AddUser(ctx_, "bob", c.password, "viewer"))},
        {"set", errorOf(accounts_->SetPassword(ctx_, "alice", c.password))},
        {"change", errorOf(accounts_->ChangePassword(ctx_, "alice", "wonderland", c.password))},
        // Checked before the current password.
        {"change, wrong current", errorOf(accounts_->ChangePassword(ctx_, "alice", "not-it", c.password))},
    };
    for (const auto& [what, err] : outcomes) {
      EXPECT_EQ(err.message(), c.error) << what;
      EXPECT_TRUE(err.is(&ErrInvalidInput)) << what;
    }
  }
  EXPECT_EQ(db_->CountUsers(ctx_).value(), 1) << "nothing was added";
  EXPECT_TRUE(accounts_->Authenticate(ctx_, "alice", "wonderland")) << "the password is unchanged";

  // The longest password bcrypt takes whole still works, and a longer one
  // that starts with it never matches (bcrypt alone would compare only the
  // first 72 bytes).
  ASSERT_TRUE(accounts_->SetPassword(ctx_, "alice", longest));
  EXPECT_TRUE(accounts_->Authenticate(ctx_, "alice", longest));
  EXPECT_FALSE(accounts_->Authenticate(ctx_, "alice", longest + "q"));
}

TEST_F(AccountsTest, SessionTokensFollowTheStoredUser) {
  auto alice = addUser("alice", "wonderland");
  auto token = accounts_->Login(ctx_, "alice", "wonderland");
  ASSERT_TRUE(token) << token.error().message();
  // Besides checking the claims, this call makes `accounts_` read alice from the database and
  // start the recheck period that the next steps measure.
  auto claims = accounts_->authenticate(ctx_, *token);
  ASSERT_TRUE(claims) << claims.error().message();
  EXPECT_EQ(claims->Subject, "alice");
  EXPECT_EQ(claims->UserID, alice.ID);
  EXPECT_EQ(claims->Role, "admin");
  // Both times are in seconds: a session lasts one day, 86,400 seconds.
  EXPECT_EQ(claims->ExpiresAt - claims->IssuedAt, 24 * 3600);

  // The role comes from the database, not from the token. An edit made
  // behind Accounts' back announces nothing: the user read above is
  // trusted for kUserRecheck, then read again.
  ASSERT_TRUE(db_->Exec(ctx_, "UPDATE users SET role = 'viewer' WHERE username = 'alice'"));
  // The clock has not moved since the user was read, so this stops one millisecond short of the
  // limit and the old role still counts. One millisecond more reaches the limit exactly, and that
  // is already enough for a new read.
  clock_->advance(Accounts::kUserRecheck - std::chrono::milliseconds(1));
  EXPECT_EQ(accounts_->authenticate(ctx_, *token)->Role, "admin");
  clock_->advance(std::chrono::milliseconds(1));
  EXPECT_EQ(accounts_->authenticate(ctx_, *token)->Role, "viewer");

  // Wrong logins.
  auto wrong = accounts_->Login(ctx_, "alice", "nope");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().is(&ErrInvalidCredentials));

  // Expiry is judged by the accounts' clock.
  clock_->set((claims->ExpiresAt - 1) * 1000);
  EXPECT_EQ(check(*token), "ok");
  clock_->advance(std::chrono::seconds(1));
  EXPECT_EQ(check(*token), "invalid credentials: invalid token");
}

TEST_F(AccountsTest, PasswordChangeRevokesOlderSessions) {
  addUser("alice", "wonderland");
  auto before = accounts_->Login(ctx_, "alice", "wonderland").value();
  clock_->advance(std::chrono::seconds(60));

  // The current password is right here, so the length of the new one, 5 characters, is the sole
  // reason for refusal. The next call turns this round: a good new password with a wrong current
  // one.
  auto tooShort = accounts_->ChangePassword(ctx_, "alice", "wonderland", "short");
  ASSERT_FALSE(tooShort);
  EXPECT_EQ(tooShort.error().message(), "new password must be at least 8 characters");
  EXPECT_TRUE(tooShort.error().is(&ErrInvalidInput));
  auto wrongCurrent = accounts_->ChangePassword(ctx_, "alice", "not-it", "looking-glass");
  ASSERT_FALSE(wrongCurrent);
  EXPECT_EQ(wrongCurrent.error().message(), "current password is incorrect");
  EXPECT_TRUE(wrongCurrent.error().is(&ErrIncorrectPassword));
  EXPECT_EQ(check(before), "ok") << "failed changes keep the session";

  // A successful change returns a new session token, so the person who changed the password stays
  // signed in while tokens issued earlier stop working.
  auto after = accounts_->ChangePassword(ctx_, "alice", "wonderland", "looking-glass");
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(check(before), "invalid credentials: session revoked");
  EXPECT_EQ(check(*after), "ok");
  EXPECT_TRUE(accounts_->Authenticate(ctx_, "alice", "looking-glass"));

  // A change made elsewhere (the command line) revokes too.
  ASSERT_TRUE(accounts_->SetPassword(ctx_, "alice", "third-password"));
  EXPECT_EQ(check(*after), "invalid credentials: session revoked");
}

TEST_F(AccountsTest, RememberedChecksFollowChangesFromOtherProcesses) {
  addUser("alice", "wonderland");
  addUser("bob", "builder-1");
  const auto alice = accounts_->Login(ctx_, "alice", "wonderland").value();
  const auto bob = accounts_->Login(ctx_, "bob", "builder-1").value();
  // These two checks give `accounts_` an answer to remember for each token. Without them the later
  // refusals would prove nothing about remembered answers being dropped.
  ASSERT_EQ(check(alice), "ok");
  ASSERT_EQ(check(bob), "ok");

  // Only the exact token is remembered: a changed signature is checked in
  // full and refused.
  std::string forged = alice;
  // Picks a letter that differs from the present last one, so the string is never the remembered
  // token.
  forged.back() = forged.back() == 'A' ? 'B' : 'A';
  EXPECT_EQ(check(forged), "invalid credentials: invalid token");
  // The refused copy must not disturb what is remembered for the genuine token.
  EXPECT_EQ(check(alice), "ok");

  // Another process (the command line) has Accounts of its own over its
  // own connection: its changes end the sessions here at once.
  auto otherDB = db::Open(db_->path());
  ASSERT_TRUE(otherDB) << otherDB.error().message();
  // Built without the shared secret and clock: this instance only changes users and never has to
  // check a token made by `accounts_`.
  Accounts other(*otherDB);
  ASSERT_TRUE(other.SetPassword(ctx_, "alice", "looking-glass"));
  // The clock has stood still since the first checks, so the recheck period cannot explain this.
  // The change is noticed through the changes file that both instances use.
  EXPECT_EQ(check(alice), "invalid credentials: session revoked");
  // A change to alice makes the remembered users stale, but bob's record is the same when looked
  // at again, so his session goes on.
  EXPECT_EQ(check(bob), "ok");
  ASSERT_TRUE(other.DeleteUser(ctx_, "bob"));
  EXPECT_EQ(check(bob), "invalid credentials: session revoked");
  // Two additions here and two changes there: a line each, saying when.
  auto lines = split(test::readText(Accounts::UserChangesPath(db_->path())), '\n');
  // Four lines, each ended by a line feed, split into five parts.
  ASSERT_EQ(lines.size(), 5u);  // the last one empty after the final line feed
  EXPECT_EQ(lines[4], "");
  // Only the two lines written by `accounts_` carry the test's time. The other two come from
  // `other`, which was not given this clock, so their content is not compared.
  EXPECT_EQ(lines[0], std::to_string(now()));
  EXPECT_EQ(lines[1], std::to_string(now()));
  otherDB->Close();
}

TEST_F(AccountsTest, UnannouncedChangesShowWithinTheRecheckTime) {
  // The changes file cannot be written (a directory stands in its way):
  // each change is saved and the failure logged.
  const std::string changes = Accounts::UserChangesPath(db_->path());
  // The directory must exist before the first user is added, or the file would be created in its
  // place and the announcements would succeed.
  std::filesystem::create_directory(changes);
  auto sink = std::make_shared<CaptureSink>();
  // Only the calls whose log output matters get this context; the rest use `ctx_`, so they add
  // nothing to the captured lines.
  const Context logged = ctx_.withLogger(Logger(sink, Level::Debug));
  const std::string failure = "WRN announce user change failed path=" + changes + " error=Is a directory";
  ASSERT_TRUE(accounts_->AddUser(logged, "alice", "wonderland", "admin"));
  // Adding alice failed to announce as well. Its line is dropped so that the counts below start
  // with SetPassword.
  sink->clear();
  const auto first = accounts_->Login(ctx_, "alice", "wonderland").value();
  ASSERT_EQ(check(first), "ok");

  // A change made here still counts at once.
  ASSERT_TRUE(accounts_->SetPassword(logged, "alice", "second-password"));
  EXPECT_EQ(sink->lines(true), std::vector<std::string>{failure});
  // Neither the file nor the clock could have revealed this change: the instance that makes a
  // change must drop its own remembered answer.
  EXPECT_EQ(check(first), "invalid credentials: session revoked");

  // Another process's change shows within kUserRecheck.
  const auto second = accounts_->Login(ctx_, "alice", "second-password").value();
  // Leaves a fresh remembered answer, which the other instance's change has to overcome without an
  // announcement.
  ASSERT_EQ(check(second), "ok");
  auto otherDB = db::Open(db_->path());
  ASSERT_TRUE(otherDB) << otherDB.error().message();
  Accounts other(*otherDB);
  ASSERT_TRUE(other.SetPassword(logged, "alice", "third-password"));
  // One line from each instance: the failure is logged by the one that made the change, and
  // SetPassword still reports success.
  EXPECT_EQ(sink->lines(true), (std::vector<std::string>{failure, failure}));
  // With the file blocked, passing time is what brings the change to light. Nothing is checked
  // before this step, because the promise is an upper bound: noticing earlier would be fine too.
  clock_->advance(Accounts::kUserRecheck);
  EXPECT_EQ(check(second), "invalid credentials: session revoked");
  otherDB->Close();
}

TEST_F(AccountsTest, DeletedOrRecreatedUserLosesSessions) {
  addUser("alice", "wonderland");
  auto token = accounts_->Login(ctx_, "alice", "wonderland").value();
  ASSERT_TRUE(accounts_->DeleteUser(ctx_, "alice"));
  EXPECT_EQ(check(token), "invalid credentials: session revoked");
  // Same name and even the same password: a new id, so still revoked.
  addUser("alice", "wonderland");
  // The clock has not moved, so even the creation time is the same as before. The token still
  // names the id of the deleted user, and that no longer matches.
  EXPECT_EQ(check(token), "invalid credentials: session revoked");
}

TEST_F(AccountsTest, TokenFailuresAreWrapped) {
  auto alice = addUser("alice", "wonderland");
  // Signs any grants with any key, so a test can leave out or falsify one claim while the rest of
  // the token stays valid.
  auto craft = [&](const std::string& grants, const std::string& key) {
    jwt_t* jwt = nullptr;
    jwt_new(&jwt);
    jwt_add_grants_json(jwt, grants.c_str());
    // Without this call libjwt would encode the token with algorithm "none", unsigned, and the
    // cases below would fail for the wrong reason.
    jwt_set_alg(jwt, JWT_ALG_HS256, reinterpret_cast<const unsigned char*>(key.data()), static_cast<int>(key.size()));
    // libjwt allocates the string and the caller must free it, so it is copied into a std::string
    // first.
    char* out = jwt_encode_str(jwt);
    std::string t = out;
    std::free(out);
    jwt_free(jwt);
    return t;
  };
  // Filled into the templates below, where doubled braces stand for literal ones. The first
  // becomes {"sub":"alice","iat":1800000000,"exp":1800000060}.
  const std::string times = fmt::format(R"("iat":{},"exp":{})", now(), now() + 60);
  // Taken from the stored user, this is the value a genuine session carries in its "credentials"
  // claim.
  const std::string cred = CredentialVersion(alice);

  // Too long and empty are both refused for their length, with a message of their own, unlike the
  // short but malformed token after them.
  EXPECT_EQ(check(std::string(4097, 'a')), "invalid credentials: invalid token length");
  EXPECT_EQ(check(""), "invalid credentials: invalid token length");
  EXPECT_EQ(check("abc.def.ghi"), "invalid credentials: invalid token");
  // A correct signature is not enough: a token lacking "uid" or "credentials" cannot be tied to
  // the stored user. The holder is told to renew the session, not that it was revoked.
  EXPECT_EQ(check(craft(fmt::format(R"({{"sub":"alice",{}}})", times), kSecret)),
            "invalid credentials: session must be renewed");
  EXPECT_EQ(check(craft(fmt::format(R"({{"sub":"alice","uid":"{}",{}}})", alice.ID, times), kSecret)),
            "invalid credentials: session must be renewed");
  // The control case: with the three claims right, a crafted token is accepted. The cases after it
  // change one thing each, first the key, then the id, then the credentials, so each refusal has a
  // single cause.
  EXPECT_EQ(check(craft(fmt::format(R"({{"sub":"alice","uid":"{}","credentials":"{}",{}}})", alice.ID, cred, times),
                        kSecret)),
            "ok");
  EXPECT_EQ(check(craft(fmt::format(R"({{"sub":"alice","uid":"{}","credentials":"{}",{}}})", alice.ID, cred, times),
                        std::string(32, 'x'))),
            "invalid credentials: invalid token");
  EXPECT_EQ(check(craft(fmt::format(R"({{"sub":"alice","uid":"other","credentials":"{}",{}}})", cred, times), kSecret)),
            "invalid credentials: session revoked");
  EXPECT_EQ(check(craft(fmt::format(R"({{"sub":"alice","uid":"{}","credentials":"{}",{}}})", alice.ID,
                                    std::string(64, '0'), times),
                        kSecret)),
            "invalid credentials: session revoked");
  // The messages were compared above; this checks that the added detail still wraps
  // ErrInvalidCredentials, which callers test for.
  for (const char* t : {"abc.def.ghi", ""}) {
    auto r = accounts_->authenticate(ctx_, t);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(&ErrInvalidCredentials));
  }
}

TEST_F(AccountsTest, SignOutEndsThatSessionEverywhereUntilItExpires) {
  auto alice = addUser("alice", "wonderland");
  const auto first = accounts_->Login(ctx_, "alice", "wonderland").value();
  // Same user and same second as `first`, yet revoking one must not end the other, so a session
  // cannot be identified by user and time alone.
  const auto twin = accounts_->Login(ctx_, "alice", "wonderland").value();  // the same second
  clock_->advance(std::chrono::seconds(1));  // expires a second after `first`
  const auto second = accounts_->Login(ctx_, "alice", "wonderland").value();
  ASSERT_EQ(check(first), "ok");
  ASSERT_EQ(check(second), "ok");

  // Another process over the same database (another daemon) remembers its
  // own answers.
  auto otherDB = db::Open(db_->path());
  ASSERT_TRUE(otherDB) << otherDB.error().message();
  // Shares the secret and the clock, so it accepts tokens issued by `accounts_` and agrees on when
  // they expire.
  Accounts other(*otherDB, kSecret, clock_);
  // Makes the other instance remember `first` as valid. The refusal further down then shows that a
  // remembered answer does not outlive a sign-out made elsewhere.
  ASSERT_TRUE(other.authenticate(ctx_, first));

  ASSERT_TRUE(accounts_->RevokeSession(ctx_, first));
  EXPECT_EQ(check(first), "invalid credentials: session revoked");
  EXPECT_EQ(check(second), "ok") << "the user's other session goes on";
  EXPECT_EQ(check(twin), "ok") << "a sign-in of the same second is a session of its own";
  auto there = other.authenticate(ctx_, first);
  ASSERT_FALSE(there);
  EXPECT_EQ(there.error().message(), "invalid credentials: session revoked") << "the other process knows at once";
  ASSERT_TRUE(accounts_->RevokeSession(ctx_, first)) << "signing out twice is no error";

  // And the other way round.
  ASSERT_TRUE(other.RevokeSession(ctx_, second));
  EXPECT_EQ(check(second), "invalid credentials: session revoked");

  // What cannot sign out.
  auto key = accounts_->CreateAPIKey(ctx_, alice.ID, "ci").value();
  // A key has no session to end, so this is invalid input and the key must keep working.
  auto byKey = accounts_->RevokeSession(ctx_, key.token);
  ASSERT_FALSE(byKey);
  EXPECT_EQ(byKey.error().message(), "an API key cannot sign out; revoke it with DELETE /api/me/api-keys/{id}");
  EXPECT_TRUE(byKey.error().is(&ErrInvalidInput));
  EXPECT_EQ(check(key.token), "ok");
  auto forged = accounts_->RevokeSession(ctx_, "abc.def.ghi");
  ASSERT_FALSE(forged);
  EXPECT_TRUE(forged.error().is(&ErrInvalidCredentials));
  // The largest possible time counts each record as expired, so this call deletes them all and
  // returns how many there were. Signing out `first` twice made one record, and the key and the
  // forged token made none.
  EXPECT_EQ(db_->PurgeSessionRevocations(ctx_, std::numeric_limits<std::int64_t>::max()).value(), 2)
      << "only the two sessions were recorded";
  // The count above removed the records. They are put back here because the restart and the purge
  // below depend on them.
  ASSERT_TRUE(accounts_->RevokeSession(ctx_, first));
  ASSERT_TRUE(accounts_->RevokeSession(ctx_, second));

  // Kept across a restart, until the tokens expire; then forgotten, and
  // the tokens are refused for their age.
  Accounts restarted(*db_, kSecret, clock_);
  auto again = restarted.authenticate(ctx_, second);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "invalid credentials: session revoked");
  const std::int64_t expiry = ParseClaims(kSecret, second, now()).value().ExpiresAt;
  // Worked through: `first` was issued at 1,800,000,000 and expires at 1,800,086,400; `second`
  // expires one second later, at 1,800,086,401. The clock now stands at 1,800,086,399, so neither
  // record may be purged yet.
  clock_->set((expiry - 2) * 1000);  // `first` expires a second before `second`
  EXPECT_EQ(accounts_->PurgeRevokedSessions(ctx_).value(), 0);
  clock_->advance(std::chrono::seconds(1));
  EXPECT_EQ(accounts_->PurgeRevokedSessions(ctx_).value(), 1);
  // With its record purged, `first` is refused for its age, so the reason changes from "session
  // revoked" to "invalid token". `second` has a second left and still needs its record.
  EXPECT_EQ(check(first), "invalid credentials: invalid token");
  EXPECT_EQ(check(second), "invalid credentials: session revoked");
  clock_->advance(std::chrono::seconds(1));
  EXPECT_EQ(accounts_->PurgeRevokedSessions(ctx_).value(), 1);
  EXPECT_EQ(check(second), "invalid credentials: invalid token");
  otherDB->Close();
}

TEST_F(AccountsTest, APIKeyPrefixIsNeverTriedAsASessionToken) {
  addUser("alice", "wonderland");
  auto session = accounts_->Login(ctx_, "alice", "wonderland").value();
  // A valid session token behind the key prefix is looked up as a key,
  // and fails as an unknown key (no "invalid token" cause).
  for (const std::string& bearer : {std::string("kiln_") + session, std::string("kiln_unknown"), std::string("kiln_")}) {
    auto r = accounts_->authenticate(ctx_, bearer);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid credentials") << bearer;
    EXPECT_TRUE(r.error().is(&ErrInvalidCredentials));
  }
}

TEST_F(AccountsTest, APIKeysLifecycle) {
  auto alice = addUser("alice", "wonderland", "viewer");
  auto bob = addUser("bob", "builder1");

  auto blank = accounts_->CreateAPIKey(ctx_, alice.ID, "   ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "name is required");
  EXPECT_TRUE(blank.error().is(&ErrInvalidInput));

  auto created = accounts_->CreateAPIKey(ctx_, alice.ID, "  ci  ");
  ASSERT_TRUE(created) << created.error().message();
  const std::string token = created->token;
  // Five characters of prefix and 43 that follow.
  EXPECT_EQ(token.size(), 48u);
  EXPECT_TRUE(hasPrefix(token, "kiln_"));
  EXPECT_EQ(created->key.Name, "ci");
  // The stored prefix is "kiln_" and the next 7 characters: enough to recognise a key in a list,
  // far too little to use it.
  EXPECT_EQ(created->key.Prefix, token.substr(0, 12));
  EXPECT_EQ(created->key.UserID, alice.ID);
  EXPECT_EQ(created->key.CreatedAt, now());
  EXPECT_FALSE(created->key.LastUsedAt);

  // Only the digest is stored.
  auto conn = db_->Conn(ctx_);
  ASSERT_TRUE(conn);
  // Looks for the full token in both text columns where it might have ended up. A count returns a
  // row even when nothing matches, so the step must succeed and the value must be 0.
  auto st = (*conn)->prepare("SELECT count(*) FROM api_keys WHERE token_hash = ? OR prefix = ?", token, token);
  ASSERT_TRUE(st);
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->int64(0), 0);

  // Gives the two keys different creation times; with equal ones "newest first" would not settle
  // their order.
  clock_->advance(std::chrono::seconds(10));
  auto newer = accounts_->CreateAPIKey(ctx_, alice.ID, "laptop").value();
  // Belongs to someone else, so a list that ignored the owner would show three keys, not two.
  auto bobs = accounts_->CreateAPIKey(ctx_, bob.ID, "bob's").value();
  auto list = accounts_->ListAPIKeys(ctx_, alice.ID).value();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ID, newer.key.ID) << "newest first";
  EXPECT_EQ(list[1].ID, created->key.ID);

  // Authentication records the last use, on the accounts' clock.
  clock_->advance(std::chrono::seconds(7));
  auto claims = accounts_->authenticate(ctx_, token);
  ASSERT_TRUE(claims) << claims.error().message();
  EXPECT_EQ(claims->Subject, "alice");
  EXPECT_EQ(claims->UserID, alice.ID);
  EXPECT_EQ(claims->Role, "viewer");
  list = accounts_->ListAPIKeys(ctx_, alice.ID).value();
  ASSERT_TRUE(list[1].LastUsedAt) << "last use recorded";
  EXPECT_EQ(*list[1].LastUsedAt, now());
  EXPECT_FALSE(list[0].LastUsedAt) << "the other key was not used";

  // Revocation: only by the owner, only once, at once.
  clock_->advance(std::chrono::seconds(3));
  // Someone else's key gives false, the same answer as a key already revoked, and not an error.
  // The call that follows succeeds, which shows that bob's attempt changed nothing.
  EXPECT_FALSE(accounts_->RevokeAPIKey(ctx_, bob.ID, created->key.ID).value());
  EXPECT_TRUE(accounts_->RevokeAPIKey(ctx_, alice.ID, created->key.ID).value());
  EXPECT_FALSE(accounts_->RevokeAPIKey(ctx_, alice.ID, created->key.ID).value());
  {
    auto fresh = db_->Conn(ctx_);  // `conn` still reads its earlier snapshot
    ASSERT_TRUE(fresh);
    // Revocation keeps the row and fills in a time, here 20 seconds after creation and 3 after the
    // last use.
    auto revokedAt = (*fresh)->prepare("SELECT revoked_at FROM api_keys WHERE id = ?", created->key.ID);
    ASSERT_TRUE(revokedAt && *revokedAt->step());
    EXPECT_EQ(revokedAt->int64(0), now()) << "revoked at the accounts' time";
  }
  // A revoked key gets the plain message of an unknown one, so the holder of the token does not
  // learn that it once worked.
  EXPECT_EQ(check(token), "invalid credentials");
  list = accounts_->ListAPIKeys(ctx_, alice.ID).value();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].ID, newer.key.ID);
  EXPECT_EQ(check(newer.token), "ok");

  // A deleted owner's keys stay in the table but stop working.
  ASSERT_TRUE(accounts_->DeleteUser(ctx_, "alice"));
  EXPECT_EQ(check(newer.token), "invalid credentials");
  // Calls the key check directly, so the refusal is shown to come from there and not just from
  // authenticate().
  auto direct = accounts_->AuthenticateAPIKey(ctx_, newer.token);
  ASSERT_FALSE(direct);
  EXPECT_TRUE(direct.error().is(&ErrInvalidCredentials));
  // Asks the database itself: the "laptop" key is still listed after its owner is gone. The
  // revoked "ci" key is not counted.
  EXPECT_EQ(db_->ListAPIKeysByUser(ctx_, alice.ID)->size(), 1u);
  EXPECT_EQ(check(bobs.token), "ok");
}

TEST_F(AccountsTest, DatabaseFailureIsNotInvalidCredentials) {
  addUser("alice", "wonderland");
  auto session = accounts_->Login(ctx_, "alice", "wonderland").value();
  // Neither the session nor the key is authenticated before the tables go, so no remembered answer
  // can hide the failure.
  auto key = accounts_->CreateAPIKey(ctx_, accounts_->Authenticate(ctx_, "alice", "wonderland")->ID, "k").value();
  ASSERT_TRUE(db_->Exec(ctx_, "DROP TABLE users"));
  ASSERT_TRUE(db_->Exec(ctx_, "DROP TABLE api_keys"));
  for (const std::string& bearer : {session, key.token}) {
    auto r = accounts_->authenticate(ctx_, bearer);
    ASSERT_FALSE(r);
    // A caller must be able to tell a broken database from a bad token. Reported as invalid
    // credentials, an outage would look to users as if they had been signed out.
    EXPECT_FALSE(r.error().is(&ErrInvalidCredentials)) << r.error().message();
    EXPECT_NE(r.error().message().find("no such table"), std::string::npos) << r.error().message();
  }
  // Password logins keep the same distinction as tokens and keys.
  auto login = accounts_->Authenticate(ctx_, "alice", "wonderland");
  ASSERT_FALSE(login);
  EXPECT_FALSE(login.error().is(&ErrInvalidCredentials)) << login.error().message();
}

TEST_F(AccountsTest, SSHKeys) {
  auto alice = addUser("alice", "wonderland");
  auto bob = addUser("bob", "builder1");

  auto blank = accounts_->AddSSHKey(ctx_, alice.ID, " ", kSSHKey);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "name is required");
  // A type word without key data is incomplete. The "pgp-key" case after it has two parts but the
  // wrong kind of type, and gets the same message.
  auto bad = accounts_->AddSSHKey(ctx_, alice.ID, "laptop", "ssh-ed25519");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "a complete SSH public key is required");
  EXPECT_TRUE(bad.error().is(&ErrInvalidInput));
  auto notSSH = accounts_->AddSSHKey(ctx_, alice.ID, "laptop", "pgp-key AAAA");
  ASSERT_FALSE(notSSH);
  EXPECT_EQ(notSSH.error().message(), "a complete SSH public key is required");
  EXPECT_TRUE(accounts_->ListSSHKeys(ctx_, alice.ID)->empty()) << "refused keys are not stored";

  // White space around the name and around the key is removed, while the comment inside the key
  // line is kept as part of the stored value.
  auto first = accounts_->AddSSHKey(ctx_, alice.ID, " laptop ", "\n" + kSSHKey + " alice@laptop \n");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->Name, "laptop");
  EXPECT_EQ(first->PublicKey, kSSHKey + " alice@laptop");
  EXPECT_EQ(first->CreatedAt, now());
  // Separates the creation times, so the order checked below is determined: "desktop" comes before
  // "laptop".
  clock_->advance(std::chrono::seconds(5));
  auto second = accounts_->AddSSHKey(ctx_, alice.ID, "desktop", "ssh-rsa AAAAB3NzaC1yc2E= desk").value();
  // The same key data may be stored by two accounts; the lists and deletions below must still keep
  // them apart.
  accounts_->AddSSHKey(ctx_, bob.ID, "bob", kSSHKey).value();

  auto keys = accounts_->ListSSHKeys(ctx_, alice.ID).value();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].ID, second.ID);
  EXPECT_EQ(keys[1], *first);
  EXPECT_EQ(accounts_->SSHKeyValues(ctx_, alice.ID).value(),
            (std::vector<std::string>{"ssh-rsa AAAAB3NzaC1yc2E= desk", kSSHKey + " alice@laptop"}));

  // As with API keys, a key that is not the caller's gives false, not an error, and stays where it
  // is. The owner's deletion right after it still finds the key.
  EXPECT_FALSE(accounts_->DeleteSSHKey(ctx_, bob.ID, first->ID).value()) << "not bob's key";
  EXPECT_TRUE(accounts_->DeleteSSHKey(ctx_, alice.ID, first->ID).value());
  EXPECT_FALSE(accounts_->DeleteSSHKey(ctx_, alice.ID, first->ID).value());
  EXPECT_EQ(accounts_->SSHKeyValues(ctx_, alice.ID).value(), std::vector<std::string>{"ssh-rsa AAAAB3NzaC1yc2E= desk"});
  EXPECT_EQ(accounts_->SSHKeyValues(ctx_, bob.ID)->size(), 1u);
  // An unknown user id gives an empty list, not an error.
  EXPECT_TRUE(accounts_->SSHKeyValues(ctx_, "nobody")->empty());
}

TEST_F(AccountsTest, SSHKeysHaveASizeAndACountPerAccount) {
  auto alice = addUser("alice", "wonderland");
  auto bob = addUser("bob", "builder1");
  // The type word and the space add 12 characters to the 1,048,576, far beyond the limit of
  // 16,384. The key is refused before anything is stored.
  auto huge = accounts_->AddSSHKey(ctx_, alice.ID, "huge", "ssh-ed25519 " + std::string(1048576, 'A'));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message(), "SSH public key must be at most 16384 characters");
  EXPECT_TRUE(accounts_->ListSSHKeys(ctx_, alice.ID)->empty());

  std::vector<std::string> ids;
  // The same key is added each time under another name, so repeats are allowed and the limit
  // counts entries, not distinct keys.
  for (size_t i = 0; i < kMaxSSHKeysPerAccount; ++i) {
    auto k = accounts_->AddSSHKey(ctx_, alice.ID, "key " + std::to_string(i), kSSHKey);
    ASSERT_TRUE(k) << i << ": " << k.error().message();
    ids.push_back(k->ID);
  }
  auto over = accounts_->AddSSHKey(ctx_, alice.ID, "one more", kSSHKey);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "an account holds at most 64 SSH keys; delete one first");
  // This error is of the kind Conflict: the key itself is fine, and the same request works once an
  // entry is deleted, as the end of the test shows.
  EXPECT_TRUE(over.error().is(&ErrTooManySSHKeys));
  EXPECT_EQ(over.error().kind(), ErrorKind::Conflict);
  EXPECT_EQ(accounts_->ListSSHKeys(ctx_, alice.ID)->size(), kMaxSSHKeysPerAccount);
  EXPECT_TRUE(accounts_->AddSSHKey(ctx_, bob.ID, "bob's", kSSHKey)) << "the count is per account";
  ASSERT_TRUE(accounts_->DeleteSSHKey(ctx_, alice.ID, ids.front()).value());
  EXPECT_TRUE(accounts_->AddSSHKey(ctx_, alice.ID, "one more", kSSHKey)) << "room again after a deletion";
}

TEST_F(AccountsTest, EnsureAdminWithAGivenPassword) {
  auto r = accounts_->EnsureAdmin(ctx_, "from-the-env");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->created);
  // A password supplied by the caller is not handed back; the field is filled only when one had to
  // be made up.
  EXPECT_EQ(r->generatedPassword, "");
  auto admin = accounts_->Authenticate(ctx_, "admin", "from-the-env");
  ASSERT_TRUE(admin);
  EXPECT_EQ(admin->Role, "admin");

  // Once a user exists, a different password given at a later start must not replace the stored
  // one.
  auto again = accounts_->EnsureAdmin(ctx_, "something-else");
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->created);
  EXPECT_EQ(db_->CountUsers(ctx_).value(), 1);
  EXPECT_FALSE(accounts_->Authenticate(ctx_, "admin", "something-else"));
}

TEST_F(AccountsTest, EnsureAdminGeneratesAPassword) {
  auto r = accounts_->EnsureAdmin(ctx_, "");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->created);
  // The password is 32 lower-case hex digits. The result is the one place it can be learned from,
  // since the database keeps only a hash.
  ASSERT_EQ(r->generatedPassword.size(), 32u);
  EXPECT_EQ(r->generatedPassword.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(accounts_->Authenticate(ctx_, "admin", r->generatedPassword));

  auto again = accounts_->EnsureAdmin(ctx_, "");
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->generatedPassword, "");
  EXPECT_EQ(db_->CountUsers(ctx_).value(), 1);
}

TEST_F(AccountsTest, EnsureAdminLeavesAnyExistingUserAlone) {
  // A viewer is enough to stop the creation: what counts is whether there is any user, not whether
  // there is an administrator.
  addUser("carol", "password-c", "viewer");
  auto r = accounts_->EnsureAdmin(ctx_, "");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->created);
  EXPECT_FALSE(db_->GetUserByUsername(ctx_, "admin")->second);
}

TEST_F(AccountsTest, GeneratedAdminPasswordGoesToAPrivateFileNotTheLog) {
  auto sink = std::make_shared<CaptureSink>();
  Context ctx = ctx_.withLogger(Logger(sink, Level::Debug));
  auto first = EnsureFirstAdmin(ctx, *accounts_, dir_.path(), "");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->created);
  EXPECT_TRUE(first->generated);
  EXPECT_EQ(first->passwordFile, dir_.join("initial-admin-password"));

  std::string content = test::readText(first->passwordFile);
  // 32 characters of password and a line feed. Whoever reads the file must drop the last
  // character, as the next lines do.
  ASSERT_EQ(content.size(), 33u);
  EXPECT_EQ(content.back(), '\n');
  std::string password = content.substr(0, 32);
  EXPECT_TRUE(accounts_->Authenticate(ctx_, "admin", password));
  struct stat st{};
  ASSERT_EQ(::stat(first->passwordFile.c_str(), &st), 0);
  // The mask keeps the set-id and sticky bits as well as the permissions, so the mode must be
  // exactly read and write for the owner.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  auto lines = sink->lines(true);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "WRN created admin with generated password user=admin path=" + first->passwordFile);
  // The log may name the file but must not contain its content, since logs are often kept longer
  // and read by more people than the file.
  for (const auto& l : lines) EXPECT_EQ(l.find(password), std::string::npos) << l;

  // The next start creates nothing, writes nothing, logs nothing.
  auto second = EnsureFirstAdmin(ctx, *accounts_, dir_.path(), "");
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->created);
  EXPECT_EQ(test::readText(first->passwordFile), content);
  EXPECT_EQ(sink->lines(true).size(), 1u);
}

TEST_F(AccountsTest, AdminFromTheEnvironmentIsLoggedWithoutAFile) {
  auto sink = std::make_shared<CaptureSink>();
  Context ctx = ctx_.withLogger(Logger(sink, Level::Debug));
  auto r = EnsureFirstAdmin(ctx, *accounts_, dir_.path(), "env-password");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->created);
  EXPECT_FALSE(r->generated);
  // The password is already known to whoever set it, so no copy is written to disk and the result
  // names no file.
  EXPECT_EQ(r->passwordFile, "");
  EXPECT_FALSE(std::filesystem::exists(dir_.join("initial-admin-password")));
  EXPECT_EQ(sink->lines(true), std::vector<std::string>{"INF created admin from KILN_ADMIN_PASSWORD user=admin"});
  EXPECT_TRUE(accounts_->Authenticate(ctx_, "admin", "env-password"));
}

TEST_F(AccountsTest, UnwritablePasswordFileTakesTheAdminBack) {
  // The root is not a directory: the file cannot be written, so nobody
  // could learn the password and the account must not stay.
  std::string notADir = dir_.join("plain-file");
  test::writeText(notADir, "x");
  auto r = EnsureFirstAdmin(ctx_, *accounts_, notADir, "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(hasPrefix(r.error().message(), "write initial admin password: ")) << r.error().message();
  // The account is created first and removed when the write fails. If it stayed, the next start
  // would find a user, create nothing and leave the installation without a known password.
  EXPECT_EQ(db_->CountUsers(ctx_).value(), 0);
}

TEST(InitialAdminPasswordTest, ReplacesAtomicallyWithOwnerOnlyMode) {
  test::TempDir dir;
  auto path = WriteInitialAdminPassword(dir.path(), "first");
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, dir.join("initial-admin-password"));
  EXPECT_EQ(test::readText(*path), "first\n");
  ::chmod(path->c_str(), 0644);
  // The mode was widened to 0644 just before. Writing into the existing file would keep that mode,
  // so the 0600 found below shows that a second write sets it anew.
  ASSERT_TRUE(WriteInitialAdminPassword(dir.path(), "second"));
  EXPECT_EQ(test::readText(*path), "second\n");
  struct stat st{};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

}  // namespace
}  // namespace kiln::auth
