// HTTP/2 clients for the transport tests, over a TlsConnection that chose
// "h2": a well-behaved one on nghttp2's client session (streams, answers,
// resets, GOAWAY), and raw frames for the clients that misbehave on
// purpose.
#pragma once

#include <nghttp2/nghttp2.h>
#include <poll.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tls_client.h"

namespace kiln::api::test {

// One frame: its 9-byte header and payload.
inline std::string h2Frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
  std::string f;
  const size_t n = payload.size();
  f += static_cast<char>((n >> 16) & 0xff);
  f += static_cast<char>((n >> 8) & 0xff);
  f += static_cast<char>(n & 0xff);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  for (int shift : {24, 16, 8, 0}) f += static_cast<char>((stream >> shift) & 0xff);
  return f + payload;
}

inline std::string h2Preface() {
  return std::string(NGHTTP2_CLIENT_MAGIC, NGHTTP2_CLIENT_MAGIC_LEN) + h2Frame(NGHTTP2_SETTINGS, 0, 0, "");
}

// A header block for `fields` (HPACK, no dynamic table).
inline std::string h2Headers(const std::vector<std::pair<std::string, std::string>>& fields) {
  nghttp2_hd_deflater* d = nullptr;
  nghttp2_hd_deflate_new(&d, 0);
  std::vector<nghttp2_nv> nva;
  for (const auto& [n, v] : fields) {
    nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                   reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
  }
  std::string out(nghttp2_hd_deflate_bound(d, nva.data(), nva.size()), '\0');
  ssize_t n = nghttp2_hd_deflate_hd(d, reinterpret_cast<uint8_t*>(out.data()), out.size(), nva.data(), nva.size());
  nghttp2_hd_deflate_del(d);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

inline std::string h2Get(uint32_t stream, const std::string& path) {
  return h2Frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM, stream,
                 h2Headers({{":method", "GET"}, {":scheme", "https"}, {":authority", "localhost"}, {":path", path}}));
}

// Frames as they come off a connection.
struct RawFrame {
  uint8_t type = 0;
  uint8_t flags = 0;
  uint32_t stream = 0;
  std::string payload;
  uint32_t errorCode() const {  // of RST_STREAM and GOAWAY
    size_t at = type == NGHTTP2_GOAWAY ? 4 : 0;
    if (payload.size() < at + 4) return 0xffffffff;
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(payload[at + i]);
    return v;
  }
};

// Reads frames off `c` until `stop` says so, the connection ends, or
// nothing comes for `timeoutMs`. Returns every frame read.
template <class Stop>
std::vector<RawFrame> readFrames(TlsConnection& c, Stop stop, int timeoutMs = 10000) {
  std::vector<RawFrame> frames;
  std::string buf;
  while (true) {
    while (buf.size() >= 9) {
      size_t len = (static_cast<uint8_t>(buf[0]) << 16) | (static_cast<uint8_t>(buf[1]) << 8) |
                   static_cast<uint8_t>(buf[2]);
      if (buf.size() < 9 + len) break;
      RawFrame f;
      f.type = static_cast<uint8_t>(buf[3]);
      f.flags = static_cast<uint8_t>(buf[4]);
      for (int i = 5; i < 9; ++i) f.stream = (f.stream << 8) | static_cast<uint8_t>(buf[i]);
      f.stream &= 0x7fffffff;
      f.payload = buf.substr(9, len);
      buf.erase(0, 9 + len);
      frames.push_back(std::move(f));
      if (stop(frames.back())) return frames;
    }
    std::string more = c.http.readAvailable(timeoutMs);
    if (more.empty()) return frames;
    buf += more;
  }
}

// A request body made as it is sent: writes up to `size` bytes to `into`
// and returns how many, 0 at the end, or -1 when it has nothing to give
// (the stream then sends no more: a client that stalls).
using BodySource = std::function<long(char* into, size_t size)>;

struct H2Reply {
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
  bool complete = false;        // END_STREAM received
  uint32_t reset = 0xffffffff;  // the RST_STREAM code, when reset
  uint32_t closed = 0xffffffff;  // the code the stream closed with, once closed
  bool done() const { return complete || reset != 0xffffffff; }
};

