// The real daemon: `kiln serve` started as a child process on loopback,
// driven over real HTTP, and stopped with a signal.
#include <sys/stat.h>

#include <regex>

#include "cli/daemon_support.h"
#include "db/db.h"

namespace kiln::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// One daemon serves the whole test, so the order of the steps matters: each section uses tokens
// from the ones before it, and the admin's password moves from first-pass-123 to second-pass-456
// over HTTP and then to third-pass-789 from the command line.
TEST(Serve, AccountRoutesOverRealHTTPAndGracefulStop) {
  TempDir tmp;
  const std::string password = "first-pass-123";
  Daemon d(tmp, {}, password);
  uint16_t port = d.waitReady();
  // Zero stands for a daemon that did not come up. The assertion ends the test there, since each
  // later request needs the port, and the log is printed as the reason.
  ASSERT_NE(port, 0) << d.log();
  EXPECT_NE(d.log().find("created admin from KILN_ADMIN_PASSWORD"), std::string::npos) << d.log();
  EXPECT_EQ(d.log().find(password), std::string::npos) << "the password must never be logged";

  // Login attempts from 127.0.0.1 are counted: 5 quick ones are admitted.
  int attempts = 0;
  // Each login request in this test has to raise the counter beside it, because the rate limit
  // check near the end depends on the exact number already spent.
  auto r = login(port, "admin", password);
  ++attempts;
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string token = json::parse(r.body).at("token").get<std::string>();

  r = call(port, "GET", "/api/me", {}, token);
  EXPECT_EQ(r.status, 200);
  // Whole objects are compared, so an extra field in the answer fails as surely as a missing one.
  EXPECT_EQ(json::parse(r.body), (json{{"username", "admin"}, {"role", "admin"}}));
  EXPECT_EQ(call(port, "GET", "/api/me").status, 401);

  // API keys: create, authenticate with it, list, revoke twice.
  r = call(port, "POST", "/api/me/api-keys", R"({"name":"   "})", token);
  // The name consists of three spaces: it counts as empty, so blanks do not get past the check.
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(errorOf(r), "name is required");
  r = call(port, "POST", "/api/me/api-keys", R"({"name":"ci"})", token);
  ASSERT_EQ(r.status, 201) << r.body;
  json created = json::parse(r.body);
  const std::string apiKey = created.at("token").get<std::string>();
  // A key has two handles: the token is the secret that authenticates, while the id addresses the
  // key in the list and in the DELETE path.
  const std::string keyID = created.at("api_key").at("id").get<std::string>();
  // Searching backwards from position 0 can match at the very start or not at all, so a result of
  // 0 means the token begins with the prefix.
  EXPECT_EQ(apiKey.rfind("kiln_", 0), 0u) << apiKey;
  EXPECT_EQ(created.at("api_key").at("name"), "ci");
  r = call(port, "GET", "/api/me", {}, apiKey);
  EXPECT_EQ(r.status, 200) << r.body;
  r = call(port, "GET", "/api/me/api-keys", {}, apiKey);
  ASSERT_EQ(r.status, 200);
  // One entry after two POSTs shows that the refused blank name stored nothing. The list is
  // fetched with the key itself, so a key also opens the account routes.
  ASSERT_EQ(json::parse(r.body).size(), 1u);
  EXPECT_EQ(json::parse(r.body)[0].at("id"), keyID);
  EXPECT_EQ(call(port, "DELETE", "/api/me/api-keys/" + keyID, {}, token).status, 200);
  // The id is already gone, so repeating the request is an error and not a silent success.
  r = call(port, "DELETE", "/api/me/api-keys/" + keyID, {}, token);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(errorOf(r), "API key not found");
  EXPECT_EQ(call(port, "GET", "/api/me", {}, apiKey).status, 401) << "a revoked key must not authenticate";

  // SSH keys.
  struct KeyCase {
    // The rows are posted in order to the same account. The first four must be refused; the last
    // is accepted, and its error stays empty because the 201 branch does not read it.
    std::string body;
    int status;
    std::string error;
  } keyCases[] = {
      {R"({"name":"","public_key":"ssh-ed25519 AAAAC3Nz"})", 400, "name is required"},
      {R"({"name":"laptop","public_key":"ssh-ed25519"})", 400, "a complete SSH public key is required"},
      {R"({"name":"laptop","public_key":"rsa AAAAB3Nz"})", 400, "a complete SSH public key is required"},
      {R"({"name":"laptop","public_key":"ssh-ed25519 AAAAC3Nz me@host","extra":1})", 400, "invalid request"},
      {R"({"name":"laptop","public_key":"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAA me@host"})", 201, ""},
  };
  // Filled by the one accepted row. The list check and both deletions below depend on that row
  // having succeeded.
  std::string sshKeyID;
  for (const auto& c : keyCases) {
    r = call(port, "POST", "/api/me/ssh-keys", c.body, token);
    EXPECT_EQ(r.status, c.status) << c.body << " -> " << r.body;
    if (c.status == 201) {
      sshKeyID = json::parse(r.body).at("id").get<std::string>();
    } else {
      EXPECT_EQ(errorOf(r), c.error) << c.body;
    }
  }
  r = call(port, "GET", "/api/me/ssh-keys", {}, token);
  ASSERT_EQ(r.status, 200);
  // Five bodies were posted and one is listed, so the four refused ones left no trace.
  ASSERT_EQ(json::parse(r.body).size(), 1u);
  EXPECT_EQ(json::parse(r.body)[0].at("public_key"), "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAA me@host");
  EXPECT_EQ(call(port, "DELETE", "/api/me/ssh-keys/" + sshKeyID, {}, token).status, 200);
  r = call(port, "DELETE", "/api/me/ssh-keys/" + sshKeyID, {}, token);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(errorOf(r), "SSH key not found");

  // Password change: checks first, then a new token; the old one dies.
  struct PasswordCase {
    // None of these rows may succeed, because the old password and token are used again after the
    // loop. "short" has 5 characters against a minimum of 8, and 73 bytes is one over the limit.
    // The NUL case passes its length of 10 explicitly, as a string built from the bare literal
    // would end after "nul".
    std::string body;
    int status;
    std::string error;
  } pwCases[] = {
      {R"({"current_password":")" + password + R"(","new_password":"short"})", 400,
       "new password must be at least 8 characters"},
      {R"({"current_password":"wrong-password","new_password":"second-pass-456"})", 401,
       "current password is incorrect"},
      {R"({"current_password":1})", 400, "invalid request"},
      // bcrypt would silently use only the first 72 bytes.
      {json{{"current_password", password}, {"new_password", std::string(73, 'x')}}.dump(), 400,
       "password is longer than 72 bytes"},
      {json{{"current_password", password}, {"new_password", std::string("nul\0inside", 10)}}.dump(), 400,
       "password must not contain a NUL byte"},
  };
  for (const auto& c : pwCases) {
    // Rows that test the new password send the correct current one, so the expected message can
    // come only from the check on the new password.
    r = call(port, "PATCH", "/api/me/password", c.body, token);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(errorOf(r), c.error) << c.body;
  }
  EXPECT_EQ(call(port, "GET", "/api/me", {}, token).status, 200) << "refused changes must keep the session";
  r = call(port, "PATCH", "/api/me/password",
           json{{"current_password", password}, {"new_password", "second-pass-456"}}.dump(), token);
  ASSERT_EQ(r.status, 200) << r.body;
  // The change also ends the session that asked for it, so the answer has to bring a replacement
  // token for the caller to stay signed in.
  const std::string newToken = json::parse(r.body).at("token").get<std::string>();
  EXPECT_EQ(call(port, "GET", "/api/me", {}, token).status, 401) << "a token from before the change must die";
  EXPECT_EQ(call(port, "GET", "/api/me", {}, newToken).status, 200);

  // Wrong logins get one answer for a wrong password and an unknown name.
  for (auto [user, pw] : {std::pair{"admin", password}, std::pair{"nobody", std::string("second-pass-456")}}) {
    // The first pair is the admin's real name with the password that was just replaced; the second
    // is an unknown name with a password that is valid for the admin. Equal status and text keep
    // the answer from telling which names exist.
    r = login(port, user, pw);
    ++attempts;
    EXPECT_EQ(r.status, 401) << user;
    EXPECT_EQ(errorOf(r), "invalid credentials");
  }
  r = call(port, "POST", "/api/login", "not json");
  // A body that is not JSON uses up an attempt too. If it did not, the request expected to get 429
  // below would be the fifth and would be admitted.
  ++attempts;
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(errorOf(r), "invalid request");
  // So far there was one good login, two wrong ones and one malformed body, which makes 4. The
  // loop therefore runs once and brings the count to 5.
  while (attempts < 5) {
    EXPECT_EQ(login(port, "admin", "second-pass-456").status, 200);
    ++attempts;
  }
  // The 6th quick attempt is refused even with the right password.
  r = login(port, "admin", "second-pass-456");
  EXPECT_EQ(r.status, 429) << r.body;
  EXPECT_EQ(r.header("retry-after"), "12");
  EXPECT_EQ(errorOf(r), "too many login attempts");

  // The command line changes the password while the daemon runs (another
  // process, its own database connection): the session ends at once.
  EXPECT_EQ(call(port, "GET", "/api/me", {}, newToken).status, 200);
  std::vector<std::string> env = {"KILN_WORKDIR=" + tmp.join("run"), "KILN_DATA_DIR=", "KILN_ADMIN_PASSWORD="};
  // The command gets the same data directory as the daemon, which is how the two processes come to
  // share one database.
  auto passwd = runKiln({"--data-dir", tmp.join("data"), "user", "passwd", "admin", "--password", "third-pass-789"}, env);
  ASSERT_EQ(passwd.status, 0) << passwd.err;
  EXPECT_EQ(call(port, "GET", "/api/me", {}, newToken).status, 401) << "the command line's change must count at once";

  // The clock is read before the signal is sent, so the measured time covers the entire shutdown.
  auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(d.stop(SIGTERM, 10s), 0) << d.log();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  // httpRequest is used directly because it returns an optional, where an empty value says that no
  // answer came; call hands back a reply without that distinction.
  EXPECT_FALSE(httpRequest(port, "GET", "/api/me").has_value()) << "nothing may listen after the stop";
}

