// The daemon over HTTPS: the self-signed certificate of a fresh data
// directory, the same answers over HTTP/1.1 and HTTP/2 (each checked
// against the API document), switching certificates through the API
// without a restart, and the settings locked by the command line.
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "core/text.h"

#include "cli/daemon_support.h"
#include "modules/tls/pem.h"
#include "support/https_client.h"
#include "support/pebble.h"

namespace kiln::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace pem = modules::tls::pem;

// An HTTPS exchange with the daemon, its answer checked against the API
// document like every plain one.
HttpsReply request(uint16_t port, const std::string& method, const std::string& target, const std::string& body,
                   HttpsOptions o) {
  // A failed exchange is returned as it is, without a check, so callers can expect a failure. A
  // mismatch with the document is recorded as a non-fatal failure, so the caller still gets the
  // reply.
  auto r = httpsRequest(port, method, target, body, o);
  if (r.ok) {
    Answer answer{r.status, r.contentType, r.body, true, true};
    if (auto checked = OpenAPICheck::builtIn().check(method, target, answer); !checked) {
      ADD_FAILURE() << method << " " << target << " (HTTP/" << (r.version == 2 ? "2" : "1.1")
                    << "): the answer differs from the API document: " << checked.error().message();
    }
  }
  return r;
}

// Parsing runs without exceptions: a body that is not JSON becomes a discarded value, which is no
// object, and yields an empty string. The same goes for an object without the field, so a wrong
// answer shows up as a failed comparison.
std::string errorText(const HttpsReply& r) {
  auto j = json::parse(r.body, nullptr, false);
  return j.is_object() ? j.value("error", std::string()) : std::string();
}

// Holds what one HTTPS test needs. start() has to run before as() or get(), because it fills in
// the port and the token they use. The daemon is declared after its directory and is therefore
// destroyed before it.
struct TlsDaemon {
  TempDir tmp;
  // A pointer, so that a test can put certificates or a config file into the directory before the
  // daemon is created.
  std::unique_ptr<Daemon> daemon;
  uint16_t port = 0;
  std::string token;

  // Returns void because the fatal assertions need that. Such a failure leaves only this function,
  // so callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop as well.
  void start(std::vector<std::string> args = {"--tls"}) {
    args.push_back("--reconcile=false");
    daemon = std::make_unique<Daemon>(tmp, args, kPassword);
    port = daemon->waitReady();
    ASSERT_NE(port, 0) << daemon->log();
    // The login comes after waitReady because it trusts data/tls.crt, which a daemon on a fresh
    // directory first has to create.
    auto r = request(port, "POST", "/api/login", json{{"username", "admin"}, {"password", kPassword}}.dump(),
                     {.caFile = ca()});
    ASSERT_TRUE(r.ok) << r.failure;
    ASSERT_EQ(r.status, 200) << r.body;
    token = json::parse(r.body).at("token").get<std::string>();
  }
  // A self-signed certificate is its own issuer, so the file the daemon serves from also works as
  // the client's trust file.
  std::string ca() const { return tmp.join("data/tls.crt"); }
  // The token is copied into the header at the time of the call, so options built before start()
  // would carry an empty one.
  HttpsOptions as(std::string caFile, bool http2 = false) const {
    return {.http2 = http2, .caFile = std::move(caFile), .headers = {"Authorization: Bearer " + token}};
  }
  // Trusts the data directory's certificate, so it suits a daemon that is presenting that one.
  // After a switch, tests pass another trust file to as().
  HttpsReply get(const std::string& target, bool http2 = false) const {
    return request(port, "GET", target, {}, as(ca(), http2));
  }
};

