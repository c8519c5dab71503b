// What the ACME client reads from its CA: the resource parsers, the
// problem reader, the certificate chain and cache entry readers, and the
// journaling transport over a scripted answer (no network, no disk).
//
// The first byte picks the status and Content-Type of the scripted answer;
// the rest is its body. Beyond not crashing: whatever the parsers accept
// holds only http(s) URLs and well-formed tokens, and an authorization the
// journaling transport passes on offers nothing but http-01 challenges.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "fuzz_support.h"
#include "modules/tls/acme/client.h"
#include "modules/tls/acme/response.h"
#include "modules/tls/acme/transport.h"

namespace {

using namespace kiln::modules::tls::acme;

class Scripted final : public Transport {
 public:
  HttpResponse answer;
  kiln::Result<HttpResponse> exchange(const kiln::Context&, const HttpRequest&) override { return answer; }
};

void checkParsers(std::string_view body) {
  if (auto d = parseDirectory(body)) {
    KILN_FUZZ_CHECK(validURL(d->newNonce) && validURL(d->newAccount) && validURL(d->newOrder));
  }
  if (auto o = parseOrder(body)) {
    KILN_FUZZ_CHECK(validURL(o->finalize));
    KILN_FUZZ_CHECK(o->certificate.empty() || validURL(o->certificate));
    KILN_FUZZ_CHECK(!o->identifiers.empty() && o->identifiers.size() <= kMaxEntries);
    for (const auto& a : o->authorizations) KILN_FUZZ_CHECK(validURL(a));
  }
  if (auto a = parseAuthorization(body)) {
    for (const auto& c : a->challenges) {
      KILN_FUZZ_CHECK(validURL(c.url));
      KILN_FUZZ_CHECK(c.token.empty() || validToken(c.token));
    }
  }
  if (auto c = parseChallenge(body)) KILN_FUZZ_CHECK(validURL(c->url));
  (void)parseAccountStatus(body);
  if (auto p = parseProblem(body)) KILN_FUZZ_CHECK(!p->type.empty() || !p->detail.empty());
  if (auto chain = parseChain(body)) {
    KILN_FUZZ_CHECK(!chain->empty());
    for (const auto& c : *chain) KILN_FUZZ_CHECK(c.starts_with("-----BEGIN CERTIFICATE-----"));
  }
  if (auto entry = parseCacheEntry(body)) KILN_FUZZ_CHECK(!entry->keyPEM.empty() && !entry->chainPEM.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view body = kiln::fuzz::text(data + 1, size - 1);
  checkParsers(body);

  static constexpr int kStatuses[] = {200, 201, 400, 403, 404, 500};
  auto inner = std::make_shared<Scripted>();
  inner->answer.status = kStatuses[data[0] % 6];
  inner->answer.headers = {{"Content-Type", (data[0] & 0x40) ? "application/json" : "text/plain"},
                           {"Content-Length", std::to_string(body.size())}};
  if (data[0] & 0x80) inner->answer.headers.emplace_back("Location", "https://ca.test/order/1");
  inner->answer.body = std::string(body);
  size_t entries = 0;
  auto transport = journalingTransport(inner, [&](Level, std::string, std::string message) {
    KILN_FUZZ_CHECK(!message.empty());
    ++entries;
  });
  // The same answer for an order, its finalize URL and a challenge: the
  // finalize repair and the once-per-key memory get exercised together.
  for (const char* url : {"https://ca.test/order/1", "https://ca.test/finalize/1", "https://ca.test/chal/1"}) {
    auto resp = transport->exchange(kiln::Context::background(), {"POST", url, {}, "{}"});
    KILN_FUZZ_CHECK(resp.has_value());
    if (resp->body != body) {
      // Only an authorization is re-encoded, keeping http-01 alone.
      auto parsed = kiln::parseJSON(resp->body);
      KILN_FUZZ_CHECK(parsed && parsed->is_object());
      for (const auto& c : (*parsed)["challenges"]) KILN_FUZZ_CHECK(c["type"] == "http-01");
      KILN_FUZZ_CHECK(resp->header("Content-Length").empty());
    }
    checkParsers(resp->body);
  }
  return 0;
}
