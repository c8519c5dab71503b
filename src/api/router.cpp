/*
 * Finds the handler for a method and path by comparing them segment by segment with each
 * registered pattern. Patterns are split once, when added, and a path once per lookup; a lookup
 * scans the routes, keeps the most specific one for the method, then binds its parameters or
 * gathers the methods for a 405. A match points into the route list, which a later add may
 * reallocate, so the routes must be complete before lookups begin.
 */
#include "api/router.h"

#include <algorithm>

#include "core/text.h"

namespace kiln::api {

namespace {

// The segments of a path (after its leading '/'), as views into it.
std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> out;
  out.reserve(8);
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (;;) {
    size_t slash = path.find('/');
    // Without a further slash this takes the rest. "/a/" gives "a" and "", so it does not match
    // the pattern "/a".
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    path.remove_prefix(slash + 1);
  }
}

bool isParam(std::string_view seg) { return seg.size() > 2 && seg.front() == '{' && seg.back() == '}'; }

}  // namespace

void Router::add(std::string method, std::string pattern, Handler handler, RouteTraits traits) {
  std::vector<std::string> segments;
  // Copied into strings, since the views would dangle once the pattern is gone.
  for (auto seg : splitPath(pattern)) segments.emplace_back(seg);
  Entry e{std::move(method), pattern, std::move(segments), std::move(handler), traits};
  routes_.push_back(std::move(e));
}

std::vector<std::string> Router::endpoints() const {
  std::vector<std::string> out;
  for (const auto& e : routes_) out.push_back(e.method + " " + e.pattern);
  return out;
}

Router::Match Router::match(std::string_view method, std::string_view path) const {
  auto segments = splitPath(path);
  Match best;
  const Entry* bestEntry = nullptr;
  // True when `a` is more specific than `b`: at the first segment where one
  // is literal and the other a parameter, the literal one wins.
  auto moreSpecific = [](const Entry& a, const Entry& b) {
    for (size_t i = 0; i < a.segments.size() && i < b.segments.size(); ++i) {
      bool pa = isParam(a.segments[i]), pb = isParam(b.segments[i]);
      if (pa != pb) return !pa;
    }
    return false;
  };
  auto pathMatches = [&](const Entry& e) {
    if (e.segments.size() != segments.size()) return false;
    for (size_t i = 0; i < segments.size(); ++i) {
      if (isParam(e.segments[i]) ? segments[i].empty() : e.segments[i] != segments[i]) return false;
    }
    return true;
  };
  bool pathKnown = false;
  for (const auto& e : routes_) {
    if (!pathMatches(e)) continue;
    pathKnown = true;
    if (e.method != method) continue;
    // A tie keeps the route registered first.
    if (bestEntry && !moreSpecific(e, *bestEntry)) continue;
    bestEntry = &e;
  }
  // The methods of the path matter only for a 405.
  if (!bestEntry && pathKnown) {
    for (const auto& e : routes_) {
      if (pathMatches(e) && std::ranges::find(best.allowed, e.method) == best.allowed.end()) {
        best.allowed.push_back(e.method);
      }
    }
  }
  if (bestEntry) {
    best.handler = &bestEntry->handler;
    best.traits = bestEntry->traits;
    for (size_t i = 0; i < segments.size(); ++i) {
      const auto& seg = bestEntry->segments[i];
      // Strips the braces: "{id}" binds under "id". The value stays percent-encoded, just as it
      // stood in the path.
      if (isParam(seg)) best.params[seg.substr(1, seg.size() - 2)] = std::string(segments[i]);
    }
  }
  return best;
}

}  // namespace kiln::api