// A client session of nghttp2 over a TLS connection.
class H2Client {
 public:
  explicit H2Client(TlsConnection& c) : c_(c) {
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_header_callback(
        cb, [](nghttp2_session*, const nghttp2_frame* f, const uint8_t* n, size_t nl, const uint8_t* v, size_t vl,
               uint8_t, void* p) {
          auto& r = static_cast<H2Client*>(p)->replies[f->hd.stream_id];
          std::string name(reinterpret_cast<const char*>(n), nl), value(reinterpret_cast<const char*>(v), vl);
          if (name == ":status") r.status = std::stoi(value);
          else r.headers[name] = value;
          return 0;
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        cb, [](nghttp2_session*, uint8_t, int32_t id, const uint8_t* d, size_t len, void* p) {
          static_cast<H2Client*>(p)->replies[id].body.append(reinterpret_cast<const char*>(d), len);
          return 0;
        });
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, [](nghttp2_session*, const nghttp2_frame* f, void* p) {
      auto* self = static_cast<H2Client*>(p);
      if (f->hd.type == NGHTTP2_GOAWAY) {
        self->goaway = f->goaway.error_code;
        self->goawayLastStream = f->goaway.last_stream_id;
      }
      if ((f->hd.type == NGHTTP2_HEADERS || f->hd.type == NGHTTP2_DATA) && (f->hd.flags & NGHTTP2_FLAG_END_STREAM))
        self->replies[f->hd.stream_id].complete = true;
      return 0;
    });
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, [](nghttp2_session*, int32_t id, uint32_t code, void* p) {
      auto& r = static_cast<H2Client*>(p)->replies[id];
      if (!r.complete) r.reset = code;
      r.closed = code;
      return 0;
    });
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    nghttp2_option_set_max_send_header_block_length(opt, 1 << 20);
    nghttp2_session_client_new2(&session_, cb, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cb);
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~H2Client() { nghttp2_session_del(session_); }
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  // A request; `body` is sent when given. Returns its stream.
  int32_t submit(const std::string& method, const std::string& path, std::optional<std::string> body = std::nullopt,
                 std::vector<std::pair<std::string, std::string>> headers = {}) {
    BodySource source;
    if (body) {
      source = [data = std::move(*body), offset = size_t{0}](char* into, size_t size) mutable -> long {
        size_t n = std::min(size, data.size() - offset);
        std::memcpy(into, data.data() + offset, n);
        offset += n;
        return static_cast<long>(n);
      };
    }
    return submit(method, path, std::move(source), std::move(headers));
  }
  // A request whose body `source` makes as it is sent (none when empty).
  int32_t submit(const std::string& method, const std::string& path, BodySource source,
                 std::vector<std::pair<std::string, std::string>> headers) {
    std::vector<std::pair<std::string, std::string>> fields = {
        {":method", method}, {":scheme", "https"}, {":authority", "localhost:8443"}, {":path", path}};
    for (auto& h : headers) fields.push_back(std::move(h));
    std::vector<nghttp2_nv> nva;
    for (const auto& [n, v] : fields) {
      nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                     reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                     NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider provider{};
    if (source) provider.source.ptr = sources_.emplace_back(std::make_unique<BodySource>(std::move(source))).get();
    provider.read_callback = [](nghttp2_session*, int32_t, uint8_t* buf, size_t len, uint32_t* flags,
                                nghttp2_data_source* src, void*) -> ssize_t {
      long n = (*static_cast<BodySource*>(src->ptr))(reinterpret_cast<char*>(buf), len);
      if (n < 0) return NGHTTP2_ERR_DEFERRED;
      if (n == 0) *flags |= NGHTTP2_DATA_FLAG_EOF;
      return n;
    };
    nghttp2_data_provider* body = provider.source.ptr ? &provider : nullptr;
    int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), body, nullptr);
    replies[id];
    return id;
  }

  void reset(int32_t id) { nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL); }
  // A stream whose body source had nothing to give has more now.
  void resume(int32_t id) { nghttp2_session_resume_data(session_, id); }

  // Sends what the session has and takes what arrives, until `until` holds,
  // the connection ends, or nothing comes for `timeoutMs`. Returns `until`.
  template <class Until>
  bool run(Until until, int timeoutMs = 10000) {
    while (true) {
      if (!send()) return until();
      if (until()) return true;
      std::string in = c_.http.readAvailable(timeoutMs);
      if (in.empty()) {
        closed = true;
        return until();
      }
      if (nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(in.data()), in.size()) < 0) {
        closed = true;
        return until();
      }
    }
  }
  bool wait(int32_t id, int timeoutMs = 10000) {
    return run([&] { return replies[id].done(); }, timeoutMs);
  }
  // One request, answered.
  H2Reply request(const std::string& method, const std::string& path, std::optional<std::string> body = std::nullopt,
                  std::vector<std::pair<std::string, std::string>> headers = {}) {
    int32_t id = submit(method, path, std::move(body), std::move(headers));
    wait(id);
    return replies[id];
  }

  std::map<int32_t, H2Reply> replies;
  std::optional<uint32_t> goaway;
  int32_t goawayLastStream = -1;
  bool closed = false;

 private:
  bool send() {
    const uint8_t* data = nullptr;
    ssize_t n;
    while ((n = nghttp2_session_mem_send(session_, &data)) > 0) {
      std::string chunk(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
      if (!c_.http.sendRaw(chunk)) return false;
    }
    return true;
  }

  TlsConnection& c_;
  nghttp2_session* session_ = nullptr;
  std::vector<std::unique_ptr<BodySource>> sources_;  // of the streams submitted
};

}  // namespace kiln::api::test
