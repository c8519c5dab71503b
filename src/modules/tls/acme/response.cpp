/*
 * Turns the bodies of ACME answers into checked structs. The JSON parsers start in parseObject(),
 * which bounds size and depth, then read members through text() and url(); the first bad member
 * fails the whole parse with an error that names the resource. Problem documents are handled more
 * softly: problemOf() and parseProblem() answer nullopt instead of an error. Certificate chains
 * are PEM, not JSON, and go through splitPEM(). Nothing here keeps state between calls.
 */
#include "modules/tls/acme/response.h"

#include <charconv>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/text.h"

namespace kiln::modules::tls::acme {

namespace {

using nlohmann::json;

// ACME resources nest a few levels at most.
constexpr int kMaxDepth = 16;
// 1048576 bytes, for JSON bodies and certificate chains alike.
constexpr size_t kMaxBody = 1 << 20;
// Ten certificates pass, an eleventh fails the chain.
constexpr size_t kMaxChain = 10;

Result<json> parseObject(std::string_view body, std::string_view what) {
  // Checked before parsing, so an oversized body costs no parser work.
  if (body.size() > kMaxBody) return failf("acme: {} larger than {}", what, formatLimit(kMaxBody));
  auto parsed = parseJSON(body, kMaxDepth);
  if (!parsed) return fail(parsed.error().wrap(fmt::format("acme: {}", what)));
  if (!parsed->is_object()) return failf("acme: {}: not a JSON object", what);
  return std::move(*parsed);
}

// A string member: absent gives "" when optional, a wrong type or an
// oversized text always fails.
Result<std::string> text(const json& obj, const char* key, std::string_view what, bool required,
                         size_t max = kMaxText) {
  auto it = obj.find(key);
  // An explicit null counts as absent.
  if (it == obj.end() || it->is_null()) {
    if (required) return failf("acme: {}: missing \"{}\"", what, key);
    return std::string();
  }
  if (!it->is_string()) return failf("acme: {}: \"{}\" is not a string", what, key);
  const auto& s = it->get_ref<const std::string&>();
  // The limit is inclusive and counts bytes: with max 64, a text of 64 passes and one of 65 fails.
  if (s.size() > max) return failf("acme: {}: \"{}\" too long", what, key);
  // A required member must also be non-empty. An optional one may be "", which the caller cannot
  // tell from absent.
  if (required && s.empty()) return failf("acme: {}: empty \"{}\"", what, key);
  return s;
}

Result<std::string> url(const json& obj, const char* key, std::string_view what, bool required) {
  auto s = KILN_TRY(text(obj, key, what, required, kMaxURL));
  // "" gets here only for an optional URL and means there is none.
  if (!s.empty() && !validURL(s)) return failf("acme: {}: \"{}\" is not an http(s) URL", what, key);
  return s;
}

// Three outcomes: an absent or null "error" gives an empty optional, a readable one gives the
// problem, and anything else is a failure.
Result<std::optional<Problem>> optionalProblem(const json& obj, std::string_view what) {
  auto it = obj.find("error");
  if (it == obj.end() || it->is_null()) return std::optional<Problem>();
  auto p = problemOf(*it);
  if (!p) return failf("acme: {}: malformed \"error\"", what);
  return p;
}

// The dns value of an identifier object.
Result<std::string> identifierOf(const json& id, std::string_view what) {
  if (!id.is_object()) return failf("acme: {}: identifier is not an object", what);
  auto type = KILN_TRY(text(id, "type", what, true));
  // 253 is the longest a DNS name can be in text form.
  auto value = KILN_TRY(text(id, "value", what, true, 253));
  if (type != "dns") return failf("acme: {}: identifier type {} is not dns", what, quote(type));
  return value;
}

Result<Challenge> challengeOf(const json& obj, std::string_view what) {
  if (!obj.is_object()) return failf("acme: {}: challenge is not an object", what);
  Challenge c;
  c.type = KILN_TRY(text(obj, "type", what, true, 64));
  c.url = KILN_TRY(url(obj, "url", what, true));
  c.status = KILN_TRY(text(obj, "status", what, true, 64));
  // A challenge without a token is accepted, but a token that is there must be well formed.
  c.token = KILN_TRY(text(obj, "token", what, false, kMaxToken));
  if (!c.token.empty() && !validToken(c.token)) return failf("acme: {}: malformed challenge token", what);
  c.error = KILN_TRY(optionalProblem(obj, what));
  return c;
}

}  // namespace

bool validURL(std::string_view u) {
  if (u.size() > kMaxURL) return false;
  std::string_view rest;
  if (u.starts_with("https://"))
    rest = u.substr(8);
  else if (u.starts_with("http://"))
    rest = u.substr(7);
  else
    return false;
  for (char c : u) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative and pass for
    // control characters. Spaces, controls and non-ASCII bytes are all refused.
    auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7f) return false;
  }
  const size_t end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, end);
  // A host must be there, and no user information in front of it.
  if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
  // ":443" is a port without a host.
  return authority[0] != ':';
}

