// The ACME client against a real CA: pebble on loopback, its validations of
// HTTP-01 answered by a challenge server of the test from the client's key
// authorizations.
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <gtest/gtest.h>

#include "api/http.h"
#include "api/listener.h"
#include "core/text.h"
#include "core/uuid.h"
#include "modules/tls/acme/client.h"
#include "modules/tls/acme/response.h"
#include "modules/tls/acme/transport.h"
#include "support/pebble.h"
#include "support/testsupport.h"

namespace kiln::modules::tls::acme {
namespace {

constexpr std::string_view kDomain = "kiln-test.example.com";
constexpr std::string_view kChallengePrefix = "/.well-known/acme-challenge/";

struct Entry {
  Level level;
  std::string domain, message;
};

// Records the status of every new-account answer (the URL from the
// directory the client reads).
class Recording final : public Transport {
 public:
  Recording(std::shared_ptr<Transport> inner, std::string directory)
      : inner_(std::move(inner)), directory_(std::move(directory)) {}
  Result<HttpResponse> exchange(const Context& ctx, const HttpRequest& req) override {
    auto resp = inner_->exchange(ctx, req);
    std::lock_guard lock(mu_);
    if (resp && req.url == directory_) {
      if (auto dir = parseDirectory(resp->body)) newAccount_ = dir->newAccount;
    }
    if (resp && !newAccount_.empty() && req.url == newAccount_) accountStatuses.push_back(resp->status);
    return resp;
  }
  std::mutex mu_;
  std::vector<int> accountStatuses;

 private:
  std::shared_ptr<Transport> inner_;
  std::string directory_, newAccount_;
};

// A CA and a challenge server, and clients that use them.
class AcmePebble : public testing::Test {
 protected:
  // Starts the challenge server (answering from the current client, or
  // with a wrong answer when `answerWrongly`) and pebble.
  void startCA(test::Pebble::Options options) {
    auto listener = api::Listener::start(
        api::Handler([this](api::Request& req) {
          if (!req.path.starts_with(kChallengePrefix)) return api::textResponse(404, "not found");
          const std::string token = req.path.substr(kChallengePrefix.size());
          std::lock_guard lock(mu_);
          std::optional<std::string> answer = client_ ? client_->keyAuthorization(token) : std::nullopt;
          if (!answer) return api::textResponse(404, "unknown token");
          return api::textResponse(200, answerWrongly_ ? *answer + "x" : *answer);
        }),
        "127.0.0.1", 0);
    ASSERT_TRUE(listener) << listener.error().message();
    listener_ = std::move(*listener);
    options.httpPort = listener_->port();
    ca_ = std::make_unique<test::Pebble>(std::move(options));
    if (!ca_->available()) GTEST_SKIP() << ca_->skipReason();
    ASSERT_TRUE(ca_->start()) << ca_->error();
  }

  void TearDown() override {
    if (listener_) (void)listener_->shutdown(std::chrono::seconds(2));
    ca_.reset();
  }

  // A client over the journaling transport over libcurl trusting pebble.
  std::shared_ptr<Client> newClient(std::string eabKid = "", std::string eabKey = "") {
    auto curl = curlTransport({.caFile = ca_->caFile()});
    EXPECT_TRUE(curl) << curl.error().message();
    recording_ = std::make_shared<Recording>(*curl, ca_->directoryURL());
    auto transport = journalingTransport(recording_, [this](Level level, std::string domain, std::string message) {
      std::lock_guard lock(mu_);
      journal_.push_back({level, std::move(domain), std::move(message)});
    });
    auto client = std::make_shared<Client>(ClientOptions{.directory = ca_->directoryURL(),
                                                         .email = "admin@example.com",
                                                         .cacheDir = cache_.join("acme"),
                                                         .eabKid = std::move(eabKid),
                                                         .eabKey = std::move(eabKey),
                                                         .transport = transport});
    std::lock_guard lock(mu_);
    client_ = client;
    return client;
  }

