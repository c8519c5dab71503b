// The Butane (flatcar 1.1.0) to Ignition (3.4.0) translator: a document a
// user writes, translated both indented and compact.
//
// Beyond not crashing: a fatal report comes without a configuration; any
// other outcome gives a configuration that is one JSON object of
// Ignition's version, and the two layouts hold the same document.
#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "fuzz_support.h"
#include "provision/butane.h"

namespace {

using namespace kiln;
using namespace kiln::provision;

// The configuration of a translation that is not fatal, parsed.
std::optional<nlohmann::json> translate(std::string_view yaml, bool pretty) {
  auto r = TranslateButane(yaml, {.pretty = pretty});
  if (!r) return std::nullopt;
  (void)r->report.toString();
  if (r->report.isFatal()) {
    KILN_FUZZ_CHECK(r->config.empty());
    return std::nullopt;
  }
  auto config = parseJSON(r->config);
  KILN_FUZZ_CHECK(config && config->is_object());
  KILN_FUZZ_CHECK(config->value("/ignition/version"_json_pointer, std::string()) == kIgnitionVersion);
  return std::move(*config);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view yaml = fuzz::text(data, size);
  auto pretty = translate(yaml, true);
  auto compact = translate(yaml, false);
  KILN_FUZZ_CHECK(pretty.has_value() == compact.has_value());
  if (pretty) KILN_FUZZ_CHECK(*pretty == *compact);
  return 0;
}
