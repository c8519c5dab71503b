// Session tokens and the signing secret file.
#include <jwt.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/secret.h"
#include "auth/token.h"
#include "core/clock.h"
#include "core/text.h"
#include "core/uuid.h"
#include "support/testsupport.h"

namespace kiln::auth {
namespace {

// Checks session tokens as IssueUserToken makes them and ParseClaims reads them, then the secret
// file that LoadOrCreateSecret keeps. The token tests share one fixed 32-byte key and mostly pass
// the time in, so their boundaries do not depend on the real clock. Tokens that should be accepted
// or refused for one particular reason are built from grants() JSON signed by craft(), while
// segmentJSON() looks inside a token without verifying it. The secret tests each work in a fresh
// temporary directory and compare the returned bytes with what is on disk, the last of them across
// forked processes.
const std::string kSecret(32, 'k');
constexpr std::int64_t kNow = 1'800'000'000;

// Returned by value, so a test can alter its copy, while another call to alice() still gives the
// original ID and fingerprint to compare with.
model::User alice() {
  return {"6f1c3f5e-4a3b-4c1d-9e2f-0a1b2c3d4e5f", "alice", "$2b$10$abcdefghijklmnopqrstuuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0",
          "viewer", 1700000000};
}

// A token built directly with the JWT library, for shapes that
// IssueUserToken never produces.
std::string craft(jwt_alg_t alg, const std::string& key, const std::string& grantsJSON) {
  jwt_t* jwt = nullptr;
  EXPECT_EQ(jwt_new(&jwt), 0);
  EXPECT_EQ(jwt_add_grants_json(jwt, grantsJSON.c_str()), 0) << grantsJSON;
  // libjwt takes JWT_ALG_NONE only with a null key and length 0, so an empty key string is turned
  // into a null pointer here.
  EXPECT_EQ(jwt_set_alg(jwt, alg, key.empty() ? nullptr : reinterpret_cast<const unsigned char*>(key.data()),
                        static_cast<int>(key.size())),
            0);
  // The encoded string is allocated by the library and must be freed by the caller, so it is
  // copied into `token` first. A null result becomes an empty token, because building a
  // std::string from null is undefined.
  char* out = jwt_encode_str(jwt);
  EXPECT_NE(out, nullptr);
  std::string token = out ? out : "";
  std::free(out);
  jwt_free(jwt);
  return token;
}

// Doubled braces are fmt's escape for literal ones. `extra` is spliced in right after the exp
// number, so it has to start with its own comma: `,"uid":5` gives
// `{"sub":"a","iat":1,"exp":2,"uid":5}`. Nothing is escaped, so `sub` must not contain quotes.
std::string grants(const std::string& sub, std::int64_t iat, std::int64_t exp, const std::string& extra = "") {
  return fmt::format(R"({{"sub":"{}","iat":{},"exp":{}{}}})", sub, iat, exp, extra);
}

// Decodes one unpadded Base64url segment (enough for checking headers).
std::string segmentJSON(const std::string& token, int index) {
  auto parts = split(token, '.');
  // at() throws if the token has too few segments, so callers check the count or use a token known
  // to have three.
  std::string seg = parts.at(index);
  // Maps the two URL-specific characters back to the standard alphabet used for the lookup below.
  for (auto& c : seg) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (seg.size() % 4) seg += '=';
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // `bits` is the number of unread bits minus 8, so a byte is ready once it reaches 0. Over four
  // characters it goes -8, -2, 4 (byte out, -4), 2 (byte out, -6), 0 (byte out, -8): three bytes,
  // and back at the start.
  int val = 0, bits = -8;
  for (char c : seg) {
    if (c == '=') break;
    val = (val << 6) + static_cast<int>(alphabet.find(c));
    bits += 6;
    if (bits >= 0) {
      out.push_back(static_cast<char>((val >> bits) & 0xff));
      bits -= 8;
    }
  }
  return out;
}

TEST(CredentialVersionTest, DigestOfIDZeroByteAndHash) {
  model::User u = alice();
  // The zero byte is added as a one-character string, because appending "\0" as a C string would
  // add nothing.
  std::string material = u.ID + std::string(1, '\0') + u.PasswordHash;
  EXPECT_EQ(CredentialVersion(u), hexEncode(sha256(material)));
  EXPECT_EQ(CredentialVersion(u).size(), 64u);

  // Either part changing changes the fingerprint; the separator keeps
  // "ab"+"c" apart from "a"+"bc".
  model::User other = u;
  other.PasswordHash += "x";
  EXPECT_NE(CredentialVersion(other), CredentialVersion(u));
  other = u;
  other.ID = newUUID();
  EXPECT_NE(CredentialVersion(other), CredentialVersion(u));
  // Joined without a separator, both users would hash the same "abc".
  model::User a{"ab", "", "c", "", 0}, b{"a", "", "bc", "", 0};
  EXPECT_NE(CredentialVersion(a), CredentialVersion(b));
}

TEST(TokenTest, RoundTripCarriesEveryClaim) {
  auto token = IssueUserToken(kSecret, alice(), std::chrono::hours(24), kNow);
  ASSERT_TRUE(token) << token.error().message();
  // A fatal check, since the segments are decoded by index below.
  ASSERT_EQ(split(*token, '.').size(), 3u);

  auto header = nlohmann::json::parse(segmentJSON(*token, 0));
  EXPECT_EQ(header["alg"], "HS256");
  EXPECT_EQ(header["typ"], "JWT");
  auto payload = nlohmann::json::parse(segmentJSON(*token, 1));
  // A random token id: the same claims issued in the same second are
  // still two tokens.
  const std::string id = payload.value("jti", std::string());
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
  // The random id cannot be predicted, so it is checked on its own and removed. The rest is then
  // compared as one object, which also fails on an extra or missing claim.
  payload.erase("jti");
  auto twin = IssueUserToken(kSecret, alice(), std::chrono::hours(24), kNow);
  ASSERT_TRUE(twin);
  EXPECT_NE(*twin, *token);
  EXPECT_NE(nlohmann::json::parse(segmentJSON(*twin, 1))["jti"], id);
  EXPECT_EQ(payload, nlohmann::json({{"sub", "alice"},
                                     {"iat", kNow},
                                     {"exp", kNow + 86400},
                                     {"uid", alice().ID},
                                     {"credentials", CredentialVersion(alice())},
                                     {"role", "viewer"}}));

  auto claims = ParseClaims(kSecret, *token, kNow + 10);
  ASSERT_TRUE(claims) << claims.error().message();
  EXPECT_EQ(*claims, (Claims{"alice", kNow, kNow + 86400, alice().ID, CredentialVersion(alice()), "viewer"}));

  // The real clock: a token issued now parses now.
  auto fresh = IssueUserToken(kSecret, alice(), kSessionLifetime);
  ASSERT_TRUE(fresh);
  // With no time argument, ParseClaims uses the current time, as does the IssueUserToken call
  // above.
  auto now = ParseClaims(kSecret, *fresh);
  ASSERT_TRUE(now) << now.error().message();
  EXPECT_EQ(now->ExpiresAt - now->IssuedAt, 86400);
  // The clock is read again here, a little after issue, so a small difference is allowed.
  EXPECT_LE(std::abs(now->IssuedAt - unixSeconds()), 2);
}

TEST(TokenTest, TimesAreCheckedAtTheirBoundaries) {
  // A 100-second lifetime puts exp at kNow + 100. The valid range includes the issue second and
  // excludes exp itself.
  auto token = IssueUserToken(kSecret, alice(), std::chrono::seconds(100), kNow);
  ASSERT_TRUE(token);
  struct Case {
    std::int64_t at;
    bool ok;
  };
  const Case cases[] = {
      {kNow - 1, false},   // issued in the future
      {kNow, true},        // issue second itself
      {kNow + 99, true},   // last valid second
      {kNow + 100, false}, // expired at exp
      {kNow + 5000, false},
  };
  for (const auto& c : cases) {
    auto claims = ParseClaims(kSecret, *token, c.at);
    // Prints the offset from the issue time, which identifies the failing case.
    EXPECT_EQ(static_cast<bool>(claims), c.ok) << c.at - kNow;
    if (!claims) {
      // A token from the future and an expired one give the same message, so a caller cannot tell
      // them apart by it.
      EXPECT_EQ(claims.error().message(), "invalid token");
    }
  }
  // A negative lifetime makes a token that is already dead.
  auto dead = IssueUserToken(kSecret, alice(), std::chrono::seconds(-1));
  // Issuing succeeds even so: exp lies one second before iat, and refusal is left to ParseClaims.
  ASSERT_TRUE(dead);
  EXPECT_FALSE(ParseClaims(kSecret, *dead));
}

TEST(TokenTest, LengthIsCheckedBeforeAnythingElse) {
  for (std::string bad : {std::string(), std::string(4097, 'a')}) {
    auto r = ParseClaims(kSecret, bad, kNow);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid token length");
  }
  // Find a properly signed token of exactly 4096 bytes: it is accepted,
  // and one more byte makes it "invalid token length" rather than a
  // signature failure.
  std::string exact;
  // Unpadded Base64url can step over a length: 3, 4, 5 and 6 bytes encode to 4, 6, 7 and 8
  // characters, never 5. The loops therefore try payload sizes until one token comes out at the
  // limit, and both stop at the first hit.
  for (int n = 2900; n < 3100 && exact.empty(); ++n) {
    for (int pad = 0; pad < 3 && exact.empty(); ++pad) {
      std::string t = craft(JWT_ALG_HS256, kSecret,
                            grants(std::string(n, 'u'), kNow, kNow + 60, fmt::format(R"(,"p":"{}")", std::string(pad, 'p'))));
      if (t.size() == kMaxTokenLength) exact = t;
    }
  }
  // Fails if the search found nothing, and also pins the limit to the literal 4096, so a changed
  // kMaxTokenLength is noticed.
  ASSERT_EQ(exact.size(), 4096u);
  EXPECT_TRUE(ParseClaims(kSecret, exact, kNow)) << "a 4096-byte token is allowed";
  auto over = ParseClaims(kSecret, exact + "A", kNow);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "invalid token length");
}

TEST(TokenTest, RefusesForgedAndMalformedTokens) {
  // The claims are valid at kNow. The cases that reuse them can therefore fail only through their
  // key or algorithm, which the control token on the next line confirms.
  const std::string ok = grants("alice", kNow, kNow + 60, R"(,"uid":"u1","credentials":"c1","role":"admin")");
  ASSERT_TRUE(ParseClaims(kSecret, craft(JWT_ALG_HS256, kSecret, ok), kNow)) << "the control token must pass";

  auto genuine = IssueUserToken(kSecret, alice(), std::chrono::hours(1), kNow).value();
  auto parts = split(genuine, '.');
  // A correctly signed token for another subject. Only its payload is used, placed between the
  // genuine header and signature, so the signature no longer matches the content.
  std::string tamperedPayload = craft(JWT_ALG_HS256, kSecret, grants("root", kNow, kNow + 60));
  auto tp = split(tamperedPayload, '.');

  struct Case {
    const char* what;
    std::string token;
  };
  // The first cases break the signature, algorithm or structure. From "empty subject" to "uid not
  // text" the tokens are properly signed and only a claim is wrong, so signature checking alone
  // would let them through. "NUL inside" replaces the character at index 10 and keeps the length.
  const Case cases[] = {
      {"other key", craft(JWT_ALG_HS256, std::string(32, 'x'), ok)},
      {"HS384 with the same key", craft(JWT_ALG_HS384, kSecret, ok)},
      {"HS512 with the same key", craft(JWT_ALG_HS512, kSecret, ok)},
      {"alg none", craft(JWT_ALG_NONE, "", ok)},
      {"alg none with the signature kept", craft(JWT_ALG_NONE, "", ok) + parts[2]},
      {"payload swapped", parts[0] + "." + tp[1] + "." + parts[2]},
      {"signature cut", parts[0] + "." + parts[1] + "."},
      {"two parts", parts[0] + "." + parts[1]},
      {"garbage", "not a token"},
      {"empty subject", craft(JWT_ALG_HS256, kSecret, grants("", kNow, kNow + 60))},
      {"no subject", craft(JWT_ALG_HS256, kSecret, fmt::format(R"({{"iat":{},"exp":{}}})", kNow, kNow + 60))},
      {"no expiry", craft(JWT_ALG_HS256, kSecret, fmt::format(R"({{"sub":"a","iat":{}}})", kNow))},
      {"no issue time", craft(JWT_ALG_HS256, kSecret, fmt::format(R"({{"sub":"a","exp":{}}})", kNow + 60))},
      {"expiry as text", craft(JWT_ALG_HS256, kSecret, fmt::format(R"({{"sub":"a","iat":{},"exp":"{}"}})", kNow, kNow + 60))},
      {"subject not text", craft(JWT_ALG_HS256, kSecret, fmt::format(R"({{"sub":7,"iat":{},"exp":{}}})", kNow, kNow + 60))},
      {"uid not text", craft(JWT_ALG_HS256, kSecret, grants("a", kNow, kNow + 60, R"(,"uid":5)"))},
      {"NUL inside", genuine.substr(0, 10) + std::string(1, '\0') + genuine.substr(11)},
  };
  for (const auto& c : cases) {
    auto r = ParseClaims(kSecret, c.token, kNow);
    ASSERT_FALSE(r) << c.what;
    // Every case is non-empty and under 4096 bytes, so it passes the length check and must get the
    // general message, whatever the reason.
    EXPECT_EQ(r.error().message(), "invalid token") << c.what;
  }
  // An empty secret verifies nothing.
  EXPECT_FALSE(ParseClaims("", genuine, kNow));
  EXPECT_FALSE(IssueUserToken("", alice(), std::chrono::hours(1)));
}

TEST(TokenTest, MissingUserIDAndFingerprintStillParse) {
  // Older tokens without uid/credentials parse; the session check asks for
  // a new login instead.
  auto claims = ParseClaims(kSecret, craft(JWT_ALG_HS256, kSecret, grants("alice", kNow, kNow + 60)), kNow);
  ASSERT_TRUE(claims) << claims.error().message();
  EXPECT_EQ(claims->Subject, "alice");
  // An absent claim reads as an empty string, whereas one of the wrong type, such as the numeric
  // uid above, fails the whole token.
  EXPECT_EQ(claims->UserID, "");
  EXPECT_EQ(claims->Credentials, "");
}

// ---- the signing secret ----

TEST(SecretTest, CreatesOncePrivatelyThenReadsTheSame) {
  test::TempDir dir;
  const std::string path = dir.join("jwt.secret");
  auto first = LoadOrCreateSecret(path);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->size(), 32u);
  // The file holds the raw key bytes, with no encoding or trailing newline.
  EXPECT_EQ(test::readText(path), *first);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The 07777 mask takes in the set-ID and sticky bits too, so the mode must be exactly 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_nlink, 1u) << "the temporary link is gone";

  auto second = LoadOrCreateSecret(path);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  // Nothing else is left in the directory.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(SecretTest, UsesALongerFileWholeAndRefusesAShortOne) {
  test::TempDir dir;
  const std::string path = dir.join("jwt.secret");
  const std::string longer(100, 'z');
  test::writeText(path, longer);
  EXPECT_EQ(LoadOrCreateSecret(path).value(), longer);

  // Size 0 matters here: an existing empty file counts as too short, not as missing, and is not
  // filled in.
  for (size_t n : {0u, 1u, 31u}) {
    test::writeText(path, std::string(n, 's'));
    auto r = LoadOrCreateSecret(path);
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(r.error().message(),
              "jwt secret at " + path + " is shorter than 32 bytes; delete it to regenerate");
    EXPECT_EQ(test::readText(path), std::string(n, 's')) << "the short file is left alone";
  }
  // Exactly 32 bytes is the smallest length accepted.
  test::writeText(path, std::string(32, 's'));
  EXPECT_EQ(LoadOrCreateSecret(path).value(), std::string(32, 's'));
}