TEST(ServeTLS, FreshDataDirectoryServesHTTPSAndTheSameAnswersOverHTTP2) {
  TlsDaemon d;
  ASSERT_NO_FATAL_FAILURE(d.start());
  EXPECT_NE(d.daemon->log().find("tls certificates mode=self-signed"), std::string::npos) << d.daemon->log();
  EXPECT_NE(d.daemon->log().find("tls=true"), std::string::npos);
  // The certificate may be read by anyone, as clients are handed it anyway; the key is for its
  // owner alone.
  EXPECT_EQ(fileMode(d.tmp.join("data/tls.crt")), 0644);
  EXPECT_EQ(fileMode(d.tmp.join("data/tls.key")), 0600);

  // The self-signed certificate verifies for 127.0.0.1 and localhost.
  for (const std::string name : {"127.0.0.1", "localhost"}) {
    // Both rounds reach the same port; what changes is the name the client asks for and verifies
    // in the certificate.
    HttpsOptions o = d.as(d.ca());
    o.serverName = name;
    auto r = httpsRequest(d.port, "GET", "/api/me", {}, o);
    ASSERT_TRUE(r.ok) << name << ": " << r.failure;
    EXPECT_EQ(r.status, 200);
  }

  // An unknown route and a missing machine are in the list so that error answers are compared too,
  // and "/" adds a page that is not JSON.
  const std::vector<std::string> targets = {
      "/api/me",  "/api/vms",   "/api/jobs?page=1&page_size=5", "/api/networks", "/api/host",
      "/api/tls", "/api/nope",  "/api/vms/nonexistent",         "/api/docs/openapi.json", "/"};
  for (const auto& target : targets) {
    SCOPED_TRACE(target);
    // The document itself is no operation of the document.
    const bool checked = target != "/api/docs/openapi.json";
    // The direct httpsRequest call leaves out the check against the document, and get() includes
    // it.
    auto h1 = checked ? d.get(target) : httpsRequest(d.port, "GET", target, {}, d.as(d.ca()));
    auto h2 = checked ? d.get(target, true) : httpsRequest(d.port, "GET", target, {}, d.as(d.ca(), true));
    ASSERT_TRUE(h1.ok && h2.ok) << h1.failure << " / " << h2.failure;
    // 11 means HTTP/1.1. Without the two version checks, a client that quietly fell back would
    // compare one protocol with itself.
    EXPECT_EQ(h1.version, 11);
    EXPECT_EQ(h2.version, 2);
    EXPECT_EQ(h1.status, h2.status);
    EXPECT_EQ(h1.contentType, h2.contentType);
    if (target != "/api/tls") EXPECT_EQ(h1.body, h2.body);  // the view's journal may move on
  }
  // Without credentials, over both.
  for (bool http2 : {false, true}) {
    // The options carry no Authorization header. The trust file is still needed, or the handshake
    // would fail before any 401 could arrive.
    auto r = request(d.port, "GET", "/api/me", {}, {.http2 = http2, .caFile = d.ca()});
    ASSERT_TRUE(r.ok) << r.failure;
    EXPECT_EQ(r.status, 401);
  }
  // A body over HTTP/2: an API key is made and works.
  auto made = request(d.port, "POST", "/api/me/api-keys", R"({"name":"over-h2"})", d.as(d.ca(), true));
  ASSERT_TRUE(made.ok) << made.failure;
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(made.version, 2);
  // The body breaks off after the colon, so it is not valid JSON; over HTTP/2 this must give a
  // normal 400 and not a broken stream.
  auto bad = request(d.port, "POST", "/api/me/api-keys", R"({"name":)", d.as(d.ca(), true));
  ASSERT_TRUE(bad.ok);
  EXPECT_EQ(bad.status, 400);

  // A client that trusts something else refuses the daemon's certificate.
  auto other = pem::selfSigned("other.example.com");
  ASSERT_TRUE(other);
  writeText(d.tmp.join("other.pem"), other->certPEM);
  // The trust file is a well-formed certificate, just not the daemon's, so the failure comes from
  // trust and not from an unreadable file.
  EXPECT_FALSE(httpsRequest(d.port, "GET", "/api/me", {}, d.as(d.tmp.join("other.pem"))).ok);
  EXPECT_EQ(d.daemon->stop(SIGTERM, 15s), 0) << d.daemon->log();
}

