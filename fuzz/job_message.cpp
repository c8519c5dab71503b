// A job's queued message as the runner reads it back from the database:
// the envelope (id, action, target beside the payload's fields), then the
// VM module's payloads decoded from the fields.
//
// Beyond not crashing: an envelope that decodes survives encoding and
// decoding again unchanged, and a payload that decodes writes fields that
// decode to a payload writing the same fields.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "jobs/job.h"
#include "modules/vm/payloads.h"

namespace {

using kiln::jobs::Fields;

// fromFields(f) -> toFields -> fromFields -> toFields: both writes agree.
template <typename P>
void checkPayload(const Fields& fields) {
  auto p = P::fromFields(fields);
  if (!p) return;
  Fields once = Fields::object();
  p->toFields(once);
  auto again = P::fromFields(once);
  KILN_FUZZ_CHECK(again.has_value());
  Fields twice = Fields::object();
  again->toFields(twice);
  KILN_FUZZ_CHECK(once == twice);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto envelope = kiln::jobs::decodeEnvelope(kiln::fuzz::text(data, size));
  if (!envelope) return 0;
  auto back = kiln::jobs::decodeEnvelope(kiln::jobs::encodeEnvelope(*envelope));
  KILN_FUZZ_CHECK(back.has_value());
  KILN_FUZZ_CHECK(back->ID == envelope->ID && back->Action == envelope->Action && back->Target == envelope->Target);
  KILN_FUZZ_CHECK(back->fields == envelope->fields);
  checkPayload<kiln::modules::vm::CreateVM>(envelope->fields);
  checkPayload<kiln::modules::vm::Reboot>(envelope->fields);
  checkPayload<kiln::modules::vm::SetGuestSetup>(envelope->fields);
  return 0;
}
