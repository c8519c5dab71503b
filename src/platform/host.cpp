// The shared half of host interface control: the system's interface list,
// CIDR text, the lister-based operations and the VLAN search of both
// backends.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "platform/host_backend.h"

namespace kiln::host {

nlohmann::ordered_json toJSON(const Port& port) {
  nlohmann::ordered_json j;
  j["device"] = port.Device;
  j["hardware_port"] = port.HardwarePort;
  j["up"] = port.Up;
  // Set before the loop, so a port without addresses gives [] and not null.
  j["addresses"] = nlohmann::ordered_json::array();
  for (const auto& a : port.Addrs) j["addresses"].push_back(a);
  return j;
}

namespace {

// "addr/prefix" for an address and its netmask; a mask whose ones are not
// contiguous has no prefix length and is written in hexadecimal instead.
std::string cidrText(int family, const void* addr, const unsigned char* mask, size_t maskLen) {
  char buf[INET6_ADDRSTRLEN] = {};
  // Empty text tells systemInterfaces to leave this address out; the interface itself stays
  // listed.
  if (::inet_ntop(family, addr, buf, sizeof buf) == nullptr) return {};
  int ones = 0;
  bool contiguous = true, seenZero = false;
  for (size_t i = 0; i < maskLen; ++i) {
    for (int bit = 7; bit >= 0; --bit) {
      bool one = (mask[i] >> bit) & 1;
      if (one && seenZero) contiguous = false;
      if (one) ++ones;
      else seenZero = true;
    }
  }
  if (contiguous) return fmt::format("{}/{}", buf, ones);
  return fmt::format("{}/{}", buf, hexEncode(std::string_view(reinterpret_cast<const char*>(mask), maskLen)));
}

}  // namespace

Result<std::map<std::string, Interface>> systemInterfaces() {
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) return failErrno(errno, "list host interfaces");
  // Frees the list on every way out, exceptions included; a null head (no entries) is never passed
  // to freeifaddrs.
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> guard(head, ::freeifaddrs);

  // Each interface appears once per address and once more for its
  // link-level entry, so interfaces without an address are listed too.
  std::map<std::string, Interface> out;
  for (ifaddrs* ifa = head; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_name == nullptr) continue;
    // The first entry of a name creates its record and later ones find it again, so the addresses
    // of one interface gather in a single Interface.
    auto& itf = out[ifa->ifa_name];
    itf.Name = ifa->ifa_name;
    if (ifa->ifa_flags & IFF_UP) itf.Up = true;
    // This comes after the name and flag are stored, so an entry without an address or netmask
    // still counts for the interface.
    if (ifa->ifa_addr == nullptr || ifa->ifa_netmask == nullptr) continue;
    std::string text;
    if (ifa->ifa_addr->sa_family == AF_INET) {
      auto* a = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
      auto* m = reinterpret_cast<const sockaddr_in*>(ifa->ifa_netmask);
      // The mask is in network byte order, so its first byte in memory is the most significant
      // one, as cidrText needs.
      text = cidrText(AF_INET, &a->sin_addr, reinterpret_cast<const unsigned char*>(&m->sin_addr), 4);
    } else if (ifa->ifa_addr->sa_family == AF_INET6) {
      auto* a = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr);
      auto* m = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_netmask);
      text = cidrText(AF_INET6, &a->sin6_addr, reinterpret_cast<const unsigned char*>(&m->sin6_addr), 16);
    }
    if (!text.empty()) itf.Addrs.push_back(std::move(text));
  }
  return out;
}

