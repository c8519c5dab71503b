// Passwords, API key texts, roles and SSH public keys.
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "auth/apikey.h"
#include "auth/password.h"
#include "auth/validate.h"
#include "core/text.h"
#include "platform/command.h"

namespace kiln::auth {
namespace {

bool isLowerHex(const std::string& s) {
  return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(PasswordTest, HashVerifiesOnlyTheSamePassword) {
  auto hash = HashPassword("correct horse");
  ASSERT_TRUE(hash) << hash.error().message();
  EXPECT_TRUE(hasPrefix(*hash, "$2b$10$")) << *hash;
  EXPECT_EQ(hash->size(), 60u);
  EXPECT_TRUE(CheckPassword(*hash, "correct horse"));
  EXPECT_FALSE(CheckPassword(*hash, "correct hors"));
  EXPECT_FALSE(CheckPassword(*hash, "correct horse "));
  EXPECT_FALSE(CheckPassword(*hash, ""));
  // A NUL would cut the password short inside crypt; it never matches.
  EXPECT_FALSE(CheckPassword(*hash, std::string("correct horse\0x", 15)));

  // A fresh salt every time, and each hash verifies on its own.
  auto again = HashPassword("correct horse");
  ASSERT_TRUE(again);
  EXPECT_NE(*hash, *again);
  EXPECT_TRUE(CheckPassword(*again, "correct horse"));
}

TEST(PasswordTest, EmptyPasswordHashesAndOnlyMatchesEmpty) {
  auto hash = HashPassword("");
  ASSERT_TRUE(hash) << hash.error().message();
  EXPECT_TRUE(CheckPassword(*hash, ""));
  EXPECT_FALSE(CheckPassword(*hash, "x"));
}

TEST(PasswordTest, MalformedHashesNeverMatch) {
  for (std::string bad : {"", "*0", "plain", "$2b$10$short", "$1$abc$def"}) {
    EXPECT_FALSE(CheckPassword(bad, "plain")) << bad;
    EXPECT_FALSE(CheckPassword(bad, "")) << bad;
  }
}

TEST(PasswordTest, RefusesWhatBcryptWouldTruncate) {
  auto longest = HashPassword(std::string(72, 'a'));
  ASSERT_TRUE(longest) << longest.error().message();
  EXPECT_TRUE(CheckPassword(*longest, std::string(72, 'a')));
  // bcrypt alone would compare the first 72 bytes and say yes.
  EXPECT_FALSE(CheckPassword(*longest, std::string(73, 'a')));

  auto tooLong = HashPassword(std::string(73, 'a'));
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().message(), "password is longer than 72 bytes");
  EXPECT_TRUE(tooLong.error().is(&ErrInvalidInput)) << "the caller's error, not the server's";

  auto nul = HashPassword(std::string("ab\0cd", 5));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message(), "password must not contain a NUL byte");
  EXPECT_TRUE(nul.error().is(&ErrInvalidInput));
}

TEST(PasswordTest, GeneratedPasswordsAre32LowerHexAndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string p = GeneratePassword();
    EXPECT_EQ(p.size(), 32u);
    EXPECT_TRUE(isLowerHex(p)) << p;
    seen.insert(p);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(PasswordTest, ConstantTimeEquals) {
  EXPECT_TRUE(constantTimeEquals("", ""));
  EXPECT_TRUE(constantTimeEquals("abc", "abc"));
  EXPECT_FALSE(constantTimeEquals("abc", "abd"));
  EXPECT_FALSE(constantTimeEquals("abc", "ab"));
  EXPECT_FALSE(constantTimeEquals("", "a"));
}

// SHA-512 crypt against OpenSSL's own implementation of it, over the
// edges of the algorithm: passwords around one digest (64 bytes) and
// several digests long (up to the 256 bytes openssl takes), salts from one
// character to longer than the 16 that count, and bytes outside ASCII.
TEST(PasswordTest, Sha512CryptMatchesOpenSSL) {
  platform::ExecRunner runner;
  const std::string longest(256, 'x');
  const struct {
    std::string password, salt;
  } cases[] = {
      {"kiln", "a"},
      {"correct horse battery staple", "0123456789abcdef"},
      {std::string(63, 'p'), "./AZaz09"},
      {std::string(64, 'p'), "./AZaz09"},
      {std::string(65, 'p'), "./AZaz09"},
      {std::string(129, 'q') + "!", "roundsalt"},
      {longest, "0123456789ABCDEFGHIJ"},  // salt cut at 16
      {"p\u00e4ssw\u00f6rd \"quoted\" $6$", "Ab.9/zY"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password.substr(0, 40) + " / " + c.salt);
    auto r = runner.run(Context::background(),
                        {.program = "openssl", .args = {"passwd", "-6", "-salt", c.salt, c.password}});
    ASSERT_TRUE(r.status) << r.output;
    EXPECT_EQ(Sha512Crypt(c.password, c.salt), std::string(trimSpace(r.output)));
  }
}

TEST(PasswordTest, GuestPasswordHashesHaveTheCryptShapeAndFreshSalts) {
  const std::regex shape(R"(\$6\$([./0-9A-Za-z]{16})\$[./0-9A-Za-z]{86})");
  const std::string first = HashGuestPassword("s3cret");
  const std::string second = HashGuestPassword("s3cret");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(first, m, shape)) << first;
  EXPECT_EQ(first.size(), 106u);
  EXPECT_EQ(Sha512Crypt("s3cret", m[1].str()), first);
  EXPECT_TRUE(std::regex_match(second, shape)) << second;
  EXPECT_NE(first, second);
}

TEST(APIKeyTest, Base64URLMatchesKnownVectors) {
  // RFC 4648 test vectors, unpadded, plus the two URL-safe characters.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},           {"f", "Zg"},          {"fo", "Zm8"},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "-_-_"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(base64URLEncode(in), want) << in;
}

TEST(APIKeyTest, GeneratedKeysHaveTheDocumentedShape) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string key = GenerateAPIKey();
    ASSERT_EQ(key.size(), kAPIKeyLength) << key;
    EXPECT_TRUE(hasPrefix(key, "kiln_")) << key;
    EXPECT_TRUE(IsAPIKey(key));
    EXPECT_EQ(key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 5),
              std::string::npos)
        << key;
    EXPECT_EQ(APIKeyDisplayPrefix(key), key.substr(0, 12));
    seen.insert(key);
  }
  EXPECT_EQ(seen.size(), 50u);
  EXPECT_FALSE(IsAPIKey("kiln"));
  EXPECT_FALSE(IsAPIKey("Kiln_abc"));
  EXPECT_FALSE(IsAPIKey("eyJhbGciOiJIUzI1NiJ9.x.y"));
}

