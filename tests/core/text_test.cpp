/*
 * Pins down the exact results of small text helpers: peer address parsing, durations, quoting,
 * splitting, limits and base64url. Nearly every test is a table of inputs and wanted outputs run
 * through one helper, so a new edge case is usually one more row. Where two helpers are inverses,
 * as with formatting and parsing durations, the test also feeds the output of one back into the
 * other. Error messages are compared in full, so rewording one fails here.
 */
#include "core/text.h"

#include <chrono>

#include <gtest/gtest.h>

namespace kiln {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// A port is cut off only where it is unambiguous. Several colons without brackets mean a bare IPv6
// address, returned whole, and brackets with no port after them stay in place.
TEST(PeerHostTest, IsTheHostPartOfAPeerAddress) {
  const std::pair<const char*, const char*> cases[] = {
      {"192.0.2.7:51234", "192.0.2.7"},
      {"192.0.2.7", "192.0.2.7"},
      {"[2001:db8::1]:443", "2001:db8::1"},
      {"[fe80::1%en0]:80", "fe80::1%en0"},
      {"2001:db8::1", "2001:db8::1"},
      {"[2001:db8::1]", "[2001:db8::1]"},
      {"localhost:8080", "localhost"},
      {"host:", "host"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(peerHost(in), want) << in;
}

// IPv6 peers collapse to their /64, so 2001:db8:1:2::1 and 2001:db8:1:2:aaaa:bbbb:cccc:dddd count
// as one client. IPv4-mapped addresses become plain IPv4. Link-local ones stay whole, zone
// included, since they commonly share fe80::/64 and would otherwise merge.
TEST(PeerHostTest, ClientsAreHostsAndIPv6Networks) {
  const std::pair<const char*, const char*> cases[] = {
      {"192.0.2.7:51234", "192.0.2.7"},
      {"[::ffff:192.0.2.7]:80", "192.0.2.7"},
      {"[2001:db8:1:2:aaaa:bbbb:cccc:dddd]:443", "2001:db8:1:2::/64"},
      {"[2001:db8:1:2::1]:443", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"[::1]:8080", "::/64"},
      {"[fe80::1%eth0]:80", "fe80::1%eth0"},
      {"[fe80::2]:80", "fe80::2"},
      {"localhost:8080", "localhost"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(clientOf(in), want) << in;
}

// 2562047h is the largest whole number of hours that fits a signed 64-bit nanosecond count, which
// ends near 2562047.79h.
TEST(DurationTest, ParsesValidDurations) {
  const std::pair<std::string, nanoseconds> cases[] = {
      {"90s", 90s},
      {"1m30s", 90s},
      {"1.5h", 90min},
      {"250ms", 250ms},
      {"0", 0ns},
      {"0s", 0ns},
      {"-1.5s", -1500ms},
      {"+5m", 5min},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"10µs", 10us},
      {"10us", 10us},
      {".5s", 500ms},
      {"1.25m", 75s},
      {"2562047h", 2562047h},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto got = parseDuration(text);
    // A fatal check, because the next line dereferences the result; it also ends the test at the
    // first bad row.
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->count(), want.count());
  }
}

// A number needs a unit, though a plain "0" parses. The unit is everything up to the next digit or
// dot, so "5 s" reports " s" with its space. 3000000h overflows the nanosecond range and is
// refused rather than wrapped.
TEST(DurationTest, RejectsInvalidDurations) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "time: invalid duration \"\""},
      {"-", "time: invalid duration \"-\""},
      {"s", "time: invalid duration \"s\""},
      {"abc", "time: invalid duration \"abc\""},
      {".s", "time: invalid duration \".s\""},
      {"1", "time: missing unit in duration \"1\""},
      {"1.5", "time: missing unit in duration \"1.5\""},
      {"1m30", "time: missing unit in duration \"1m30\""},
      {"1x", "time: unknown unit \"x\" in duration \"1x\""},
      {"5 s", "time: unknown unit \" s\" in duration \"5 s\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto got = parseDuration(text);
    ASSERT_FALSE(got) << "parsed as " << got->count();
    EXPECT_EQ(got.error().message(), want);
  }
}

// Below one second a single unit is used; from one minute up the smaller units are written even
// when zero, so 2h plus 500ms gives "2h0m0.5s".
TEST(DurationTest, FormatsCompactly) {
  const std::pair<nanoseconds, std::string> cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1500ns, "1.5µs"},
      {250ms, "250ms"},
      {1500ms, "1.5s"},
      {1001ms, "1.001s"},
      {90s, "1m30s"},
      {-90s, "-1m30s"},
      {1h, "1h0m0s"},
      {90min, "1h30m0s"},
      {2h + 500ms, "2h0m0.5s"},
      {nanoseconds(1000000001), "1.000000001s"},
  };
  for (const auto& [d, want] : cases) {
    EXPECT_EQ(formatDuration(d), want);
    // The text must lose nothing: parsing it returns the same nanosecond count, sign included.
    auto back = parseDuration(want);
    ASSERT_TRUE(back) << want;
    EXPECT_EQ(back->count(), d.count()) << want;
  }
}

