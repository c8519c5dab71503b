// kiln-net-helper's throughput, as QEMU processes see it:
//  - 2 ports exchanging 1500-byte frames (unicast after learning, both
//    directions at once), next to a raw Unix socketpair moving the same
//    bytes the same way in the same run (target: the switch at least 50%
//    of the raw pair);
//  - 8 ports, each sending unicast to the next (a ring, after learning):
//    the aggregate, and its time per byte next to the 2-port one (target:
//    not worse than 2x).
// Each connection end is served by one thread that writes and reads with
// poll, as a QEMU stream backend does. Frames a port never receives (the
// switch drops what a full port cannot take) are counted and printed.
// The raw pair and the 2-port switch run in five interleaved rounds, each
// part at least 2 s long, and the median ratio is printed.
// Usage: switch_bench [--short] [frames per port for 2 ports] (default:
// enough for 2 s of the raw pair; with --short one round of 20000; the
// 8-port run sends a quarter of that per port).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kFrame = 1500;
constexpr size_t kRecord = kFrame + 4;
constexpr int kBuffer = 1 << 20;  // socket buffers, as the port worker's Connect sets them

[[noreturn]] void fatal(const char* what) {
  std::perror(what);
  std::exit(1);
}

std::string macOf(int port) { return {0x02, 0x6b, 0x62, 0, 0, static_cast<char>(port + 1)}; }

std::string record(const std::string& dst, const std::string& src) {
  std::string r(kRecord, 'b');
  r[0] = 0;
  r[1] = 0;
  r[2] = static_cast<char>(kFrame >> 8);
  r[3] = static_cast<char>(kFrame & 0xff);
  r.replace(4, 6, dst);
  r.replace(10, 6, src);
  r[16] = static_cast<char>(0x88);
  r[17] = static_cast<char>(0xb5);
  return r;
}

// One connection end: sends `frames` records of `rec` and reads until
// `expect` records arrived or nothing came for a second. Returns the
// records received; `last` is when the last of them arrived (the second of
// waiting for dropped frames is not part of the run).
uint64_t drive(int fd, const std::string& rec, uint64_t frames, uint64_t expect, Clock::time_point& last) {
  last = Clock::now();
  std::string chunk;
  while (chunk.size() + rec.size() <= 65536) chunk += rec;  // whole records per write
  const uint64_t toSend = frames * rec.size();
  uint64_t sent = 0, got = 0, inRecord = 0;
  unsigned char hdr[4];
  size_t hdrUsed = 0;
  std::vector<unsigned char> buf(1 << 18);
  while (sent < toSend || got < expect) {
    pollfd p{fd, static_cast<short>(POLLIN | (sent < toSend ? POLLOUT : 0)), 0};
    int r = ::poll(&p, 1, 1000);
    if (r == 0) break;  // the rest was dropped
    if (r < 0) fatal("poll");
    if (p.revents & POLLOUT) {
      size_t off = sent % chunk.size();
      size_t n = std::min<uint64_t>(chunk.size() - off, toSend - sent);
      ssize_t w = ::send(fd, chunk.data() + off, n, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w > 0) sent += static_cast<uint64_t>(w);
      else if (w < 0 && errno != EAGAIN && errno != EINTR) fatal("send");
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        fatal("recv");
      }
      last = Clock::now();
      // Count whole records, following their lengths across reads.
      for (size_t i = 0; i < static_cast<size_t>(n);) {
        if (inRecord > 0) {
          size_t take = std::min<uint64_t>(inRecord, static_cast<size_t>(n) - i);
          inRecord -= take;
          i += take;
          if (inRecord == 0) got++;
          continue;
        }
        hdr[hdrUsed++] = buf[i++];
        if (hdrUsed == 4) {
          inRecord = (uint64_t{hdr[0]} << 24) | (uint64_t{hdr[1]} << 16) | (uint64_t{hdr[2]} << 8) | hdr[3];
          hdrUsed = 0;
        }
      }
    }
  }
  return got;
}