TEST(ValidateTest, Roles) {
  EXPECT_TRUE(ValidateRole("admin"));
  EXPECT_TRUE(ValidateRole("viewer"));
  for (std::string bad : {"", "Admin", "root", "viewer ", "operator"}) {
    auto st = ValidateRole(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().message(), "role must be \"admin\" or \"viewer\"");
    EXPECT_TRUE(st.error().is(&ErrInvalidInput));
  }
}

std::string repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Standard Base64 with padding, as OpenSSH writes key bodies.
std::string base64Encode(const std::string& data) {
  std::string out = base64URLEncode(data);
  for (auto& c : out) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (out.size() % 4 != 0) out += '=';
  return out;
}

TEST(ValidateTest, UserNames) {
  struct Case {
    std::string name, error;  // error "": accepted
  };
  const Case cases[] = {
      {"alice", ""},
      {"Zoë Smith", ""},
      {std::string(64, 'u'), ""},
      {repeat("é", 64), ""},  // 128 bytes, 64 characters
      {repeat("é", 65), "username must be at most 64 characters"},
      {"", "username is required"},
      {std::string(65, 'u'), "username must be at most 64 characters"},
      {std::string("al\xffice"), "username must be UTF-8 text"},
      {" alice", "username must not begin or end with white space"},
      {"alice\n", "username must not begin or end with white space"},
      {"al\tice", "username must not contain control characters"},
      {"al\x1b[2Jice", "username must not contain control characters"},
      {"al\x7fice", "username must not contain control characters"},
  };
  for (const auto& c : cases) {
    auto st = ValidateUserName(c.name);
    EXPECT_EQ(st ? "" : st.error().message(), c.error) << quote(c.name);
    if (!st) {
      EXPECT_TRUE(st.error().is(&ErrInvalidInput)) << quote(c.name);
    }
  }
}

TEST(ValidateTest, Names) {
  EXPECT_EQ(RequireName("  laptop \t").value(), "laptop");
  for (std::string blank : {"", "   ", "\t\n"}) {
    auto r = RequireName(blank);
    ASSERT_FALSE(r) << quote(blank);
    EXPECT_EQ(r.error().message(), "name is required");
    EXPECT_TRUE(r.error().is(&ErrInvalidInput));
  }
}

