// QEMU stream records as the frame switch receives them on its ports:
// length-prefixed Ethernet frames, cut anywhere, with lengths outside the
// limits, switched between ports and towards an uplink.
//
// The first input byte picks the mode: even, the rest is one port's
// stream; odd, the rest is split (at the second byte's proportion) into
// two ports' streams, fed in turns. Beyond not crashing: each port counts
// exactly the whole valid records before its end or its first bad length,
// and is disconnected exactly when there is a bad length; every record
// queued to a port or to the uplink is a whole frame within the limits;
// no MAC entry points to a free slot; and with one input port, the outcome
// (every port's transmit bytes, the uplink's frames) is the same however
// the stream is cut into reads.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "switch.h"

namespace {

using namespace kiln;

constexpr int kObserver = 2;  // a port that only receives

std::string uplinkLog;  // the frames queued to the uplink, as records

void toUplink(const unsigned char* frame, size_t len) {
  KILN_FUZZ_CHECK(len >= FRAME_MIN && len <= FRAME_MAX);
  uplinkLog.append(std::to_string(len)).append(":").append(reinterpret_cast<const char*>(frame), len);
}

FILE* devNull() {
  static FILE* f = std::fopen("/dev/null", "w");
  return f;
}

struct Expected {
  size_t records = 0;
  bool bad = false;
};

// What a port must make of `bytes`: whole valid records until the end or
// the first bad length.
Expected reference(std::string_view bytes) {
  Expected e;
  size_t off = 0;
  while (bytes.size() - off >= 4) {
    auto b = reinterpret_cast<const unsigned char*>(bytes.data() + off);
    size_t len = (size_t{b[0]} << 24) | (size_t{b[1]} << 16) | (size_t{b[2]} << 8) | b[3];
    if (len < FRAME_MIN || len > FRAME_MAX) {
      e.bad = true;
      break;
    }
    if (bytes.size() - off - 4 < len) break;
    e.records++;
    off += 4 + len;
  }
  return e;
}

// Checks that a transmit buffer holds whole records within the limits.
void checkRecords(const unsigned char* p, size_t n) {
  size_t off = 0;
  while (off < n) {
    KILN_FUZZ_CHECK(n - off >= 4);
    size_t len = (size_t{p[off]} << 24) | (size_t{p[off + 1]} << 16) | (size_t{p[off + 2]} << 8) | p[off + 3];
    KILN_FUZZ_CHECK(len >= FRAME_MIN && len <= FRAME_MAX && n - off - 4 >= len);
    off += 4 + len;
  }
}

// Feeds the streams to ports 0.. in turns, `piece` bytes at a time (0: all
// at once), and returns everything queued to ports and uplink.
std::string run(const std::vector<std::string_view>& streams, size_t piece) {
  static kswitch sw;
  switch_init(&sw, devNull(), devNull());
  sw.uplink_queue = toUplink;
  uplinkLog.clear();
  for (size_t i = 0; i <= kObserver; i++) {
    KILN_FUZZ_CHECK(switch_attach(&sw, ::open("/dev/null", O_RDWR | O_CLOEXEC)) == static_cast<int>(i));
  }

  std::vector<std::vector<std::string_view>> pieces;
  for (auto s : streams) pieces.push_back(fuzz::pieces(s, piece));
  std::vector<bool> gone(streams.size(), false);
  for (size_t turn = 0;; turn++) {
    bool any = false;
    for (size_t port = 0; port < streams.size(); port++) {
      if (turn >= pieces[port].size() || gone[port]) continue;
      any = true;
      std::string_view p = pieces[port][turn];
      switch_port& sp = sw.ports[port];
      while (!p.empty() && !gone[port]) {
        size_t n = std::min(p.size(), size_t{SWITCH_RX_SIZE} - sp.rx_used);
        KILN_FUZZ_CHECK(n > 0);  // a partial record always leaves room
        std::memcpy(sp.rx + sp.rx_used, p.data(), n);
        sp.rx_used += n;
        p.remove_prefix(n);
        if (switch_port_input(&sw, static_cast<int>(port)) != 0) gone[port] = true;
      }
    }
    if (!any) break;
  }

  std::string outcome;
  for (size_t port = 0; port < streams.size(); port++) {
    Expected e = reference(streams[port]);
    KILN_FUZZ_CHECK(sw.ports[port].received == e.records);
    KILN_FUZZ_CHECK(gone[port] == e.bad);
    if (gone[port]) switch_detach(&sw, static_cast<int>(port));
  }
  for (int i = 0; i < sw.mac_count; i++) {
    int p = sw.macs[i].port;
    KILN_FUZZ_CHECK(p == SWITCH_UPLINK || (p >= 0 && p < SWITCH_PORTS && sw.ports[p].fd >= 0));
  }
  for (int port = 0; port <= kObserver; port++) {
    switch_port& sp = sw.ports[port];
    if (sp.fd < 0) continue;
    KILN_FUZZ_CHECK(sp.tx_pending <= SWITCH_TX_SIZE);
    KILN_FUZZ_CHECK(sp.tx_head + sp.tx_pending <= SWITCH_TX_SIZE);
    checkRecords(sp.tx + sp.tx_head, sp.tx_pending);
    outcome.append(std::to_string(port)).append("=").append(reinterpret_cast<const char*>(sp.tx + sp.tx_head), sp.tx_pending);
    outcome.append(" dropped=").append(std::to_string(sp.dropped)).append(";");
    KILN_FUZZ_CHECK(switch_port_write(&sw, port) == 0);  // to /dev/null: all of it
    KILN_FUZZ_CHECK(sp.tx_pending == 0);
  }
  for (int port = 0; port <= kObserver; port++) {
    if (sw.ports[port].fd >= 0) switch_detach(&sw, port);
  }
  KILN_FUZZ_CHECK(sw.mac_count == 0);  // every entry went with its port
  return outcome + "uplink=" + uplinkLog;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  std::string_view bytes = fuzz::text(data + 2, size - 2);
  if ((data[0] & 1) == 0) {
    fuzz::checkReadsAgree(bytes, [](std::string_view b, size_t piece) { return run({b}, piece); });
  } else {
    size_t mid = bytes.size() * data[1] / 255;
    std::vector<std::string_view> two{bytes.substr(0, mid), bytes.substr(mid)};
    for (size_t piece : {size_t{0}, size_t{1}, size_t{7}}) run(two, piece);
  }
  return 0;
}
