// The Engine: the one façade through which every front end (command line,
// job runner, API handlers) acts on VMs.
//
// It owns no long-lived state: everything it knows lives in the manifest
// stores, the Driver's run directory, the database and the data directory,
// so several processes may each build their own Engine over the same Paths.
// Mutual exclusion between them comes from lock files: the media lock for
// creation, each VM's lifecycle lock (inside the Driver) for start, stop and
// deletion.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/paths.h"
#include "core/context.h"
#include "core/error.h"
#include "manifest/network_store.h"
#include "manifest/store.h"
#include "model/types.h"
#include "vm/driver.h"

namespace kiln::engine {

// One additional data disk of a creation request.
struct CreateDiskParams {
  std::string name;
  int size_gib = 0;
};

// One element of an explicit interface list of a creation request.
struct InterfaceParams {
  std::string id;  // ignored: interfaces are numbered by position
  std::string network;
  std::string mac;
};

// A VM creation request.
struct CreateVMParams {
  std::vector<std::string> isos;
  std::vector<std::string> boot_order;
  std::string name;
  std::string image;  // catalog key; empty with one ISO
  int cpus = 0;
  int memory_mib = 0;
  int disk_size_gib = 0;
  std::string network;  // empty or "user": user-mode NAT
  std::vector<std::string> addresses;
  std::string gateway;
  std::vector<std::string> nameservers;
  std::vector<std::string> tags;
  bool autostart = false;
  std::vector<CreateDiskParams> disks;
  // Absent: one interface from `network`; present and empty: none.
  std::optional<std::vector<InterfaceParams>> interfaces;
  std::optional<model::GuestSetup> guest_setup;
};

// One element of the VM listing.
struct VMView {
  model::VMManifest manifest;  // interfaces made explicit
  std::string phase;           // "running" or "stopped"
  int64_t pid = 0;             // 0 when stopped
  int64_t boot_time = 0;       // Unix seconds; 0 when stopped
};

// The answer of StatusVM.
struct VMStatusView {
  model::VMManifest manifest;  // interfaces made explicit
  std::string phase;
  int64_t pid = 0;
};

// The answer of StartVM.
struct StartResult {
  std::string phase;
  int64_t pid = 0;
};

// Failure identities callers may react to.
extern const ErrorTag kNotAvailable;  // a feature whose module is not built yet
extern const ErrorTag kVMIsRunning;   // deleting a running VM

// ---------------------------------------------------------------------------
// Checks (exposed for tests)

// 1 to 63 letters, digits, dot, dash or underscore, starting with a letter
// or digit.
bool validVMName(std::string_view name);
// Trims each entry and drops those that become empty.
std::vector<std::string> trimAddresses(const std::vector<std::string>& in);
// Trims each tag, drops empty ones and repeats, keeps first-seen order.
std::vector<std::string> normalizeTags(const std::vector<std::string>& in);
// CIDR addresses, an IP gateway (or none) and IP name servers.
Status validateGuestNetwork(const std::vector<std::string>& addresses, const std::string& gateway,
                            const std::vector<std::string>& nameservers);
// The manifest's effective interfaces, each with a MAC (derived from the VM
// and interface IDs when missing) and a network ("user" when missing).
std::vector<model::VMInterface> exposeInterfaces(const model::VMManifest& m);
// Writes `m` with its interface list made explicit.
model::VMManifest withExplicitInterfaces(model::VMManifest m);

// ---------------------------------------------------------------------------

class Engine {
 public:
  // Never fails: a bad settings file or base MAC is logged and the default
  // MAC prefix kept.
  explicit Engine(config::Paths paths, vm::DriverOptions driverOptions = {});
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  const config::Paths& Paths() const { return paths_; }
  const manifest::Store& VMStore() const { return vms_; }
  const vnet::Store& NetStore() const { return nets_; }
  vm::Driver& Driver() { return driver_; }

  Result<model::VMManifest> CreateVM(const Context& ctx, const CreateVMParams& params,
                                     const std::vector<std::string>& sshKeys);
  Result<StartResult> StartVM(const Context& ctx, const std::string& ref);
  Status StopVM(const Context& ctx, const std::string& ref, std::chrono::milliseconds timeout);
  Status ForceStopVM(const Context& ctx, const std::string& ref);
  Result<VMStatusView> StatusVM(const std::string& ref);
  Result<std::vector<VMView>> ListVMs(const Context& ctx);
  Status DeleteVM(const Context& ctx, const std::string& ref);
  bool FirstRun() const;

  // The launch description of a stored VM: firmware, boot disk (made from
  // the cached catalog image on first start), data disks, user networking.
  Result<qemu::Spec> prepareSpec(const Context& ctx, const model::VMManifest& m);

 private:
  // "name must be ...", "name cannot be a UUID", "vm X already exists (ID)".
  Status checkVMName(const std::string& name, const std::string& selfID) const;
  void cacheState(const Context& ctx, const std::string& id, std::string_view phase, int64_t pid,
                  int64_t bootTime);

  config::Paths paths_;
  manifest::Store vms_;
  vnet::Store nets_;
  vm::Driver driver_;
};

}  // namespace kiln::engine
