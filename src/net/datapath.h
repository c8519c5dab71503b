// Port workers: how a VM interface on a bridge network reaches the host's
// native bridge.
//
// One worker per native bridge (the same executable run as the hidden
// command "network-port", as root) owns a fake-Ethernet (macOS) or veth
// (Linux) pair, joins one end (the peer) to the bridge and runs the frame
// switch helper (kiln-net-helper) on the other end (the endpoint). QEMU
// processes connect to the helper's Unix socket; the connection is handed
// to QEMU as an open descriptor.
//
// This is the one home of the run-directory protocol between the caller,
// the worker and the helper. Files of a port directory:
//   network.lock    held by Start for its whole run (serialises starts)
//   network.log     the worker's and the helper's output
//   network.sock    the helper's listening socket
//   network.ready   made by the helper once it listens
//   network.stop    asks the worker to end
//   network.failed  the error a worker ended with (made exclusively)
//   network.json    the worker's pair, {"bridge","endpoint","peer"}
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/fd.h"
#include "net/networks.h"
#include "platform/host.h"
#include "platform/reaper.h"

namespace kiln::datapath {

inline constexpr const char* kHelperName = "kiln-net-helper";

// The worker's record of its pair.
struct Port {
  std::string bridge;
  std::string endpoint;
  std::string peer;
  bool operator==(const Port&) const = default;
};

// Timings of the caller's side (tests shorten them).
struct Timings {
  std::chrono::milliseconds readiness{90000};  // Start's wait for network.ready
  std::chrono::milliseconds stopWait{5000};    // Stop's wait for the clean-up
  std::chrono::milliseconds poll{50};
};

// How the caller runs workers.
struct Options {
  // The kiln executable that runs as the worker and beside which the
  // helper lies; empty: this process's own. A relative path is taken from
  // the working directory.
  std::string executable;
  Timings timings;
};

// The helper beside the executable; "kiln-net-helper missing beside
// <exe>; run task build or install both binaries" when absent, a
// directory or not executable.
Result<std::string> Helper(const Options& opts = {});

// Starts the worker of port directory `dir` for `bridge` unless it runs
// already, and waits until it is ready. The directory exists (0700, owned
// by this process's real user). Concurrent starts for one directory are
// serialised by network.lock and start one worker. A worker started here
// that later exits is collected by `reaper`.
Status Start(const Context& ctx, const std::string& dir, const std::string& bridge, platform::Reaper& reaper,
             const Options& opts = {});
// network.ready exists and the socket accepts a connection within 1 s.
bool running(const std::string& dir);
// Asks the worker to end and waits until it has cleaned up; nothing to do
// without network.json.
Status Stop(const std::string& dir, const Options& opts = {});
// A connection to the helper's socket with 1 MiB buffers each way.
Result<UniqueFd> Connect(const std::string& socketPath);
// The port directories under a runtime root: root/bridges/*, then
// root/*/interfaces/*.
std::vector<std::string> PortDirs(const std::string& root);
// The worker's record; nullopt unless it decodes with a bridge and a peer.
std::optional<Port> ReadPort(const std::string& dir);
// Joins again every running worker's peer that has left its bridge.
std::vector<vnet::Reattached> ReattachPorts(const Context& ctx, host::Interfaces& host, const std::string& root);

// The worker's body (command "network-port"); runs until told to stop.
Status RunWorker(host::Interfaces& host, const std::string& dir, const std::string& bridge, long long uid,
                 long long gid);

}  // namespace kiln::datapath
