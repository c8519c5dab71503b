// A scripted QMP peer for tests: listens on a Unix socket (or takes an
// already connected socket), accepts one connection and runs a script
// against it on its own thread.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/fd.h"

namespace kiln::qemu::test {

// Every wait on the fake's side gives up after this long, so a faulty client
// fails the test instead of hanging it.
inline constexpr auto kFakeWait = std::chrono::seconds(10);

inline const char* kGreeting =
    R"({"QMP": {"version": {"qemu": {"micro": 0, "minor": 2, "major": 7}, "package": ""}, "capabilities": ["oob"]}})";

// The fake's end of one connection.
class Peer {
 public:
  explicit Peer(UniqueFd fd) : fd_(std::move(fd)) {}

  // Writes all of `bytes` in one go (errors such as a closed client are
  // ignored; the client's view is what tests check).
  void send(std::string_view bytes);
  // Writes `bytes` in pieces of `chunk` bytes with a short pause between
  // them, so the client receives them in separate reads.
  void sendChunked(std::string_view bytes, std::size_t chunk);

  // Reads one command line (up to a line feed) and decodes it; nullopt when
  // the client closed the connection, the wait ran out, or the line was not
  // JSON. Raw 0xFF bytes in front of the command (a guest agent client's
  // parser reset) are skipped. The raw line (without line feed) is kept in
  // lines(), a descriptor that came with it in receivedFds().
  std::optional<nlohmann::json> readCommand();

  // Sends the greeting, expects "qmp_capabilities" and answers it.
  bool handshake();

  // Waits until the client closes the connection (or the wait runs out).
  void waitClosed();
  void close() { fd_.reset(); }

  const std::vector<std::string>& lines() const { return lines_; }
  std::vector<UniqueFd>& receivedFds() { return fds_; }

 private:
  UniqueFd fd_;
  std::vector<std::string> lines_;
  std::vector<UniqueFd> fds_;
};

class FakeQMP {
 public:
  using Script = std::function<void(Peer&)>;

  // Listens on `socketPath`; the script runs once a client connects.
  FakeQMP(std::string socketPath, Script script);
  // Runs the script on an already connected socket.
  FakeQMP(UniqueFd connected, Script script);
  ~FakeQMP();
  FakeQMP(const FakeQMP&) = delete;
  FakeQMP& operator=(const FakeQMP&) = delete;

  const std::string& path() const { return path_; }

  // Waits for the script to end; gives the command lines it read, decoded.
  std::vector<nlohmann::json> finish();
  // The names ("execute") of the commands the script read.
  std::vector<std::string> finishNames();
  // Descriptors received with commands (valid after finish()).
  std::vector<UniqueFd>& receivedFds() { return peer_.receivedFds(); }

 private:
  std::string path_;
  UniqueFd listener_;
  Peer peer_{UniqueFd()};
  std::thread thread_;
};

}  // namespace kiln::qemu::test