// The base64url alphabet without padding. It has no '/' and no '.', so a token is always a single
// path segment.
bool validToken(std::string_view token) {
  if (token.empty() || token.size() > kMaxToken) return false;
  for (char c : token) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// With both members it reads "detail (type)"; with one missing, the other stands alone.
std::string Problem::text() const {
  if (detail.empty()) return type;
  if (type.empty()) return detail;
  return fmt::format("{} ({})", detail, type);
}

// Compares the end only, so "urn:ietf:params:acme:error:badNonce" matches whatever its namespace,
// while a bare "badNonce" without the colon does not.
bool Problem::badNonce() const { return hasSuffix(type, ":badNonce"); }

// Needs at least one of "type" and "detail", and each that is present must be a string. {} is no
// problem document; other members are ignored.
std::optional<Problem> problemOf(const json& value) {
  if (!value.is_object()) return std::nullopt;
  Problem p;
  bool any = false;
  for (auto [key, field] : {std::pair{"type", &p.type}, std::pair{"detail", &p.detail}}) {
    auto it = value.find(key);
    if (it == value.end()) continue;
    if (!it->is_string()) return std::nullopt;
    // Long details are cut: they end up in errors and the journal.
    *field = it->get<std::string>().substr(0, kMaxText);
    if (!validUTF8(*field)) return std::nullopt;
    any = true;
  }
  if (!any) return std::nullopt;
  return p;
}

// Oversized, unparsable and unfitting bodies all give nullopt, so a caller learns only that there
// is no readable problem. problemOf() itself refuses values that are not objects.
std::optional<Problem> parseProblem(std::string_view body) {
  if (body.size() > kMaxBody) return std::nullopt;
  auto parsed = parseJSON(body, kMaxDepth);
  if (!parsed) return std::nullopt;
  return problemOf(*parsed);
}

Result<Directory> parseDirectory(std::string_view body) {
  constexpr std::string_view what = "directory";
  auto obj = KILN_TRY(parseObject(body, what));
  Directory d;
  d.newNonce = KILN_TRY(url(obj, "newNonce", what, true));
  d.newAccount = KILN_TRY(url(obj, "newAccount", what, true));
  d.newOrder = KILN_TRY(url(obj, "newOrder", what, true));
  if (auto meta = obj.find("meta"); meta != obj.end() && !meta->is_null()) {
    if (!meta->is_object()) return fail("acme: directory: \"meta\" is not an object");
    // Absent or null leaves the member of Directory at its default.
    if (auto ear = meta->find("externalAccountRequired"); ear != meta->end() && !ear->is_null()) {
      if (!ear->is_boolean()) return fail("acme: directory: \"externalAccountRequired\" is not a boolean");
      d.externalAccountRequired = ear->get<bool>();
    }
  }
  return d;
}

Result<Order> parseOrder(std::string_view body) {
  constexpr std::string_view what = "order";
  auto obj = KILN_TRY(parseObject(body, what));
  Order o;
  o.status = KILN_TRY(text(obj, "status", what, true, 64));
  o.finalize = KILN_TRY(url(obj, "finalize", what, true));
  // Optional, because a CA names the certificate only once it has been issued.
  o.certificate = KILN_TRY(url(obj, "certificate", what, false));
  o.error = KILN_TRY(optionalProblem(obj, what));
  auto ids = obj.find("identifiers");
  // An empty list fails here, whereas an empty "authorizations" below is accepted.
  if (ids == obj.end() || !ids->is_array() || ids->empty() || ids->size() > kMaxEntries) {
    return fail("acme: order: \"identifiers\" is not a list of 1 to 100 identifiers");
  }
  for (const auto& id : *ids) o.identifiers.push_back(KILN_TRY(identifierOf(id, what)));
  auto authz = obj.find("authorizations");
  if (authz == obj.end() || !authz->is_array() || authz->size() > kMaxEntries) {
    return fail("acme: order: \"authorizations\" is not a list of at most 100 URLs");
  }
  for (const auto& a : *authz) {
    // The type test must come first: get_ref throws on a value that is not a string.
    if (!a.is_string() || !validURL(a.get_ref<const std::string&>())) {
      return fail("acme: order: an authorization is not an http(s) URL");
    }
    o.authorizations.push_back(a.get<std::string>());
  }
  return o;
}

Result<Challenge> parseChallenge(std::string_view body) {
  auto obj = KILN_TRY(parseObject(body, "challenge"));
  // The same checks as for a challenge inside an authorization, so both forms obey one set of
  // rules.
  return challengeOf(obj, "challenge");
}

Result<Authorization> parseAuthorization(std::string_view body) {
  constexpr std::string_view what = "authorization";
  auto obj = KILN_TRY(parseObject(body, what));
  Authorization a;
  a.status = KILN_TRY(text(obj, "status", what, true, 64));
  auto id = obj.find("identifier");
  // A null identifier passes this test and is refused by identifierOf() as not being an object.
  if (id == obj.end()) return fail("acme: authorization: missing \"identifier\"");
  a.identifier = KILN_TRY(identifierOf(*id, what));
  auto chals = obj.find("challenges");
  if (chals == obj.end() || !chals->is_array() || chals->size() > kMaxEntries) {
    return fail("acme: authorization: \"challenges\" is not a list of at most 100 challenges");
  }
  // One malformed challenge fails the whole authorization.
  for (const auto& c : *chals) a.challenges.push_back(KILN_TRY(challengeOf(c, what)));
  return a;
}

Result<std::string> parseAccountStatus(std::string_view body) {
  auto obj = KILN_TRY(parseObject(body, "account"));
  return text(obj, "status", "account", true, 64);
}

// Cuts the text into its blocks in order, with only white space allowed around them. What stands
// between the BEGIN and END lines is not decoded. Blank text gives an empty list, not an error.
Result<std::vector<PemBlock>> splitPEM(std::string_view text, size_t maxBlocks) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kDashes = "-----";
  std::vector<PemBlock> blocks;
  std::string_view rest = text;
  while (true) {
    rest = trimSpace(rest);
    if (rest.empty()) break;
    if (!rest.starts_with(kBegin)) return fail("unexpected text outside a PEM block");
    // In "-----BEGIN CERTIFICATE-----" the prefix takes 11 characters and the next dashes start at
    // 22, which leaves the 11 letters of the label.
    const size_t labelEnd = rest.find(kDashes, kBegin.size());
    if (labelEnd == std::string_view::npos || labelEnd - kBegin.size() > 64) return fail("malformed PEM block");
    const std::string label(rest.substr(kBegin.size(), labelEnd - kBegin.size()));
    const std::string end = "-----END " + label + "-----";
    const size_t endAt = rest.find(end);
    if (endAt == std::string_view::npos) return fail("unterminated PEM block");
    const std::string_view block = rest.substr(0, endAt + end.size());
    // A second BEGIN inside the block means the first one lost its END line and the search ran on
    // to that of a later block.
    if (block.find(kBegin, kBegin.size()) != std::string_view::npos) return fail("unterminated PEM block");
    if (blocks.size() == maxBlocks) return failf("more than {} PEM blocks", maxBlocks);
    // The block ends at its last dash, so the newline is put back.
    blocks.push_back({label, std::string(block) + "\n"});
    // Each pass removes a whole block, so the loop comes to an end.
    rest.remove_prefix(block.size());
  }
  return blocks;
}