TEST(SecretTest, ReadErrorsOtherThanMissingAreReturned) {
  test::TempDir dir;
  // A directory where the file should be cannot be read.
  std::filesystem::create_directory(dir.join("jwt.secret"));
  auto r = LoadOrCreateSecret(dir.join("jwt.secret"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().sysErrno(), EISDIR) << r.error().message();
  // A missing parent directory is an error too, not a retry loop.
  auto missing = LoadOrCreateSecret(dir.join("nope/jwt.secret"));
  ASSERT_FALSE(missing);
  // Opening a file under a missing directory gives the same ENOENT as a first run without a
  // secret, so creation is where this has to stop with an error.
  EXPECT_EQ(missing.error().sysErrno(), ENOENT) << missing.error().message();
}

TEST(SecretTest, RacingProcessesAgreeOnOneSecret) {
  constexpr int kProcs = 8;
  // The race exists only while the file is absent, so each round starts in a new directory.
  for (int round = 0; round < 15; ++round) {
    test::TempDir dir;
    const std::string path = dir.join("jwt.secret");
    // `start` is a gate that holds all children until the parent closes it; `results` carries one
    // line back from each.
    int start[2], results[2];
    ASSERT_EQ(::pipe(start), 0);
    ASSERT_EQ(::pipe(results), 0);
    std::vector<pid_t> pids;
    for (int i = 0; i < kProcs; ++i) {
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      // The child closes its inherited write end first: a pipe reports end of file only when all
      // copies are closed, so a child keeping one would block itself and the others. It leaves
      // through _exit, so it never returns into the test or runs exit handlers inherited from the
      // parent.
      if (pid == 0) {
        ::close(start[1]);
        char c;
        (void)!::read(start[0], &c, 1);  // wait until the parent lets everyone go
        auto s = LoadOrCreateSecret(path);
        // Raw key bytes could contain a newline, so they are sent as hex. A 65-byte line in one
        // write is below PIPE_BUF and cannot be mixed with another child's.
        std::string line = (s ? hexEncode(*s) : "error: " + s.error().message()) + "\n";
        (void)!::write(results[1], line.data(), line.size());
        ::_exit(0);
      }
      pids.push_back(pid);
    }
    ::close(start[0]);
    ::close(results[1]);
    ::close(start[1]);  // every child's read returns at once
    // Reading ends when the last child exits, which works only because the parent has closed its
    // own copy of the write end.
    std::string all;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(results[0], buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
    ::close(results[0]);
    for (pid_t pid : pids) {
      int status = 0;
      ::waitpid(pid, &status, 0);
      // Also catches a child killed by a signal, which would not have exited normally.
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    auto lines = split(trimSpace(all), '\n');
    ASSERT_EQ(lines.size(), static_cast<size_t>(kProcs)) << all;
    std::set<std::string> distinct(lines.begin(), lines.end());
    ASSERT_EQ(distinct.size(), 1u) << all;
    // Eight identical error lines would also count as one distinct value, so the agreed line is
    // compared with the file itself.
    EXPECT_EQ(*distinct.begin(), hexEncode(test::readText(path)));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << "no temporary files left";
  }
}

}  // namespace
}  // namespace kiln::auth
