// The ACME client's parts that need no CA: keys and signatures against
// values derived independently (RFC 7515 examples, OpenSSL's verifier), the
// cache entry format, the strict reading of CA responses, the journaling
// transport over a scripted inner transport, and the libcurl transport's
// limits against a local server.
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <deque>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "modules/tls/acme/client.h"
#include "modules/tls/acme/jws.h"
#include "modules/tls/acme/response.h"
#include "modules/tls/acme/transport.h"
#include "support/http_server.h"
#include "support/pebble.h"
#include "support/testsupport.h"

namespace kiln::modules::tls::acme {
namespace {

using nlohmann::json;

std::string b64d(std::string_view s) {
  auto d = base64URLDecode(s);
  EXPECT_TRUE(d.has_value()) << s;
  return d.value_or("");
}

// The P-256 key of RFC 7515 appendix A.3, as PEM.
std::string rfcKeyPEM() {
  const std::string d = b64d("jpsQnnGQmL-YBIffH1136cspYG6-0iY7X1fCE9-E9LI");
  const std::string pub = "\x04" + b64d("f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU") +
                          b64d("x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0");
  BIGNUM* priv = BN_bin2bn(reinterpret_cast<const unsigned char*>(d.data()), static_cast<int>(d.size()), nullptr);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, priv);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_KEYPAIR, params);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  EVP_PKEY_free(key);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(priv);
  return out;
}

// OpenSSL's verdict on a raw r||s ES256 signature.
bool verifyES256(EVP_PKEY* key, std::string_view data, std::string_view sig) {
  if (sig.size() != 64) return false;
  ECDSA_SIG* s = ECDSA_SIG_new();
  ECDSA_SIG_set0(s, BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()), 32, nullptr),
                 BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()) + 32, 32, nullptr));
  unsigned char* der = nullptr;
  int len = i2d_ECDSA_SIG(s, &der);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(md, der, static_cast<size_t>(len), reinterpret_cast<const unsigned char*>(data.data()),
                             data.size()) == 1;
  EVP_MD_CTX_free(md);
  OPENSSL_free(der);
  ECDSA_SIG_free(s);
  return ok;
}

TEST(AcmeJWS, KeyOfRFC7515GivesItsJWKAndThumbprint) {
  auto key = EcKey::fromPEM(rfcKeyPEM());
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(key->jwk(),
            R"({"crv":"P-256","kty":"EC","x":"f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU",)"
            R"("y":"x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0"})");
  // base64url(SHA-256) of that text, computed with Python's hashlib.
  EXPECT_EQ(key->thumbprint(), "oKIywvGUpTVTyxMQ3bwIIeQUudfr_CkLMjCE19ECD-U");
}

