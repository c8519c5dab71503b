// Media uploads through the API: a sparse file sent as a multipart ISO
// upload to the daemon, with the daemon's resident memory sampled while it
// arrives and the throughput next to `cp` of the same file in the same run.
// `cp` copies a sparse file without reading its holes, so the fair
// comparison is `cp --sparse=never` (which reads and writes every byte, as
// an upload must send every byte); both are printed.
//
// Usage: upload_bench [--short] [path to kiln] [MiB] (defaults: the kiln
// built beside this program, 2048 MiB; 256 with --short).
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "bench_daemon.h"
#include "bench_support.h"
#include "config/paths.h"

using namespace kiln;

namespace {

double secondsSince(bench::BenchClock::time_point t0) {
  return std::chrono::duration<double>(bench::BenchClock::now() - t0).count();
}

// Copies `src` with cp and the given arguments; the seconds it took, or a
// negative figure when cp failed.
double timeCopy(const std::string& src, const std::string& dst, const std::vector<std::string>& flags,
                const std::string& log) {
  std::vector<std::string> args = {"cp"};
  args.insert(args.end(), flags.begin(), flags.end());
  args.push_back(src);
  args.push_back(dst);
  auto t0 = bench::BenchClock::now();
  const int rc = bench::runCommand(args, {}, log);
  const double s = secondsSince(t0);
  std::filesystem::remove(dst);
  return rc == 0 ? s : -1;
}

bool sendAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

struct Upload {
  int status = 0;
  double seconds = 0;
  std::string body;
};

// POSTs `file` as the form field "file" named `name` to `route`; the
// answer's status and body.
Upload upload(uint16_t port, const std::string& token, const std::string& route, const std::string& file,
              const std::string& name) {
  Upload out;
  const std::string boundary = "kilnbenchboundary7f3a";
  const std::string head = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
                           "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  const std::string tail = "\r\n--" + boundary + "--\r\n";
  const auto size = std::filesystem::file_size(file);
  const std::string request = "POST " + route + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                              "\r\nContent-Type: multipart/form-data; boundary=" + boundary +
                              "\r\nContent-Length: " + std::to_string(head.size() + size + tail.size()) + "\r\n\r\n";
  int fd = bench::connectLoopback(port);
  int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || in < 0) {
    if (fd >= 0) ::close(fd);
    if (in >= 0) ::close(in);
    return out;
  }
  auto t0 = bench::BenchClock::now();
  bool ok = sendAll(fd, request.data(), request.size()) && sendAll(fd, head.data(), head.size());
  std::vector<char> buf(1 << 20);
  while (ok) {
    ssize_t r = ::read(in, buf.data(), buf.size());
    if (r <= 0) break;
    ok = sendAll(fd, buf.data(), static_cast<size_t>(r));
  }
  ok = ok && sendAll(fd, tail.data(), tail.size());
  // The answer: its head, then as many bytes as its Content-Length says.
  std::string answer;
  auto complete = [&] {
    const size_t end = answer.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    std::smatch m;
    const std::string head = answer.substr(0, end);
    if (!std::regex_search(head, m, std::regex("\r\n[Cc]ontent-[Ll]ength: *([0-9]+)"))) return true;
    return answer.size() >= end + 4 + std::stoul(m.str(1));
  };
  while (ok && !complete() && answer.size() < 65536) {
    char c[4096];
    ssize_t r = ::recv(fd, c, sizeof c, 0);
    if (r <= 0) break;
    answer.append(c, static_cast<size_t>(r));
  }
  out.seconds = secondsSince(t0);
  ::close(in);
  ::close(fd);
  if (answer.starts_with("HTTP/1.1 ") && answer.size() > 12) out.status = std::atoi(answer.c_str() + 9);
  if (auto p = answer.find("\r\n\r\n"); p != std::string::npos) out.body = answer.substr(p + 4);
  return out;
}