// The executable carries the web UI's build: every path outside the API
// answers the application, its installable-app manifest names the app and
// its icons, and each file it refers to is served.
TEST(Serve, ServesTheWebUIItCarries) {
#if !KILN_WEB_UI
  // The macro returns from the test, so in a build without the UI the rest is compiled but does
  // not run.
  GTEST_SKIP() << "built without the web UI (KILN_WEB_UI=OFF)";
#endif
  TempDir tmp;
  Daemon d(tmp, {}, "first-pass-123");
  uint16_t port = d.waitReady();
  ASSERT_NE(port, 0) << d.log();
  EXPECT_NE(d.log().find("ui=true"), std::string::npos) << d.log();

  auto index = call(port, "GET", "/");
  ASSERT_EQ(index.status, 200);
  EXPECT_EQ(index.header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(index.body.find("<div id=\"app\">"), std::string::npos) << index.body;
  // These paths belong to views inside the page, not to files. Answering each with the index and
  // status 200, even an unknown view, lets a reload or a bookmark of a deep link work.
  for (const char* route : {"/login", "/vms/6f1c2b8e-0000-4000-8000-000000000000", "/jobs", "/no/such/view"}) {
    auto r = call(port, "GET", route);
    EXPECT_EQ(r.status, 200) << route;
    EXPECT_EQ(r.body, index.body) << route;
  }
  // Paths under /api are exempt from that rule: a mistyped route has to give a JSON error, not a
  // web page with status 200.
  auto api = call(port, "GET", "/api/no/such/route");
  EXPECT_EQ(api.status, 404);
  EXPECT_EQ(errorOf(api), "API route not found");

  // Every script and style sheet the page loads is there.
  std::regex asset(R"re((?:src|href)="(/assets/[^"]+)")re");
  int assets = 0;
  // Group 1 is the path without the quotes, so src="/assets/a.js" is fetched as /assets/a.js. The
  // iterator refers to both the page body and the regex, so the two must outlive the loop.
  for (std::sregex_iterator it(index.body.begin(), index.body.end(), asset), end; it != end; ++it, ++assets) {
    auto r = call(port, "GET", (*it)[1].str());
    EXPECT_EQ(r.status, 200) << (*it)[1];
    EXPECT_FALSE(r.body.empty()) << (*it)[1];
  }
  // Without this, a page with no matching reference would skip the loop and pass.
  EXPECT_GT(assets, 0) << index.body;

  auto manifest = call(port, "GET", "/manifest.webmanifest");
  ASSERT_EQ(manifest.status, 200);
  EXPECT_EQ(manifest.header("content-type"), "application/manifest+json");
  auto m = json::parse(manifest.body);
  EXPECT_EQ(m.at("id"), "/");
  EXPECT_EQ(m.at("start_url"), "/");
  EXPECT_EQ(m.at("name"), "kiln");
  EXPECT_EQ(m.at("short_name"), "kiln");
  EXPECT_EQ(m.at("description"), "Manage your kiln virtual machines.");
  EXPECT_EQ(m.at("display"), "standalone");
  ASSERT_EQ(m.at("icons").size(), 3u);
  // These two are listed by hand and the manifest's three icons are added to them, so five files
  // are fetched.
  std::vector<std::string> files = {"/logo.svg", "/apple-touch-icon.png"};
  for (const auto& icon : m.at("icons")) files.push_back(icon.at("src").get<std::string>());
  for (const auto& f : files) {
    auto r = call(port, "GET", f);
    EXPECT_EQ(r.status, 200) << f;
    // Six characters are exactly "image/", so PNG and SVG pass alike.
    EXPECT_EQ(r.header("content-type").substr(0, 6), "image/") << f;
  }
}

// An empty password makes the daemon choose one itself. The test learns it from the file, and then
// uses it to prove that it appears nowhere in the log.
TEST(Serve, GeneratedAdminPasswordGoesToAPrivateFileNotTheLog) {
  TempDir tmp;
  Daemon d(tmp, {"--reconcile=false"}, "");
  uint16_t port = d.waitReady();
  ASSERT_NE(port, 0) << d.log();

  const std::string path = tmp.join("data") + "/initial-admin-password";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits; 0600 leaves reading and writing to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string content = readText(path);
  // regex_match has to cover the whole content, so anything beyond 32 hex digits and one newline
  // fails. The substr below then drops the newline.
  ASSERT_TRUE(std::regex_match(content, std::regex("[0-9a-f]{32}\n"))) << content;
  std::string generated = content.substr(0, 32);

  std::string log = d.log();
  EXPECT_NE(log.find("created admin with generated password"), std::string::npos) << log;
  EXPECT_NE(log.find(path), std::string::npos) << log;
  EXPECT_EQ(log.find(generated), std::string::npos) << "the generated password must not be logged";

  // Signing in proves that the file holds the password actually set, not just something of the
  // right shape.
  auto r = login(port, "admin", generated);
  EXPECT_EQ(r.status, 200) << r.body;

  // This daemon is stopped with SIGINT where the other tests send SIGTERM; both must lead to exit
  // status 0.
  EXPECT_EQ(d.stop(SIGINT, 10s), 0) << d.log();
}

// A sign-out is kept in the database: the token stays refused after a
// restart. Revocations of tokens that have expired anyway are purged as
// the daemon starts.
TEST(Serve, SignOutOutlivesARestartAndExpiredRevocationsArePurged) {
  // Both daemons run on this one directory, so the second finds the database that the first left
  // behind.
  TempDir tmp;
  const std::string dbPath = tmp.join("data") + "/web.db";
  std::string token;
  {
    // The inner scope destroys the first daemon before the second is started on the same data
    // directory.
    Daemon d(tmp, {"--reconcile=false"}, kPassword);
    uint16_t port = d.waitReady();
    ASSERT_NE(port, 0) << d.log();
    token = tokenOf(login(port, "admin", kPassword));
    ASSERT_EQ(call(port, "GET", "/api/me", {}, token).status, 200);
    auto r = call(port, "POST", "/api/me/logout", {}, token);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(call(port, "GET", "/api/me", {}, token).status, 401);
    ASSERT_EQ(d.stop(SIGTERM, 10s), 0) << d.log();
  }
  const Context ctx = Context::background();
  // The test holds its own connection from here until the end, first to plant a row and then to
  // watch the second daemon remove it.
  auto database = db::Open(dbPath);
  ASSERT_TRUE(database) << database.error().message();
  // A revocation of a token that expired long ago.
  ASSERT_TRUE(database->RevokeSession(ctx, "an-old-token", "someone", 1000, 500));

  // Started only after the expired row is in the database, because the purge takes place as the
  // daemon comes up.
  Daemon d(tmp, {"--reconcile=false"}, kPassword);
  uint16_t port = d.waitReady();
  ASSERT_NE(port, 0) << d.log();
  EXPECT_EQ(call(port, "GET", "/api/me", {}, token).status, 401) << "signed out before the restart";
  bool purged = false;
  // The purge may finish after the daemon is ready, so it is polled every 50 ms for up to 10
  // seconds. A query that fails counts as "still revoked", so an error cannot pass for a purge.
  for (auto until = std::chrono::steady_clock::now() + 10s; !purged && std::chrono::steady_clock::now() < until;) {
    purged = !database->IsSessionRevoked(ctx, "an-old-token").value_or(true);
    if (!purged) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(purged) << d.log();
  // Here a failed query counts as "not revoked", so an error fails this check as well.
  EXPECT_TRUE(database->IsSessionRevoked(ctx, token).value_or(false)) << "a revocation of a live token stays";
  database->Close();
  EXPECT_EQ(d.stop(SIGTERM, 10s), 0) << d.log();
}

// A body of 100,000 nested arrays (~200 KB, well under the body limit)
// used to overflow the daemon's stack while the handler copied it into a
// job payload. Every route that reads a body refuses it with 400, and the
// daemon goes on serving.
TEST(Serve, DeeplyNestedBodiesAreRefusedAndTheDaemonLives) {
  TempDir tmp;
  const std::string password = "first-pass-123";
  Daemon d(tmp, {}, password);
  uint16_t port = d.waitReady();
  ASSERT_NE(port, 0) << d.log();
  auto r = login(port, "admin", password);
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string token = json::parse(r.body).at("token").get<std::string>();

  // The brackets balance, 100,000 of each, so the text is valid JSON and its depth is what remains
  // to object to.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  struct Case {
    // Each row puts the nested value into one field of an otherwise well-formed object for its
    // route.
    std::string target;
    std::string body;
  } cases[] = {
      {"/api/vms", R"({"name":"deep","tags":)" + deep + "}"},
      {"/api/login", R"({"username":"admin","password":)" + deep + "}"},
      {"/api/me/api-keys", R"({"name":)" + deep + "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    ASSERT_GT(c.body.size(), 200000u);
    // The login row spends a second login attempt in this test, well below the five admitted, so
    // it meets the body check and not the rate limit.
    r = call(port, "POST", c.target, c.body, token);
    EXPECT_EQ(r.status, 400) << r.body;
    r = call(port, "GET", "/api/me", {}, token);
    // Fatal on purpose: with the daemon gone, the remaining rows would fail for a reason that is
    // not theirs.
    ASSERT_EQ(r.status, 200) << "the daemon must survive: " << d.log();
  }
  EXPECT_EQ(d.stop(SIGTERM, 10s), 0) << d.log();
}

TEST(Serve, RefusedStarts) {
  TempDir tmp;
  struct Case {
    // Each row must make the process exit by itself. One address lacks a port, one has a port
    // above 65535, and one uses the reserved .invalid domain, which does not resolve. Turning TLS
    // off in those rows keeps certificate errors out of the picture.
    std::vector<std::string> args;
    std::string wantErr;
  } cases[] = {
      {{"serve", "--addr", "127.0.0.1:0", "--tls-cert", "/nonexistent/c.pem", "--tls-key", "/nonexistent/k.pem"},
       "kiln: load tls certificate: "},
      {{"serve", "--tls=false", "--addr", "localhost"}, "kiln: invalid listen address \"localhost\"\n"},
      {{"serve", "--tls=false", "--addr", "127.0.0.1:70000"}, "kiln: invalid listen address \"127.0.0.1:70000\"\n"},
      {{"serve", "--tls=false", "--addr", "nowhere.invalid:0"}, "kiln: listen on nowhere.invalid: invalid address\n"},
  };
  std::vector<std::string> env = {"KILN_WORKDIR=" + tmp.join("run"), "KILN_DATA_DIR=", "KILN_ADMIN_PASSWORD="};
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    // The data directory option belongs in front of the subcommand, hence the insertion at the
    // beginning of a copy; the row itself is const.
    args.insert(args.begin(), {"--data-dir", tmp.join("data")});
    auto r = runKiln(args, env);
    EXPECT_EQ(r.status, 1) << testing::PrintToString(c.args);
    // The text is searched for, not compared, so the certificate row can stop at the prefix and
    // leave out the detail that follows.
    EXPECT_NE(r.err.find(c.wantErr), std::string::npos) << testing::PrintToString(c.args) << ": " << r.err;
  }
}

}  // namespace
}  // namespace kiln::test