Result<std::vector<std::string>> parseChain(std::string_view body) {
  if (body.size() > kMaxBody) return failf("acme: certificate chain larger than {}", formatLimit(kMaxBody));
  auto blocks = splitPEM(body, kMaxChain);
  if (!blocks) return fail(blocks.error().wrap("acme: certificate chain"));
  std::vector<std::string> certs;
  for (auto& b : *blocks) {
    if (b.label != "CERTIFICATE") return failf("acme: certificate chain: unexpected {} block", quote(b.label));
    certs.push_back(std::move(b.text));
  }
  // An empty body gets this far, since splitPEM() accepts blank text.
  if (certs.empty()) return fail("acme: certificate chain: no certificate");
  return certs;
}

// Reads a Retry-After given in seconds. With a max of 60, "120" gives 60 and "0" or "-5" give 1.
// An HTTP date, "120s" or a number too large for long long gives the fallback.
std::chrono::seconds retryAfter(std::string_view header, std::chrono::seconds fallback, std::chrono::seconds max) {
  header = trimSpace(header);
  long long n = 0;
  auto [ptr, ec] = std::from_chars(header.data(), header.data() + header.size(), n);
  std::chrono::seconds wait = fallback;
  if (!header.empty() && ec == std::errc() && ptr == header.data() + header.size()) wait = std::chrono::seconds(n);
  // The fallback is held to the same range. A max below one second is raised to one, because
  // std::clamp needs its lower bound not to exceed the upper.
  return std::clamp(wait, std::chrono::seconds(1), std::max(max, std::chrono::seconds(1)));
}

}  // namespace kiln::modules::tls::acme
