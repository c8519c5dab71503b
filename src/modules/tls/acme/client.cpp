/*
 * Obtains certificates over ACME and stores them as cache entries that can be read back. One
 * obtain runs as a Session that fetches the directory, registers the account, places the order,
 * proves control of the domain, finalizes, downloads, checks and writes. Client::State lives as
 * long as the Client, so later calls reuse its directory, account and spare nonces. Every signed
 * request goes through post, which takes a nonce, signs and retries. While an authorization is
 * pending, its token sits in tokens_ for keyAuthorization; that map has its own mutex because
 * obtainMu_ is held for the whole run.
 */
#include "modules/tls/acme/client.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <nlohmann/json.hpp>

#include "api/tls.h"
#include "core/text.h"
#include "modules/tls/acme/jws.h"
#include "modules/tls/acme/response.h"
#include "storage/storage.h"

namespace kiln::modules::tls::acme {

using nlohmann::json;

namespace {

// Bounds a whole obtain, with all its polling, rather than one request.
constexpr auto kObtainLimit = std::chrono::minutes(10);
// Attempts of one request that the CA refuses for a bad nonce. A refusal
// carries a fresh nonce, so a retry costs one round trip; test CAs reject
// half of all nonces on purpose, and a request must still get through.
constexpr int kNonceAttempts = 16;
// Nonces kept for later requests.
constexpr size_t kMaxNonces = 8;
// The wait between polls when the CA sends no usable Retry-After; kPollMax caps the wait when it
// does.
constexpr auto kPollDefault = std::chrono::seconds(1);
constexpr auto kPollMax = std::chrono::seconds(10);
// Room for one private key and eleven certificates.
constexpr size_t kMaxEntryBlocks = 12;

// With the replace handler, bytes that are not valid UTF-8 become U+FFFD; the default handler
// would throw from dump.
std::string dumpJSON(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// A domain as the cache names its file after it: lower-case letters,
// digits, '-' and '.', not starting with a dot.
Status checkDomain(std::string_view domain) {
  // The result becomes a file name in the cache directory, so '/' must not get through. '*' fails
  // as well, which fits HTTP-01, a challenge that cannot prove wildcard names.
  bool ok = !domain.empty() && domain.size() <= 253 && domain[0] != '.';
  for (char c : domain) ok = ok && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.');
  if (!ok) return failf("acme: invalid domain name {}", quote(domain));
  return {};
}

// True when the first certificate of `chainPEM` is valid for `domain`.
bool leafCovers(std::string_view chainPEM, std::string_view domain) {
  // The BIO reads chainPEM in place without copying, so the text has to stay alive until the parse
  // is done.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(chainPEM.data(), static_cast<int>(chainPEM.size())),
                                                &BIO_free);
  X509* leaf = bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  // X509_check_host returns 1 for a match, 0 for none and a negative number for an error, hence
  // the comparison with 1. Only names are compared here, not dates or the issuer.
  const bool ok = leaf && X509_check_host(leaf, domain.data(), domain.size(), 0, nullptr) == 1;
  X509_free(leaf);
  // A failed parse leaves entries in OpenSSL's per-thread error queue, where a later call on this
  // thread could take them for its own.
  ERR_clear_error();
  return ok;
}

}  // namespace

Result<Certificate> parseCacheEntry(std::string_view text) {
  auto blocks = splitPEM(text, kMaxEntryBlocks);
  if (!blocks) return fail(blocks.error().wrap("acme: cache entry"));
  Certificate cert;
  for (const auto& b : *blocks) {
    // The suffix also matches labels such as "EC PRIVATE KEY". The key may stand before or after
    // the certificates; only the order among the certificates is kept.
    if (hasSuffix(b.label, "PRIVATE KEY")) {
      if (!cert.keyPEM.empty()) return fail("acme: cache entry: more than one private key");
      cert.keyPEM = b.text;
    } else if (b.label == "CERTIFICATE") {
      cert.chainPEM += b.text;
    } else {
      return failf("acme: cache entry: unexpected {} block", quote(b.label));
    }
  }
  if (cert.keyPEM.empty()) return fail("acme: cache entry: no private key");
  if (cert.chainPEM.empty()) return fail("acme: cache entry: no certificate");
  // Building an Identity checks the key and chain together and supplies the expiry time, which the
  // entry does not store separately.
  auto id = api::Identity::fromPEM(cert.chainPEM, cert.keyPEM);
  if (!id) return fail(id.error().wrap("acme: cache entry"));
  cert.notAfter = (*id)->notAfter();
  return cert;
}

// Nothing is put between the parts, so keyPEM has to end with its line break for the first
// certificate to start on a line of its own.
std::string formatCacheEntry(const Certificate& cert) { return cert.keyPEM + cert.chainPEM; }

// What a client keeps between obtain() calls.
struct Client::State {
  // Fetched once and then kept for the life of the client.
  std::optional<Directory> directory;
  std::optional<EcKey> accountKey;
  std::string kid;  // the account URL, once registered
  // Oldest first: keepNonce appends at the back and drops from the front, and nonce takes from the
  // back.
  std::vector<std::string> nonces;
};

// One obtain() call: its context and the requests it makes.
struct Session {
  Client& client;
  Client::State& state;
  const Context& ctx;

