// Small text helpers shared across modules.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace kiln {

// A double-quoted, escaped form of `s` (backslash escapes for quotes,
// backslashes and control characters; \xNN for invalid UTF-8 bytes).
std::string quote(std::string_view s);
// True when `s` is well-formed UTF-8 (no overlong forms or surrogates).
bool validUTF8(std::string_view s);
// The host part of a peer address "host:port" or "[v6]:port" (the whole
// text when it has no port).
std::string peerHost(std::string_view peer);
// The client a peer address ("host:port", "[v6]:port" or a bare host)
// counts as for shares and rate limits: an IPv4 host as it is (also when
// written IPv4-mapped), an IPv6 host by its /64 network, which is what one
// site is given ("2001:db8:1:2::/64"), except a link-local one, whose
// prefix every host on the link shares: that counts by its whole address.
// Text that is no address counts as itself.
std::string clientOf(std::string_view peer);

// The characters of UTF-8 text: its code points (every byte that does not
// continue a sequence counts as one).
size_t utf8Length(std::string_view s);
// True when `s` is empty or holds spaces, quotes, '=' or control characters.
bool needsQuoting(std::string_view s);

// Durations in the compact form "1m30s", "250ms", "0s".
std::string formatDuration(std::chrono::nanoseconds d);
// Parses one or more decimal numbers, each with a unit (ns, us, µs, ms, s,
// m, h), such as "90s", "1m30s" or "1.5h"; an optional leading sign.
Result<std::chrono::nanoseconds> parseDuration(std::string_view s);

std::vector<std::string> split(std::string_view s, char sep);
std::string_view trimSpace(std::string_view s);
bool hasPrefix(std::string_view s, std::string_view prefix);
bool hasSuffix(std::string_view s, std::string_view suffix);

// A size limit as messages name it: whole mebibytes as "16 MiB", any other
// size in bytes ("4096 bytes").
std::string formatLimit(uint64_t bytes);

// Lower-case hexadecimal of `data`.
std::string hexEncode(std::string_view data);
// The value of one hexadecimal digit (either case), -1 for anything else.
int hexDigitValue(char c);

// Unpadded URL-safe Base64 ("-" and "_" instead of "+" and "/").
std::string base64URLEncode(std::string_view data);
// Decodes unpadded URL-safe Base64; nullopt for any other character, for
// padding and for a length no encoding has.
std::optional<std::string> base64URLDecode(std::string_view text);

// `s` with ASCII letters in lower case (other bytes as they are).
std::string asciiLower(std::string_view s);

}  // namespace kiln