TEST(AcmeJWS, HS256MatchesRFC7515Example) {
  const std::string key = b64d("AyM1SysPpbyDfgZld3umj1qzKObwVMkoqQ-EstJQLr_T-1qS0gZH75aKtMN3Yj0iPS4hcgUuTwjAzZr1Z9CAow");
  const std::string input =
      "eyJ0eXAiOiJKV1QiLA0KICJhbGciOiJIUzI1NiJ9."
      "eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVlfQ";
  EXPECT_EQ(base64URLEncode(hmacSHA256(key, input)), "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
}

TEST(AcmeJWS, ES256JWSVerifiesWithOpenSSL) {
  auto key = EcKey::generate();
  ASSERT_TRUE(key);
  const std::string header = R"({"alg":"ES256","nonce":"abc","url":"https://ca.test/new-order"})";
  const std::string payload = R"({"identifiers":[]})";
  auto jws = signES256(*key, header, payload);
  ASSERT_TRUE(jws) << jws.error().message();
  auto parsed = json::parse(*jws);
  ASSERT_EQ(parsed.size(), 3u);
  const std::string prot = parsed["protected"], body = parsed["payload"], sig = parsed["signature"];
  EXPECT_EQ(b64d(prot), header);
  EXPECT_EQ(b64d(body), payload);
  EXPECT_EQ(b64d(sig).size(), 64u);
  EXPECT_TRUE(verifyES256(key->get(), prot + "." + body, b64d(sig)));
  EXPECT_FALSE(verifyES256(key->get(), prot + "." + body + "x", b64d(sig)));
  // POST-as-GET: an empty payload.
  auto get = signES256(*key, header, "");
  ASSERT_TRUE(get);
  EXPECT_EQ(json::parse(*get)["payload"], "");
}

TEST(AcmeJWS, ExternalAccountBindingSignsTheAccountKey) {
  auto key = EcKey::generate();
  ASSERT_TRUE(key);
  const std::string mac = "0123456789abcdef0123456789abcdef";
  auto eab = json::parse(externalAccountBinding("kid-1", mac, "https://ca.test/new-acct", key->jwk()));
  const std::string prot = eab["protected"], body = eab["payload"], sig = eab["signature"];
  EXPECT_EQ(json::parse(b64d(prot)), json({{"alg", "HS256"}, {"kid", "kid-1"}, {"url", "https://ca.test/new-acct"}}));
  EXPECT_EQ(b64d(body), key->jwk());
  EXPECT_EQ(b64d(sig), hmacSHA256(mac, prot + "." + body));
}

TEST(AcmeJWS, CSRNamesTheDomainAndIsSignedByTheKey) {
  auto key = EcKey::generate();
  ASSERT_TRUE(key);
  auto der = key->csr("kiln-test.example.com");
  ASSERT_TRUE(der) << der.error().message();
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(der->size()));
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(X509_REQ_verify(req, key->get()), 1);
  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req);
  auto* names = static_cast<GENERAL_NAMES*>(X509V3_get_d2i(exts, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(names, nullptr);
  ASSERT_EQ(sk_GENERAL_NAME_num(names), 1);
  const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, 0);
  ASSERT_EQ(name->type, GEN_DNS);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName))),
            "kiln-test.example.com");
  GENERAL_NAMES_free(names);
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  X509_REQ_free(req);
}

TEST(AcmeJWS, KeyPEMRoundTripsAndOtherKeysAreRefused) {
  auto key = EcKey::generate();
  ASSERT_TRUE(key);
  auto pem = key->toPEM();
  ASSERT_TRUE(pem);
  EXPECT_TRUE(pem->starts_with("-----BEGIN EC PRIVATE KEY-----"));
  auto again = EcKey::fromPEM(*pem);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->jwk(), key->jwk());

  EVP_PKEY* ed = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, ed, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  const std::string edPEM(data, static_cast<size_t>(n));
  BIO_free(bio);
  EVP_PKEY_free(ed);
  const std::pair<std::string, std::string> bad[] = {
      {"", "no PEM private key found"},
      {"garbage", "no PEM private key found"},
      {edPEM, "not an ECDSA P-256 key"},
  };
  for (const auto& [text, want] : bad) {
    auto k = EcKey::fromPEM(text);
    ASSERT_FALSE(k);
    EXPECT_THAT(k.error().message(), testing::HasSubstr(want));
  }
}

// A chain from the test CA for `name` with its key.
test::TestCA::Issued issued(const test::TestCA& ca, const std::string& name) {
  return ca.issue(name, "DNS:" + name);
}