// The trust file shows which certificate is being presented: a request succeeds with the matching
// one and fails in the handshake with the other. The same daemon runs from start to end.
TEST(ServeTLS, CertificatesSwitchThroughTheAPIOnTheNextHandshake) {
  TlsDaemon d;
  ASSERT_NO_FATAL_FAILURE(d.start());
  auto uploaded = pem::selfSigned("uploaded.example.com");
  auto stranger = pem::selfSigned("stranger.example.com");
  // The stranger contributes just its key, to build a pair that does not belong together.
  ASSERT_TRUE(uploaded && stranger);
  const std::string uploadedCA = d.tmp.join("uploaded.pem");
  writeText(uploadedCA, uploaded->certPEM);
  // Copied aside so that the later steps compare against the certificate served at the start,
  // whatever happens to the file in the data directory.
  const std::string fallbackPEM = readText(d.ca());
  const std::string fallbackCA = d.tmp.join("fallback.pem");
  writeText(fallbackCA, fallbackPEM);

  auto view = d.get("/api/tls");
  ASSERT_EQ(view.status, 200) << view.body;
  json v = json::parse(view.body);
  EXPECT_EQ(v["mode"], "self-signed");
  EXPECT_EQ(v["locked"], false);
  EXPECT_EQ(v["acme"]["http_addr"], ":80");
  // No ACME domains are configured, so the fallback stands alone; with a domain, the ACME test
  // below finds that entry at index 1.
  ASSERT_EQ(v["certificates"].size(), 1u);
  EXPECT_EQ(v["certificates"][0]["name"], "fallback");
  EXPECT_EQ(v["certificates"][0]["ready"], true);

  // A key that is not the certificate's: refused, nothing changes.
  auto r = request(d.port, "PUT", "/api/tls",
                   json{{"mode", "file"}, {"cert_pem", uploaded->certPEM}, {"key_pem", stranger->keyPEM}}.dump(),
                   d.as(fallbackCA));
  ASSERT_TRUE(r.ok) << r.failure;
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(errorText(r),
            "invalid tls settings: certificate and key: private key does not match the certificate");
  // Still reachable with the old trust file, so the refused upload did not replace what is served.
  EXPECT_TRUE(httpsRequest(d.port, "GET", "/api/me", {}, d.as(fallbackCA)).ok);

  // The uploaded pair: the next handshake presents it, over HTTP/2 as well.
  r = request(d.port, "PUT", "/api/tls",
              json{{"mode", "file"}, {"cert_pem", uploaded->certPEM}, {"key_pem", uploaded->keyPEM}}.dump(),
              d.as(fallbackCA, true));
  ASSERT_TRUE(r.ok) << r.failure;
  // This answer travels over a connection made under the old certificate, which is why the request
  // trusted the fallback file. Requests after it have to trust the uploaded one.
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body)["mode"], "file");
  EXPECT_EQ(json::parse(r.body)["cert_pem"], uploaded->certPEM);
  EXPECT_EQ(r.body.find("PRIVATE KEY"), std::string::npos) << "the key is never shown";
  // Both halves are needed: success with the new file shows the switch, and failure with the old
  // one shows that the fallback is no longer presented. Repeating it covers both protocols.
  for (bool http2 : {false, true}) {
    auto now = httpsRequest(d.port, "GET", "/api/me", {}, d.as(uploadedCA, http2));
    EXPECT_TRUE(now.ok) << now.failure;
    EXPECT_FALSE(httpsRequest(d.port, "GET", "/api/me", {}, d.as(fallbackCA, http2)).ok);
  }
  EXPECT_EQ(fileMode(d.tmp.join("data/tls/custom.key")), 0600);
  // The choice is also written to the config file, which refers to the certificate by its file
  // name.
  EXPECT_NE(readText(d.tmp.join("data/config.yaml")).find("custom.crt"), std::string::npos);

  // Viewers may look but not change.
  auto added = runKiln({"--data-dir", d.tmp.join("data"), "user", "add", "viewer1", "--password", "viewer-pass-123",
                        "--role", "viewer"},
                       {"KILN_WORKDIR=" + d.tmp.join("run")});
  // The account is added by a separate process in the daemon's data directory; the running daemon
  // must accept its login right away.
  ASSERT_EQ(added.status, 0) << added.err;
  auto signIn = request(d.port, "POST", "/api/login", json{{"username", "viewer1"}, {"password", "viewer-pass-123"}}.dump(),
                        {.caFile = uploadedCA});
  ASSERT_EQ(signIn.status, 200) << signIn.body;
  HttpsOptions viewer{.caFile = uploadedCA,
                      .headers = {"Authorization: Bearer " + json::parse(signIn.body)["token"].get<std::string>()}};
  EXPECT_EQ(request(d.port, "GET", "/api/tls", {}, viewer).status, 200);
  // The body is one the admin may send, as the last step shows, so the 403 is due to the role and
  // not to the content.
  EXPECT_EQ(request(d.port, "PUT", "/api/tls", R"({"mode":"self-signed"})", viewer).status, 403);

  // Malformed bodies.
  for (const std::string body : {R"({"mode":1})", R"({"mode":"acme","acme":[]})", R"({"mode":"file","extra":1})"}) {
    // All three bodies are valid JSON with the wrong shape: a number for the mode, an array where
    // an object belongs, and an unknown field. They are sent as admin, so the role cannot be what
    // refuses them.
    auto bad = request(d.port, "PUT", "/api/tls", body, d.as(uploadedCA));
    EXPECT_EQ(bad.status, 400) << body;
    EXPECT_EQ(errorText(bad), "invalid request") << body;
  }

  // Back to the self-signed certificate, without a restart.
  r = request(d.port, "PUT", "/api/tls", R"({"mode":"self-signed"})", d.as(uploadedCA));
  ASSERT_EQ(r.status, 200) << r.body;
  // Success with the copy taken at the start shows that the original certificate is back, not a
  // newly made one.
  EXPECT_TRUE(httpsRequest(d.port, "GET", "/api/me", {}, d.as(fallbackCA)).ok);
  EXPECT_EQ(d.daemon->stop(SIGTERM, 15s), 0) << d.daemon->log();
}