namespace detail {

std::string CIDR::hexMask() const {
  // Shifting a 32-bit value by 32 is undefined, hence the separate case for prefix 0. Prefix 24
  // shifts by 8 and gives 0xffffff00. Only meaningful for an IPv4 CIDR, whose prefix parseCIDR
  // keeps within 0 to 32.
  uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
  return fmt::format("0x{:02x}{:02x}{:02x}{:02x}", mask >> 24, (mask >> 16) & 0xff, (mask >> 8) & 0xff, mask & 0xff);
}

Result<CIDR> parseCIDR(std::string_view text) {
  auto bad = [&] { return failf("parse address {}: invalid CIDR address: {}", quote(text), text); };
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return bad();
  std::string addr(text.substr(0, slash));
  std::string_view bits = text.substr(slash + 1);
  // inet_pton reads up to a NUL, so one inside the text must not pass.
  if (addr.find('\0') != std::string::npos) return bad();
  // Decimal digits only, without a sign or leading zeros.
  if (bits.empty() || bits.size() > 3 || (bits.size() > 1 && bits[0] == '0') ||
      !std::all_of(bits.begin(), bits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return bad();
  }
  // At most three digits are left here, so stoi can neither throw nor overflow; the range is
  // checked once the family is known.
  int prefix = std::stoi(std::string(bits));

  CIDR out;
  unsigned char raw[16];
  char buf[INET6_ADDRSTRLEN] = {};
  if (::inet_pton(AF_INET, addr.c_str(), raw) == 1) {
    out.v4 = true;
    ::inet_ntop(AF_INET, raw, buf, sizeof buf);
  } else if (::inet_pton(AF_INET6, addr.c_str(), raw) == 1) {
    ::inet_ntop(AF_INET6, raw, buf, sizeof buf);
  } else {
    return bad();
  }
  if (prefix > (out.v4 ? 32 : 128)) return bad();
  out.ip = buf;
  out.prefix = prefix;
  return out;
}

Result<CIDR> parseIPv4CIDR(std::string_view text) {
  auto c = KILN_TRY(parseCIDR(text));
  if (!c.v4) return failf("address {}: only IPv4 is supported", quote(text));
  return c;
}

namespace {

bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The run of characters at `pos` that `accept` takes.
std::string_view takeWhile(std::string_view s, size_t pos, bool (*accept)(char)) {
  // `pos` may equal s.size(), which gives an empty run, but must not exceed it, or substr throws.
  // Callers pass a position just behind text they have matched.
  size_t end = pos;
  while (end < s.size() && accept(s[end])) ++end;
  return s.substr(pos, end - pos);
}

}  // namespace

std::vector<std::string> parseIfconfigMembers(std::string_view out) {
  constexpr std::string_view marker = "member: ";
  std::vector<std::string> members;
  for (size_t pos = out.find(marker); pos != std::string_view::npos; pos = out.find(marker, pos)) {
    pos += marker.size();
    auto name = takeWhile(out, pos, isAlnum);
    if (!name.empty()) members.emplace_back(name);
    // The next search starts behind the name. When no name followed, pos has already passed the
    // marker, so the loop still moves on.
    pos += name.size();
  }
  return members;
}

std::optional<VLANConfig> parseIfconfigVLAN(std::string_view out) {
  constexpr std::string_view marker = "vlan: ";
  constexpr std::string_view middle = " parent interface: ";
  // "vlan: 20 parent interface: en0" gives parent "en0" and tag "20". A candidate that breaks off
  // at any step is dropped and the search resumes one character further on.
  for (size_t pos = out.find(marker); pos != std::string_view::npos; pos = out.find(marker, pos + 1)) {
    size_t at = pos + marker.size();
    auto tag = takeWhile(out, at, isDigit);
    if (tag.empty()) continue;
    at += tag.size();
    if (out.substr(at, middle.size()) != middle) continue;
    at += middle.size();
    auto parent = takeWhile(out, at, isAlnum);
    if (parent.empty()) continue;
    return VLANConfig{std::string(parent), std::string(tag)};
  }
  return std::nullopt;
}

std::map<std::string, std::string> parseHardwarePorts(std::string_view out) {
  constexpr std::string_view portPrefix = "Hardware Port: ";
  constexpr std::string_view devicePrefix = "Device: ";
  std::map<std::string, std::string> labels;
  std::string current;
  for (const auto& line : split(out, '\n')) {
    if (hasPrefix(line, portPrefix)) {
      // The label holds for the device lines that follow, until the next port line: "Hardware
      // Port: Wi-Fi" and then "Device: en0" map en0 to "Wi-Fi". A device line before any port line
      // gets an empty label.
      current = trimSpace(std::string_view(line).substr(portPrefix.size()));
    } else if (hasPrefix(line, devicePrefix)) {
      auto device = trimSpace(std::string_view(line).substr(devicePrefix.size()));
      if (!device.empty()) labels[std::string(device)] = current;
    }
  }
  return labels;
}

Status checkCreateName(const std::string& kind, const std::string& name) {
  // The size test is needed because all_of is true for an empty range: without it a bare "vlan"
  // would pass. The prefix test comes first, so the iterator offset stays inside the name.
  // "vlan10" passes, "vlan1a" does not.
  bool ok = (kind == "bridge" || kind == "feth" || kind == "vlan") && hasPrefix(name, kind) &&
            name.size() > kind.size() &&
            std::all_of(name.begin() + static_cast<long>(kind.size()), name.end(), isDigit);
  if (!ok) return failf("cannot create {} interface named {}", kind, quote(name));
  return {};
}

ToolRun Backend::run(const Context& ctx, const std::string& program, const std::string& tool,
                     const std::vector<std::string>& args) {
  auto res = runner_.run(ctx, {.program = program, .args = args});
  // The raw output is kept for callers that search it; only the copy in the error message is
  // trimmed.
  ToolRun out{std::move(res.output), {}};
  if (!res.status) {
    std::string joined;
    for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
    out.status = failf("{} {}: {}: {}", tool, joined, res.status.error().message(), trimSpace(out.output));
  }
  return out;
}

Result<std::map<std::string, Interface>> Backend::List(const Context& ctx) {
  // The lister takes no context, so this is the only point where a cancelled one stops the
  // listing.
  KILN_TRY(ctx.check());
  return lister_();
}

Result<std::vector<Port>> Backend::Ports(const Context& ctx) {
  auto list = KILN_TRY(List(ctx));
  auto labels = hardwareLabels(ctx);
  std::vector<Port> ports;
  ports.reserve(list.size());
  for (auto& [name, itf] : list) {
    auto label = labels.find(name);
    // The addresses are moved out of the local list, which is not read again for this entry. A
    // device without a label gets an empty one.
    ports.push_back({name, label == labels.end() ? "" : label->second, itf.Up, std::move(itf.Addrs)});
  }
  // Ascending byte order (std::string compares bytes unsigned, as the
  // map's order already is; sorted here so the order never depends on it).
  std::ranges::sort(ports, {}, &Port::Device);
  return ports;
}

bool Backend::Exists(const Context& ctx, const std::string& name) {
  auto list = List(ctx);
  // A list that cannot be read also answers false, so false does not prove that the name is free.
  return list && list->contains(name);
}

Status Backend::SetAddress(const Context& ctx, const std::string& device, const std::string& cidr) {
  // Bad text and IPv6 are refused before any tool runs; the backend receives the canonical
  // address.
  auto c = KILN_TRY(parseIPv4CIDR(cidr));
  auto res = addAddress(ctx, device, c);
  // Adding first and reading the answer needs no listing beforehand, so an address that someone
  // else adds in the meantime still counts as success.
  if (!res.status && addressPresent(res.output)) return {};
  return res.status;
}

bool Backend::HasAddress(const Context& ctx, const std::string& device, const std::string& cidr) {
  auto list = List(ctx);
  if (!list) return false;
  auto it = list->find(device);
  return it != list->end() && std::ranges::find(it->second.Addrs, cidr) != it->second.Addrs.end();
}

Status Backend::RemoveAddress(const Context& ctx, const std::string& device, const std::string& cidr) {
  // An unreadable list also ends here as success, because HasAddress then answers false.
  if (!HasAddress(ctx, device, cidr)) return {};
  // Takes IPv6 as well, unlike SetAddress. An address listed with a hexadecimal mask passes the
  // check above but fails here, as it has no prefix length.
  auto c = KILN_TRY(parseCIDR(cidr));
  return removeAddress(ctx, device, c);
}

Status Backend::ConfigureVLAN(const Context& ctx, const std::string& device, const std::string& parent, int tag) {
  // A failed look at the device returns at once, so nothing is created or changed on a guess.
  auto config = KILN_TRY(vlanConfig(ctx, device));
  if (!config) return makeVLAN(ctx, device, parent, tag);
  if (config->matches(parent, tag)) return {};
  return failf("VLAN {} already has different configuration; recreate it to change its parent or tag", device);
}

Result<std::string> Backend::FindVLAN(const Context& ctx, const std::string& parent, int tag) {
  auto list = KILN_TRY(List(ctx));
  // The map's keys come in ascending byte order: vlan10 before vlan2.
  for (const auto& [name, itf] : list) {
    if (!hasPrefix(name, "vlan")) continue;
    // One device that cannot be inspected ends the search with its error, even if a later one
    // would match. A device without VLAN configuration is merely passed over.
    auto config = KILN_TRY(vlanConfig(ctx, name));
    if (config && config->matches(parent, tag)) return name;
  }
  // Finding nothing is a success with an empty name; callers must tell it apart from an error.
  return std::string();
}

}  // namespace detail
}  // namespace kiln::host
