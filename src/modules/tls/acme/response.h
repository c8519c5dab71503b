// Reading what the CA answers: every response is outside input. Bodies are
// parsed with the nesting cap of core/json.h and must be objects; every
// field the client uses is checked for its type and size; every URL must be
// an absolute http or https URL. Nothing here touches the network or disk.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "modules/tls/acme/transport.h"

namespace kiln::modules::tls::acme {

// The longest URL, token, nonce and text field the client accepts.
inline constexpr size_t kMaxURL = 2048;
inline constexpr size_t kMaxToken = 256;
inline constexpr size_t kMaxText = 4096;
// The most authorizations of an order and challenges of an authorization.
inline constexpr size_t kMaxEntries = 100;

// True for an absolute "http://" or "https://" URL with a host and no
// white space or control characters, at most kMaxURL bytes.
bool validURL(std::string_view url);
// True for a non-empty base64url text of at most kMaxToken bytes (tokens,
// nonces).
bool validToken(std::string_view token);

// An RFC 7807 problem document.
struct Problem {
  std::string type;
  std::string detail;
  // "detail (type)", or the type alone when there is no detail.
  std::string text() const;
  bool badNonce() const;
};
// The problem of a JSON body; nullopt when it is no JSON object, or has
// neither a string `type` nor a string `detail`.
std::optional<Problem> parseProblem(std::string_view body);
// The problem inside an already parsed value (a challenge's `error`).
std::optional<Problem> problemOf(const nlohmann::json& value);

struct Directory {
  std::string newNonce, newAccount, newOrder;
  bool externalAccountRequired = false;
};
Result<Directory> parseDirectory(std::string_view body);

struct Order {
  std::string status;
  std::vector<std::string> identifiers;  // the dns values
  std::vector<std::string> authorizations;
  std::string finalize;
  std::string certificate;  // empty until the order is valid
  std::optional<Problem> error;
};
Result<Order> parseOrder(std::string_view body);

struct Challenge {
  std::string type;
  std::string url;
  std::string status;
  std::string token;  // empty for types that have none
  std::optional<Problem> error;
};
Result<Challenge> parseChallenge(std::string_view body);

struct Authorization {
  std::string status;
  std::string identifier;  // the dns value
  std::vector<Challenge> challenges;
};
Result<Authorization> parseAuthorization(std::string_view body);

// The status of an account resource.
Result<std::string> parseAccountStatus(std::string_view body);

// The PEM blocks of a text, each with its label ("CERTIFICATE") and its
// whole text ending in a line feed; fails on any text outside the blocks
// and on more than `maxBlocks` blocks. Does not decode the blocks.
struct PemBlock {
  std::string label;
  std::string text;
};
Result<std::vector<PemBlock>> splitPEM(std::string_view text, size_t maxBlocks);

// A PEM certificate chain as the CA sends it: one or more CERTIFICATE
// blocks (nothing else but white space around them), at most 10.
Result<std::vector<std::string>> parseChain(std::string_view body);

// The wait a Retry-After header asks for (delay-seconds only), bounded to
// [1 s, max]; `fallback` when absent or not a number.
std::chrono::seconds retryAfter(std::string_view header, std::chrono::seconds fallback, std::chrono::seconds max);

}  // namespace kiln::modules::tls::acme