  const ClientOptions& opt() const { return client.options_; }

  // The context is checked before each request, so none starts after the time limit or a
  // cancellation.
  Result<HttpResponse> send(HttpRequest req) {
    KILN_TRY(ctx.check());
    return opt().transport->exchange(ctx, req);
  }

  // A missing or malformed header is passed over, since nonce can ask for a new one. When eight
  // are held, a ninth pushes out the oldest, the one most likely to have expired.
  void keepNonce(const HttpResponse& resp) {
    std::string nonce(resp.header("Replay-Nonce"));
    if (!validToken(nonce)) return;
    if (state.nonces.size() >= kMaxNonces) state.nonces.erase(state.nonces.begin());
    state.nonces.push_back(std::move(nonce));
  }

  // "acme: <what>: <the CA's problem>" for a refusal.
  static Error refusal(std::string_view what, const HttpResponse& resp) {
    if (auto p = parseProblem(resp.body)) return Error(fmt::format("acme: {}: {}", what, p->text()));
    return Error(fmt::format("acme: {}: the ca answered status {}", what, resp.status));
  }

  // Has to succeed before any post, because nonce reads the newNonce URL from the directory
  // without checking that there is one.
  Status ensureDirectory() {
    if (state.directory) return {};
    if (!validURL(opt().directory)) return failf("acme: directory {} is not an http(s) URL", quote(opt().directory));
    auto resp = KILN_TRY(send({"GET", opt().directory, {{"Accept", "application/json"}}, ""}));
    if (resp.status != 200) return fail(refusal("directory", resp));
    state.directory = KILN_TRY(parseDirectory(resp.body));
    return {};
  }

  Result<std::string> nonce() {
    if (!state.nonces.empty()) {
      // The nonce leaves the pool before it is used, so no two requests can carry the same one.
      // The newest goes first.
      std::string n = std::move(state.nonces.back());
      state.nonces.pop_back();
      return n;
    }
    auto resp = KILN_TRY(send({"HEAD", state.directory->newNonce, {}, ""}));
    // RFC 8555 answers HEAD with 200 and GET with 204; either is accepted.
    if (resp.status != 200 && resp.status != 204) return fail(refusal("new nonce", resp));
    std::string n(resp.header("Replay-Nonce"));
    if (!validToken(n)) return fail("acme: new nonce: no valid Replay-Nonce header");
    return n;
  }

  // A signed POST (POST-as-GET without `payload`), retried on a bad
  // nonce. The account's kid signs unless `withJWK`. Returns the response
  // whatever its status.
  Result<HttpResponse> post(const std::string& url, const std::optional<json>& payload, bool withJWK = false,
                            std::string_view accept = "") {
    // The account key must be loaded by now, and state.kid must be set unless withJWK is true.
    const EcKey& key = *state.accountKey;
    for (int attempt = 1;; ++attempt) {
      // Header and signature are rebuilt on each attempt, because the signature covers the nonce.
      json header{{"alg", "ES256"}, {"nonce", KILN_TRY(nonce())}, {"url", url}};
      if (withJWK)
        header["jwk"] = json::parse(key.jwk());
      else
        header["kid"] = state.kid;
      // Without a payload the signed content is the empty string, which makes the request a
      // POST-as-GET. An empty JSON object is sent as "{}" and means something else: it tells the
      // CA to start a challenge.
      auto body = KILN_TRY(signES256(key, dumpJSON(header), payload ? dumpJSON(*payload) : std::string()));
      HttpRequest req{"POST", url, {{"Content-Type", "application/jose+json"}}, std::move(body)};
      if (!accept.empty()) req.headers.emplace_back("Accept", std::string(accept));
      auto resp = KILN_TRY(send(std::move(req)));
      // Runs before the retry test, so the fresh nonce of a refusal is the one the next attempt
      // takes. At a CA that rejects half of all nonces, sixteen attempts all fail about once in
      // 65536 requests.
      keepNonce(resp);
      if (resp.status >= 400 && attempt < kNonceAttempts) {
        if (auto p = parseProblem(resp.body); p && p->badNonce()) continue;
      }
      return resp;
    }
  }