TEST(ServeTLS, CommandLineCertificateLocksTheSettings) {
  TempDir files;
  auto given = pem::selfSigned("given.example.com");
  ASSERT_TRUE(given);
  writeText(files.join("c.pem"), given->certPEM);
  writeText(files.join("k.pem"), given->keyPEM);
  TlsDaemon d;
  // The login of start() trusts the data directory's certificate: give it
  // the same one.
  ASSERT_EQ(::mkdir(d.tmp.join("data").c_str(), 0700), 0);
  writeText(d.ca(), given->certPEM);
  // These arguments replace the default --tls of start(), so the certificate and key options are
  // what selects HTTPS here.
  ASSERT_NO_FATAL_FAILURE(d.start({"--tls-cert", files.join("c.pem"), "--tls-key", files.join("k.pem")}));
  EXPECT_NE(d.daemon->log().find("tls certificates mode=file"), std::string::npos) << d.daemon->log();
  auto view = d.get("/api/tls");
  ASSERT_EQ(view.status, 200);
  EXPECT_EQ(json::parse(view.body)["locked"], true);
  // Sent as admin with a valid body, so the conflict comes from the lock. A change accepted here
  // would contradict the options the daemon was started with.
  auto r = request(d.port, "PUT", "/api/tls", R"({"mode":"self-signed"})", d.as(d.ca()));
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(errorText(r), "tls is set by --tls-cert and --tls-key on the command line");
  EXPECT_EQ(d.daemon->stop(SIGTERM, 15s), 0) << d.daemon->log();

  // Plain HTTP: no provider.
  TempDir plain;
  // Started without any TLS option, so this daemon speaks plain HTTP and is driven with login and
  // call instead of the HTTPS helpers.
  Daemon p(plain, {"--reconcile=false"}, kPassword);
  uint16_t port = p.waitReady();
  ASSERT_NE(port, 0) << p.log();
  const std::string token = tokenOf(login(port, "admin", kPassword));
  // Reading is refused like changing: with TLS off there are no settings to show. The PUT body is
  // valid, so it is not the cause of the 409.
  for (const auto& [method, body] : std::vector<std::pair<std::string, std::string>>{{"GET", ""}, {"PUT", R"({"mode":"self-signed"})"}}) {
    auto a = call(port, method, "/api/tls", body, token);
    EXPECT_EQ(a.status, 409) << method;
    EXPECT_EQ(errorOf(a), "tls is disabled");
  }
  // A daemon without TLS must not create a certificate it has no use for.
  EXPECT_FALSE(std::filesystem::exists(plain.join("data/tls.crt")));
}

