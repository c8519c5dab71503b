// The journaling transport (transport.h).
#include <mutex>
#include <set>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "api/http.h"
#include "core/json.h"
#include "core/text.h"
#include "modules/tls/acme/response.h"
#include "modules/tls/acme/transport.h"

namespace kiln::modules::tls::acme {

// The first matching header wins. A missing header and one with an empty value both give an empty
// view, and a found value points into `headers`, so it is only good until that entry changes.
std::string_view HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (api::equalFold(k, name)) return v;
  return {};
}

void HttpResponse::removeHeader(std::string_view name) {
  std::erase_if(headers, [&](const auto& h) { return api::equalFold(h.first, name); });
}

namespace {

using nlohmann::json;

// What one journal key remembers at most; past it the memory starts over
// (a message may then show again, the transport's memory stays bounded).
constexpr size_t kMaxRemembered = 10000;

// A string member of an object, "" for anything else.
std::string str(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// "<detail>", or the problem's type when the detail is empty.
std::string problemMessage(const Problem& p) { return p.detail.empty() ? p.type : p.detail; }

// Passes each request to `inner_` and reads the JSON answers on their way back. Earlier answers
// teach it which order a finalize URL belongs to and which domain a challenge URL proves; later
// ones are completed and journaled with that.
class JournalingTransport final : public Transport {
 public:
  JournalingTransport(std::shared_ptr<Transport> inner, JournalFn journal)
      : inner_(std::move(inner)), journal_(std::move(journal)) {}

  Result<HttpResponse> exchange(const Context& ctx, const HttpRequest& req) override {
    auto resp = inner_->exchange(ctx, req);
    if (!resp) return resp;
    // "application/problem+json" passes this test too. A PEM certificate chain does not and goes
    // back untouched.
    if (resp->header("Content-Type").find("json") == std::string_view::npos) return resp;
    // The body is whole and may change below: its length is the body's own.
    resp->removeHeader("Content-Length");

    // Refusals do not go through once(), so each one is journaled. A badNonce problem is left out
    // of the journal but still returned. The domain is "" unless the request went to a known
    // challenge URL.
    if (resp->status < 200 || resp->status > 299) {
      if (auto p = parseProblem(resp->body); p && !p->badNonce()) {
        journal(Level::Error, domainOf(req.url), "ca refused the request: " + problemMessage(*p));
      }
      return resp;
    }

    auto parsed = parseJSON(resp->body, kMaxJSONDepth);
    {
      // The lock must end with this block: the journaling below takes `mu_` again, and a
      // std::mutex cannot be locked twice by one thread.
      std::lock_guard lock(mu_);
      if (auto order = finalizeToOrder_.find(req.url);
          order != finalizeToOrder_.end() && resp->header("Location").empty()) {
        resp->headers.emplace_back("Location", order->second);
      }
    }
    if (!parsed || !parsed->is_object()) return resp;
    json& body = *parsed;

    const std::string finalize = str(body, "finalize");
    if (!finalize.empty()) {
      // A new order names its URL in Location; an order fetched from its own URL may not, and then
      // the request URL serves. Example: Location /order/7 with finalize /order/7/finalize is
      // remembered, and a later answer from /order/7/finalize without a Location gets /order/7.
      std::string location(resp->header("Location"));
      if (location.empty()) location = req.url;
      // Without a known order, the answer to a finalize request would map the URL to itself.
      if (location != finalize) {
        std::lock_guard lock(mu_);
        if (finalizeToOrder_.size() >= kMaxRemembered) finalizeToOrder_.clear();
        finalizeToOrder_[finalize] = location;
      }
    }

    // Must run before the challenges are filtered, so that errors of the dropped types still reach
    // the journal.
    journalResource(req.url, body);

    if (body.contains("identifier") && body.contains("challenges")) {
      // The caller sees http-01 challenges only, and the list may end up empty. The body is
      // written anew, so its length differs from the one the server announced.
      auto& challenges = body["challenges"];
      if (challenges.is_array()) {
        json kept = json::array();
        for (auto& c : challenges)
          if (c.is_object() && str(c, "type") == "http-01") kept.push_back(std::move(c));
        challenges = std::move(kept);
        resp->body = body.dump();
      }
    }
    return resp;
  }

 private:
  void journal(Level level, std::string domain, std::string message) {
    // Called without `mu_` held, so a slow callback does not block other exchanges.
    if (journal_) journal_(level, std::move(domain), std::move(message));
  }

  // Journals the message unless its key was journaled before.
  void once(const std::string& key, Level level, const std::string& domain, const std::string& message) {
    {
      std::lock_guard lock(mu_);
      if (seen_.size() >= kMaxRemembered) seen_.clear();
      // Test and insert are one step under the lock: of two threads with the same key, one
      // journals.
      if (!seen_.insert(key).second) return;
    }
    journal(level, domain, message);
  }

  std::string domainOf(const std::string& url) {
    std::lock_guard lock(mu_);
    auto it = challengeDomain_.find(url);
    // A copy, as another thread may clear the map once the lock is gone.
    return it == challengeDomain_.end() ? std::string() : it->second;
  }

  void challengeFailure(const std::string& url, const std::string& type, const json& error,
                        const std::string& domain) {
    auto p = problemOf(error);
    if (!p) return;
    // The key holds only the challenge URL, so a failure seen both in the authorization and in the
    // challenge itself shows once.
    once("failed\n" + url, Level::Error, domain, type + " challenge failed: " + problemMessage(*p));
  }

  // Tells the resource by its members, in this order: "identifier" means an authorization,
  // "finalize" an order, "type" a challenge. Other bodies journal nothing.
  void journalResource(const std::string& url, const json& body) {
    const std::string status = str(body, "status");
    if (auto id = body.find("identifier"); id != body.end()) {
      const std::string domain = id->is_object() ? str(*id, "value") : std::string();
      if (auto chals = body.find("challenges"); chals != body.end() && chals->is_array()) {
        for (const auto& c : *chals) {
          if (!c.is_object()) continue;
          const std::string curl = str(c, "url");
          if (curl.empty()) continue;
          {
            std::lock_guard lock(mu_);
            if (challengeDomain_.size() >= kMaxRemembered) challengeDomain_.clear();
            challengeDomain_[curl] = domain;
          }
          if (auto err = c.find("error"); err != c.end()) challengeFailure(curl, str(c, "type"), *err, domain);
        }
      }
      // A pending authorization stays silent; only these two outcomes are journaled.
      if (status == "valid" || status == "invalid") {
        once("authz\n" + url + "\n" + status, status == "invalid" ? Level::Error : Level::Info, domain,
             "authorization " + status);
      }
      return;
    }
    if (const std::string finalize = str(body, "finalize"); !finalize.empty()) {
      if (status.empty()) return;
      std::string domains;
      if (auto ids = body.find("identifiers"); ids != body.end() && ids->is_array()) {
        for (const auto& id : *ids) {
          if (!id.is_object()) continue;
          if (!domains.empty()) domains += ", ";
          domains += str(id, "value");
        }
      }
      // Keyed by the finalize URL, which names the order whichever URL answered. Three polls that
      // all say "processing" give one entry.
      once("order\n" + finalize + "\n" + status, status == "invalid" ? Level::Error : Level::Info, domains,
           "order " + status);
      return;
    }
    if (const std::string type = str(body, "type"); !type.empty()) {
      const std::string domain = domainOf(url);
      // A readable error takes the place of the plain status entry; a null or malformed one falls
      // through to it.
      if (auto err = body.find("error"); err != body.end() && problemOf(*err)) {
        challengeFailure(url, type, *err, domain);
        return;
      }
      if (status.empty()) return;
      once("challenge\n" + url + "\n" + status, status == "invalid" ? Level::Error : Level::Info, domain,
           type + " challenge " + status);
    }
  }

  std::shared_ptr<Transport> inner_;
  JournalFn journal_;
  std::mutex mu_;
  std::unordered_map<std::string, std::string> finalizeToOrder_;
  std::unordered_map<std::string, std::string> challengeDomain_;
  std::set<std::string> seen_;
};

}  // namespace

std::shared_ptr<Transport> journalingTransport(std::shared_ptr<Transport> inner, JournalFn journal) {
  return std::make_shared<JournalingTransport>(std::move(inner), std::move(journal));
}

}  // namespace kiln::modules::tls::acme