  std::vector<Entry> journal() {
    std::lock_guard lock(mu_);
    return journal_;
  }

  // Verifies the chain against pebble's issuing root; "" when it holds.
  std::string verifyChain(const std::string& chainPEM) {
    X509_STORE* store = X509_STORE_new();
    BIO* rootBio = BIO_new_mem_buf(ca_->issuingRoot().data(), static_cast<int>(ca_->issuingRoot().size()));
    X509* root = PEM_read_bio_X509(rootBio, nullptr, nullptr, nullptr);
    BIO_free(rootBio);
    if (!root) return "no root";
    X509_STORE_add_cert(store, root);
    BIO* bio = BIO_new_mem_buf(chainPEM.data(), static_cast<int>(chainPEM.size()));
    X509* leaf = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    STACK_OF(X509)* rest = sk_X509_new_null();
    while (X509* next = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) sk_X509_push(rest, next);
    BIO_free(bio);
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, leaf, rest);
    X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(ctx), kDomain.data(), kDomain.size());
    std::string why;
    if (X509_verify_cert(ctx) != 1) why = X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
    X509_STORE_CTX_free(ctx);
    sk_X509_pop_free(rest, X509_free);
    X509_free(leaf);
    X509_free(root);
    X509_STORE_free(store);
    return why;
  }

  test::TempDir cache_;
  std::unique_ptr<api::Listener> listener_;
  std::unique_ptr<test::Pebble> ca_;
  std::shared_ptr<Recording> recording_;
  std::mutex mu_;
  std::shared_ptr<Client> client_;
  bool answerWrongly_ = false;
  std::vector<Entry> journal_;
};

TEST_F(AcmePebble, ObtainsAVerifiedCertificateCachesItAndReusesTheAccount) {
  test::ScopedUmask umask(0);
  startCA({});
  if (IsSkipped()) return;
  auto client = newClient();
  auto cert = client->obtain(Context::background(), kDomain);
  ASSERT_TRUE(cert) << cert.error().message() << "\n" << ca_->pebbleLog();
  EXPECT_EQ(verifyChain(cert->chainPEM), "");
  EXPECT_GT(cert->notAfter, std::chrono::system_clock::now());

  const std::string entry = cache_.join("acme/" + std::string(kDomain));
  const std::string accountKey = cache_.join("acme/" + std::string(kAccountKeyFile));
  EXPECT_EQ(test::fileMode(entry), 0600);
  EXPECT_EQ(test::fileMode(accountKey), 0600);
  EXPECT_EQ(test::readText(entry), formatCacheEntry(*cert));
  auto cached = client->cached(kDomain);
  ASSERT_TRUE(cached) << cached.error().message();
  EXPECT_EQ(cached->chainPEM, cert->chainPEM);
  EXPECT_EQ(cached->notAfter, cert->notAfter);
  EXPECT_EQ(recording_->accountStatuses, std::vector<int>{201});
  // No token stays answerable once the order is done.
  EXPECT_FALSE(client->keyAuthorization(""));

  // A new client over the same cache finds the account (200, not 201) and
  // keeps its key; the new certificate has a new key.
  const std::string keyBefore = test::readText(accountKey);
  auto second = newClient();
  auto again = second->obtain(Context::background(), kDomain);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(recording_->accountStatuses, std::vector<int>{200});
  EXPECT_EQ(test::readText(accountKey), keyBefore);
  EXPECT_NE(again->keyPEM, cert->keyPEM);
  EXPECT_EQ(verifyChain(again->chainPEM), "");

  auto messages = journal();
  auto has = [&](std::string_view m) {
    return std::any_of(messages.begin(), messages.end(), [&](const Entry& e) { return e.message == m; });
  };
  EXPECT_TRUE(has("order valid"));
  EXPECT_TRUE(has("authorization valid"));
}

