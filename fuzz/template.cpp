// The [[ ]] template engine: any text a user gives as a guest
// configuration, parsed and executed over a fixed set of values shaped
// like a VM's (text, numbers, lists, lists of records).
//
// Beyond not crashing or running away: a text without "[[" comes back
// byte for byte, no rendering exceeds the output bound (nested ranges
// multiply), and every failure names the template.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "provision/guest.h"
#include "provision/template.h"

namespace {

using namespace kiln::provision;

const GuestTemplateData& values() {
  static const GuestTemplateData data = [] {
    GuestTemplateData d;
    d.Name = "web";
    d.Hostname = "web.example.org";
    d.CPUs = 2;
    d.MemoryMiB = 2048;
    d.DiskSizeGiB = 20;
    d.SSHKeys = {"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOk alice", "ssh-rsa AAAAB3NzaC1yc2EAAAADAQAB bob"};
    d.SSHKey = d.SSHKeys.front();
    d.Network = "lan";
    d.Addresses = {"192.168.10.5/24", "fd00::5/64"};
    d.Gateway = "192.168.10.1";
    d.Nameservers = {"192.168.10.1", "9.9.9.9"};
    d.Disks = {{"data", 10}, {"logs", 2}};
    d.Interfaces = {{"lan", "52:54:00:12:34:56", {"192.168.10.5/24"}, "192.168.10.1", {"9.9.9.9"}},
                    {"user", "52:54:00:12:34:57", {}, "", {}}};
    return d;
  }();
  return data;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = kiln::fuzz::text(data, size);
  auto out = renderGuestValue("raw", text, values());
  if (text.find("[[") == std::string_view::npos) KILN_FUZZ_CHECK(out && *out == text);
  if (!out) KILN_FUZZ_CHECK(out.error().message().starts_with("guest raw template: "));
  if (out) KILN_FUZZ_CHECK(out->size() <= kiln::provision::kMaxTemplateOutput || text.find("[[") == std::string_view::npos);
  return 0;
}
