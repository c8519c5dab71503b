// The certificate manager and the TLS provider over real files: settings
// rules, the self-signed pair, PEM writing, the fallback's reloads, the
// provider's updates and what its view shows.
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "api/tls.h"
#include "config/settings.h"
#include "modules/tls/certs.h"
#include "modules/tls/pem.h"
#include "modules/tls/provider.h"
#include "storage/storage.h"
#include "support/capture_sink.h"
#include "support/https_client.h"
#include "support/testsupport.h"

namespace kiln::modules::tls {
namespace {

using test::TempDir;

std::string read(const std::string& path) { return storage::ReadFile(path).value_or(""); }

config::Paths pathsIn(const TempDir& dir) {
  config::Paths p{dir.path()};
  EXPECT_TRUE(p.EnsureDirs());
  return p;
}

// The leaf a chooser presents, as PEM-free facts.
std::string commonName(const api::Identity& id) {
  char buf[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(id.leaf()), NID_commonName, buf, sizeof buf);
  return buf;
}

struct ValidateCase {
  const char* name;
  certs::Settings settings;
  std::string want;  // empty: valid
};

TEST(CertSettings, ValidateCollectsEveryProblem) {
  auto acme = [](std::vector<std::string> domains) {
    certs::ACME a;
    a.domains = std::move(domains);
    return a;
  };
  std::vector<ValidateCase> cases = {
      {"self-signed", {}, ""},
      {"file", {.certFile = "/c", .keyFile = "/k"}, ""},
      {"half a pair", {.certFile = "/c"}, "certificate and key must be set together"},
      {"both sources", {.certFile = "/c", .keyFile = "/k", .acme = acme({"a.example.com"})},
       "set either a certificate and key or acme, not both"},
      {"no domains", {.acme = acme({})}, "acme: domains is required"},
      {"single label", {.acme = acme({"localhost"})}, "acme: \"localhost\" must be a fully qualified domain name"},
      {"duplicate after normalising", {.acme = acme({"A.example.com.", " a.example.com"})},
       "acme: \"a.example.com\" is duplicated"},
      {"several at once", {.certFile = "/c", .acme = acme({"bad_name.example.com", "x.example.com"})},
       "certificate and key must be set together\nset either a certificate and key or acme, not both\n"
       "acme: \"bad_name.example.com\" must be a fully qualified domain name"},
  };
  certs::ACME a = acme({"a.example.com"});
  a.directory = "http://ca.example.com/dir";
  a.challengeAddr = "127.0.0.1:0";
  a.eabKid = "kid";
  cases.push_back({"directory, address and eab",
                   {.acme = a},
                   "acme: directory must be an https URL\nacme: challenge address \"127.0.0.1:0\" must be host:port\n"
                   "acme: eab_kid and eab_key must be set together"});
  a = acme({"a.example.com"});
  a.eabKid = "kid";
  a.eabKey = "not base64!";
  cases.push_back({"eab key that does not decode", {.acme = a}, "acme: eab_key must be base64url encoded"});
  a.eabKey = "zWNDZM6eQGHWpSRTPal5eIUYFTu7EajVIoguysqZ9wG44nMEtx3MUAsUDkMTQ12W==";
  a.challengeAddr = ":5002";
  cases.push_back({"eab key with padding, host-less address", {.acme = a}, ""});
  for (const auto& c : cases) {
    auto st = c.settings.Validate();
    EXPECT_EQ(st ? "" : st.error().message(), c.want) << c.name;
  }
  EXPECT_EQ(certs::Settings{}.Mode(), "self-signed");
  EXPECT_EQ((certs::Settings{.certFile = "/c", .keyFile = "/k"}.Mode()), "file");
  EXPECT_EQ((certs::Settings{.acme = acme({"a.example.com"})}.Mode()), "acme");
}

TEST(CertFiles, SelfSignedPairIsAServerCertificateForThisHost) {
  TempDir dir;
  test::ScopedUmask umask(0);
  const std::string cert = dir.join("tls.crt"), key = dir.join("tls.key");
  ASSERT_TRUE(certs::EnsureSelfSigned(cert, key));
  EXPECT_EQ(test::fileMode(cert), 0644);
  EXPECT_EQ(test::fileMode(key), 0600);
  EXPECT_NE(read(key).find("-----BEGIN EC PRIVATE KEY-----"), std::string::npos);
  auto id = api::Identity::fromPEM(read(cert), read(key));
  ASSERT_TRUE(id) << id.error().message();
  X509* leaf = (*id)->leaf();
  EXPECT_EQ(X509_check_host(leaf, "localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(leaf, "127.0.0.1", 0), 1);
  EXPECT_EQ(X509_check_ip_asc(leaf, "::1", 0), 1);
  EXPECT_EQ(X509_check_purpose(leaf, X509_PURPOSE_SSL_SERVER, 0), 1);
  EXPECT_EQ(X509_check_ca(leaf), 0);
  EXPECT_EQ(EVP_PKEY_get_bits((*id)->key()), 256);
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  EXPECT_EQ(commonName(**id), host[0] ? host : "localhost");
  const auto years = std::chrono::duration_cast<std::chrono::hours>((*id)->notAfter() - std::chrono::system_clock::now());
  EXPECT_GT(years.count(), 24 * 365 * 9);

  // A pair that exists is left alone.
  const std::string before = read(cert);
  ASSERT_TRUE(certs::EnsureSelfSigned(cert, key));
  EXPECT_EQ(read(cert), before);
}

TEST(CertFiles, WriteFileTakesItsModeFromTheContent) {
  TempDir dir;
  test::ScopedUmask umask(0);
  auto pair = pem::selfSigned("example");
  ASSERT_TRUE(pair);
  ASSERT_TRUE(certs::WriteFile(dir.join("new/sub/k.pem"), pair->keyPEM));
  EXPECT_EQ(test::fileMode(dir.join("new/sub/k.pem")), 0600);
  EXPECT_EQ(test::fileMode(dir.join("new/sub")), 0700);
  ASSERT_TRUE(certs::WriteFile(dir.join("c.pem"), pair->certPEM));
  EXPECT_EQ(test::fileMode(dir.join("c.pem")), 0644);
  // A certificate bundle that also holds a key is kept private.
  ASSERT_TRUE(certs::WriteFile(dir.join("both.pem"), pair->certPEM + pair->keyPEM));
  EXPECT_EQ(test::fileMode(dir.join("both.pem")), 0600);

  const std::string publicKey =
      "-----BEGIN PUBLIC KEY-----\nMFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE\n-----END PUBLIC KEY-----\n";
  for (const std::string& bad : {publicKey, std::string("not pem at all"),
                                 std::string("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n")}) {
    auto st = certs::WriteFile(dir.join("c.pem"), bad);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(&certs::kInvalidPEM));
    EXPECT_EQ(st.error().message(), "invalid pem file: expected PEM certificates or a PEM private key");
  }
  EXPECT_EQ(read(dir.join("c.pem")), pair->certPEM);  // the refused writes changed nothing
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
  }
}

TEST(CertManager, FallbackFollowsItsFilesAndKeepsTheLastGoodOne) {
  TempDir dir;
  auto sink = std::make_shared<test::CaptureSink>();
  certs::Options o{.dir = dir.path(), .logger = Logger::global().withSink(sink)};
  auto provider = certs::Provider::New(o, {});
  ASSERT_TRUE(provider) << provider.error().message();
  auto first = (*provider)->certificate("localhost");
  ASSERT_TRUE(first);
  // A name it knows nothing of gets the fallback as well.
  auto other = (*provider)->certificate("elsewhere.example.com");
  ASSERT_TRUE(other);
  EXPECT_EQ(first->get(), other->get());

  // New files: the next handshake presents them.
  auto next = pem::selfSigned("replaced.example.com");
  ASSERT_TRUE(next);
  ASSERT_TRUE(certs::WriteFile(dir.join("tls.key"), next->keyPEM));
  ASSERT_TRUE(certs::WriteFile(dir.join("tls.crt"), next->certPEM));
  auto replaced = (*provider)->certificate("localhost");
  ASSERT_TRUE(replaced);
  EXPECT_EQ(commonName(**replaced), "replaced.example.com");

  // Garbage: the previous certificate stays, with one warning until the
  // files change again.
  test::writeText(dir.join("tls.crt"), "garbage");
  for (int i = 0; i < 3; ++i) {
    auto kept = (*provider)->certificate("localhost");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->get(), replaced->get());
  }
  int warnings = 0;
  for (const auto& line : sink->lines()) warnings += line.starts_with("reload tls certificate; keeping the previous one");
  EXPECT_EQ(warnings, 1);
  auto report = (*provider)->report();
  ASSERT_EQ(report.certificates.size(), 1u);
  EXPECT_EQ(report.certificates[0].name, "fallback");
  EXPECT_EQ(report.certificates[0].source, "self-signed");
  EXPECT_FALSE(report.certificates[0].ready);  // the file on disk is unreadable
}

TEST(CertManager, BrokenFallbackFilesFailTheBuild) {
  TempDir dir;
  test::writeText(dir.join("c.pem"), "garbage");
  test::writeText(dir.join("k.pem"), "garbage");
  auto provider = certs::Provider::New({.dir = dir.path()}, {.certFile = dir.join("c.pem"), .keyFile = dir.join("k.pem")});
  ASSERT_FALSE(provider);
  EXPECT_TRUE(provider.error().message().starts_with("load tls certificate: ")) << provider.error().message();
}

// ---- ACME around the CA: the challenge port, the loop's journal ----

// A manager with ACME settings for a CA that is not there, its loop
// running on a thread of its own.
struct LoopFixture {
  TempDir dir;
  std::shared_ptr<test::CaptureSink> sink = std::make_shared<test::CaptureSink>();
  std::unique_ptr<certs::Provider> provider;
  std::jthread loop;
  std::function<void()> stop;