void bigBuffers(int fd) {
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kBuffer, sizeof kBuffer);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kBuffer, sizeof kBuffer);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

struct Figures {
  double seconds = 0;
  uint64_t delivered = 0;  // frames
  uint64_t sent = 0;
  double fps() const { return delivered / seconds; }
  double gbps() const { return delivered * kFrame * 8 / seconds / 1e9; }
  double nsPerByte() const { return seconds * 1e9 / (delivered * kFrame); }
};

// Runs one end per descriptor; end i sends `frames` records of recs[i]
// and expects `frames` back.
Figures exchange(const std::vector<int>& fds, const std::vector<std::string>& recs, uint64_t frames) {
  std::vector<uint64_t> got(fds.size());
  std::vector<Clock::time_point> last(fds.size());
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (size_t i = 0; i < fds.size(); i++) {
    threads.emplace_back([&, i] { got[i] = drive(fds[i], recs[i], frames, frames, last[i]); });
  }
  for (auto& t : threads) t.join();
  Figures f;
  f.seconds = std::chrono::duration<double>(*std::max_element(last.begin(), last.end()) - start).count();
  for (auto g : got) f.delivered += g;
  f.sent = frames * fds.size();
  return f;
}

class Helper {
 public:
  explicit Helper(const std::string& dir) : sock_(dir + "/sw.sock") {
    int out[2];
    if (::pipe(out) != 0) fatal("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string uid = std::to_string(::getuid()), gid = std::to_string(::getgid()), ready = dir + "/ready";
    std::string prog = KILN_NET_HELPER, dash = "-";
    char* argv[] = {prog.data(), dash.data(), sock_.data(), uid.data(), gid.data(), ready.data(), nullptr};
    if (posix_spawn(&pid_, prog.c_str(), &fa, nullptr, argv, environ) != 0) fatal("spawn kiln-net-helper");
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    out_ = out[0];
    waitFor("READY " + sock_);
  }
  ~Helper() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(out_);
  }

  // A QEMU-style connection, announced by the helper before it returns.
  int connect(int slot) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, sock_.c_str(), sizeof a.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fatal("connect");
    bigBuffers(fd);
    waitFor("port " + std::to_string(slot) + " connected");
    return fd;
  }

  // The helper's output up to the line `line`.
  void waitFor(const std::string& line) {
    while (true) {
      auto nl = pending_.find('\n');
      if (nl != std::string::npos) {
        std::string l = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        if (l == line) return;
        continue;
      }
      char b[4096];
      ssize_t n = ::read(out_, b, sizeof b);
      if (n <= 0) {
        std::fprintf(stderr, "kiln-net-helper ended before \"%s\"\n", line.c_str());
        std::exit(1);
      }
      pending_.append(b, static_cast<size_t>(n));
    }
  }

 private:
  std::string sock_;
  pid_t pid_ = -1;
  int out_ = -1;
  std::string pending_;
};

// Each port announces its MAC with one broadcast frame, read by the others.
void learn(const std::vector<int>& fds) {
  for (size_t i = 0; i < fds.size(); i++) {
    std::string r = record(std::string(6, '\xff'), macOf(static_cast<int>(i)));
    for (size_t off = 0; off < r.size();) {
      ssize_t w = ::send(fds[i], r.data() + off, r.size() - off, MSG_NOSIGNAL);
      if (w > 0) off += static_cast<size_t>(w);
      else if (errno != EAGAIN) fatal("send");
    }
    for (size_t j = 0; j < fds.size(); j++) {
      if (j == i) continue;
      std::string got;
      while (got.size() < r.size()) {
        pollfd p{fds[j], POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) {
          std::fprintf(stderr, "learning frame did not arrive\n");
          std::exit(1);
        }
        char b[kRecord];
        ssize_t n = ::recv(fds[j], b, r.size() - got.size(), 0);
        if (n > 0) got.append(b, static_cast<size_t>(n));
      }
    }
  }
}