// Valid UTF-8 passes through unescaped, while each byte of an invalid sequence is escaped on its
// own.
TEST(QuoteTest, EscapesLikeAGoQuotedString) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"/Library/Application Support/kiln", R"("/Library/Application Support/kiln")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"a\nb\tc\rd", R"("a\nb\tc\rd")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x01\x1f\x7f", R"("\x01\x1f\x7f")"},
      {"café ☕ 𝄞", "\"café ☕ 𝄞\""},
      {"bad\xff", R"("bad\xff")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},           // overlong encoding
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},   // surrogate
      {"cut\xe2\x98", R"("cut\xe2\x98")"},     // truncated sequence
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(quote(in), want) << in;
}

TEST(QuoteTest, NeedsQuoting) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},        {"web", false},   {"a b", true},        {"a=b", true},
      {"say\"", true},   {"tab\t", true},  {"nl\n", true},       {"\x7f", true},
      {"/a/b-c_d.e", false}, {"café", false}, {"1.5s", false},
  };
  // The failure text is quoted so that tabs, newlines and the empty string can be seen.
  for (const auto& [in, want] : cases) EXPECT_EQ(needsQuoting(in), want) << quote(in);
}

TEST(TextTest, SmallHelpers) {
  EXPECT_EQ(split("a,b,,c", ','), (std::vector<std::string>{"a", "b", "", "c"}));
  // Splitting yields one more field than there are separators, so empty input gives one empty
  // field, not none.
  EXPECT_EQ(split("", ','), (std::vector<std::string>{""}));
  EXPECT_EQ(split("a,", ','), (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(trimSpace(" \t x y \n"), "x y");
  EXPECT_EQ(trimSpace("   "), "");
  EXPECT_TRUE(hasPrefix("kiln-1a2b", "kiln-"));
  EXPECT_FALSE(hasPrefix("kil", "kiln-"));
  EXPECT_TRUE(hasSuffix("web.yml", ".yml"));
  EXPECT_FALSE(hasSuffix("yml", ".yml"));
  EXPECT_TRUE(hasPrefix("x", ""));
  // The explicit length keeps the leading NUL, which would otherwise end the literal.
  EXPECT_EQ(hexEncode(std::string("\x00\x1a\xff", 3)), "001aff");
  EXPECT_EQ(hexEncode(""), "");
  EXPECT_EQ(hexDigitValue('0'), 0);
  EXPECT_EQ(hexDigitValue('a'), 10);
  EXPECT_EQ(hexDigitValue('F'), 15);
  EXPECT_EQ(hexDigitValue('g'), -1);
  EXPECT_EQ(hexDigitValue('\0'), -1);
  // Only ASCII letters change; the two bytes of the UTF-8 letter at the end stay as they are.
  EXPECT_EQ(asciiLower("GET Mixed 02:AB:cd \xC3\x89"), "get mixed 02:ab:cd \xC3\x89");
}

TEST(FormatLimitTest, WholeMebibytesOrBytes) {
  EXPECT_EQ(formatLimit(16u << 20), "16 MiB");
  EXPECT_EQ(formatLimit(1u << 20), "1 MiB");
  // One byte past a whole mebibyte switches to bytes, so nothing is rounded away.
  EXPECT_EQ(formatLimit((1u << 20) + 1), "1048577 bytes");
  EXPECT_EQ(formatLimit(64), "64 bytes");
  EXPECT_EQ(formatLimit(0), "0 bytes");
}

TEST(TextTest, Base64URLRoundTripsAndRejectsWhatNoEncodingGives) {
  const std::pair<std::string, std::string> known[] = {
      {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"foob", "Zm9vYg"}, {std::string("\xfb\xff", 2), "-_8"},
  };
  for (const auto& [plain, encoded] : known) {
    EXPECT_EQ(base64URLEncode(plain), encoded);
    EXPECT_EQ(base64URLDecode(encoded), plain) << encoded;
  }
  // Padding, the standard alphabet's + and /, and spaces are refused. So are lengths of 4n+1: the
  // lone last character carries 6 bits, too few for a byte.
  for (std::string_view bad : {"Zm9v=", "Zg==", "Z", "Zm9vY", "Zm+v", "Zm/v", "Zm 9v"}) {
    EXPECT_FALSE(base64URLDecode(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace kiln
