// The certificate manager against a real CA (pebble on loopback): its loop
// obtains a certificate through its own challenge port, handshakes for the
// name present it from then on, it renews it as it nears its end, and a CA
// that refuses leaves the fallback served with the CA's words in the
// report.
#include <openssl/bn.h>
#include <openssl/x509.h>

#include <thread>

#include <gtest/gtest.h>

#include "modules/tls/certs.h"
#include "support/pebble.h"
#include "support/testsupport.h"

namespace kiln::modules::tls::certs {
namespace {

using test::Pebble;
using test::TempDir;

constexpr const char* kDomain = "kiln-test.example.com";

std::string serialOf(const api::Identity& id) {
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(id.leaf()), nullptr);
  char* hex = BN_bn2hex(bn);
  std::string s = hex;
  OPENSSL_free(hex);
  BN_free(bn);
  return s;
}

std::string issuerOf(const api::Identity& id) {
  char buf[512] = {};
  X509_NAME_oneline(X509_get_issuer_name(id.leaf()), buf, sizeof buf);
  return buf;
}

struct Loop {
  TempDir dir;
  std::unique_ptr<Provider> provider;
  std::jthread thread;
  std::function<void()> stop;

  void start(Options o, Settings s) {
    o.dir = dir.path();
    auto p = Provider::New(std::move(o), std::move(s));
    ASSERT_TRUE(p) << p.error().message();
    provider = std::move(*p);
    auto [ctx, cancel] = Context::background().withCancel();
    stop = cancel;
    thread = std::jthread([this, ctx = ctx] { provider->Run(ctx); });
  }
  ~Loop() {
    if (stop) stop();
  }
  // The journal entries of `domain` so far that start with `prefix`.
  size_t count(const std::string& prefix) const {
    size_t n = 0;
    for (const auto& e : provider->report().log) n += e.message.starts_with(prefix);
    return n;
  }
  bool waitFor(const std::string& prefix, size_t atLeast, std::chrono::seconds limit = std::chrono::seconds(60)) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (count(prefix) >= atLeast) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  std::string journal() const {
    std::string out;
    for (const auto& e : provider->report().log) out += e.level + " " + e.domain + ": " + e.message + "\n";
    return out;
  }
};

Settings acmeSettings(const Pebble& pebble, uint16_t challengePort) {
  ACME a;
  a.directory = pebble.directoryURL();
  a.domains = {kDomain};
  a.challengeAddr = "127.0.0.1:" + std::to_string(challengePort);
  a.caFile = pebble.caFile();
  return {.acme = a};
}

TEST(CertsPebble, ObtainsServesAndRenews) {
  const uint16_t challenge = test::freeLoopbackPort();
  Pebble pebble({.httpPort = challenge});
  if (!pebble.available()) GTEST_SKIP() << pebble.skipReason();
  ASSERT_TRUE(pebble.start()) << pebble.error();

  Loop loop;
  // Renewal is due at once: the certificate ends within a century.
  ASSERT_NO_FATAL_FAILURE(loop.start({.retryInterval = std::chrono::milliseconds(300),
                                      .renewBefore = std::chrono::hours(24 * 365 * 100),
                                      .renewJitter = std::chrono::seconds(0)},
                                     acmeSettings(pebble, challenge)));
  auto fallback = loop.provider->certificate("localhost");
  ASSERT_TRUE(fallback);
  ASSERT_TRUE(loop.waitFor("certificate ready, valid until ", 1)) << loop.journal() << pebble.pebbleLog();
  EXPECT_EQ(loop.count("requesting a certificate from " + pebble.directoryURL()), 1u) << loop.journal();
  EXPECT_GE(loop.count("http-01 token fetched by 127.0.0.1"), 1u) << loop.journal();

  auto served = loop.provider->certificate(kDomain);
  ASSERT_TRUE(served) << served.error().message();
  EXPECT_NE(served->get(), fallback->get());
  EXPECT_NE(issuerOf(**served).find("Pebble"), std::string::npos) << issuerOf(**served);
  EXPECT_EQ(X509_check_host((*served)->leaf(), kDomain, 0, 0, nullptr), 1);
  // Other names keep the fallback.
  auto other = loop.provider->certificate("other.example.com");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->get(), fallback->get());

  auto report = loop.provider->report();
  ASSERT_EQ(report.certificates.size(), 2u);
  EXPECT_EQ(report.certificates[1].name, kDomain);
  EXPECT_TRUE(report.certificates[1].ready);
  EXPECT_EQ(report.certificates[1].error, "");
  EXPECT_NE(report.certificates[1].issuer.find("Pebble"), std::string::npos);

  // Renewal: a new certificate, presented by the next handshake.
  const std::string first = serialOf(**served);
  ASSERT_TRUE(loop.waitFor("renewing the certificate", 1)) << loop.journal();
  ASSERT_TRUE(loop.waitFor("certificate ready, valid until ", 2)) << loop.journal();
  auto renewed = loop.provider->certificate(kDomain);
  ASSERT_TRUE(renewed);
  EXPECT_NE(serialOf(**renewed), first);

  // A new loop over the same cache serves the cached certificate at once,
  // without asking the CA.
  loop.stop();
  loop.thread.join();
  auto again = Provider::New({.dir = loop.dir.path()}, acmeSettings(pebble, challenge));
  ASSERT_TRUE(again);
  auto cached = (*again)->certificate(kDomain);
  ASSERT_TRUE(cached);
  EXPECT_NE(issuerOf(**cached).find("Pebble"), std::string::npos);
}

TEST(CertsPebble, RefusingCALeavesTheFallbackAndItsWords) {
  const uint16_t challenge = test::freeLoopbackPort();
  // The CA requires an account binding the settings do not give.
  Pebble pebble({.httpPort = challenge, .eabRequired = true, .eabKeys = {{"kid-1", "zWNDZM6eQGHWpSRTPal5eIUYFTu7EajVIoguysqZ9wG44nMEtx3MUAsUDkMTQ12W"}}});
  if (!pebble.available()) GTEST_SKIP() << pebble.skipReason();
  ASSERT_TRUE(pebble.start()) << pebble.error();
  Loop loop;
  ASSERT_NO_FATAL_FAILURE(loop.start({.retryInterval = std::chrono::seconds(30)}, acmeSettings(pebble, challenge)));
  ASSERT_TRUE(loop.waitFor("ca refused the request: ", 1)) << loop.journal();
  ASSERT_TRUE(loop.waitFor("", 3));
  bool fellBack = false;
  for (int i = 0; i < 200 && !fellBack; ++i) {
    for (const auto& e : loop.provider->report().log) fellBack |= e.message.ends_with("; serving the fallback certificate");
    if (!fellBack) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(fellBack) << loop.journal();
  auto report = loop.provider->report();
  ASSERT_EQ(report.certificates.size(), 2u);
  EXPECT_FALSE(report.certificates[1].ready);
  EXPECT_NE(report.certificates[1].error.find("externalAccountRequired"), std::string::npos) << report.certificates[1].error;
  auto served = loop.provider->certificate(kDomain);
  auto fallback = loop.provider->certificate("localhost");
  ASSERT_TRUE(served && fallback);
  EXPECT_EQ(served->get(), fallback->get());
}

}  // namespace
}  // namespace kiln::modules::tls::certs