TEST(AcmeCache, EntryRoundTripsAndBadEntriesAreRefused) {
  test::TestCA ca;
  auto leaf = issued(ca, "kiln-test.example.com");
  auto other = issued(ca, "other.example.com");
  const std::string chain = leaf.certPEM + ca.certPEM();
  auto cert = parseCacheEntry(leaf.keyPEM + chain);
  ASSERT_TRUE(cert) << cert.error().message();
  EXPECT_EQ(cert->keyPEM, leaf.keyPEM);
  EXPECT_EQ(cert->chainPEM, chain);
  EXPECT_GT(cert->notAfter, std::chrono::system_clock::now() + std::chrono::hours(24 * 29));
  auto again = parseCacheEntry(formatCacheEntry(*cert));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->chainPEM, cert->chainPEM);
  EXPECT_EQ(again->notAfter, cert->notAfter);

  const std::pair<std::string, std::string> bad[] = {
      {"", "no private key"},
      {chain, "no private key"},
      {leaf.keyPEM, "no certificate"},
      {"garbage", "unexpected text outside a PEM block"},
      {leaf.keyPEM + "junk\n" + chain, "unexpected text outside a PEM block"},
      {leaf.keyPEM + leaf.keyPEM + chain, "more than one private key"},
      {other.keyPEM + chain, "private key does not match the certificate"},
      {leaf.keyPEM + "-----BEGIN CERTIFICATE-----\nAAAA\n", "unterminated PEM block"},
      {leaf.keyPEM + "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", "no certificate found"},
      {leaf.keyPEM + "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n" + chain, "unexpected"},
  };
  for (const auto& [text, want] : bad) {
    auto r = parseCacheEntry(text);
    ASSERT_FALSE(r) << want;
    EXPECT_THAT(r.error().message(), testing::StartsWith("acme: cache entry: "));
    EXPECT_THAT(r.error().message(), testing::HasSubstr(want));
    // The key never shows in an error.
    EXPECT_EQ(r.error().message().find("PRIVATE KEY-----\n"), std::string::npos);
  }
}

TEST(AcmeCache, CachedReadsTheDomainFileOnly) {
  test::TempDir dir;
  test::TestCA ca;
  auto leaf = issued(ca, "kiln-test.example.com");
  test::writeText(dir.join("kiln-test.example.com"), leaf.keyPEM + leaf.certPEM);
  Client client({.directory = "https://127.0.0.1:1/dir", .cacheDir = dir.path()});
  auto cert = client.cached("kiln-test.example.com");
  ASSERT_TRUE(cert) << cert.error().message();
  EXPECT_EQ(cert->chainPEM, leaf.certPEM);
  EXPECT_FALSE(client.cached("missing.example.com"));
  for (std::string_view name : {"", "../etc", ".write-x", "a/b", "UPPER.example.com"}) {
    auto r = client.cached(name);
    ASSERT_FALSE(r) << name;
    EXPECT_THAT(r.error().message(), testing::HasSubstr("invalid domain name"));
  }
  EXPECT_FALSE(client.keyAuthorization("token"));
}

