/*
 * Converts between raw text and the forms it is shown or read in: quoted strings, durations, hex,
 * unpadded base64url, and the host or client behind a peer address. The functions share no mutable
 * state. utf8Len decides both what validUTF8 accepts and which bytes quote() escapes as invalid,
 * so the two agree; clientOf starts from the host that peerHost cuts out. Malformed durations and
 * base64url come back as an error or nullopt.
 */
#include "core/text.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <cctype>
#include <cstdint>

namespace kiln {

namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when invalid.
size_t utf8Len(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t cp;
  if (c < 0x80) return 1;
  // The lead byte gives the length and the top bits of the code point; each following byte adds
  // six more. A continuation byte in first place matches none of the patterns and is invalid.
  if ((c & 0xE0) == 0xC0) { n = 2; cp = c & 0x1F; }
  else if ((c & 0xF0) == 0xE0) { n = 3; cp = c & 0x0F; }
  else if ((c & 0xF8) == 0xF0) { n = 4; cp = c & 0x07; }
  else return 0;
  // A sequence cut off by the end of the text is refused before its missing bytes are read.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Refuses code points written longer than needed, those past the Unicode range, and surrogates.
  // The bytes C0 80, for example, decode to 0, which fits in one byte.
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

}  // namespace

std::string peerHost(std::string_view addr) {
  if (!addr.empty() && addr.front() == '[') {
    // "[host]:port"; "[host]" alone has no port and stays whole.
    auto close = addr.find("]:");
    // The first ']' must be the one before the port: "[ab]:80" finds it at 3 and returns the two
    // characters from 1.
    if (close != std::string_view::npos && addr.find(']') == close) return std::string(addr.substr(1, close - 1));
    return std::string(addr);
  }
  auto colon = addr.find(':');
  // No colon: no port. Several colons without brackets: a bare IPv6 address.
  if (colon == std::string_view::npos || addr.find(':', colon + 1) != std::string_view::npos) {
    return std::string(addr);
  }
  return std::string(addr.substr(0, colon));
}

// Reduces a peer to a string that stands for one client: IPv4 stays as it is, an IPv6 address
// becomes its /64 network, and a host that is no address comes back unchanged.
std::string clientOf(std::string_view peer) {
  std::string host = peerHost(peer);
  // inet_pton takes no zone, so only this copy loses it; `host` keeps it for the early returns.
  const std::string bare = host.substr(0, host.find('%'));  // without a zone
  unsigned char a[16];
  if (::inet_pton(AF_INET6, bare.c_str(), a) != 1) return host;
  const bool mapped = std::all_of(a, a + 10, [](unsigned char b) { return b == 0; }) && a[10] == 0xFF && a[11] == 0xFF;
  char text[INET6_ADDRSTRLEN];
  // An IPv4 address carried in IPv6 form is printed as plain IPv4, so both spellings give the same
  // client.
  if (mapped) return ::inet_ntop(AF_INET, a + 12, text, sizeof text) ? std::string(text) : host;
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return host;  // fe80::/10
  // Clearing the lower 64 bits gives all addresses of one network the same text.
  std::fill(a + 8, a + 16, 0);
  return ::inet_ntop(AF_INET6, a, text, sizeof text) ? std::string(text) + "/64" : host;
}

size_t utf8Length(std::string_view s) {
  size_t n = 0;
  // Counts every byte that is not a continuation byte, which is the number of code points when the
  // text is valid.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8Len(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n = utf8Len(s, i);
    // Only one byte is consumed, so reading resumes at the very next byte and valid text after a
    // bad one is kept.
    if (n == 0) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    if (n > 1) {
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    // Only ASCII gets here; longer sequences were copied whole above.
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
        else out += static_cast<char>(c);
    }
    ++i;
  }
  out += '"';
  return out;
}

bool needsQuoting(std::string_view s) {
  if (s.empty()) return true;
  // The unsigned type matters: as negative chars, the bytes of non-ASCII text would compare below
  // ' ' and force quotes.
  for (unsigned char c : s) {
    if (c <= ' ' || c == '"' || c == '=' || c == 0x7f) return true;
  }
  return false;
}

