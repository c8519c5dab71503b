// Field validation of manifests, and the value checks behind its rules.
//
// A failed validation lists every failing field, one line each, in
// declaration order (nested records inline):
//   Key: 'VMManifest.Disks[0].ID' Error:Field validation for 'ID' failed on the 'uuid' tag
// Only the first failing rule of a field is reported.
#pragma once

#include <string_view>

#include "core/error.h"
#include "model/types.h"

namespace kiln::model {

// A record being written is held to every rule; one being read only to
// the rules of what its values mean, as far as records were held to them
// when they were stored: so that a record stored before a limit existed
// still reads (and is held to the limit when written again), these limit
// new input only:
//   - the lengths of texts ("min" and "max" on a text);
//   - that a host name's labels end in a letter or digit (a stored label
//     may end in a hyphen);
//   - that a MAC is one a station may use ("mac": a stored MAC need only be
//     well formed).
// Store kinds that add rules of their own say which hold for stored
// records.
enum class Reading { Written, Stored };

Status validate(const VMManifest& m, Reading reading = Reading::Written);
Status validate(const NetworkManifest& n, Reading reading = Reading::Written);

// The checks behind the rules of the same names.

// 8-4-4-4-12 hexadecimal digits (either case).
bool isUUID(std::string_view s);
// Dot-separated RFC 1123 labels: 1 to 63 letters, digits and hyphens, each
// starting and ending with a letter or digit.
bool isHostnameRFC1123(std::string_view s);
// An IPv4 or IPv6 address (no zone).
bool isIP(std::string_view s);
// An IPv4 or IPv6 address, a slash and a prefix length that fits it.
bool isCIDR(std::string_view s);
// A CIDR whose address is IPv4, written as such or IPv4-mapped IPv6.
bool isIPv4CIDR(std::string_view s);
// An isIPv4CIDR whose address is a unicast host's: outside 0.0.0.0/8 and
// 127.0.0.0/8, below the multicast range (224.0.0.0 and up: multicast,
// reserved, broadcast), and, when the prefix leaves two or more host bits,
// neither the network's first address nor its broadcast address.
bool isIPv4HostCIDR(std::string_view s);
// A 6, 8 or 20 byte hardware address: hexadecimal pairs separated by ':' or
// '-', or dot-separated groups of four hexadecimal digits.
bool isMAC(std::string_view s);
// An isMAC address that one station may use: unicast (the group bit of the
// first octet clear) and not all zeros.
bool isUnicastMAC(std::string_view s);

}  // namespace kiln::model