TEST(AcmeResponse, ResourcesAreReadStrictly) {
  const std::string deep = std::string(40, '[') + std::string(40, ']');
  struct Case {
    std::string name;
    std::function<Status(std::string_view)> parse;
    std::string body;
    std::string want;  // "" for success
  };
  auto st = [](auto f) { return [f](std::string_view b) -> Status {
                           auto r = f(b);
                           if (!r) return fail(r.error());
                           return {};
                         }; };
  const std::string dir = R"({"newNonce":"https://ca/n","newAccount":"https://ca/a","newOrder":"https://ca/o"})";
  const std::string order =
      R"({"status":"pending","identifiers":[{"type":"dns","value":"a.example"}],"authorizations":["https://ca/z/1"],)"
      R"("finalize":"https://ca/f/1"})";
  const std::string authz =
      R"({"status":"pending","identifier":{"type":"dns","value":"a.example"},"challenges":[)"
      R"({"type":"http-01","url":"https://ca/c/1","status":"pending","token":"tok_EN-1"}]})";
  const Case cases[] = {
      {"directory", st(parseDirectory), dir, ""},
      {"directory array", st(parseDirectory), "[]", "not a JSON object"},
      {"directory deep", st(parseDirectory), deep, "nested deeper"},
      {"directory garbage", st(parseDirectory), "{", "invalid JSON"},
      {"directory number url", st(parseDirectory), R"({"newNonce":1,"newAccount":"https://ca/a","newOrder":"https://ca/o"})",
       "\"newNonce\" is not a string"},
      {"directory file url", st(parseDirectory),
       R"({"newNonce":"file:///etc/passwd","newAccount":"https://ca/a","newOrder":"https://ca/o"})",
       "not an http(s) URL"},
      {"directory missing", st(parseDirectory), R"({"newNonce":"https://ca/n"})", "missing \"newAccount\""},
      {"directory meta", st(parseDirectory), dir.substr(0, dir.size() - 1) + R"(,"meta":[]})", "\"meta\" is not"},
      {"order", st(parseOrder), order, ""},
      {"order no identifiers", st(parseOrder), R"({"status":"pending","finalize":"https://ca/f","authorizations":[]})",
       "identifiers"},
      {"order authz not url", st(parseOrder),
       R"({"status":"pending","identifiers":[{"type":"dns","value":"a"}],"authorizations":["ftp://x"],"finalize":"https://ca/f"})",
       "not an http(s) URL"},
      {"order ip identifier", st(parseOrder),
       R"({"status":"pending","identifiers":[{"type":"ip","value":"1.2.3.4"}],"authorizations":[],"finalize":"https://ca/f"})",
       "is not dns"},
      {"order bad error", st(parseOrder), order.substr(0, order.size() - 1) + R"(,"error":"x"})", "malformed \"error\""},
      {"authorization", st(parseAuthorization), authz, ""},
      {"authorization bad token", st(parseAuthorization),
       R"({"status":"pending","identifier":{"type":"dns","value":"a"},"challenges":[{"type":"http-01","url":"https://ca/c","status":"pending","token":"../x"}]})",
       "malformed challenge token"},
      {"authorization challenges object", st(parseAuthorization),
       R"({"status":"pending","identifier":{"type":"dns","value":"a"},"challenges":{}})", "\"challenges\" is not"},
      {"authorization user in url", st(parseAuthorization),
       R"({"status":"pending","identifier":{"type":"dns","value":"a"},"challenges":[{"type":"http-01","url":"https://u@ca/c","status":"pending"}]})",
       "not an http(s) URL"},
      {"challenge", st(parseChallenge), R"({"type":"http-01","url":"http://ca/c","status":"valid"})", ""},
      {"challenge status number", st(parseChallenge), R"({"type":"http-01","url":"http://ca/c","status":1})",
       "\"status\" is not a string"},
      {"account", st(parseAccountStatus), R"({"status":"valid"})", ""},
      {"account string", st(parseAccountStatus), R"("valid")", "not a JSON object"},
      {"chain", st(parseChain), "-----BEGIN CERTIFICATE-----\nAA\n-----END CERTIFICATE-----\n", ""},
      {"chain empty", st(parseChain), "\n", "no certificate"},
      {"chain key", st(parseChain), "-----BEGIN PRIVATE KEY-----\nAA\n-----END PRIVATE KEY-----\n", "unexpected"},
      {"chain html", st(parseChain), "<html>", "outside a PEM block"},
      {"oversized", st(parseDirectory), std::string((1 << 20) + 1, ' '), "larger than 1 MiB"},
  };
  for (const auto& c : cases) {
    auto r = c.parse(c.body);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_THAT(r.error().message(), testing::HasSubstr(c.want)) << c.name;
    }
  }
}

TEST(AcmeResponse, ProblemsURLsAndRetryAfter) {
  auto p = parseProblem(R"({"type":"urn:ietf:params:acme:error:badNonce","detail":"JWS has an invalid anti-replay nonce"})");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->badNonce());
  EXPECT_EQ(p->text(), "JWS has an invalid anti-replay nonce (urn:ietf:params:acme:error:badNonce)");
  EXPECT_EQ(parseProblem(R"({"type":"urn:x:malformed"})")->text(), "urn:x:malformed");
  for (std::string_view bad : {"", "[]", "{}", R"({"type":1})", R"({"detail":["x"]})", "not json"}) {
    EXPECT_FALSE(parseProblem(bad)) << bad;
  }
  const std::pair<std::string_view, bool> urls[] = {
      {"https://ca.example/dir", true}, {"http://127.0.0.1:14000/x?y", true}, {"ftp://ca/x", false},
      {"https://", false},              {"https:///x", false},               {"https://a b/", false},
      {"https://u:p@ca/", false},       {"//ca/x", false},                   {"https://ca/\x7f", false},
  };
  for (const auto& [u, ok] : urls) EXPECT_EQ(validURL(u), ok) << u;
  using std::chrono::seconds;
  EXPECT_EQ(retryAfter("", seconds(1), seconds(10)), seconds(1));
  EXPECT_EQ(retryAfter("3", seconds(1), seconds(10)), seconds(3));
  EXPECT_EQ(retryAfter("3600", seconds(1), seconds(10)), seconds(10));
  EXPECT_EQ(retryAfter("-5", seconds(2), seconds(10)), seconds(1));
  EXPECT_EQ(retryAfter("Wed, 21 Oct 2015 07:28:00 GMT", seconds(2), seconds(10)), seconds(2));
}