  // The location of a created resource.
  static Result<std::string> location(std::string_view what, const HttpResponse& resp) {
    std::string loc(resp.header("Location"));
    if (!validURL(loc)) return failf("acme: {}: no valid Location header", what);
    return loc;
  }

  Status loadAccountKey() {
    if (state.accountKey) return {};
    const std::string path = opt().cacheDir + "/" + std::string(kAccountKeyFile);
    auto text = storage::ReadFile(path);
    if (text) {
      auto key = EcKey::fromPEM(*text);
      // Wiped before the result is looked at, so the key text is cleared whether or not it parsed.
      OPENSSL_cleanse(text->data(), text->size());
      if (!key) return fail(key.error().wrap("acme: account key " + path));
      state.accountKey.emplace(std::move(*key));
      return {};
    }
    // Only a file that does not exist leads to a new key. Any other read error stops here, since
    // going on would replace an existing account key with another.
    if (text.error().sysErrno() != ENOENT) return fail(text.error().wrap("acme: read account key"));
    auto key = KILN_TRY(EcKey::generate());
    auto pem = KILN_TRY(key.toPEM());
    auto st = storage::WriteFile(path, pem, 0600);
    OPENSSL_cleanse(pem.data(), pem.size());
    if (!st) return fail(st.error().wrap("acme: write account key"));
    // Set only after the file is written, so a failed write leaves no key in memory that a restart
    // would lose.
    state.accountKey.emplace(std::move(key));
    return {};
  }

  Status ensureAccount() {
    if (!state.kid.empty()) return {};
    KILN_TRY(loadAccountKey());
    const Directory& dir = *state.directory;
    json payload{{"termsOfServiceAgreed", true}};
    if (!opt().email.empty()) payload["contact"] = json::array({"mailto:" + opt().email});
    // Binds the new account to one the CA already knows, by a statement over this account's public
    // key made with the eabKey.
    if (!opt().eabKid.empty()) {
      payload["externalAccountBinding"] =
          json::parse(externalAccountBinding(opt().eabKid, opt().eabKey, dir.newAccount, state.accountKey->jwk()));
    }
    // Signed with the full public key, since there is no kid before the account exists.
    auto resp = KILN_TRY(post(dir.newAccount, payload, true));
    // 201 means a new account and 200 one that already exists for this key. The latter is usual
    // after a restart, because the key is on disk but the kid is not.
    if (resp.status != 200 && resp.status != 201) return fail(refusal("register account", resp));
    auto kid = KILN_TRY(location("register account", resp));
    auto status = KILN_TRY(parseAccountStatus(resp.body));
    if (status != "valid") return failf("acme: register account: account is {}", status);
    state.kid = std::move(kid);
    return {};
  }

  // Waits as the CA's Retry-After asks (bounded), or until the context ends.
  Status pause(const HttpResponse& resp, std::string_view what) {
    // sleepFor returns true when the context ended during the wait. A Retry-After of 60 seconds is
    // cut to 10, and a missing one counts as 1.
    if (ctx.sleepFor(retryAfter(resp.header("Retry-After"), kPollDefault, kPollMax))) {
      return fail(ctx.err().wrap(fmt::format("acme: {}", what)));
    }
    return {};
  }

