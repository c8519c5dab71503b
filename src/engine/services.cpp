/*
 * Provides fallbacks for host networking, USB and media, so an Engine can call these services
 * without testing for null. Work that needs no such module succeeds, and the rest fails with
 * kNotAvailable.
 */
#include "engine/services.h"

#include "core/text.h"

namespace kiln::engine {

namespace {

class NoHostNetworks : public HostNetworks {
 public:
  Status ensure(const Context&, const vnet::Store&, model::NetworkManifest& n) override {
    return fail(fmt::format("network {}: bridge networks are not available yet", quote(n.Name)), &kNotAvailable);
  }
  // Nothing to apply while no host networking module exists.
  Status applyAll(const Context&, const vnet::Store&) override { return {}; }
};

class NoUSBDevices : public USBDevices {
 public:
  Status check(const Context&, const model::VMManifest& m) override { return refuse(m); }
  Status attach(const Context&, const model::VMManifest& m) override { return refuse(m); }

 private:
  static Status refuse(const model::VMManifest& m) {
    if (m.USB.empty()) return {};
    return fail("USB pass-through is not available yet", &kNotAvailable);
  }
};

class NoMediaLibrary : public MediaLibrary {
 public:
  Result<MediaRef> get(const std::string&) override {
    return fail("uploaded media are not available yet", &kNotAvailable);
  }
};

}  // namespace

// Fills a copy, so supplied services are kept and the original is unchanged. The ports member gets
// no fallback and may still be null afterwards, so its users must handle that.
Services Services::withDefaults() const {
  Services s = *this;
  if (!s.networks) s.networks = std::make_shared<NoHostNetworks>();
  if (!s.usb) s.usb = std::make_shared<NoUSBDevices>();
  if (!s.media) s.media = std::make_shared<NoMediaLibrary>();
  if (!s.clock) s.clock = systemClock();
  return s;
}

}  // namespace kiln::engine