// An inner transport that answers from a script and records the requests.
class Scripted final : public Transport {
 public:
  std::deque<HttpResponse> answers;
  Result<HttpResponse> exchange(const Context&, const HttpRequest&) override {
    if (answers.empty()) return fail("no answer scripted");
    auto r = std::move(answers.front());
    answers.pop_front();
    return r;
  }
};

struct Entry {
  Level level;
  std::string domain, message;
  bool operator==(const Entry&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Entry& e) {
  return os << (e.level == Level::Error ? "error " : "info ") << quote(e.domain) << " " << quote(e.message);
}

HttpResponse jsonAnswer(int status, json body, std::vector<std::pair<std::string, std::string>> headers = {}) {
  headers.emplace_back("Content-Type", status < 300 ? "application/json" : "application/problem+json");
  headers.emplace_back("Content-Length", "999");
  return {status, std::move(headers), body.dump()};
}

TEST(AcmeJournal, ExchangesAreRepairedFilteredAndJournaledOnce) {
  const json ids = json::array({{{"type", "dns"}, {"value", "a.example"}}});
  const json order = {{"status", "pending"}, {"identifiers", ids}, {"finalize", "https://ca/finalize/1"},
                      {"authorizations", {"https://ca/authz/1"}}};
  json readyOrder = order;
  readyOrder["status"] = "ready";
  json invalidOrder = order;
  invalidOrder["status"] = "invalid";
  const json chalHTTP = {{"type", "http-01"}, {"url", "https://ca/chal/1"}, {"status", "pending"}, {"token", "t1"}};
  const json chalDNS = {{"type", "dns-01"}, {"url", "https://ca/chal/2"}, {"status", "pending"}, {"token", "t2"}};
  const json chalALPN = {{"type", "tls-alpn-01"}, {"url", "https://ca/chal/3"}, {"status", "pending"}};
  const json authz = {{"status", "pending"}, {"identifier", {{"type", "dns"}, {"value", "a.example"}}},
                      {"challenges", {chalDNS, chalHTTP, chalALPN}}};
  json failedChal = chalHTTP;
  failedChal["status"] = "invalid";
  failedChal["error"] = {{"type", "urn:ietf:params:acme:error:unauthorized"}, {"detail", "wrong key authorization"}};
  json invalidAuthz = authz;
  invalidAuthz["status"] = "invalid";
  invalidAuthz["challenges"] = {chalDNS, failedChal};
  json validAuthz = authz;
  validAuthz["status"] = "valid";

  struct Step {
    std::string name;
    HttpRequest req;
    Result<HttpResponse> answer;
    std::vector<Entry> journal;            // entries this exchange adds
    std::function<void(const HttpResponse&)> check;  // of what the client gets
  };
  auto post = [](std::string url) { return HttpRequest{"POST", std::move(url), {}, "{}"}; };
  auto noLengthHeader = [](const HttpResponse& r) { EXPECT_TRUE(r.header("Content-Length").empty()); };
  const std::vector<Step> steps = {
      {"new order remembers its finalize URL", post("https://ca/new-order"),
       jsonAnswer(201, order, {{"Location", "https://ca/order/1"}}),
       {{Level::Info, "a.example", "order pending"}}, noLengthHeader},
      {"the same order status again is not journaled", post("https://ca/order/1"), jsonAnswer(200, order), {},
       nullptr},
      {"authorization keeps only http-01", post("https://ca/authz/1"), jsonAnswer(200, authz), {},
       [&](const HttpResponse& r) {
         auto body = json::parse(r.body);
         ASSERT_EQ(body["challenges"].size(), 1u);
         EXPECT_EQ(body["challenges"][0], chalHTTP);
         EXPECT_EQ(body["identifier"], authz["identifier"]);
         EXPECT_TRUE(r.header("Content-Length").empty());
       }},
      {"challenge status with the domain of its authorization", post("https://ca/chal/1"),
       jsonAnswer(200, chalHTTP), {{Level::Info, "a.example", "http-01 challenge pending"}}, nullptr},
      {"a failed challenge inside the authorization", post("https://ca/authz/1"), jsonAnswer(200, invalidAuthz),
       {{Level::Error, "a.example", "http-01 challenge failed: wrong key authorization"},
        {Level::Error, "a.example", "authorization invalid"}},
       nullptr},
      {"the failure again, as the challenge, is not repeated", post("https://ca/chal/1"),
       jsonAnswer(200, failedChal), {}, nullptr},
      {"a valid authorization", post("https://ca/authz/2"), jsonAnswer(200, validAuthz),
       {{Level::Info, "a.example", "authorization valid"}}, nullptr},
      {"finalize without Location gets the order's", post("https://ca/finalize/1"), jsonAnswer(200, readyOrder),
       {{Level::Info, "a.example", "order ready"}},
       [](const HttpResponse& r) { EXPECT_EQ(r.header("Location"), "https://ca/order/1"); }},
      {"finalize with its own Location keeps it", post("https://ca/finalize/1"),
       jsonAnswer(200, readyOrder, {{"Location", "https://ca/order/9"}}), {},
       [](const HttpResponse& r) { EXPECT_EQ(r.header("Location"), "https://ca/order/9"); }},
      {"an invalid order is an error", post("https://ca/order/1"), jsonAnswer(200, invalidOrder),
       {{Level::Error, "a.example", "order invalid"}}, nullptr},
      {"a refusal is journaled with its detail", post("https://ca/new-order"),
       jsonAnswer(403, {{"type", "urn:ietf:params:acme:error:rejectedIdentifier"}, {"detail", "no such name"}}),
       {{Level::Error, "", "ca refused the request: no such name"}}, nullptr},
      {"a refusal without detail names its type", post("https://ca/new-order"),
       jsonAnswer(400, {{"type", "urn:ietf:params:acme:error:malformed"}}),
       {{Level::Error, "", "ca refused the request: urn:ietf:params:acme:error:malformed"}}, nullptr},
      {"a refused challenge names the domain", post("https://ca/chal/1"),
       jsonAnswer(400, {{"type", "urn:ietf:params:acme:error:malformed"}, {"detail", "expired"}}),
       {{Level::Error, "a.example", "ca refused the request: expired"}}, nullptr},
      {"a bad nonce is not journaled", post("https://ca/new-order"),
       jsonAnswer(400, {{"type", "urn:ietf:params:acme:error:badNonce"}, {"detail", "bad nonce"}}), {}, nullptr},
      {"non-JSON passes through as it is", post("https://ca/cert/1"),
       HttpResponse{200, {{"Content-Type", "application/pem-certificate-chain"}, {"Content-Length", "4"}}, "{\"x\""},
       {},
       [](const HttpResponse& r) {
         EXPECT_EQ(r.body, "{\"x\"");
         EXPECT_EQ(r.header("Content-Length"), "4");
       }},
      {"JSON that does not parse passes through", post("https://ca/order/1"),
       HttpResponse{200, {{"Content-Type", "application/json"}}, "{not json"}, {},
       [](const HttpResponse& r) { EXPECT_EQ(r.body, "{not json"); }},
      {"a transport error passes through", post("https://ca/order/1"), fail("acme: POST https://ca/order/1: refused"),
       {}, nullptr},
  };

  auto inner = std::make_shared<Scripted>();
  std::vector<Entry> journal;
  auto transport = journalingTransport(inner, [&](Level level, std::string domain, std::string message) {
    journal.push_back({level, std::move(domain), std::move(message)});
  });
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    const size_t before = journal.size();
    if (step.answer) {
      inner->answers.push_back(*step.answer);
    }
    auto resp = transport->exchange(Context::background(), step.req);
    if (!step.answer) {
      ASSERT_FALSE(resp);
      EXPECT_EQ(resp.error().message(), "no answer scripted");
    } else {
      ASSERT_TRUE(resp) << resp.error().message();
      EXPECT_EQ(resp->status, step.answer->status);
      if (step.check) step.check(*resp);
    }
    EXPECT_EQ(std::vector<Entry>(journal.begin() + static_cast<long>(before), journal.end()), step.journal);
  }
}