TEST(ValidateTest, SSHPublicKeys) {
  const std::string body = "AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl";
  struct Case {
    std::string key;
    bool ok;
  };
  const Case cases[] = {
      {"ssh-ed25519 " + body, true},
      {"ssh-ed25519 " + body + " alice@laptop", true},
      {"  ssh-ed25519 " + body + " alice@laptop\n", true},  // trimmed
      {"ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQC7+/x= comment with spaces", true},
      {"ssh-rsa AAAA===", true},
      {"ecdsa-sha2-nistp256 AAAAE2VjZHNhLXNoYTItbmlzdHAyNTY= host", true},
      {"sk-ssh-ed25519@openssh.com AAAAGnNrLXNzaC1lZDI1NTE5QG9wZW5zc2guY29t", true},
      {"ssh-ed25519\t\t" + body + "\tcomment", true},
      {"ssh-ed25519 " + body + " Zoë's laptop – 2024", true},  // any text but control characters
      {"ssh-ed25519 " + body + " tab\tinside", true},
      {"ssh-ed25519 " + body + " x\v\r\n", true},  // trailing white space is trimmed
      {"ssh-ed25519 " + body + " comment\rmore", false},  // control characters end no comment here
      {"ssh-ed25519 " + body + " bell\x07", false},
      {"ssh-ed25519 " + body + " del\x7f", false},
      {"ssh-ed25519 " + body + " vt\vinside", false},
      {"ssh-ed25519 " + body + std::string(" nul\0inside", 11), false},
      {"ssh-ed25519\n" + body, false},                 // fields on one line
      {"ssh-ed25519\v" + body, false},
      {"ssh-ed25519 " + body + "\fcomment", false},
      {"ssh-édition " + body, false},                   // the type word is ASCII
      {"ssh-ed25519\x01x " + body, false},
      {"", false},
      {"ssh-ed25519", false},                          // no body
      {"ssh-ed25519 ", false},                         // no body after trimming
      {"ssh-ed25519 ===", false},                      // padding without a body
      {"ssh-ed25519 AAAA====", false},                 // four "="
      {"ssh-ed25519 AAAA-_", false},                   // URL-safe alphabet is not Base64 here
      {"ssh-ed25519 AAAA=x", false},                   // garbage after the padding
      {"ssh- " + body, false},                         // empty type after the prefix
      {"rsa-ssh " + body, false},                      // wrong type word
      {"SSH-RSA " + body, false},                      // case matters
      {"ecdsa " + body, false},                        // "ecdsa-" needs its dash
      {body, false},                                   // body alone
      {"ssh-ed25519 " + body + " a\nssh-rsa AAAA", false},  // two lines
      {"-----BEGIN OPENSSH PRIVATE KEY-----", false},
  };
  for (const auto& c : cases) {
    auto r = CheckSSHPublicKey(c.key);
    EXPECT_EQ(static_cast<bool>(r), c.ok) << quote(c.key);
    if (r) {
      EXPECT_EQ(*r, std::string(trimSpace(c.key)));
    } else {
      EXPECT_EQ(r.error().message(), "a complete SSH public key is required");
      EXPECT_TRUE(r.error().is(&ErrInvalidInput));
    }
  }
}

// A key's size is bounded: the text as received, in characters (a comment
// may hold letters of several bytes), white space around it included.
TEST(ValidateTest, SSHPublicKeySize) {
  ASSERT_EQ(kMaxSSHPublicKeyLength, 16384u);
  const std::string head = "ssh-rsa AAAA";
  // A line of `n` characters: the head, Base64 to fill, and `tail`.
  auto line = [&](size_t n, const std::string& tail = {}) {
    return head + std::string(n - head.size() - utf8Length(tail), 'A') + tail;
  };
  struct Case {
    std::string key;
    bool ok;
  };
  const Case cases[] = {
      {line(16384), true},
      {line(16385), false},
      {line(16384, " é"), true},  // 16385 bytes, 16384 characters
      {line(16384, " éé"), true},
      {line(16385, " é"), false},
      {line(16384, "\n"), true},
      {line(16385, "\n"), false},  // trimmed it would fit, but the text sent is counted
      {line(1048576), false},
  };
  for (const auto& c : cases) {
    auto r = CheckSSHPublicKey(c.key);
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.key.size() << " bytes, " << utf8Length(c.key) << " characters";
    if (!r) {
      EXPECT_EQ(r.error().message(), "SSH public key must be at most 16384 characters");
      EXPECT_TRUE(r.error().is(&ErrInvalidInput));
    }
  }
  // The largest real keys fit: an RSA key of 16384 bits (its modulus 2049
  // bytes with the sign byte) and a certificate for it signed by a CA key of
  // the same size, with a key id, principals and the usual extensions.
  auto field = [](const std::string& b) {
    const uint32_t n = static_cast<uint32_t>(b.size());
    return std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)} + b;
  };
  const std::string e = field(std::string("\x01\x00\x01", 3));
  const std::string n = field(std::string("\x00", 1) + std::string(2048, '\xc5'));
  const std::string rsa = field("ssh-rsa") + e + n;
  std::string extensions;
  for (std::string ext : {"permit-X11-forwarding", "permit-agent-forwarding", "permit-port-forwarding", "permit-pty",
                          "permit-user-rc"})
    extensions += field(ext) + field("");
  std::string principals;
  for (int i = 0; i < 20; ++i) principals += field("operator-" + std::to_string(i));
  const std::string cert = field("ssh-rsa-cert-v01@openssh.com") + field(std::string(32, 'n')) + e + n +
                           std::string(8, '\0') + std::string(4, '\0') + field("alice@example.org key 2024") +
                           field(principals) + std::string(16, '\0') + field("") + field(extensions) + field("") +
                           field(rsa) + field(field("rsa-sha2-512") + field(std::string(2048, '\x5a')));
  for (const auto& [type, blob] : {std::pair{"ssh-rsa", rsa}, {"ssh-rsa-cert-v01@openssh.com", cert}}) {
    const std::string key = std::string(type) + " " + base64Encode(blob) + " alice@laptop";
    EXPECT_LE(utf8Length(key) + 4096, kMaxSSHPublicKeyLength) << type << ": room for more principals";
    EXPECT_TRUE(CheckSSHPublicKey(key)) << type << ": " << key.size() << " characters";
  }
}

}  // namespace
}  // namespace kiln::auth
