// Guest agent reply framing and decoding: the bytes an agent sends after
// the client's synchronisation, taken as the client takes them. Everything
// up to the agent's 0xFF delimiter is skipped; then each line is a reply
// (at most the line limit long), decoded to its return value or QEMU's
// error, and each return value is offered to the decoders of the
// information commands.
//
// Beyond not crashing: the outcome is the same however the bytes arrive
// (all at once, byte by byte, in pieces of 7), both with the real 1 MiB
// line limit and with one small enough for the input to reach; no line
// handed on is longer than the limit or holds a line feed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "qemu/qmp.h"
#include "vm/guest_agent.h"

namespace {

using nlohmann::json;
using namespace kiln;
using namespace kiln::vm;

template <typename T>
std::string verdict(const Result<T>& r) {
  return r ? "ok" : r.error().message();
}

std::vector<std::string> decode(std::string_view bytes, size_t piece, size_t maxLine) {
  QGAReader reader(maxLine);
  std::vector<std::string> out;
  bool synced = false;
  for (std::string_view p : fuzz::pieces(bytes, piece)) {
    reader.feed(p);
    if (!synced) {
      if (!reader.skipToDelimiter()) continue;
      synced = true;
      out.push_back("synchronised");
    }
    for (;;) {
      auto line = reader.nextLine();
      if (!line) {
        out.push_back("failed: " + line.error().message());
        return out;
      }
      if (!*line) break;
      KILN_FUZZ_CHECK((*line)->size() <= maxLine);
      KILN_FUZZ_CHECK((*line)->find('\n') == std::string::npos);
      auto value = decodeGuestAgentReply(**line);
      if (!value) {
        if (value.error().is(&qemu::kQMPRefused)) KILN_FUZZ_CHECK(value.error().message().starts_with("qmp "));
        out.push_back("error: " + value.error().message());
        continue;
      }
      out.push_back("return " + value->dump());
      out.push_back("osinfo " + verdict(decodeGuestOSInfo(*value)));
      out.push_back("interfaces " + verdict(decodeGuestInterfaces(*value)));
      out.push_back("filesystems " + verdict(decodeGuestFilesystems(*value)));
    }
  }
  out.push_back(synced ? "waiting for a line" : "waiting for the delimiter");
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes = fuzz::text(data, size);
  for (size_t limit : {kGuestAgentMaxLine, size_t{48}}) {
    fuzz::checkReadsAgree(bytes, [limit](std::string_view b, size_t piece) { return decode(b, piece, limit); });
  }
  return 0;
}