// ACME through the daemon: pebble validates the daemon's own challenge
// port; the certificate is served on the next handshake for the name, and
// a CA that refuses leaves the fallback served and its words in the view.
TEST(ServeTLS, ACMECertificateFromARealCA) {
  // Each round builds its own CA, directory and daemon, so nothing issued in the first can help
  // the second.
  for (bool refusing : {false, true}) {
    SCOPED_TRACE(refusing ? "a CA that refuses" : "a CA that issues");
    // Chosen before either side starts because both need the number: pebble connects to it to
    // validate the name, and the daemon listens on it through http_addr.
    const uint16_t challenge = freeLoopbackPort();
    Pebble::Options po{.httpPort = challenge};
    // The CA now demands an external account binding, which the config file below does not supply,
    // so it turns the daemon away. The whole struct is assigned anew, hence the repeated port.
    if (refusing) po = {.httpPort = challenge, .eabRequired = true, .eabKeys = {{"kid-1", "zWNDZM6eQGHWpSRTPal5eIUYFTu7EajVIoguysqZ9wG44nMEtx3MUAsUDkMTQ12W"}}};
    Pebble pebble(po);
    if (!pebble.available()) GTEST_SKIP() << pebble.skipReason();
    ASSERT_TRUE(pebble.start()) << pebble.error();
    TlsDaemon d;
    ASSERT_EQ(::mkdir(d.tmp.join("data").c_str(), 0700), 0);
    // Written before the start because the daemon takes its ACME settings from this file as it
    // comes up. The ca entry names the file that vouches for pebble's own HTTPS endpoint.
    writeText(d.tmp.join("data/config.yaml"),
              fmt::format("tls:\n  acme:\n    directory: {}\n    domains: [kiln-test.example.com]\n"
                          "    http_addr: 127.0.0.1:{}\n    ca: {}\n",
                          pebble.directoryURL(), challenge, pebble.caFile()));
    ASSERT_NO_FATAL_FAILURE(d.start());
    EXPECT_NE(d.daemon->log().find("tls certificates mode=acme"), std::string::npos);
    json cert;
    // Issuing runs in the background, so the view is polled: 600 rounds with 100 ms between them,
    // about a minute at most. It stops at a ready certificate or at the first error text, which
    // covers both rounds of the outer loop.
    for (int i = 0; i < 600; ++i) {
      auto v = d.get("/api/tls");
      ASSERT_EQ(v.status, 200) << v.body;
      // Index 0 is the fallback, so the single configured domain is found at index 1.
      cert = json::parse(v.body)["certificates"][1];
      if (cert["ready"] == true || !cert["error"].get<std::string>().empty()) break;
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(cert["name"], "kiln-test.example.com");
    const std::string root = d.tmp.join("pebble-root.pem");
    writeText(root, pebble.issuingRoot());
    HttpsOptions byName = d.as(root);
    // The name sent in the handshake selects the certificate. Without it the daemon would present
    // the fallback, which this root does not vouch for.
    byName.serverName = "kiln-test.example.com";
    if (!refusing) {
      ASSERT_EQ(cert["ready"], true) << cert.dump() << d.daemon->log();
      EXPECT_NE(cert["issuer"].get<std::string>().find("Pebble"), std::string::npos);
      auto r = httpsRequest(d.port, "GET", "/api/me", {}, byName);
      ASSERT_TRUE(r.ok) << r.failure;
      EXPECT_EQ(r.status, 200);
      // Name and trust stay as they are, so this request differs from the one before in protocol
      // alone.
      byName.http2 = true;
      r = httpsRequest(d.port, "GET", "/api/me", {}, byName);
      ASSERT_TRUE(r.ok) << r.failure;
      EXPECT_EQ(r.version, 2);
      // Other names, and no name, get the fallback.
      EXPECT_TRUE(httpsRequest(d.port, "GET", "/api/me", {}, d.as(d.ca())).ok);
    } else {
      EXPECT_EQ(cert["ready"], false);
      // The CA's own term has to reach the view, so that an administrator can see why no
      // certificate came.
      EXPECT_NE(cert["error"].get<std::string>().find("externalAccountBinding"), std::string::npos) << cert.dump();
      // The daemon has just the fallback to present for this name, and pebble's root did not issue
      // it, so the handshake fails on the client's side.
      EXPECT_FALSE(httpsRequest(d.port, "GET", "/api/me", {}, byName).ok);
      HttpsOptions fallback = d.as(d.ca());
      fallback.serverName = "localhost";
      EXPECT_TRUE(httpsRequest(d.port, "GET", "/api/me", {}, fallback).ok);
    }
    EXPECT_EQ(d.daemon->stop(SIGTERM, 15s), 0) << d.daemon->log();
  }
}

TEST(TlsStatus, PrintsEveryConfiguredCertificate) {
  TempDir tmp;
  const std::string data = tmp.join("data");
  const std::vector<std::string> env = {"KILN_WORKDIR=" + tmp.join("run")};
  // The buffer starts as zeros and its last byte is kept out of the call, so the name is
  // terminated even when it had to be cut.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  // The issuer of a self-signed certificate is its own subject, here the machine's name, or
  // localhost when that is empty.
  const std::string issuer = std::string("CN=") + (host[0] ? host : "localhost");

  // A fresh data directory: the fallback pair is made and reported.
  auto r = runKiln({"--data-dir", data, "tls", "status"}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  // 3652 days are ten years with two leap days. Just the year is taken from this date, and the
  // pattern below accepts any month and day.
  const auto expires = std::chrono::system_clock::now() + std::chrono::hours(24 * 3652);
  std::time_t t = std::chrono::system_clock::to_time_t(expires);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char year[8];
  std::strftime(year, sizeof year, "%Y", &tm);
  // The name column is 30 wide with two spaces after it: "fallback" takes 8, so 22 blanks fill the
  // column.
  std::regex line("fallback {22}  self-signed  expires " + std::string(year) + R"(-\d\d-\d\d  issuer )" + issuer + "\n");
  EXPECT_TRUE(std::regex_match(r.out, line)) << r.out;
  EXPECT_EQ(fileMode(data + "/tls.key"), 0600);

  // ACME domains without certificates yet are pending; the fallback comes
  // first.
  writeText(data + "/config.yaml",
            "tls:\n  acme:\n    directory: https://127.0.0.1:1/dir\n    domains: [a.example.com, B.Example.com.]\n");
  r = runKiln({"--data-dir", data, "tls", "status"}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  auto lines = split(r.out, '\n');
  // Three certificates give four pieces, because the newline at the end leaves an empty last one.
  ASSERT_EQ(lines.size(), 4u) << r.out;
  EXPECT_TRUE(lines[0].starts_with("fallback                        self-signed  expires ")) << lines[0];
  EXPECT_EQ(lines[1], "a.example.com                   acme         pending");
  // The file says "B.Example.com."; the name is listed in lower case and without the final dot.
  EXPECT_EQ(lines[2], "b.example.com                   acme         pending");

  // Settings that cannot be read, or that are invalid.
  writeText(data + "/config.yaml", "tls: [\n");
  r = runKiln({"--data-dir", data, "tls", "status"}, env);
  EXPECT_EQ(r.status, 1);
  // The list in the file is never closed. The message names the path, and its ending is left open
  // because the parser supplies it.
  EXPECT_TRUE(r.err.starts_with("kiln: read " + data + "/config.yaml: yaml: ")) << r.err;
  writeText(data + "/config.yaml", "tls:\n  cert: /nonexistent.pem\n");
  r = runKiln({"--data-dir", data, "tls", "status"}, env);
  EXPECT_EQ(r.status, 1);
  // The certificate file does not exist, yet the message is about the missing key: the pair is
  // checked for completeness before any file is opened.
  EXPECT_EQ(r.err, "kiln: certificate and key must be set together\n");
}

}  // namespace
}  // namespace kiln::test
