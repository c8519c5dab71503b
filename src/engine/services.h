// What the Engine asks of the modules that own host networking, USB
// pass-through and uploaded media. Each is an interface such a module
// implements and registers (Module::services); until one does, the default
// accepts what needs no such module and refuses the rest with a clear
// error (kNotAvailable).
#pragma once

#include <memory>
#include <string>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "model/types.h"

namespace kiln::config {
struct Paths;
}
namespace kiln::vnet {
class Store;
}
namespace kiln::vm {
struct PortWorkers;
}

namespace kiln::engine {

// A feature whose module is not built yet.
extern const ErrorTag kNotAvailable;

// An uploaded media item as the launch and creation checks see it.
struct MediaRef {
  std::string Kind;  // "iso" or "image"
  std::string Path;  // the media file
  int64_t SizeGiB = 0;  // an image's capacity; 0 for an ISO
};

class HostNetworks {
 public:
  virtual ~HostNetworks() = default;
  // Makes a bridge-mode network of `store` exist on the host before a VM
  // uses it; `network` is updated with what was applied (its bridge).
  virtual Status ensure(const Context& ctx, const vnet::Store& store, model::NetworkManifest& network) = 0;
  // Applies every network manifest of `store` to the host (boot
  // reconciliation).
  virtual Status applyAll(const Context& ctx, const vnet::Store& store) = 0;
};

class USBDevices {
 public:
  virtual ~USBDevices() = default;
  // Checks a VM's USB assignments against the host and the other VMs.
  virtual Status check(const Context& ctx, const model::VMManifest& m) = 0;
  // Attaches a started VM's assigned USB devices.
  virtual Status attach(const Context& ctx, const model::VMManifest& m) = 0;
};

class MediaLibrary {
 public:
  virtual ~MediaLibrary() = default;
  // Looks an uploaded media item up by ID.
  virtual Result<MediaRef> get(const std::string& id) = 0;
  // The library of the data directory `paths`. A module registers its
  // library before any data directory is known (Module::services), and
  // each Engine uses the one of its own paths; null (the default): this
  // library serves every data directory as it is.
  virtual std::shared_ptr<MediaLibrary> at(const config::Paths& paths) {
    (void)paths;
    return nullptr;
  }
};

// The services an Engine uses; an absent one is replaced by its default.
struct Services {
  std::shared_ptr<HostNetworks> networks;
  std::shared_ptr<USBDevices> usb;
  std::shared_ptr<MediaLibrary> media;
  // The port workers of bridge networks, for the Engine's VM runtime
  // (absent: bridge interfaces cannot start).
  std::shared_ptr<vm::PortWorkers> ports;
  // Where the Engine reads the time it records (boot times, the state
  // cache); absent: the host's clock.
  std::shared_ptr<const TimeSource> clock;

  // These services with every absent one filled with its default.
  Services withDefaults() const;
};

}  // namespace kiln::engine