  certs::Settings acme(uint16_t challengePort) {
    certs::ACME a;
    a.directory = "https://127.0.0.1:1/directory";  // nothing listens there
    a.domains = {"a.example.com"};
    a.challengeAddr = "127.0.0.1:" + std::to_string(challengePort);
    return {.acme = a};
  }
  void start(certs::Settings s, std::string httpsAddr, std::chrono::milliseconds interval = std::chrono::seconds(30)) {
    auto p = certs::Provider::New({.dir = dir.path(), .httpsAddr = std::move(httpsAddr), .retryInterval = interval,
                                   .logger = Logger::global().withSink(sink)},
                                  std::move(s));
    ASSERT_TRUE(p) << p.error().message();
    provider = std::move(*p);
    auto [ctx, cancel] = Context::background().withCancel();
    stop = cancel;
    loop = std::jthread([this, ctx = ctx] { provider->Run(ctx); });
  }
  ~LoopFixture() {
    if (stop) stop();
  }
  // Waits for a journal entry that starts with `prefix`.
  bool journaled(const std::string& prefix, std::chrono::seconds limit = std::chrono::seconds(20)) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      for (const auto& e : provider->report().log) {
        if (e.message.starts_with(prefix)) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
};

TEST(CertLoop, ChallengePortAnswersTokensAndRedirectsTheRest) {
  struct Case {
    std::string httpsAddr, host, target, want;
  };
  const uint16_t port = test::freeLoopbackPort();
  const std::vector<Case> cases = {
      {"127.0.0.1:8443", "a.example.com:" + std::to_string(port), "/some/page?x=1", "https://a.example.com:8443/some/page?x=1"},
      {":443", "a.example.com", "/", "https://a.example.com/"},
      {"[::]:8443", "[::1]:" + std::to_string(port), "/", "https://[::1]:8443/"},
      {"", "a.example.com", "/", ""},  // no HTTPS address: 404
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.httpsAddr);
    LoopFixture f;
    f.start(f.acme(port), c.httpsAddr);
    ASSERT_TRUE(f.journaled("requesting a certificate from https://127.0.0.1:1/directory"));
    test::HttpsReply r;
    for (int i = 0; i < 100 && !r.ok; ++i) {
      r = test::httpsRequest(port, "GET", c.target, {}, {.plain = true, .headers = {"Host: " + c.host}});
      if (!r.ok) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(r.ok) << r.failure;
    if (c.want.empty()) {
      EXPECT_EQ(r.status, 404);
    } else {
      EXPECT_EQ(r.status, 302);
      EXPECT_EQ(r.header("Location"), c.want);
    }
  }

  // Tokens: an unknown one is 404, and every fetch is journaled.
  LoopFixture f;
  f.start(f.acme(port), ":8443");
  ASSERT_TRUE(f.journaled("requesting a certificate from "));
  test::HttpsReply r;
  for (int i = 0; i < 100 && !r.ok; ++i) {
    r = test::httpsRequest(port, "GET", "/.well-known/acme-challenge/unknown-token", {},
                           {.plain = true, .headers = {"Host: a.example.com"}});
    if (!r.ok) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(r.ok) << r.failure;
  EXPECT_EQ(r.status, 404);
  ASSERT_TRUE(f.journaled("http-01 token fetched by 127.0.0.1"));

  // The CA cannot be reached: the domain's error is kept, the journal says
  // the fallback is served, and a handshake for the name gets it.
  bool failed = false;
  for (int i = 0; i < 400 && !failed; ++i) {
    for (const auto& e : f.provider->report().log) {
      failed |= e.level == "error" && e.domain == "a.example.com" && e.message.ends_with("; serving the fallback certificate");
    }
    if (!failed) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(failed);
  auto report = f.provider->report();
  EXPECT_EQ(report.mode, "acme");
  EXPECT_EQ(report.error, "");
  ASSERT_EQ(report.certificates.size(), 2u);
  EXPECT_EQ(report.certificates[1].name, "a.example.com");
  EXPECT_EQ(report.certificates[1].source, "acme");
  EXPECT_FALSE(report.certificates[1].ready);
  EXPECT_NE(report.certificates[1].error, "");
  auto fallback = f.provider->certificate("localhost");
  auto named = f.provider->certificate("A.Example.com.");
  ASSERT_TRUE(fallback && named);
  EXPECT_EQ(fallback->get(), named->get());
  bool logged = false;
  for (const auto& line : f.sink->lines()) logged |= line.starts_with("acme: requesting a certificate from ") && line.ends_with("domain=a.example.com");
  EXPECT_TRUE(logged);
}

TEST(CertLoop, BusyChallengePortIsReportedAndRetried) {
  // The port is taken by a listener of this test.
  uint16_t port = 0;
  const int taken = test::listenOnLoopback(port);
  ASSERT_GE(taken, 0);

  LoopFixture f;
  f.start(f.acme(port), ":8443", std::chrono::milliseconds(2));
  // Retried on every turn, each a journal entry; the journal keeps the
  // newest 200.
  size_t retries = 0;
  for (int i = 0; i < 500 && retries <= 210; ++i) {
    retries = 0;
    for (const auto& line : f.sink->lines()) retries += line.ends_with("; retrying later");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GT(retries, 210u);
  auto report = f.provider->report();
  const std::string want = "listen for acme http-01 on 127.0.0.1:" + std::to_string(port) + ": ";
  EXPECT_TRUE(report.error.starts_with(want)) << report.error;
  EXPECT_EQ(report.log.size(), 200u);
  for (const auto& e : report.log) {
    EXPECT_EQ(e.level, "error");
    EXPECT_EQ(e.message, report.error + "; retrying later");
  }
  // No certificate is asked for while the challenge cannot be answered.
  for (const auto& line : f.sink->lines()) EXPECT_FALSE(line.starts_with("acme: requesting")) << line;

  // New settings with a free port: the loop starts over at once.
  const uint16_t other = test::freeLoopbackPort();
  ASSERT_TRUE(f.provider->Apply(f.acme(other)));
  ASSERT_TRUE(f.journaled("requesting a certificate from "));
  EXPECT_EQ(f.provider->report().error, "");
  ::close(taken);
}

// ---- the provider ----

struct ProviderFixture : ::testing::Test {
  TempDir dir;
  config::Paths paths = pathsIn(dir);
  std::shared_ptr<Provider> provider;

  void SetUp() override {
    auto p = Provider::New(paths, {}, "127.0.0.1:8443");
    ASSERT_TRUE(p) << p.error().message();
    provider = *p;
  }
  std::string settingsFile() { return read(paths.ConfigPath()); }
};

TEST_F(ProviderFixture, FileModeChecksThePairAndKeepsUploadedFiles) {
  auto a = pem::selfSigned("a.example.com");
  auto b = pem::selfSigned("b.example.com");
  ASSERT_TRUE(a && b);
  // Without a configured certificate, empty texts are an invalid pair.
  auto st = provider->Apply({.mode = "file"});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(&kInvalid));
  EXPECT_TRUE(st.error().message().starts_with("invalid tls settings: certificate and key: ")) << st.error().message();

  // A key that is not the certificate's changes nothing.
  st = provider->Apply({.mode = "file", .cert_pem = a->certPEM, .key_pem = b->keyPEM});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "invalid tls settings: certificate and key: private key does not match the certificate");
  EXPECT_FALSE(std::filesystem::exists(paths.TLSDir() + "/custom.crt"));
  EXPECT_EQ(settingsFile(), "");
  EXPECT_EQ(provider->Mode(), "self-signed");

  test::ScopedUmask umask(0);
  ASSERT_TRUE(provider->Apply({.mode = "file", .cert_pem = a->certPEM, .key_pem = a->keyPEM}));
  EXPECT_EQ(test::fileMode(paths.TLSDir() + "/custom.crt"), 0644);
  EXPECT_EQ(test::fileMode(paths.TLSDir() + "/custom.key"), 0600);
  EXPECT_EQ(test::fileMode(paths.ConfigPath()), 0600);
  EXPECT_EQ(provider->Mode(), "file");
  auto served = provider->tlsOptions().choose("a.example.com");
  ASSERT_TRUE(served);
  EXPECT_EQ(commonName(**served), "a.example.com");

  // Empty texts keep the uploaded files.
  ASSERT_TRUE(provider->Apply({.mode = "file"}));
  auto saved = config::LoadSettings(paths);
  ASSERT_TRUE(saved && saved->tls);
  EXPECT_EQ(saved->tls->cert, paths.TLSDir() + "/custom.crt");
  EXPECT_EQ(saved->tls->key, paths.TLSDir() + "/custom.key");
  auto view = provider->View();
  EXPECT_EQ(view["mode"], "file");
  EXPECT_EQ(view["cert_pem"], a->certPEM);
  ASSERT_EQ(view["certificates"].size(), 1u);
  EXPECT_EQ(view["certificates"][0]["source"], "file");
  EXPECT_EQ(view["certificates"][0]["issuer"], "CN=a.example.com");
  EXPECT_EQ(view["certificates"][0]["ready"], true);

  // Back to self-signed: the tls section goes, the fallback is served.
  ASSERT_TRUE(provider->Apply({.mode = "self-signed"}));
  saved = config::LoadSettings(paths);
  ASSERT_TRUE(saved);
  EXPECT_FALSE(saved->tls);
  served = provider->tlsOptions().choose("a.example.com");
  ASSERT_TRUE(served);
  EXPECT_NE(commonName(**served), "a.example.com");
}

TEST_F(ProviderFixture, RefusalsNameTheirCause) {
  struct Case {
    Update update;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{.mode = "magic"}, "invalid tls settings: unknown mode \"magic\""},
      {{.mode = "acme"}, "invalid tls settings: acme settings are required"},
      {{.mode = "acme", .acme = ACMEUpdate{.domains = {" ", ""}}}, "invalid tls settings: acme: domains is required"},
      {{.mode = "acme", .acme = ACMEUpdate{.domains = {"a.example.com"}, .ca_pem = "-----BEGIN X-----\n-----END X-----\n"}},
       "invalid tls settings: no certificate found in the acme ca bundle"},
      {{.mode = "acme", .acme = ACMEUpdate{.domains = {"a.example.com"}, .eab_kid = "kid"}},
       "invalid tls settings: acme: eab_kid and eab_key must be set together"},
  };
  for (const auto& c : cases) {
    auto st = provider->Apply(c.update);
    ASSERT_FALSE(st) << c.want;
    EXPECT_TRUE(st.error().is(&kInvalid)) << c.want;
    EXPECT_EQ(st.error().kind(), ErrorKind::InvalidArgument);
    EXPECT_EQ(st.error().message(), c.want);
  }
  EXPECT_EQ(settingsFile(), "");

  auto locked = Provider::NewLocked(paths, paths.TLSCertPath(), paths.TLSKeyPath(), ":8443");
  ASSERT_TRUE(locked) << locked.error().message();
  EXPECT_TRUE((*locked)->locked());
  auto st = (*locked)->Apply({.mode = "self-signed"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), ErrorKind::Conflict);
  EXPECT_EQ(st.error().message(), "tls is set by --tls-cert and --tls-key on the command line");
  EXPECT_EQ((*locked)->View()["locked"], true);
}

TEST_F(ProviderFixture, ACMESettingsKeepStoredSecretsAndNeverShowThem) {
  const std::string eabKey = "zWNDZM6eQGHWpSRTPal5eIUYFTu7EajVIoguysqZ9wG44nMEtx3MUAsUDkMTQ12W";
  auto ca = pem::selfSigned("private-ca.example.com");
  auto otherCA = pem::selfSigned("other-ca.example.com");
  ASSERT_TRUE(ca && otherCA);
  ACMEUpdate a{.directory = " https://127.0.0.1:1/directory ",
               .email = "ops@example.com",
               .domains = {" a.example.com ", "", "b.example.com"},
               .http_addr = "127.0.0.1:5002",
               .ca_pem = ca->certPEM,
               .eab_kid = "kid-1",
               .eab_key = eabKey};
  ASSERT_TRUE(provider->Apply({.mode = "acme", .acme = a}));
  auto saved = config::LoadSettings(paths);
  ASSERT_TRUE(saved && saved->tls && saved->tls->acme);
  EXPECT_EQ(saved->tls->acme->directory, "https://127.0.0.1:1/directory");
  EXPECT_EQ(saved->tls->acme->domains, (std::vector<std::string>{"a.example.com", "b.example.com"}));
  EXPECT_EQ(saved->tls->acme->eab_key, eabKey);
  const std::string caFile = paths.TLSDir() + "/acme-ca.pem";
  EXPECT_EQ(saved->tls->acme->ca, caFile);
  EXPECT_EQ(test::fileMode(caFile), 0644);

  auto view = provider->View();
  EXPECT_EQ(view["mode"], "acme");
  EXPECT_EQ(view["acme"]["eab_kid"], "kid-1");
  EXPECT_EQ(view["acme"]["has_eab_key"], true);
  EXPECT_EQ(view["acme"]["ca_pem"], ca->certPEM);
  EXPECT_EQ(view["acme"]["http_addr"], "127.0.0.1:5002");
  EXPECT_EQ(view.dump().find(eabKey), std::string::npos) << "the EAB key is never shown";
  ASSERT_EQ(view["certificates"].size(), 3u);
  EXPECT_EQ(view["certificates"][1]["name"], "a.example.com");
  EXPECT_EQ(view["certificates"][1]["ready"], false);
  EXPECT_TRUE(view["certificates"][1]["not_after"].is_null());

  // The same key id without a key keeps the stored key; the same bundle
  // leaves its file as it was.
  struct stat before{};
  ASSERT_EQ(::stat(caFile.c_str(), &before), 0);
  a.eab_key = "";
  ASSERT_TRUE(provider->Apply({.mode = "acme", .acme = a}));
  saved = config::LoadSettings(paths);
  ASSERT_TRUE(saved && saved->tls && saved->tls->acme);
  EXPECT_EQ(saved->tls->acme->eab_key, eabKey);
  struct stat after{};
  ASSERT_EQ(::stat(caFile.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);

  // Another key id needs its key.
  a.eab_kid = "kid-2";
  auto st = provider->Apply({.mode = "acme", .acme = a});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "invalid tls settings: acme: eab_kid and eab_key must be set together");
  // Another bundle replaces the file; none at all uses the system's roots.
  a.eab_kid = "kid-1";
  a.ca_pem = otherCA->certPEM;
  ASSERT_TRUE(provider->Apply({.mode = "acme", .acme = a}));
  EXPECT_EQ(read(caFile), otherCA->certPEM);
  a.ca_pem = "  ";
  ASSERT_TRUE(provider->Apply({.mode = "acme", .acme = a}));
  EXPECT_EQ(provider->View()["acme"]["ca_pem"], "");
}

}  // namespace
}  // namespace kiln::modules::tls