  Result<Authorization> fetchAuthorization(const std::string& url, std::string_view domain) {
    auto resp = KILN_TRY(post(url, std::nullopt));
    if (resp.status != 200) return fail(refusal(fmt::format("authorization for {}", domain), resp));
    auto authz = KILN_TRY(parseAuthorization(resp.body));
    if (authz.identifier != domain) {
      return failf("acme: authorization for {} names {}", domain, quote(authz.identifier));
    }
    return authz;
  }

  Status authorize(const std::string& url, std::string_view domain) {
    auto authz = KILN_TRY(fetchAuthorization(url, domain));
    // The CA may reuse an earlier proof for the same account, and then there is no challenge to
    // answer.
    if (authz.status == "valid") return {};
    if (authz.status != "pending") return failf("acme: authorization for {} is {}", domain, authz.status);
    const Challenge* http = nullptr;
    for (const auto& c : authz.challenges)
      if (c.type == "http-01" && !c.token.empty()) http = &c;
    if (!http) return failf("acme: authorization for {} offers no http-01 challenge", domain);
    // Copied because `http` points into authz.challenges, which the polling loop below replaces.
    const std::string token = http->token;
    const std::string challengeURL = http->url;

    // Withdraws the token on every way out, including the early returns inside KILN_TRY.
    struct Pending {
      Client& client;
      std::string token;
      ~Pending() {
        std::lock_guard lock(client.tokensMu_);
        client.tokens_.erase(token);
      }
    } pending{client, token};
    {
      std::lock_guard lock(client.tokensMu_);
      // The key authorization has to be in place before the post below, because the CA may fetch
      // it as soon as it is told to start.
      client.tokens_[token] = token + "." + state.accountKey->thumbprint();
    }

    auto resp = KILN_TRY(post(challengeURL, json::object()));
    if (resp.status != 200) return fail(refusal(fmt::format("http-01 challenge for {}", domain), resp));
    const std::string what = fmt::format("waiting for the authorization of {}", domain);
    while (true) {
      // The first wait follows the Retry-After of the challenge answer, later ones that of the
      // latest poll.
      KILN_TRY(pause(resp, what));
      auto next = KILN_TRY(post(url, std::nullopt));
      if (next.status != 200) return fail(refusal(fmt::format("authorization for {}", domain), next));
      authz = KILN_TRY(parseAuthorization(next.body));
      resp = std::move(next);
      if (authz.status == "pending") continue;
      if (authz.status == "valid") return {};
      std::string why;
      for (const auto& c : authz.challenges)
        if (c.url == challengeURL && c.error) why = ": " + c.error->text();
      return failf("acme: authorization for {} is {}{}", domain, authz.status, why);
    }
  }

  // Polls the order while it is in one of the `waiting` states.
  Result<Order> awaitOrder(const std::string& url, Order order, HttpResponse resp, std::string_view domain,
                           std::initializer_list<std::string_view> waiting) {
    const std::string what = fmt::format("waiting for the order of {}", domain);
    // Returns at once when the status is not a waiting one. Any other status ends the loop,
    // "invalid" included, so the caller has to check what it gets.
    while (std::find(waiting.begin(), waiting.end(), order.status) != waiting.end()) {
      KILN_TRY(pause(resp, what));
      resp = KILN_TRY(post(url, std::nullopt));
      if (resp.status != 200) return fail(refusal(fmt::format("order for {}", domain), resp));
      order = KILN_TRY(parseOrder(resp.body));
    }
    return order;
  }

  static Error orderFailed(const Order& order, std::string_view domain) {
    std::string why = order.error ? ": " + order.error->text() : std::string();
    return Error(fmt::format("acme: order for {} is {}{}", domain, order.status, why));
  }

