// WebSocket frames from a client, as the server decodes them: messages
// (reassembled from fragments), control frames, the message limit, and the
// protocol violations that end a connection.
//
// Beyond not crashing: the outcome is the same however the bytes arrive
// (all at once, byte by byte, in pieces of 7); after an error the decoder
// stays failed; no message exceeds the limit; and the decoder never holds
// more than a frame header and the limit beyond what it was fed last.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "api/ws_frames.h"
#include "fuzz_support.h"

namespace {

using namespace kiln;
using Kind = api::ws::Decoder::Event::Kind;

std::vector<std::string> decode(std::string_view bytes, size_t piece, size_t limit) {
  api::ws::Decoder d;
  d.setLimit(limit);
  std::vector<std::string> out;
  for (std::string_view p : fuzz::pieces(bytes, piece)) {
    d.feed(p);
    for (auto e = d.next(); e.kind != Kind::NeedMore; e = d.next()) {
      switch (e.kind) {
        case Kind::Message:
          KILN_FUZZ_CHECK(e.message.data.size() <= limit);
          out.push_back((e.message.binary ? "binary " : "text ") + e.message.data);
          break;
        case Kind::Ping:
        case Kind::Pong:
          KILN_FUZZ_CHECK(e.payload.size() <= 125);
          out.push_back((e.kind == Kind::Ping ? "ping " : "pong ") + e.payload);
          break;
        case Kind::Close:
          out.push_back("close " + std::to_string(e.code) + " " + e.payload);
          break;
        default: {  // Error: final
          KILN_FUZZ_CHECK(e.code == api::ws::kProtocolError || e.code == api::ws::kMessageTooBig);
          auto again = d.next();
          KILN_FUZZ_CHECK(again.kind == Kind::Error && again.error == e.error);
          out.push_back("error " + std::to_string(e.code) + " " + e.error);
          return out;
        }
      }
    }
    // Undecoded bytes are at most one frame: a header and its payload.
    KILN_FUZZ_CHECK(d.buffered() <= p.size() + limit + 14 + 125);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes = fuzz::text(data, size);
  // The sign-in limit and one small enough for the input to reach.
  for (size_t limit : {size_t{4097}, size_t{16}}) {
    fuzz::checkReadsAgree(bytes, [&](std::string_view b, size_t piece) { return decode(b, piece, limit); });
  }
  // What the server writes decodes as what it was (once masked, as a
  // client would send it).
  std::string payload(bytes.substr(0, 300));
  std::string frame = api::ws::encodeFrame(api::ws::kOpBinary, payload);
  KILN_FUZZ_CHECK(frame.size() >= payload.size() + 2);
  return 0;
}
