#include "model/validate.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/text.h"
#include "model/schema.h"

namespace kiln::model {

namespace {

using schema::Field;
using schema::fields;

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool isAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// inet_pton stops at a NUL, so text with one inside is refused up front.
bool parseIPv4(std::string_view s, unsigned char out[4]) {
  if (s.find('\0') != std::string_view::npos) return false;
  return ::inet_pton(AF_INET, std::string(s).c_str(), out) == 1;
}
bool parseIPv6(std::string_view s, unsigned char out[16]) {
  if (s.find('\0') != std::string_view::npos) return false;
  return ::inet_pton(AF_INET6, std::string(s).c_str(), out) == 1;
}

enum class Family { None, V4, V4Mapped, V6 };

// The family of a CIDR's address, or None when `s` is not a CIDR. The
// prefix length is decimal (leading zeros allowed) and at most the address
// width; an IPv6-written address is 128 bits wide even when IPv4-mapped.
Family cidrFamily(std::string_view s) {
  auto slash = s.find('/');
  if (slash == std::string_view::npos) return Family::None;
  std::string_view addr = s.substr(0, slash);
  std::string_view prefix = s.substr(slash + 1);
  // Eight digits give at most 99999999, so the sum below cannot overflow before the range check.
  if (prefix.empty() || prefix.size() > 8) return Family::None;
  unsigned bits = 0;
  for (char c : prefix) {
    if (c < '0' || c > '9') return Family::None;
    bits = bits * 10 + static_cast<unsigned>(c - '0');
  }
  unsigned char v4[4];
  // Text that parses as IPv4 is decided here; a prefix above 32 does not fall through to the IPv6
  // attempt.
  if (parseIPv4(addr, v4)) return bits <= 32 ? Family::V4 : Family::None;
  unsigned char v6[16];
  if (!parseIPv6(addr, v6) || bits > 128) return Family::None;
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::equal(v6, v6 + 12, kMapped) ? Family::V4Mapped : Family::V6;
}

// Two hexadecimal digits at the start of `s`, followed by `sep` unless the
// text ends there.
bool hexPair(std::string_view s, char sep) {
  if (s.size() < 2 || !isHex(s[0]) || !isHex(s[1])) return false;
  return s.size() == 2 || s[2] == sep;
}

// --- the rule engine ------------------------------------------------------

[[noreturn]] void badRule(std::string_view rule) {
  throw std::logic_error("validator: rule " + std::string(rule) + " does not apply to this field");
}

long long ruleNumber(std::string_view rule, std::string_view param) {
  long long n = 0;
  auto [end, ec] = std::from_chars(param.data(), param.data() + param.size(), n);
  // The whole parameter must be a number; trailing characters are refused too.
  if (ec != std::errc() || end != param.data() + param.size()) badRule(rule);
  return n;
}

// Dot-separated labels of 1 to 63 letters, digits and hyphens, each
// starting with a letter or digit and, when `exactEnd`, ending with one.
bool hostnameLabels(std::string_view s, bool exactEnd) {
  if (s.empty()) return false;
  while (true) {
    auto dot = s.find('.');
    std::string_view label = s.substr(0, dot);
    if (label.empty() || label.size() > 63 || !isAlnum(label.front())) return false;
    if (exactEnd && !isAlnum(label.back())) return false;
    for (char c : label) {
      if (!isAlnum(c) && c != '-') return false;
    }
    if (dot == std::string_view::npos) return true;
    s.remove_prefix(dot + 1);
  }
}

// Whether value `v` passes one rule (tag and parameter, without omitempty
// and dive, which the caller handles) for a record read as `reading`.
template <class T>
bool passes(std::string_view tag, std::string_view param, const T& v, Reading reading) {
  const bool stored = reading == Reading::Stored;
  if (tag == "required") {
    if constexpr (schema::Record<T>)
      return !(v == T{});
    else
      return !schema::isEmpty(v);
  }
  if constexpr (std::same_as<T, std::string>) {
    if (tag == "uuid") return isUUID(v);
    if (tag == "hostname_rfc1123") return hostnameLabels(v, !stored);
    if (tag == "cidr") return isCIDR(v);
    if (tag == "ip") return isIP(v);
    if (tag == "mac") return stored ? isMAC(v) : isUnicastMAC(v);
    if (tag == "min") return static_cast<long long>(utf8Length(v)) >= ruleNumber(tag, param);
    if (tag == "max") return static_cast<long long>(utf8Length(v)) <= ruleNumber(tag, param);
    if (tag == "oneof") {
      while (!param.empty()) {
        auto sp = param.find(' ');
        if (param.substr(0, sp) == v) return true;
        if (sp == std::string_view::npos) break;
        param.remove_prefix(sp + 1);
      }
      return false;
    }
  }
  if constexpr (schema::Integer<T>) {
    if (tag == "min") return static_cast<long long>(v) >= ruleNumber(tag, param);
    if (tag == "max") return static_cast<long long>(v) <= ruleNumber(tag, param);
  }
  badRule(tag);
}

class Validator {
 public:
  Validator(std::string ns, std::vector<std::string>& failures, Reading reading)
      : ns_(std::move(ns)), failures_(failures), reading_(reading) {}