void print(const char* name, const Figures& f) {
  std::printf("%-34s %9.0f frames/s  %6.2f Gbit/s  %6.3f ns/byte  (%.2f s, %llu of %llu frames delivered)\n", name,
              f.fps(), f.gbps(), f.nsPerByte(), f.seconds, static_cast<unsigned long long>(f.delivered),
              static_cast<unsigned long long>(f.sent));
}

}  // namespace

int main(int argc, char** argv) {
  const auto [args, quick] = kiln::bench::arguments(argc, argv);
  // Rounds of the raw pair and the 2-port switch, interleaved (raw, switch,
  // raw, switch, ...) so that a noisy moment does not fall on one side only;
  // the ratio reported is the median of the rounds'.
  const int rounds = quick ? 1 : 5;
  kiln::bench::TempDir dir;

  int sp[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sp) != 0) fatal("socketpair");
  bigBuffers(sp[0]);
  bigBuffers(sp[1]);
  const std::vector<int> rawFds{sp[0], sp[1]};
  const std::vector<std::string> pairRecords{record(macOf(1), macOf(0)), record(macOf(0), macOf(1))};

  // Frames per port: given, or enough for the raw pair (the faster side)
  // to run at least 2 s.
  uint64_t frames = 20000;
  if (args.size() > 0) {
    frames = std::strtoull(args[0].c_str(), nullptr, 10);
  } else if (!quick) {
    // fps() counts the frames of both ports: a part lasts 2 * frames / fps
    // seconds; a third more than 2 s leaves room for a faster moment.
    Figures probe = exchange(rawFds, pairRecords, 200000);
    frames = static_cast<uint64_t>(probe.fps() * 1.33) + 1;
  }

  Helper h(dir.path);
  std::vector<int> fds{h.connect(0), h.connect(1)};
  learn(fds);
  std::vector<Figures> raws, twos;
  std::vector<double> ratios;
  for (int r = 0; r < rounds; ++r) {
    raws.push_back(exchange(rawFds, pairRecords, frames));
    twos.push_back(exchange(fds, pairRecords, frames));
    ratios.push_back(twos.back().gbps() / raws.back().gbps());
  }
  for (int fd : fds) ::close(fd);
  ::close(sp[0]);
  ::close(sp[1]);

  Figures eight;
  {
    kiln::bench::TempDir dir8;
    Helper h8(dir8.path);
    std::vector<int> fds8;
    std::vector<std::string> recs;
    for (int i = 0; i < 8; i++) {
      fds8.push_back(h8.connect(i));
      recs.push_back(record(macOf((i + 1) % 8), macOf(i)));
    }
    learn(fds8);
    eight = exchange(fds8, recs, frames / 4);
    for (int fd : fds8) ::close(fd);
  }

  std::printf("1500-byte frames, %llu per port (8 ports: %llu per port), %d interleaved round(s)\n",
              static_cast<unsigned long long>(frames), static_cast<unsigned long long>(frames / 4), rounds);
  for (int r = 0; r < rounds; ++r) {
    std::printf("round %d\n", r + 1);
    print("  raw socketpair, both directions", raws[r]);
    print("  switch, 2 ports exchanging", twos[r]);
  }
  print("switch, 8 ports unicast ring", eight);
  const double ratio2 = kiln::bench::median(ratios);
  // The median round's 2-port figure against the 8-port one.
  std::vector<double> perByte;
  for (const auto& t : twos) perByte.push_back(t.nsPerByte());
  const double ratio8 = eight.nsPerByte() / kiln::bench::median(perByte);
  std::printf("2 ports / raw pair, median of %d round(s): %.0f%% (target >= 60%%)  %s\n", rounds, ratio2 * 100,
              ratio2 >= 0.6 ? "ok" : "MISSED");
  std::printf("8 ports per byte / 2 ports per byte: %.2fx (target <= 2x)  %s\n", ratio8, ratio8 <= 2 ? "ok" : "MISSED");
  return 0;
}
