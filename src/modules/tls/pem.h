// PEM and X.509 helpers of the certificate manager, over OpenSSL.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace kiln::modules::tls::pem {

// The type of every PEM block in `text` ("CERTIFICATE", "EC PRIVATE KEY",
// ...), and whether each parses (certificates only; other blocks count as
// parsed).
struct Block {
  std::string type;
  bool parsed = false;
};
std::vector<Block> blocks(std::string_view text);

// The issuer (RFC 2253 string form) and end of validity of the first
// certificate in `text`.
struct CertInfo {
  std::string issuer;
  std::chrono::system_clock::time_point notAfter;
};
Result<CertInfo> firstCertificate(std::string_view text);

// A new ECDSA P-256 key and a self-signed server certificate for it:
// common name `host`, DNS names "localhost" and `host`, IP addresses
// 127.0.0.1 and ::1, valid from an hour ago for ten years. The key as a
// SEC 1 "EC PRIVATE KEY" block and the certificate as a "CERTIFICATE" one.
struct Pair {
  std::string keyPEM, certPEM;
};
Result<Pair> selfSigned(const std::string& host);

// An EAB key: unpadded URL-safe Base64, trailing "=" removed first;
// nullopt when it does not decode.
std::optional<std::string> decodeEABKey(std::string_view text);

// RFC 3339 in UTC, to the second.
std::string rfc3339(std::chrono::system_clock::time_point t);

}  // namespace kiln::modules::tls::pem