// Below one second the result uses a single unit, so 1500 ns is "1.5µs"; from there on it is split
// into hours, minutes and seconds.
std::string formatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // Adding 1 before negating keeps the smallest int64_t from overflowing, as its magnitude does
  // not fit the signed type.
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  auto frac = [](uint64_t v, uint64_t unit) {
    // v / unit with trailing zeros of the fraction removed.
    std::string s = std::to_string(v / unit);
    uint64_t rem = v % unit;
    if (rem == 0) return s;
    std::string f = std::to_string(rem);
    std::string digits = std::to_string(unit).substr(1);  // zeros of the unit
    // Restores the zeros to_string drops in front: for 1050 over 1000 the remainder "50" becomes
    // "050", then "05" once trimmed, giving "1.05".
    f = std::string(digits.size() - f.size(), '0') + f;
    while (!f.empty() && f.back() == '0') f.pop_back();
    return s + "." + f;
  };
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + frac(u, 1000) + "µs";
  if (u < 1000000000) return sign + frac(u, 1000000) + "ms";
  std::string out;
  uint64_t h = u / 3600000000000ULL;
  u -= h * 3600000000000ULL;
  uint64_t m = u / 60000000000ULL;
  u -= m * 60000000000ULL;
  if (h > 0) out += std::to_string(h) + "h";
  // Minutes are written after hours even when zero: 3600 s is "1h0m0s".
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  out += frac(u, 1000000000) + "s";
  return sign + out;
}

// Sums number and unit pairs in nanoseconds, in whatever order they come; a unit may repeat, so
// "1m1m" is two minutes. One sign at the front covers the whole sum.
Result<std::chrono::nanoseconds> parseDuration(std::string_view in) {
  auto invalid = [&] { return failf("time: invalid duration {}", quote(in)); };
  std::string_view s = in;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    bool digits = false;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) { ++i; digits = true; }
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) { ++i; digits = true; }
    }
    // A lone "." has no digit and must not reach stold, which would throw.
    if (!digits) return invalid();
    long double value = std::stold(std::string(s.substr(0, i)));
    s.remove_prefix(i);
    // The unit runs up to the next digit or dot, so "1h30m" yields "h" first and then "m".
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !std::isdigit(static_cast<unsigned char>(s[u]))) ++u;
    std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    long double scale;
    if (unit == "ns") scale = 1;
    else if (unit == "us" || unit == "µs" || unit == "μs") scale = 1e3;
    else if (unit == "ms") scale = 1e6;
    else if (unit == "s") scale = 1e9;
    else if (unit == "m") scale = 60e9;
    else if (unit == "h") scale = 3600e9;
    else if (unit.empty()) return failf("time: missing unit in duration {}", quote(in));
    else return failf("time: unknown unit {} in duration {}", quote(unit), quote(in));
    total += value * scale;
    // Terms are never negative, so a total past the limit cannot come back down.
    if (total > 9.2233720368547758e18L) return invalid();
  }
  auto ns = static_cast<int64_t>(std::llround(total));
  return std::chrono::nanoseconds(neg ? -ns : ns);
}

// There is one more element than separators: "a,,b" gives three with an empty middle, and empty
// text gives one empty element.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, p - start));
    start = p + 1;
  }
}

// The result points into the caller's text, which must outlive it.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// substr stops at the end of `s`, so a shorter `s` simply compares unequal.
bool hasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool hasSuffix(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

std::string hexEncode(std::string_view data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  // Unsigned bytes keep the table index within 0 to 15.
  for (unsigned char c : data) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// Returns -1 for a character that is no hex digit.
int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string base64URLEncode(std::string_view data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((data.size() * 4 + 2) / 3);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    unsigned v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  if (size_t rest = data.size() - i; rest > 0) {
    // Missing bytes count as zero bits and no padding is written: one byte left gives two
    // characters, two give three. "a" becomes "YQ".
    unsigned v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0u);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    if (rest == 2) out += kAlphabet[v >> 6 & 63];
  }
  return out;
}

std::optional<std::string> base64URLDecode(std::string_view text) {
  // One character left over holds six bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  std::string out;
  out.reserve(text.size() * 3 / 4);
  unsigned acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = value(c);
    // '=' has no value either, so padded text is refused.
    if (v < 0) return std::nullopt;
    acc = (acc << 6 | static_cast<unsigned>(v)) & 0xffffff;
    bits += 6;
    // `bits` counts the bits not yet written: after four characters it has gone 6, 4, 2, 0 and
    // three bytes are out.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xff);
    }
  }
  return out;
}

// Bytes outside A to Z, UTF-8 included, stay as they are whatever the locale.
std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string formatLimit(uint64_t bytes) {
  constexpr uint64_t kMiB = 1u << 20;
  // Only whole multiples are shortened, so no value is rounded: 2097152 is "2 MiB", 2097153 stays
  // in bytes. Zero divides evenly too and is kept out to read "0 bytes".
  if (bytes != 0 && bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
  return fmt::format("{} bytes", bytes);
}

}  // namespace kiln