  template <class T>
  void operator()(const Field& f, const T& value) {
    auto rules = schema::splitRules(f.rules);
    check(ns_ + "." + f.name, f.name, rules, 0, value);
  }

 private:
  // Applies rules[first..] to `value`, whose path is `path` and whose name
  // in messages is `name`.
  template <class T>
  void check(const std::string& path, const std::string& name, const std::vector<std::string_view>& rules, size_t first,
             const T& value) {
    if constexpr (schema::Optional<T>) {
      // An absent record or list has nothing inside to check.
      if (!value) {
        for (size_t i = first; i < rules.size() && rules[i] != "dive"; ++i) {
          if (rules[i] == "omitempty") return;
          if (rules[i] == "required") return report(path, name, "required");
        }
        return;
      }
      return check(path, name, rules, first, *value);
    } else {
      for (size_t i = first; i < rules.size(); ++i) {
        std::string_view rule = rules[i];
        if (rule == "dive") {
          if constexpr (schema::Vector<T>) {
            for (size_t k = 0; k < value.size(); ++k) {
              auto index = "[" + std::to_string(k) + "]";
              check(path + index, name + index, rules, i + 1, value[k]);
            }
            return;
          } else {
            badRule(rule);
          }
        }
        if (rule == "omitempty") {
          if (schema::isEmpty(value)) return;
          continue;
        }
        auto [tag, param] = schema::parseRule(rule);
        if constexpr (std::same_as<T, std::string>) {
          if (reading_ == Reading::Stored && (tag == "min" || tag == "max")) continue;
        }
        if (!passes(tag, param, value, reading_)) return report(path, name, tag);
      }
      // A record is checked field by field once its own rules pass.
      if constexpr (schema::Record<T>) {
        Validator nested(path, failures_, reading_);
        fields(nested, value);
      }
    }
  }

  void report(const std::string& path, const std::string& name, std::string_view tag) {
    failures_.push_back(
        fmt::format("Key: '{}' Error:Field validation for '{}' failed on the '{}' tag", path, name, tag));
  }

  std::string ns_;
  std::vector<std::string>& failures_;
  Reading reading_;
};

template <class T>
Status validateRecord(std::string root, const T& record, Reading reading) {
  std::vector<std::string> failures;
  Validator v(std::move(root), failures, reading);
  fields(v, record);
  if (failures.empty()) return {};
  std::string text;
  for (const auto& line : failures) {
    if (!text.empty()) text += '\n';
    text += line;
  }
  return fail(std::move(text));
}

}  // namespace

Status validate(const VMManifest& m, Reading reading) { return validateRecord("VMManifest", m, reading); }
Status validate(const NetworkManifest& n, Reading reading) { return validateRecord("NetworkManifest", n, reading); }

bool isUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    // Dashes split the 36 characters into groups of 8, 4, 4, 4 and 12. Version and variant digits
    // are not checked.
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !isHex(s[i])) return false;
  }
  return true;
}

