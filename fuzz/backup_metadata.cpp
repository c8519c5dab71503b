// A backup's metadata.json as the listing reads it back (the file may have
// been edited or damaged by hand), its times, and the retention rules over
// what it gives.
//
// Beyond not crashing: a record that decodes writes JSON that decodes to
// the same record; a created_at that parses names an instant whose UTC
// form parses to the same second; the expired backups are a subset of the
// listed ones, in their order.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "modules/backups/backups.h"
#include "modules/backups/retention.h"

namespace backups = kiln::modules::backups;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = kiln::fuzz::text(data, size);
  auto parsed = backups::parseMetadata(text);
  if (!parsed) return 0;
  auto again = backups::parseMetadata(backups::toJSON(*parsed).dump());
  KILN_FUZZ_CHECK(again.has_value());
  KILN_FUZZ_CHECK(*again == *parsed);

  if (auto nanos = backups::parseRFC3339(parsed->created_at)) {
    auto back = backups::parseRFC3339(backups::rfc3339UTC(*nanos));
    KILN_FUZZ_CHECK(back.has_value());
    int64_t secs = *nanos / 1000000000 - (*nanos % 1000000000 < 0 ? 1 : 0);
    KILN_FUZZ_CHECK(*back == secs * 1000000000);
  }

  // The record three times over, under its own name and two others; the
  // limits from its size.
  std::vector<backups::BackupInfo> list = {*parsed, *parsed, *parsed};
  list[1].timestamp += "-b";
  list[2].timestamp = "20250101-000000.000000000-" + list[2].timestamp;
  const int n = static_cast<int>(parsed->size_bytes % 3);
  auto expired = backups::expiredBackups(list, {.KeepLast = n, .KeepDaily = n - 1, .KeepWeekly = 1});
  size_t at = 0;
  for (const auto& id : expired) {
    while (at < list.size() && list[at].timestamp != id) ++at;
    KILN_FUZZ_CHECK(at < list.size());
    ++at;
  }
  return 0;
}