TEST_F(AcmePebble, ExternalAccountBindingIsGivenWhenTheCARequiresIt) {
  const std::string macKey = randomBytes(32);
  startCA({.eabRequired = true, .eabKeys = {{"kid-1", base64URLEncode(macKey)}}});
  if (IsSkipped()) return;
  struct Case {
    std::string name, kid, key;
    std::string want;  // "" for success; else the end of the error
  };
  const Case cases[] = {
      {"no binding", "", "", "(urn:ietf:params:acme:error:externalAccountRequired)"},
      {"wrong key", "kid-1", randomBytes(32), "(urn:ietf:params:acme:error:unauthorized)"},
      {"unknown kid", "kid-9", macKey, "(urn:ietf:params:acme:error:unauthorized)"},
      {"binding", "kid-1", macKey, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = newClient(c.kid, c.key);
    auto cert = client->obtain(Context::background(), kDomain);
    if (c.want.empty()) {
      ASSERT_TRUE(cert) << cert.error().message();
      EXPECT_EQ(verifyChain(cert->chainPEM), "");
      continue;
    }
    ASSERT_FALSE(cert);
    // The CA's own words: pebble's problem detail, then its type.
    EXPECT_THAT(cert.error().message(), testing::StartsWith("acme: register account: "));
    EXPECT_THAT(cert.error().message(), testing::EndsWith(c.want));
    EXPECT_EQ(cert.error().message().find(macKey), std::string::npos);
    EXPECT_EQ(cert.error().message().find(base64URLEncode(macKey)), std::string::npos);
    auto entries = journal();
    ASSERT_FALSE(entries.empty());
    EXPECT_THAT(entries.back().message, testing::StartsWith("ca refused the request: "));
  }
  // The binding's key never reaches the journal.
  for (const auto& e : journal()) EXPECT_EQ(e.message.find(base64URLEncode(macKey)), std::string::npos);
}

TEST_F(AcmePebble, AWrongChallengeAnswerFailsTheAuthorization) {
  answerWrongly_ = true;
  startCA({.authzReuse = 0});
  if (IsSkipped()) return;
  auto client = newClient();
  auto cert = client->obtain(Context::background(), kDomain);
  ASSERT_FALSE(cert);
  EXPECT_THAT(cert.error().message(),
              testing::StartsWith("acme: authorization for kiln-test.example.com is invalid: "));
  EXPECT_THAT(cert.error().message(), testing::HasSubstr("urn:ietf:params:acme:error:unauthorized"));
  auto entries = journal();
  auto failed = std::find_if(entries.begin(), entries.end(),
                             [](const Entry& e) { return e.message.starts_with("http-01 challenge failed: "); });
  ASSERT_NE(failed, entries.end());
  EXPECT_EQ(failed->level, Level::Error);
  EXPECT_EQ(failed->domain, kDomain);
  EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                          [](const Entry& e) { return e.message.starts_with("http-01 challenge failed: "); }),
            1);
  EXPECT_TRUE(std::any_of(entries.begin(), entries.end(),
                          [](const Entry& e) { return e.message == "authorization invalid" && e.level == Level::Error; }));
  EXPECT_FALSE(client->cached(kDomain));
}

TEST_F(AcmePebble, BadNoncesAreRetried) {
  startCA({.nonceReject = 50});
  if (IsSkipped()) return;
  auto client = newClient();
  auto cert = client->obtain(Context::background(), kDomain);
  ASSERT_TRUE(cert) << cert.error().message();
  EXPECT_EQ(verifyChain(cert->chainPEM), "");
  for (const auto& e : journal()) EXPECT_EQ(e.message.find("badNonce"), std::string::npos) << e.message;
}

TEST_F(AcmePebble, ObtainEndsWithItsContext) {
  startCA({});
  if (IsSkipped()) return;
  auto client = newClient();
  auto [ctx, cancel] = Context::background().withCancel();
  cancel();
  auto cert = client->obtain(ctx, kDomain);
  ASSERT_FALSE(cert);
  EXPECT_EQ(cert.error().message(), "context canceled");
}

}  // namespace
}  // namespace kiln::modules::tls::acme
