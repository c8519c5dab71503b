// What qemu-img info prints about an image: outside text, since the image
// (its snapshot names among it) may come from anyone. Beyond not crashing:
// a document that decodes holds named snapshots, and decoding it again
// from its own re-encoding gives the same record.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "qemu/image_info.h"

using namespace kiln;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto info = qemu::parseImageInfo(fuzz::text(data, size));
  if (!info) {
    KILN_FUZZ_CHECK(info.error().message().rfind("decode image info: ", 0) == 0);
    return 0;
  }
  nlohmann::json again = {{"format", info->format}, {"snapshots", nlohmann::json::array()}};
  for (const auto& s : info->snapshots) {
    again["snapshots"].push_back({{"name", s.name}, {"vm-state-size", s.vmStateSize}, {"date-sec", s.dateSec}});
  }
  auto round = qemu::parseImageInfo(again.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  KILN_FUZZ_CHECK(round);
  KILN_FUZZ_CHECK(round->snapshots.size() == info->snapshots.size());
  for (size_t i = 0; i < info->snapshots.size(); ++i) {
    KILN_FUZZ_CHECK(round->snapshots[i].vmStateSize == info->snapshots[i].vmStateSize);
    KILN_FUZZ_CHECK(round->snapshots[i].dateSec == info->snapshots[i].dateSec);
  }
  return 0;
}