// The largest resident size of `pid` seen while `work` runs, in MiB.
template <class Work>
double peakResident(pid_t pid, Work&& work) {
  std::atomic<bool> done{false};
  std::atomic<double> peak{bench::residentMiB(pid)};
  std::thread sampler([&] {
    while (!done.load()) {
      const double r = bench::residentMiB(pid);
      if (r > peak.load()) peak.store(r);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  work();
  done.store(true);
  sampler.join();
  return peak.load();
}

}  // namespace

int main(int argc, char** argv) {
  const auto [args, quick] = bench::arguments(argc, argv);
  const std::string kiln = args.size() > 0 ? args[0] : bench::builtKiln(argv[0]);
  const long mib = args.size() > 1 ? std::max(1L, std::atol(args[1].c_str())) : quick ? 256 : 2048;
  ::signal(SIGPIPE, SIG_IGN);

  bench::TempDir dir;
  config::Paths paths;
  paths.Root = dir.path + "/data";
  bench::Daemon daemon(kiln, paths.Root, dir.path + "/run", dir.path + "/serve.log", "bench-password-1");
  if (!daemon.error().empty()) {
    std::fprintf(stderr, "upload_bench: %s\n", daemon.error().c_str());
    return 1;
  }

  // A sparse file: every byte is a zero the upload must still send.
  const std::string file = dir.path + "/upload.iso";
  {
    std::ofstream(file).close();
    std::filesystem::resize_file(file, static_cast<uintmax_t>(mib) << 20);
  }
  const double mb = static_cast<double>(mib) * 1048576.0 / 1e6;

  const std::string log = dir.path + "/cp.log";
  const double cpSparse = timeCopy(file, dir.path + "/copy.iso", {}, log);
  const double cpFull = timeCopy(file, dir.path + "/copy.iso", {"--sparse=never"}, log);
  if (cpSparse < 0 || cpFull < 0) {
    std::fprintf(stderr, "upload_bench: cp failed: %s\n", bench::readFile(log).c_str());
    return 1;
  }

  const double before = bench::residentMiB(daemon.pid());
  Upload iso;
  const double peak = peakResident(daemon.pid(), [&] {
    iso = upload(daemon.port(), daemon.token(), "/api/media/iso", file, "bench.iso");
  });
  if (iso.status != 201) {
    std::fprintf(stderr, "upload_bench: ISO upload answered %d: %s\n", iso.status, iso.body.c_str());
    return 1;
  }

  std::printf("upload of a %ld MiB sparse file (ISO, %s)\n", mib, quick ? "short run" : "full run");
  std::printf("  %-34s %8.0f MB/s  %6.2f s\n", "kiln POST /api/media/iso", mb / iso.seconds, iso.seconds);
  std::printf("  %-34s %8.0f MB/s  %6.2f s  (upload at %.2fx)\n", "cp --sparse=never", mb / cpFull, cpFull,
              cpFull / iso.seconds);
  std::printf("  %-34s %8.0f MB/s  %6.2f s  (copies no holes; upload at %.2fx)\n", "cp", mb / cpSparse, cpSparse,
              cpSparse / iso.seconds);
  std::printf("  daemon resident: %.1f MiB before, %.1f MiB at most during the upload: growth %.1f MiB "
              "(target: under 32)\n",
              before, peak, peak - before);

  // A disk image goes further: it is inspected and converted to qcow2
  // after it arrived.
  Upload image;
  const double imagePeak = peakResident(daemon.pid(), [&] {
    image = upload(daemon.port(), daemon.token(), "/api/media/image", file, "bench.img");
  });
  if (image.status != 201) {
    std::fprintf(stderr, "upload_bench: image upload answered %d: %s\n", image.status, image.body.c_str());
    return 1;
  }
  std::printf("  %-34s %8.0f MB/s  %6.2f s  (with the qcow2 conversion); resident at most %.1f MiB\n",
              "kiln POST /api/media/image", mb / image.seconds, image.seconds, imagePeak);
  return 0;
}
