// The JSON body rules of the API: readJSON with and without known keys,
// over parseJSON and its nesting cap.
//
// Beyond not crashing: an accepted body is one object whose nesting is
// within the cap and that survives copying and serialising; the cap
// refuses exactly what nests too deep (nlohmann's own verdict on the text
// must agree with parseJSON's otherwise); and the known-keys form accepts
// a subset of what the plain form does.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/json_io.h"
#include "core/json.h"
#include "fuzz_support.h"

namespace {

using nlohmann::json;

// The nesting depth of `value`, measured without recursion.
int depthOf(const json& value) {
  int deepest = 0;
  std::vector<std::pair<const json*, int>> todo{{&value, 0}};
  while (!todo.empty()) {
    auto [v, d] = todo.back();
    todo.pop_back();
    if (!v->is_structured()) continue;
    deepest = std::max(deepest, d + 1);
    for (const auto& child : *v) todo.emplace_back(&child, d + 1);
  }
  return deepest;
}

void checkParse(std::string_view text) {
  auto parsed = kiln::parseJSON(text);
  const bool tooDeep = !parsed && parsed.error().message().find("nested deeper") != std::string::npos;
  if (parsed) {
    KILN_FUZZ_CHECK(json::accept(text));
    KILN_FUZZ_CHECK(depthOf(*parsed) <= kiln::kMaxJSONDepth);
    // Copy, compare and serialise: the recursive operations the cap guards.
    json copy = *parsed;
    KILN_FUZZ_CHECK(copy == *parsed);
    auto again = kiln::parseJSON(copy.dump());
    KILN_FUZZ_CHECK(again && *again == *parsed);
    auto ordered = kiln::parseOrderedJSON(text);
    KILN_FUZZ_CHECK(ordered && ordered->dump().size() > 0);
  } else if (!tooDeep) {
    KILN_FUZZ_CHECK(!json::accept(text));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = kiln::fuzz::text(data, size);
  checkParse(text);

  kiln::api::Request req;
  req.method = "POST";
  req.body = std::string(text);
  auto plain = kiln::api::readJSON(req);
  auto known = kiln::api::readJSON(req, {"name", "cpus", "tags", "disks"});
  if (known) KILN_FUZZ_CHECK(plain && *plain == *known);
  if (plain) {
    KILN_FUZZ_CHECK(plain->is_object());
    KILN_FUZZ_CHECK(depthOf(*plain) <= kiln::kMaxJSONDepth);
    // Handlers copy bodies into job payloads and serialise them.
    json payload{{"action", "vm.create"}, {"vm", *plain}};
    KILN_FUZZ_CHECK(!payload.dump().empty());
    // Nested objects are checked with the same rule.
    for (const auto& [key, value] : plain->items()) {
      if (value.is_object()) (void)kiln::api::rejectUnknownKeys(value, {"name", "size_gib"});
    }
  }
  return 0;
}
