// A private ACME CA for tests: Debian's pebble on 127.0.0.1, with
// pebble-challtestsrv as its DNS server answering every A query with
// 127.0.0.1, so that any name validates against a challenge server the test
// runs on loopback.
//
//   kiln::test::Pebble ca({.httpPort = challengePort});
//   if (!ca.available()) GTEST_SKIP() << ca.skipReason();
//   ASSERT_TRUE(ca.start()) << ca.error();
//   ... ca.directoryURL(), ca.caFile() (trust for talking to pebble),
//       ca.issuingRoot() (to verify the chains pebble issues) ...
//
// pebble's own listener uses a certificate from a throwaway CA made here
// (caFile()). Both processes die with the test process (even when it
// crashes) and are stopped by the destructor.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "modules/tls/acme/transport.h"
#include "platform/process.h"
#include "support/testsupport.h"

namespace kiln::test {

// A certificate authority made for one test, and server certificates it
// signs. PEM texts; P-256 keys.
class TestCA {
 public:
  TestCA() {
    key_ = newKey();
    cert_ = X509_new();
    setup(cert_, "kiln test ca", key_, 365);
    X509_set_issuer_name(cert_, X509_get_subject_name(cert_));
    addExt(cert_, cert_, NID_basic_constraints, "critical,CA:TRUE");
    addExt(cert_, cert_, NID_key_usage, "critical,keyCertSign,cRLSign");
    X509_sign(cert_, key_, EVP_sha256());
  }
  ~TestCA() {
    X509_free(cert_);
    EVP_PKEY_free(key_);
  }
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  std::string certPEM() const { return pem(cert_); }

  struct Issued {
    std::string certPEM;
    std::string keyPEM;
  };
  // A server certificate for `san` ("DNS:localhost,IP:127.0.0.1").
  Issued issue(const std::string& commonName, const std::string& san) const {
    EVP_PKEY* key = newKey();
    X509* cert = X509_new();
    setup(cert, commonName, key, 30);
    X509_set_issuer_name(cert, X509_get_subject_name(cert_));
    addExt(cert_, cert, NID_basic_constraints, "critical,CA:FALSE");
    addExt(cert_, cert, NID_ext_key_usage, "serverAuth");
    addExt(cert_, cert, NID_subject_alt_name, san);
    X509_sign(cert, key_, EVP_sha256());
    Issued out{pem(cert), keyPEM(key)};
    X509_free(cert);
    EVP_PKEY_free(key);
    return out;
  }

 private:
  static EVP_PKEY* newKey() { return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"); }
  static void setup(X509* cert, const std::string& cn, EVP_PKEY* key, int days) {
    X509_set_version(cert, 2);
    BIGNUM* serial = BN_new();
    BN_rand(serial, 64, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
    BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert));
    BN_free(serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400L * days);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                               0);
    X509_set_pubkey(cert, key);
  }
  static void addExt(X509* issuer, X509* cert, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  static std::string pem(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    return drain(bio);
  }
  static std::string keyPEM(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    return drain(bio);
  }
  static std::string drain(BIO* bio) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
  }

  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
};

class Pebble {
 public:
  struct Options {
    // The port pebble sends HTTP-01 validations to (on the resolved
    // address 127.0.0.1).
    uint16_t httpPort = 80;
    // External account binding: required, and the accepted key ids with
    // their base64url-encoded HMAC keys.
    bool eabRequired = false;
    std::map<std::string, std::string> eabKeys;
    // Percentage of valid nonces pebble rejects as bad (pebble's own
    // default is 5; tests want it deterministic unless they test it).
    int nonceReject = 0;
    // Percentage of valid authorizations pebble reuses in new orders.
    int authzReuse = 50;
  };

  explicit Pebble(Options options) : options_(std::move(options)) {}
  ~Pebble() { stop(); }
  Pebble(const Pebble&) = delete;
  Pebble& operator=(const Pebble&) = delete;

  static constexpr const char* kPebble = "/usr/bin/pebble";
  static constexpr const char* kChallTestSrv = "/usr/bin/pebble-challtestsrv";

  bool available() const { return ::access(kPebble, X_OK) == 0 && ::access(kChallTestSrv, X_OK) == 0; }
  std::string skipReason() const {
    return "pebble is not installed (apt-get install pebble gives /usr/bin/pebble and /usr/bin/pebble-challtestsrv)";
  }

