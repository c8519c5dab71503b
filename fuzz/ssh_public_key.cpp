// The SSH public key check: any text an account sends as a key, held
// against the regular expression the API document gives for it.
//
// Beyond not crashing: for every text a JSON body can carry (valid UTF-8),
// the check accepts exactly what the documented pattern matches, and what
// it keeps is the text without its surrounding white space, on one line,
// accepted again as it stands.
#include <cstddef>
#include <cstdint>
#include <regex>
#include <string>

#include "auth/validate.h"
#include "core/text.h"
#include "fuzz_support.h"

namespace {

const std::regex& documented() {
  static const std::regex pattern{std::string(kiln::auth::kSSHPublicKeyPattern)};
  return pattern;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // std::regex recurses per character: longer texts would only test its
  // stack. The length limit itself is the unit tests'.
  if (size > 4096) return 0;
  const std::string_view text = kiln::fuzz::text(data, size);
  auto key = kiln::auth::CheckSSHPublicKey(text);
  if (!kiln::validUTF8(text)) {
    KILN_FUZZ_CHECK(!key);
    return 0;
  }
  const bool matches = std::regex_search(text.begin(), text.end(), documented());
  KILN_FUZZ_CHECK(key.has_value() == matches);
  if (key) {
    KILN_FUZZ_CHECK(*key == kiln::trimSpace(text));
    KILN_FUZZ_CHECK(key->find('\n') == std::string::npos);
    auto again = kiln::auth::CheckSSHPublicKey(*key);
    KILN_FUZZ_CHECK(again && *again == *key);
  } else {
    KILN_FUZZ_CHECK(key.error().message() == "a complete SSH public key is required");
  }
  return 0;
}