  Result<Certificate> obtain(std::string_view domain) {
    KILN_TRY(checkDomain(domain));
    // checkDomain already refuses this name for its '_' and '+'. The test keeps a certificate from
    // overwriting the account key even if that character set grows.
    if (domain == kAccountKeyFile) return failf("acme: invalid domain name {}", quote(domain));
    KILN_TRY(ensureDirectory());
    KILN_TRY(ensureAccount());

    json payload{{"identifiers", json::array({{{"type", "dns"}, {"value", std::string(domain)}}})}};
    auto resp = KILN_TRY(post(state.directory->newOrder, payload));
    if (resp.status != 201 && resp.status != 200) return fail(refusal("new order", resp));
    const std::string orderURL = KILN_TRY(location("new order", resp));
    auto order = KILN_TRY(parseOrder(resp.body));
    if (order.identifiers != std::vector<std::string>{std::string(domain)}) {
      return failf("acme: new order: the order is not for {}", domain);
    }
    // An order whose authorizations are all still valid can start out "ready" and skips this part.
    if (order.status == "pending") {
      for (const auto& authz : order.authorizations) KILN_TRY(authorize(authz, domain));
      resp = KILN_TRY(post(orderURL, std::nullopt));
      if (resp.status != 200) return fail(refusal(fmt::format("order for {}", domain), resp));
      order = KILN_TRY(parseOrder(resp.body));
      order = KILN_TRY(awaitOrder(orderURL, std::move(order), resp, domain, {"pending"}));
    }
    if (order.status != "ready") return fail(orderFailed(order, domain));

    // Each certificate gets a key of its own, separate from the account key.
    auto key = KILN_TRY(EcKey::generate());
    auto csr = KILN_TRY(key.csr(domain));
    resp = KILN_TRY(post(order.finalize, json{{"csr", base64URLEncode(csr)}}));
    if (resp.status != 200) return fail(refusal(fmt::format("finalize order for {}", domain), resp));
    order = KILN_TRY(parseOrder(resp.body));
    // "ready" counts as waiting too, since the order may still show its old state just after
    // finalize.
    order = KILN_TRY(awaitOrder(orderURL, std::move(order), resp, domain, {"ready", "processing"}));
    if (order.status != "valid" || order.certificate.empty()) return fail(orderFailed(order, domain));

    resp = KILN_TRY(post(order.certificate, std::nullopt, false, "application/pem-certificate-chain"));
    if (resp.status != 200) return fail(refusal(fmt::format("download certificate for {}", domain), resp));
    auto chain = KILN_TRY(parseChain(resp.body));
    std::string chainPEM;
    for (const auto& c : chain) chainPEM += c;
    if (!leafCovers(chainPEM, domain)) return failf("acme: the certificate issued is not valid for {}", domain);

    auto keyPEM = KILN_TRY(key.toPEM());
    const std::string entry = keyPEM + chainPEM;
    OPENSSL_cleanse(keyPEM.data(), keyPEM.size());
    // The entry is parsed before it is written. A key that does not fit the certificate therefore
    // fails here and leaves the previous file untouched.
    auto cert = parseCacheEntry(entry);
    if (!cert) return fail(cert.error().wrap(fmt::format("acme: certificate for {}", domain)));
    auto st = storage::WriteFile(opt().cacheDir + "/" + std::string(domain), entry, 0600);
    if (!st) return fail(st.error().wrap("acme: write certificate"));
    return cert;
  }
};

Client::Client(ClientOptions options) : options_(std::move(options)), state_(std::make_unique<State>()) {}

// Defined here because unique_ptr needs the complete State to delete it, and the header only
// declares it.
Client::~Client() = default;

std::optional<std::string> Client::keyAuthorization(std::string_view token) const {
  std::lock_guard lock(tokensMu_);
  auto it = tokens_.find(token);
  if (it == tokens_.end()) return std::nullopt;
  // Returns a copy made under the lock, so it stays valid after the challenge ends and its token
  // is erased.
  return it->second;
}

// Takes no lock and reads only options_ and the file, so it does not wait for a running obtain.
// Expiry is left to the caller, who finds it in notAfter.
Result<Certificate> Client::cached(std::string_view domain) const {
  KILN_TRY(checkDomain(domain));
  auto text = storage::ReadFile(options_.cacheDir + "/" + std::string(domain));
  if (!text) return fail(text.error().wrap(fmt::format("acme: read cached certificate of {}", domain)));
  auto cert = parseCacheEntry(*text);
  OPENSSL_cleanse(text->data(), text->size());
  return cert;
}

Result<Certificate> Client::obtain(const Context& parent, std::string_view domain) {
  std::lock_guard lock(obtainMu_);
  if (!options_.transport) return fail("acme: no transport");
  // The ten minutes start after the lock is taken, so waiting behind another obtain does not use
  // them up.
  auto [ctx, cancel] = parent.withTimeout(kObtainLimit);
  auto result = Session{*this, *state_, ctx}.obtain(domain);
  cancel();
  return result;
}

}  // namespace kiln::modules::tls::acme
