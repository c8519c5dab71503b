/*
 * Picks a certificate for each TLS handshake and, in a background loop, obtains and renews ACME
 * ones. Settings are checked and built into a RunState, which New stores and Apply swaps through
 * one atomic shared pointer, so a handshake or report works on one consistent snapshot. Run alone
 * drives the listener and calls turn, which calls obtain for the domains that are due; obtain
 * records the end of validity in `ready`, and certificate() reads it from handshake threads. Data
 * used by both sides sits in SyncMap or behind a mutex, while `jitter`, `retryAt` and `listener`
 * have no lock and must stay with the loop. Apply reaches a running loop only through the cancel
 * functions it left behind.
 */
#include "modules/tls/certs.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <regex>

#include "api/listener.h"
#include "cli/serve.h"
#include "core/text.h"
#include "modules/tls/acme/client.h"
#include "modules/tls/pem.h"
#include "platform/files.h"
#include "storage/storage.h"

namespace kiln::modules::tls::certs {

// Attached by address to the error WriteFile returns, so a caller can tell bad PEM from a failed
// write without comparing texts.
const ErrorTag kInvalidPEM("invalid pem file");

using SysClock = std::chrono::system_clock;

namespace {

// The newest modification time of the files, in nanoseconds (0 when none
// exists).
int64_t newestChange(std::initializer_list<const std::string*> paths) {
  // Taking the newest time over a whole pair means that replacing either file changes the result.
  // A file that cannot be examined is skipped and does not fail the call.
  int64_t newest = 0;
  for (const auto* p : paths) {
    struct stat st{};
    if (::stat(p->c_str(), &st) != 0) continue;
    newest = std::max<int64_t>(newest, platform::fileTimes(st).modifiedNs);
  }
  return newest;
}

// stat follows symbolic links, so a link to a regular file counts, while a directory or a dangling
// link does not.
bool isRegular(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string hostName() {
  // The buffer starts zeroed and gethostname gets one byte less than its size, so the name is
  // terminated even if it was cut short.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "localhost";
  return buf;
}

// A host:port with a port of 1 to 65535 (the host may be empty).
bool isHostPort(std::string_view addr) {
  auto split = cli::splitListenAddress(addr);
  return split && split->second != 0;
}

// Gives each directory URL its own cache, so certificates from one CA are not taken for those of
// another after a change of settings. The name is the first 4 digest bytes as 8 hex digits, below
// dir/acme. Changing the digest or the length would leave existing cached certificates unfound.
std::string cacheDirOf(const std::string& dir, const std::string& directoryURL) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(directoryURL.data(), directoryURL.size(), digest, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < 4 && i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return (std::filesystem::path(dir) / "acme" / hex).string();
}

// A lock-guarded map shared by handshakes and the loop.
template <class V>
class SyncMap {
 public:
  // Returns a copy, so the caller holds no reference into the map once the lock is released and
  // another thread may set or erase the key.
  std::optional<V> get(const std::string& k) const {
    std::lock_guard lock(mu_);
    auto it = map_.find(k);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }
  void set(const std::string& k, V v) {
    std::lock_guard lock(mu_);
    map_[k] = std::move(v);
  }
  void erase(const std::string& k) {
    std::lock_guard lock(mu_);
    map_.erase(k);
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, V, std::less<>> map_;
};

}  // namespace

std::string NormalizeDomain(std::string_view text) {
  // Trimming comes first, so that a dot followed by spaces is still the last character: "
  // Example.COM. " gives "example.com". Just one dot goes, so "a.com.." keeps one and later fails
  // the domain check.
  std::string d = asciiLower(trimSpace(text));
  if (d.ends_with('.')) d.pop_back();
  return d;
}

// Collects the problems instead of stopping at the first, then joins them with line feeds. Build
// runs this before it creates anything, so the later steps can rely on its rules, for example that
// configured domains contain no slash.
Status Settings::Validate() const {
  std::vector<std::string> problems;
  if (certFile.empty() != keyFile.empty()) problems.push_back("certificate and key must be set together");
  if (acme && !certFile.empty()) problems.push_back("set either a certificate and key or acme, not both");
  if (acme) {
    // Needs at least two labels of 1 to 63 characters, none beginning or ending with a hyphen.
    // "localhost" fails for want of a dot and "*.example.com" for its asterisk. Upper case is not
    // listed because the names are normalized before the match.
    static const std::regex fqdn(R"(^[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?(\.[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?)+$)");
    if (acme->domains.empty()) problems.push_back("acme: domains is required");
    std::vector<std::string> seen;
    for (const auto& raw : acme->domains) {
      std::string d = NormalizeDomain(raw);
      if (!std::regex_match(d, fqdn)) problems.push_back(fmt::format("acme: {} must be a fully qualified domain name", quote(d)));
      // Compares normalized names, so "Example.com." after "example.com" is reported as a
      // duplicate.
      if (std::find(seen.begin(), seen.end(), d) != seen.end()) {
        problems.push_back(fmt::format("acme: {} is duplicated", quote(d)));
      }
      seen.push_back(d);
    }
    if (!acme->directory.empty() && !acme->directory.starts_with("https://")) {
      problems.push_back("acme: directory must be an https URL");
    }
    if (!acme->challengeAddr.empty() && !isHostPort(acme->challengeAddr)) {
      problems.push_back(fmt::format("acme: challenge address {} must be host:port", quote(acme->challengeAddr)));
    }
    if (acme->eabKid.empty() != acme->eabKey.empty()) problems.push_back("acme: eab_kid and eab_key must be set together");
    if (!acme->eabKey.empty() && !pem::decodeEABKey(acme->eabKey)) {
      problems.push_back("acme: eab_key must be base64url encoded");
    }
  }
  if (problems.empty()) return {};
  std::string text;
  for (const auto& p : problems) text += (text.empty() ? "" : "\n") + p;
  return fail(text);
}

std::string Settings::Mode() const {
  if (acme) return "acme";
  if (!certFile.empty()) return "file";
  return "self-signed";
}

Status EnsureSelfSigned(const std::string& certPath, const std::string& keyPath) {
  // If either file is missing, both are made anew, because a surviving certificate or key would
  // not match the other half of a new pair.
  if (isRegular(certPath) && isRegular(keyPath)) return {};
  auto pair = KILN_TRY(pem::selfSigned(hostName()));
  KILN_TRY(WriteFile(keyPath, pair.keyPEM));
  return WriteFile(certPath, pair.certPEM);
}

Status WriteFile(const std::string& path, std::string_view bytes) {
  mode_t mode = 0;
  // A private key decides the mode wherever it stands, so a certificate followed by its key still
  // gets 0600; hence the loop stops at a key but goes on after a certificate. A CERTIFICATE block
  // that does not parse sets no mode, and text with nothing usable ends with mode 0 and is refused
  // before the disk is touched.
  for (const auto& b : pem::blocks(bytes)) {
    if (b.type.ends_with("PRIVATE KEY")) {
      mode = 0600;
      break;
    }
    if (b.type == "CERTIFICATE" && b.parsed) mode = 0644;
  }
  if (mode == 0) {
    return fail(fmt::format("{}: expected PEM certificates or a PEM private key", kInvalidPEM.name), &kInvalidPEM);
  }
  std::filesystem::path p(path);
  // A bare file name has an empty parent path, which stands for the current directory.
  const std::string parent = p.parent_path().empty() ? "." : p.parent_path().string();
  if (!std::filesystem::is_directory(parent)) KILN_TRY(storage::MkdirAll(parent, 0700));
  return storage::ReplaceFile(path, bytes, mode, "." + p.filename().string() + ".");
}

Result<Certificate> describeCertificate(std::string_view text) {
  auto info = KILN_TRY(pem::firstCertificate(text));
  Certificate c;
  c.issuer = info.issuer;
  c.notAfter = info.notAfter;
  // Looks at the end of validity alone; a certificate whose validity has not yet begun also counts
  // as ready.
  c.ready = SysClock::now() < info.notAfter;
  return c;
}

// ---- run state ----

// The fallback pair from files, reloaded when they change.
class Fallback {
 public:
  Fallback(std::string cert, std::string key, bool fromFiles, Logger logger)
      : cert_(std::move(cert)), key_(std::move(key)), fromFiles_(fromFiles), logger_(std::move(logger)) {}

  // Returns the loaded pair while the files' newest time is unchanged, else tries to load it
  // again. A failed reload keeps the previous pair in service; an error comes back only when no
  // pair was ever loaded, which build turns into a failed New or Apply.
  Result<std::shared_ptr<const api::Identity>> get() {
    // The time is read before the contents. If a file changes in between, the stored time is the
    // older one and the next call loads again; the other order could miss the change.
    const int64_t changed = newestChange({&cert_, &key_});
    std::lock_guard lock(mu_);
    if (identity_ && changed == loadedAt_) return identity_;
    auto loaded = load();
    // Recorded even when loading failed, so a broken file is tried and warned about once per
    // change and not at every handshake. Without an earlier pair the test above still fails, and
    // each call tries again.
    loadedAt_ = changed;
    if (loaded) {
      identity_ = *loaded;
      return identity_;
    }
    if (identity_) {
      logger_.warn("reload tls certificate; keeping the previous one", {{"cert", cert_}, {"error", loaded.error().message()}});
      return identity_;
    }
    return fail(loaded.error().wrap("load tls certificate"));
  }
  const std::string& certPath() const { return cert_; }
  bool fromFiles() const { return fromFiles_; }

 private:
  Result<std::shared_ptr<const api::Identity>> load() const {
    auto cert = KILN_TRY(storage::ReadFile(cert_));
    auto key = KILN_TRY(storage::ReadFile(key_));
    return api::Identity::fromPEM(cert, key);
  }

  const std::string cert_, key_;
  const bool fromFiles_;
  const Logger logger_;
  std::mutex mu_;
  std::shared_ptr<const api::Identity> identity_;
  int64_t loadedAt_ = -1;
};

// Everything that belongs to one set of settings. It is replaced as a whole and not edited by
// Apply; a handshake, a report or the loop holding the old one keeps it alive until done.
struct Provider::RunState {
  Settings settings;
  std::unique_ptr<Fallback> fallback;
  // ACME, when set.
  std::shared_ptr<acme::Client> client;
  std::string directoryURL;
  std::string cacheDir;
  std::vector<std::string> domains;
  SyncMap<SysClock::time_point> ready;  // validity end of the certificate last served or issued
  SyncMap<std::string> errors;          // last failure of each domain
  // Parsed cache entries by domain, with the file's change time.
  struct Parsed {
    // Compared for equality, not order, so putting back a file with an older time also causes a
    // fresh parse.
    int64_t changed;
    std::shared_ptr<const api::Identity> identity;
  };
  SyncMap<Parsed> parsed;
  // Renewal: the jitter chosen for each domain, and the earliest next
  // attempt after a failure. The loop's own.
  std::map<std::string, SysClock::duration> jitter;
  // Filled only by failed renewals. A failed first request leaves no entry, so it is tried again
  // in the next round.
  std::map<std::string, SysClock::time_point> retryAt;

  // The challenge listener and the turn in progress: the loop's.
  std::unique_ptr<api::Listener> listener;
  // Guards `listenerError`, which the loop writes and report() reads from other threads.
  mutable std::mutex errorMu;
  std::string listenerError;
  std::mutex turnMu;
  std::function<void()> cancelTurn;

  // An exact match against normalized names, so the argument must be normalized too. certificate()
  // asks this before using a name from a handshake, since cacheFile turns the name into a path.
  bool configured(const std::string& domain) const {
    return std::find(domains.begin(), domains.end(), domain) != domains.end();
  }
  std::string cacheFile(const std::string& domain) const { return (std::filesystem::path(cacheDir) / domain).string(); }

  // The cached certificate of `domain`, parsed once per change of its file.
  Result<std::shared_ptr<const api::Identity>> cachedIdentity(const std::string& domain) {
    const std::string path = cacheFile(domain);
    const int64_t changed = newestChange({&path});
    // newestChange gives 0 for a missing file, so an absent entry is told apart here without
    // asking the client.
    if (changed == 0) return fail("no cached certificate");
    if (auto p = parsed.get(domain); p && p->changed == changed) return p->identity;
    auto entry = KILN_TRY(client->cached(domain));
    auto identity = KILN_TRY(api::Identity::fromPEM(entry.chainPEM, entry.keyPEM));
    parsed.set(domain, Parsed{changed, identity});
    return identity;
  }

  // Issued: the certificate last served or issued is still valid, or,
  // with none recorded, the cache holds one that is.
  bool issued(const std::string& domain) {
    // A recorded end decides alone: once it has passed, the answer is false without a look at the
    // cache, until obtain records a new one. The cache is consulted only when nothing is recorded,
    // as after a start, so a valid certificate from an earlier run can serve before the loop
    // reaches its domain.
    if (auto end = ready.get(domain)) return *end > SysClock::now();
    if (!client || !configured(domain)) return false;
    auto id = cachedIdentity(domain);
    return id && (*id)->notAfter() > SysClock::now();
  }

  void setListenerError(std::string e) {
    std::lock_guard lock(errorMu);
    listenerError = std::move(e);
  }
  std::string listenerFailure() const {
    std::lock_guard lock(errorMu);
    return listenerError;
  }
  // Ends the turn in progress (a certificate being obtained), if any.
  void endTurn() {
    // Called from Apply's thread while the loop may be finishing the turn. The lock keeps Run from
    // clearing the function between the test and the call.
    std::lock_guard lock(turnMu);
    if (cancelTurn) cancelTurn();
  }
  // Cancels before closing the listener. Run calls this on its own thread, which keeps `listener`
  // free of a lock.
  void stop() {
    endTurn();
    if (listener) {
      (void)listener->shutdown(std::chrono::seconds(1));
      listener.reset();
    }
  }
};

namespace {

// The challenge port's answers: HTTP-01 tokens, and a redirect to HTTPS
// for everything else.
api::Response challengeAnswer(api::Request& req, acme::Client& client, const std::string& httpsAddr,
                              const std::function<void(LogEntry)>& journal) {
  static constexpr std::string_view kPrefix = "/.well-known/acme-challenge/";
  const std::string host = peerHost(req.header("Host"));
  if (req.path.starts_with(kPrefix)) {
    journal({SysClock::now(), "info", host, "http-01 token fetched by " + peerHost(req.remote)});
    // The token is looked up in decoded form. A malformed escape and an unknown token both end in
    // the same 404, not in the redirect below.
    auto token = api::percentDecode(std::string_view(req.path).substr(kPrefix.size()));
    if (token) {
      if (auto answer = client.keyAuthorization(*token)) return api::textResponse(200, *answer);
    }
    return api::textResponse(404, "no such token\n");
  }
  if (httpsAddr.empty()) return api::textResponse(404, "404 page not found\n");
  std::string port;
  if (auto split = cli::splitListenAddress(httpsAddr); split && split->second != 443 && split->second != 0) {
    port = std::to_string(split->second);
  }
  std::string location = "https://";
  if (port.empty()) {
    location += host;
  } else {
    // An IPv6 address contains colons itself, so it needs brackets before a port can follow.
    location += host.find(':') != std::string::npos ? "[" + host + "]" : host;
    location += ":" + port;
  }
  location += req.target.starts_with('/') ? req.target : "/" + req.target;
  api::Response res = api::textResponse(302, "");
  res.body.clear();
  res.setHeader("Location", location);
  return res;
}

// A failure as the journal words it: the client's errors begin "acme: ",
// which every journal line already does in the log.
std::string journalText(const Error& e) {
  std::string_view m = e.message();
  if (m.starts_with("acme: ")) m.remove_prefix(6);
  return std::string(m);
}

SysClock::duration randomBetween(std::chrono::seconds lo, std::chrono::seconds hi) {
  // One generator per thread, seeded on first use, needs no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // The distribution requires its lower bound not to exceed the upper; equal or reversed bounds
  // give `lo`. For 30 to 60 minutes the draw is 0 to 1,800,000 ms, both ends included, added to 30
  // minutes.
  if (hi <= lo) return lo;
  std::uniform_int_distribution<int64_t> d(0, std::chrono::duration_cast<std::chrono::milliseconds>(hi - lo).count());
  return lo + std::chrono::milliseconds(d(rng));
}

}  // namespace

Provider::Provider(Options options) : options_(std::move(options)) {
  // The certificate path alone decides: when it is empty, both paths are set, so the two defaults
  // stay a pair.
  if (options_.fallbackCert.empty()) {
    options_.fallbackCert = (std::filesystem::path(options_.dir) / "tls.crt").string();
    options_.fallbackKey = (std::filesystem::path(options_.dir) / "tls.key").string();
  }
  // A wait of zero would make Run loop without pause.
  if (options_.retryInterval.count() <= 0) options_.retryInterval = std::chrono::minutes(15);
}

Provider::~Provider() = default;

Result<std::unique_ptr<Provider>> Provider::New(Options options, Settings settings) {
  std::unique_ptr<Provider> p(new Provider(std::move(options)));
  auto state = KILN_TRY(p->build(std::move(settings)));
  p->state_.store(std::move(state));
  return p;
}

Result<std::shared_ptr<Provider::RunState>> Provider::build(Settings settings) {
  KILN_TRY(settings.Validate());
  auto s = std::make_shared<RunState>();
  if (!settings.certFile.empty()) {
    s->fallback = std::make_unique<Fallback>(settings.certFile, settings.keyFile, true, options_.logger);
  } else {
    KILN_TRY(EnsureSelfSigned(options_.fallbackCert, options_.fallbackKey));
    s->fallback = std::make_unique<Fallback>(options_.fallbackCert, options_.fallbackKey, false, options_.logger);
  }
  // Loads the pair now, so unusable files fail New or Apply before the state is put in place, and
  // later handshakes have a pair to fall back on.
  KILN_TRY(s->fallback->get());
  if (settings.acme) {
    const ACME& a = *settings.acme;
    s->directoryURL = a.effectiveDirectory();
    s->cacheDir = cacheDirOf(options_.dir, s->directoryURL);
    for (const auto& d : a.domains) s->domains.push_back(NormalizeDomain(d));
    auto inner = KILN_TRY(acme::curlTransport(acme::CurlOptions{.caFile = a.caFile}));
    // The callback keeps a plain pointer to the provider, so the provider must outlive the client
    // and any Run still using it.
    auto journaled = acme::journalingTransport(std::move(inner), [this](acme::Level level, std::string domain,
                                                                        std::string message) {
      add({SysClock::now(), level == acme::Level::Error ? "error" : "info", std::move(domain), std::move(message)});
    });
    acme::ClientOptions co;
    co.directory = s->directoryURL;
    co.email = a.email;
    co.cacheDir = s->cacheDir;
    co.eabKid = a.eabKid;
    if (!a.eabKid.empty()) {
      auto key = pem::decodeEABKey(a.eabKey);
      if (!key) return fail("acme: eab_key: not base64url encoded");
      co.eabKey = std::move(*key);
    }
    co.transport = std::move(journaled);
    s->client = std::make_shared<acme::Client>(std::move(co));
  }
  // Moved last, because `a` refers into `settings` and the steps above still read from it.
  s->settings = std::move(settings);
  return s;
}

Status Provider::Apply(Settings settings) {
  // Builds first and swaps after, so a failure returns with the old state untouched. The swap must
  // also precede the cancel and the wake: a loop woken earlier could load the old state again and
  // sleep through a whole interval.
  std::lock_guard lock(applyMu_);
  auto next = KILN_TRY(build(std::move(settings)));
  auto old = state_.exchange(std::move(next));
  // A turn of the old state in progress (a certificate being obtained)
  // ends; the loop then closes its listener and starts the new state.
  if (old) old->endTurn();
  std::lock_guard wake(wakeMu_);
  if (wake_) wake_();
  return {};
}

void Provider::add(LogEntry entry) {
  Fields fields;
  if (!entry.domain.empty()) fields.push_back({"domain", entry.domain});
  // The prefix is added for the log only; the journal keeps the bare message. The journal's lock
  // is taken after logging, so a slow log does not hold up report().
  options_.logger.log(entry.level == "error" ? Level::Error : Level::Info, "acme: " + entry.message, fields);
  std::lock_guard lock(journalMu_);
  journal_.push_back(std::move(entry));
  while (journal_.size() > 200) journal_.pop_front();
}

Result<std::shared_ptr<const api::Identity>> Provider::certificate(std::string_view serverName) {
  auto s = state_.load();
  const std::string name = NormalizeDomain(serverName);
  // The order matters: the name must be a configured one before issued() may look for its file. An
  // unknown or empty name, and a domain with no valid certificate yet, goes to the fallback.
  if (s->client && s->configured(name) && s->issued(name)) {
    auto id = s->cachedIdentity(name);
    if (id) {
      // Takes the end from the certificate actually served, so the loop plans renewal by it even
      // when the cache file was replaced.
      s->ready.set(name, (*id)->notAfter());
      return id;
    }
    // The recorded end was still valid but the entry could not be read. The cause is kept for
    // report(), and the handshake continues with the fallback.
    s->errors.set(name, id.error().message());
  }
  return s->fallback->get();
}

// Needs a state with ACME settings, which Run ensures by testing `client` first. On false, Run
// skips the turn, since the CA could not fetch its tokens, and tries again in the next round.
bool Provider::ensureListener(RunState& st) {
  if (st.listener) return true;
  const std::string addr = st.settings.acme->effectiveChallengeAddr();
  // A lambda, so that a bad address and a failed listen both return here and share the one error
  // path below.
  auto listen = [&]() -> Result<std::unique_ptr<api::Listener>> {
    auto [host, port] = KILN_TRY(cli::splitListenAddress(addr));
    api::ListenerOptions lo;
    lo.logger = options_.logger;
    lo.workers = 2;
    // Holds its own share of the client and a copy of the HTTPS address, so answering requests
    // does not depend on `st`.
    api::Handler answer = [client = st.client, https = options_.httpsAddr, this](api::Request& req) {
      return challengeAnswer(req, *client, https, [this](LogEntry e) { add(std::move(e)); });
    };
    api::AsyncHandler async = [answer = std::move(answer)](std::shared_ptr<api::Request> req, api::Responder respond) {
      respond(api::callHandler(answer, *req));
    };
    return cli::listenOn(std::move(async), host, port, std::move(lo));
  };
  auto l = listen();
  if (!l) {
    std::string e = fmt::format("listen for acme http-01 on {}: {}", addr, l.error().message());
    st.setListenerError(e);
    add({SysClock::now(), "error", "", e + "; retrying later"});
    return false;
  }
  st.listener = std::move(*l);
  st.setListenerError("");
  return true;
}

// Gets a certificate for `domain` and records the outcome. A first one
// comes from the cache when it holds a valid one; a renewal always asks
// the CA, and after a failure waits a while before the next attempt.
void Provider::obtain(const Context& ctx, RunState& st, const std::string& domain, bool renewal) {
  auto [attemptCtx, cancel] = ctx.withTimeout(options_.attemptLimit);
  Result<acme::Certificate> got = renewal ? st.client->obtain(attemptCtx, domain) : st.client->cached(domain);
  // A missing, unreadable or expired cache entry leads to the CA within the same attempt and time
  // limit. A renewal skips the cache, which would hand back the very certificate being replaced.
  if (!renewal && (!got || got->notAfter <= SysClock::now())) got = st.client->obtain(attemptCtx, domain);
  cancel();
  const auto now = SysClock::now();
  if (!got) {
    st.errors.set(domain, got.error().message());
    if (renewal) {
      // `ready` is left alone, so the old certificate keeps serving while it is valid.
      st.retryAt[domain] = now + randomBetween(options_.renewRetryMin, options_.renewRetryMax);
      add({now, "error", domain, "renewal failed: " + journalText(got.error())});
    } else {
      add({now, "error", domain, journalText(got.error()) + "; serving the fallback certificate"});
    }
    return;
  }
  st.retryAt.erase(domain);
  // Dropped so that the next renewal draws a new random offset.
  st.jitter.erase(domain);
  st.errors.erase(domain);
  st.ready.set(domain, got->notAfter);
  add({now, "info", domain, "certificate ready, valid until " + pem::rfc3339(got->notAfter)});
}

void Provider::turn(const Context& ctx, RunState& st) {
  const auto now = SysClock::now();
  for (const auto& domain : st.domains) {
    if (ctx.done()) return;
    auto end = st.ready.get(domain);
    // Covers both no certificate and one that ran out during failed renewals. The latter is then
    // requested like a first one, without waiting for `retryAt`.
    if (!end || *end <= now) {
      // Skips the message when the cache already holds a valid certificate, as after a restart,
      // because obtain will then not ask the CA.
      if (!st.issued(domain)) add({now, "info", domain, "requesting a certificate from " + st.directoryURL});
      obtain(ctx, st, domain, false);
      continue;
    }
    // Renewal: due some time before the end, a random part of an hour
    // earlier for each domain so that many do not renew at once.
    auto jitter = st.jitter.find(domain);
    if (jitter == st.jitter.end()) {
      jitter = st.jitter.emplace(domain, randomBetween(std::chrono::seconds(0), options_.renewJitter)).first;
    }
    // With the default 30 days, a drawn jitter of 20 minutes and an end on day 90, renewal is due
    // 20 minutes before day 60. The jitter is kept between rounds; drawing it each time would move
    // the due time about.
    if (now < *end - options_.renewBefore - jitter->second) continue;
    // Checked once per round, so an attempt comes at the first round after the time. With
    // 15-minute rounds and a drawn delay of 40 minutes, it comes after about 45.
    if (auto at = st.retryAt.find(domain); at != st.retryAt.end() && now < at->second) continue;
    add({now, "info", domain, "renewing the certificate, valid until " + pem::rfc3339(*end)});
    obtain(ctx, st, domain, true);
  }
}

void Provider::Run(const Context& ctx) {
  std::shared_ptr<RunState> current;
  while (!ctx.done()) {
    auto s = state_.load();
    if (s != current) {
      // The old listener must close before the new state opens its own, since both may want the
      // same port.
      if (current) current->stop();
      current = s;
    }
    if (current->client) {
      auto [turnCtx, cancel] = ctx.withCancel();
      {
        // Published before the state is checked below. Apply swaps the state first and cancels
        // second, so either the check sees the new state or Apply finds this function; no
        // replacement slips between.
        std::lock_guard lock(current->turnMu);
        current->cancelTurn = cancel;
      }
      // Replaced meanwhile: the next round starts the new state.
      if (state_.load() == current && ensureListener(*current)) turn(turnCtx, *current);
      std::lock_guard lock(current->turnMu);
      current->cancelTurn = nullptr;
      cancel();
    }
    auto [waitCtx, wake] = ctx.withCancel();
    {
      // Same order as for the turn: `wake_` is set before the state is compared, so an Apply
      // arriving between the two cancels the wait instead of being missed until the interval ends.
      std::lock_guard lock(wakeMu_);
      wake_ = wake;
    }
    if (state_.load() == current) waitCtx.sleepFor(options_.retryInterval);
    std::lock_guard lock(wakeMu_);
    wake_ = nullptr;
    wake();
  }
  if (current) current->stop();
}

Report Provider::report() const {
  auto s = state_.load();
  Report r;
  r.mode = s->settings.Mode();
  r.error = s->listenerFailure();
  // Reads the files afresh, so the report shows what is on disk, not what is in memory. Only three
  // fields are copied, which keeps the name, source and error given by the caller; an unreadable
  // file leaves the entry listed and not ready.
  auto describe = [](const std::string& path, Certificate c) {
    if (auto text = storage::ReadFile(path)) {
      if (auto d = describeCertificate(*text)) {
        c.issuer = d->issuer;
        c.notAfter = d->notAfter;
        c.ready = d->ready;
      }
    }
    return c;
  };
  r.certificates.push_back(describe(s->fallback->certPath(),
                                    {.name = "fallback", .source = s->fallback->fromFiles() ? "file" : "self-signed"}));
  for (const auto& d : s->domains) {
    r.certificates.push_back(describe(s->cacheFile(d), {.name = d, .source = "acme", .error = s->errors.get(d).value_or("")}));
  }
  // Locked only after the files are read, so disk access does not block add().
  std::lock_guard lock(journalMu_);
  r.log.assign(journal_.begin(), journal_.end());
  return r;
}

}  // namespace kiln::modules::tls::certs