TEST(AcmeCurl, ResponsesAreBoundedAndCAFilesChecked) {
  test::HttpServer server;
  server.route("/small", {.body = std::string(1000, 'a')});
  server.route("/large", {.body = std::string(1001, 'a')});
  auto transport = curlTransport({.maxResponse = 1000});
  ASSERT_TRUE(transport) << transport.error().message();
  auto small = (*transport)->exchange(Context::background(), {"GET", server.base() + "/small", {}, ""});
  ASSERT_TRUE(small) << small.error().message();
  EXPECT_EQ(small->status, 200);
  EXPECT_EQ(small->body.size(), 1000u);
  auto large = (*transport)->exchange(Context::background(), {"GET", server.base() + "/large", {}, ""});
  ASSERT_FALSE(large);
  EXPECT_THAT(large.error().message(), testing::HasSubstr("response larger than 1000 bytes"));
  auto file = (*transport)->exchange(Context::background(), {"GET", "file:///etc/passwd", {}, ""});
  ASSERT_FALSE(file);

  test::TempDir dir;
  test::writeText(dir.join("empty.pem"), "not a certificate\n");
  auto missing = curlTransport({.caFile = dir.join("missing.pem")});
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), testing::StartsWith("acme: read ca: "));
  auto empty = curlTransport({.caFile = dir.join("empty.pem")});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "acme: no certificate found in the ca bundle");
}

TEST(AcmeCurl, HeadersAreBounded) {
  // A server that answers with more headers than a response may have.
  uint16_t port = 0;
  const int fd = test::listenOnLoopback(port);
  ASSERT_GE(fd, 0);
  std::thread serve([fd] {
    int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    char buf[4096];
    (void)::recv(c, buf, sizeof buf, 0);
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n";
    for (size_t i = 0; i <= kMaxResponseHeaders; ++i) answer += "X-Filler-" + std::to_string(i) + ": x\r\n";
    answer += "\r\n";
    (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::close(c);
  });
  auto transport = curlTransport({});
  ASSERT_TRUE(transport);
  auto resp = (*transport)->exchange(Context::background(),
                                     {"GET", "http://127.0.0.1:" + std::to_string(port) + "/", {}, ""});
  serve.join();
  ::close(fd);
  ASSERT_FALSE(resp);
  EXPECT_THAT(resp.error().message(), testing::HasSubstr("more than 100 response headers"));
}

}  // namespace
}  // namespace kiln::modules::tls::acme
