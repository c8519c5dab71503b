// QMP reply framing and decoding: the bytes QEMU writes on a monitor
// connection, taken as the client takes them. The stream decoder finds the
// messages (the first is the greeting); each later message is classified
// as a reply, an error reply (the connection goes on) or an event, and a
// decoding failure ends the stream.
//
// Beyond not crashing: the outcome is the same however the bytes arrive
// (all at once, byte by byte, in pieces of 7), both with the real message
// limit and with one small enough for the input to reach; a decoding
// failure is final; every message is an object and serialises again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "qemu/qmp.h"

namespace {

using nlohmann::json;
using namespace kiln;
using namespace kiln::qemu;

// What the client makes of `bytes`, one line per step.
std::vector<std::string> decode(std::string_view bytes, size_t piece, size_t maxMessage) {
  QMPDecoder decoder(maxMessage);
  std::vector<std::string> out;
  bool greeting = true;
  for (std::string_view p : fuzz::pieces(bytes, piece)) {
    decoder.feed(p);
    for (;;) {
      auto next = decoder.next();
      if (!next) {
        KILN_FUZZ_CHECK(next.error().is(&kQMPUnknown));
        auto again = decoder.next();
        KILN_FUZZ_CHECK(!again && again.error().message() == next.error().message());
        out.push_back("failed: " + next.error().message());
        return out;
      }
      if (!*next) break;
      json msg = std::move(**next);
      KILN_FUZZ_CHECK(msg.is_object());
      if (greeting) {
        greeting = false;
        out.push_back("greeting " + msg.dump());
        continue;
      }
      auto kind = classifyQMPMessage(msg);
      if (!kind) {
        const bool refused = kind.error().is(&kQMPRefused);
        KILN_FUZZ_CHECK(refused != kind.error().is(&kQMPUnknown));
        out.push_back((refused ? "refused: " : "undecodable: ") + kind.error().message());
        if (!refused) return out;  // the client closes the connection
        continue;
      }
      if (*kind == QMPMessageKind::Event) KILN_FUZZ_CHECK(msg["event"].is_string());
      out.push_back((*kind == QMPMessageKind::Reply ? "reply " : "event ") + msg.dump());
    }
  }
  out.push_back(decoder.midMessage() ? "ends mid-message" : "ends between messages");
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes = fuzz::text(data, size);
  for (size_t limit : {kQMPMaxMessage, size_t{64}}) {
    fuzz::checkReadsAgree(bytes, [limit](std::string_view b, size_t piece) { return decode(b, piece, limit); });
  }
  return 0;
}
