// VM and network manifests: YAML as a user writes it or a manifest file
// holds it, decoded and validated as the stores do.
//
// Beyond not crashing: a manifest that decodes is written back as YAML
// and decodes again to the same manifest (nothing is lost or changed on
// the way to disk and back).
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "model/validate.h"
#include "model/yaml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kiln::model;
  const std::string_view text = kiln::fuzz::text(data, size);
  if (auto vm = vmFromYAML(text)) {
    (void)validate(*vm);
    auto again = vmFromYAML(toYAML(*vm));
    KILN_FUZZ_CHECK(again && *again == *vm);
  }
  if (auto net = networkFromYAML(text)) {
    (void)validate(*net);
    auto again = networkFromYAML(toYAML(*net));
    KILN_FUZZ_CHECK(again && *again == *net);
  }
  return 0;
}
