// The real kiln-net-helper as a child process, and QEMU-style ports
// connected to its socket.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/fd.h"

namespace kiln::test {

using namespace std::chrono_literals;

// An Ethernet frame: destination, source, an experimental EtherType, then
// `payload`.
std::string ethFrame(const std::string& dst, const std::string& src, const std::string& payload);
// A MAC address from its six bytes.
std::string mac(unsigned a, unsigned b, unsigned c, unsigned d, unsigned e, unsigned f);
inline const std::string kBroadcast = std::string(6, '\xff');

class HelperProcess {
 public:
  // Starts the helper with `args` (after the program name); its standard
  // output and error are captured separately.
  explicit HelperProcess(const std::vector<std::string>& args);
  ~HelperProcess();  // kills it
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  // The next standard output line (without its newline), or nullopt when
  // none comes within `timeout` or the output ended.
  std::optional<std::string> nextLine(std::chrono::milliseconds timeout = 10s);
  // Waits until standard error holds `text`; false at the timeout.
  bool waitStderr(const std::string& text, std::chrono::milliseconds timeout = 10s);
  // Waits for the exit; the exit status, or -1 after a signal or timeout.
  int wait(std::chrono::milliseconds timeout = 10s);
  const std::string& err() const { return err_; }
  pid_t pid() const { return pid_; }

 private:
  // Reads what the pipes have, waiting up to `timeout` for something.
  void pump(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int status_ = -2;
  UniqueFd outFd_, errFd_;
  std::string out_, err_;
};

// A QEMU-style connection to the helper's socket.
class Port {
 public:
  explicit Port(const std::string& socketPath);
  // Sends one record: the big-endian length, then the frame.
  void send(const std::string& frame);
  // Sends raw bytes (records cut anywhere, bad lengths).
  void sendRaw(const std::string& bytes);
  // The next frame, or nullopt when none arrives within `timeout` or the
  // helper closed the connection (perhaps in the middle of a record).
  std::optional<std::string> recv(std::chrono::milliseconds timeout = 10s);
  // True when the helper closed the connection (end of file within
  // `timeout`, with nothing else to read).
  bool closedByPeer(std::chrono::milliseconds timeout = 10s);
  void close() { fd_.reset(); }
  int fd() const { return fd_.get(); }

 private:
  bool readExact(char* p, size_t n, std::chrono::steady_clock::time_point deadline);
  UniqueFd fd_;
};

// The record framing of a QEMU stream connection.
std::string record(const std::string& frame);

}  // namespace kiln::test