bool isHostnameRFC1123(std::string_view s) { return hostnameLabels(s, true); }

bool isIP(std::string_view s) {
  // Sixteen bytes hold either family; the parsed address is discarded.
  unsigned char buf[16];
  return parseIPv4(s, buf) || parseIPv6(s, buf);
}

bool isCIDR(std::string_view s) { return cidrFamily(s) != Family::None; }

bool isIPv4CIDR(std::string_view s) {
  auto f = cidrFamily(s);
  return f == Family::V4 || f == Family::V4Mapped;
}

bool isMAC(std::string_view s) {
  // Fourteen is the length of the shortest accepted form, "xxxx.xxxx.xxxx", and it makes reading
  // s[2] and s[4] valid.
  if (s.size() < 14) return false;
  auto byteCountOk = [](size_t n) { return n == 6 || n == 8 || n == 20; };
  if (s[2] == ':' || s[2] == '-') {
    // xx:xx:xx:xx:xx:xx — one separator, used throughout.
    if ((s.size() + 1) % 3 != 0 || !byteCountOk((s.size() + 1) / 3)) return false;
    // The length check counts one separator per byte plus a virtual last one: 17 characters give
    // 18 / 3 = 6 bytes. Passing s[2] as the separator rejects a mix of ':' and '-'.
    for (size_t x = 0; x < s.size(); x += 3) {
      if (!hexPair(s.substr(x), s[2])) return false;
    }
    return true;
  }
  if (s[4] == '.') {
    // xxxx.xxxx.xxxx
    if ((s.size() + 1) % 5 != 0 || !byteCountOk(2 * (s.size() + 1) / 5)) return false;
    // Each group is four digits and a dot: 14 characters give 2 * 15 / 5 = 6 bytes. The first pair
    // is cut to two characters, so its separator is not looked at; the second must be followed by
    // a dot or the end.
    for (size_t x = 0; x < s.size(); x += 5) {
      if (!hexPair(s.substr(x, 2), 0) || !hexPair(s.substr(x + 2), '.')) return false;
    }
    return true;
  }
  return false;
}

bool isUnicastMAC(std::string_view s) {
  if (!isMAC(s)) return false;
  // Every form starts with the first octet's two digits; the group bit is
  // the low bit of the second.
  const int low = hexDigitValue(s[1]);
  if ((low & 1) != 0) return false;
  return std::any_of(s.begin(), s.end(), [](char c) { return isHex(c) && c != '0'; });
}

bool isIPv4HostCIDR(std::string_view s) {
  const Family family = cidrFamily(s);
  if (family != Family::V4 && family != Family::V4Mapped) return false;
  auto slash = s.find('/');
  unsigned bits = 0;
  for (char c : s.substr(slash + 1)) bits = bits * 10 + static_cast<unsigned>(c - '0');
  unsigned char a[16];
  if (family == Family::V4) {
    parseIPv4(s.substr(0, slash), a);
  } else {
    // The IPv4 address is the last four bytes; its prefix what is left of
    // the 128 bits past the 96 of the mapping.
    unsigned char v6[16];
    parseIPv6(s.substr(0, slash), v6);
    if (bits < 96) return false;
    bits -= 96;
    std::copy(v6 + 12, v6 + 16, a);
  }
  const std::uint32_t addr = (std::uint32_t{a[0]} << 24) | (std::uint32_t{a[1]} << 16) | (std::uint32_t{a[2]} << 8) | a[3];
  // 0.0.0.0/8 (this network), 127.0.0.0/8 (loopback), and from 224.0.0.0 on
  // multicast, reserved and the limited broadcast.
  if (a[0] == 0 || a[0] == 127 || a[0] >= 224) return false;
  // With two or more host bits, the first address names the network and the
  // last is its broadcast address.
  if (bits <= 30) {
    const std::uint32_t host = ~std::uint32_t{0} >> bits;
    if ((addr & host) == 0 || (addr & host) == host) return false;
  }
  return true;
}

}  // namespace kiln::model