  // Starts both processes and waits until pebble answers its directory.
  bool start() {
    dnsPort_ = freeLoopbackPort();
    const uint16_t dnsManagement = freeLoopbackPort();
    acmePort_ = freeLoopbackPort();
    managementPort_ = freeLoopbackPort();
    const uint16_t tlsPort = freeLoopbackPort();

    writeText(caFile(), ca_.certPEM());
    auto issued = ca_.issue("localhost", "DNS:localhost,IP:127.0.0.1");
    writeText(dir_.join("pebble.crt"), issued.certPEM);
    writeText(dir_.join("pebble.key"), issued.keyPEM);
    nlohmann::json config{{"pebble",
                           {{"listenAddress", "127.0.0.1:" + std::to_string(acmePort_)},
                            {"managementListenAddress", "127.0.0.1:" + std::to_string(managementPort_)},
                            {"certificate", dir_.join("pebble.crt")},
                            {"privateKey", dir_.join("pebble.key")},
                            {"httpPort", options_.httpPort},
                            {"tlsPort", tlsPort},
                            {"ocspResponderURL", ""},
                            {"externalAccountBindingRequired", options_.eabRequired},
                            {"externalAccountMACKeys", options_.eabKeys}}}};
    writeText(dir_.join("pebble.json"), config.dump(2));

    const std::string loopback = "127.0.0.1:";
    dns_ = launch(kChallTestSrv,
                  {"-defaultIPv4", "127.0.0.1", "-defaultIPv6", "", "-http01", "", "-https01", "", "-tlsalpn01", "",
                   "-dns01", loopback + std::to_string(dnsPort_), "-management",
                   loopback + std::to_string(dnsManagement)},
                  {}, dir_.join("challtestsrv.log"));
    if (dns_ <= 0) return false;
    pebble_ = launch(kPebble,
                     {"-dnsserver", loopback + std::to_string(dnsPort_), "-config", dir_.join("pebble.json")},
                     {"PEBBLE_VA_NOSLEEP=1", "PEBBLE_WFE_NONCEREJECT=" + std::to_string(options_.nonceReject),
                      "PEBBLE_AUTHZREUSE=" + std::to_string(options_.authzReuse)},
                     dir_.join("pebble.log"));
    if (pebble_ <= 0) return false;

    auto transport = modules::tls::acme::curlTransport({.caFile = caFile(), .timeout = std::chrono::seconds(5)});
    if (!transport) return failed(transport.error().message());
    transport_ = *transport;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string last;
    while (std::chrono::steady_clock::now() < until) {
      if (!alive(dns_)) return failed("pebble-challtestsrv exited: " + readText(dir_.join("challtestsrv.log")));
      if (!alive(pebble_)) return failed("pebble exited: " + readText(dir_.join("pebble.log")));
      auto resp = transport_->exchange(Context::background(), {"GET", directoryURL(), {}, ""});
      if (resp && resp->status == 200) {
        auto root = transport_->exchange(Context::background(), {"GET", managementURL() + "/roots/0", {}, ""});
        if (root && root->status == 200) {
          root_ = root->body;
          return true;
        }
      }
      last = resp ? "status " + std::to_string(resp->status) : resp.error().message();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return failed("pebble did not answer its directory: " + last + "\n" + readText(dir_.join("pebble.log")));
  }

  // Stops both processes (also done by the destructor).
  void stop() {
    for (pid_t* pid : {&pebble_, &dns_}) {
      if (*pid <= 0) continue;
      ::kill(*pid, SIGTERM);
      int status = 0;
      bool gone = false;
      for (int i = 0; i < 50 && !gone; ++i) {
        gone = ::waitpid(*pid, &status, WNOHANG) == *pid;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (!gone) {
        ::kill(*pid, SIGKILL);
        ::waitpid(*pid, &status, 0);
      }
      *pid = -1;
    }
  }

  const std::string& error() const { return error_; }
  std::string directoryURL() const { return "https://127.0.0.1:" + std::to_string(acmePort_) + "/dir"; }
  std::string managementURL() const { return "https://127.0.0.1:" + std::to_string(managementPort_); }
  // The PEM root of pebble's own listener (its directory, its management).
  std::string caFile() const { return dir_.join("ca.pem"); }
  // The PEM root that pebble's issued chains lead to.
  const std::string& issuingRoot() const { return root_; }
  // The mock DNS server's address, "127.0.0.1:<port>".
  std::string dnsServer() const { return "127.0.0.1:" + std::to_string(dnsPort_); }
  std::string pebbleLog() const { return readText(dir_.join("pebble.log")); }

 private:
  bool failed(std::string why) {
    error_ = std::move(why);
    return false;
  }
  static bool alive(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == 0; }

  // The program, killed when this test process ends (setpriv's parent
  // death signal), its output in `log`.
  pid_t launch(const std::string& program, std::vector<std::string> args, std::vector<std::string> env,
               const std::string& log) {
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::vector<std::string> all{"--pdeathsig", "KILL", "--", program};
    all.insert(all.end(), args.begin(), args.end());
    platform::SpawnOptions opts;
    opts.program = "setpriv";
    opts.args = std::move(all);
    opts.outputFd = fd;
    opts.env = std::move(env);
    opts.newSession = false;
    opts.dir = dir_.path();
    auto pid = platform::spawn(opts);
    ::close(fd);
    if (!pid) {
      error_ = pid.error().message();
      return -1;
    }
    return *pid;
  }

  Options options_;
  TempDir dir_;
  TestCA ca_;
  pid_t dns_ = -1;
  pid_t pebble_ = -1;
  uint16_t dnsPort_ = 0, acmePort_ = 0, managementPort_ = 0;
  std::shared_ptr<modules::tls::acme::Transport> transport_;
  std::string root_;
  std::string error_;
};

}  // namespace kiln::test
