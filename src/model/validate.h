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
// the rules of what its values mean: the lengths of texts ("min" and
// "max" on a text) limit new input, so that a record stored before a
// limit existed still reads (and is held to the limit when written again).
enum class Reading { Written, Stored };

Status validate(const VMManifest& m, Reading reading = Reading::Written);
Status validate(const NetworkManifest& n, Reading reading = Reading::Written);

// The checks behind the rules of the same names.

// 8-4-4-4-12 hexadecimal digits (either case).
bool isUUID(std::string_view s);
// Dot-separated labels of 1 to 63 letters, digits and hyphens, each
// starting with a letter or digit.
bool isHostnameRFC1123(std::string_view s);
// An IPv4 or IPv6 address (no zone).
bool isIP(std::string_view s);
// An IPv4 or IPv6 address, a slash and a prefix length that fits it.
bool isCIDR(std::string_view s);
// A CIDR whose address is IPv4, written as such or IPv4-mapped IPv6.
bool isIPv4CIDR(std::string_view s);
// A 6, 8 or 20 byte hardware address: hexadecimal pairs separated by ':' or
// '-', or dot-separated groups of four hexadecimal digits.
bool isMAC(std::string_view s);

}  // namespace kiln::model
