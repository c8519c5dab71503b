/*
 * Checks account input and reports refusals as errors tagged ErrInvalidInput. Keys and labels come
 * back as trimmed copies, which callers should store in place of the raw text; roles and user
 * names are only accepted or refused. The key check is a single left-to-right scan, and must stay
 * in step with the regular expression in the header.
 */
#include "auth/validate.h"

#include <algorithm>

#include "core/text.h"

namespace kiln::auth {

// A namespace-scope const is internal by default; the header's extern declaration lets other files
// link to it.
const ErrorTag ErrInvalidInput{"invalid input", ErrorKind::InvalidArgument};

namespace {

// What separates the fields of a key line.
bool isFieldSpace(char c) { return c == ' ' || c == '\t'; }
// The characters of a key's type word: printable ASCII but the space.
bool isTypeChar(char c) { return c >= '!' && c <= '~'; }
// An ASCII control character other than the tab.
bool isControl(char c) { return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f; }

// Excludes '=', which the scan counts separately as padding.
bool isBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// The grammar of kSSHPublicKeyPattern, on the trimmed line.
bool looksLikeSSHKey(std::string_view s) {
  size_t prefix = 0;
  for (std::string_view p : {"ssh-", "ecdsa-", "sk-"}) {
    if (hasPrefix(s, p)) prefix = p.size();
  }
  if (prefix == 0) return false;

  // For "ssh-rsa AAAA== me" the type word ends at 7, the body runs from 8 to 12, the padding to
  // 14, and the comment part starts at the space there.
  size_t i = prefix;
  while (i < s.size() && isTypeChar(s[i])) ++i;  // rest of the type word
  // A bare prefix, as in "ssh- AAAA", has no type word after it.
  if (i == prefix) return false;
  size_t spaces = i;
  while (i < s.size() && isFieldSpace(s[i])) ++i;
  if (i == spaces) return false;
  size_t body = i;
  while (i < s.size() && isBase64Char(s[i])) ++i;
  if (i == body) return false;
  size_t pad = i;
  while (i < s.size() && s[i] == '=') ++i;
  if (i - pad > 3) return false;
  if (i == s.size()) return true;
  // A comment: one space or tab, then text without control characters.
  if (!isFieldSpace(s[i])) return false;
  // Line breaks count as control characters, so a second key line cannot follow the first. Bytes
  // from 0x80 up pass, which allows UTF-8 comments.
  return std::none_of(s.begin() + static_cast<std::ptrdiff_t>(i), s.end(), isControl);
}

}  // namespace

// The match is exact: "Admin" is refused.
Status ValidateRole(std::string_view role) {
  if (role == kRoleAdmin || role == kRoleViewer) return {};
  return fail(fmt::format("role must be {} or {}", quote(kRoleAdmin), quote(kRoleViewer)), &ErrInvalidInput);
}

Result<std::string> CheckSSHPublicKey(std::string_view key) {
  if (utf8Length(key) > kMaxSSHPublicKeyLength) {
    return fail(fmt::format("SSH public key must be at most {} characters", kMaxSSHPublicKeyLength),
                &ErrInvalidInput);
  }
  std::string_view trimmed = trimSpace(key);
  // The scan lets non-ASCII bytes through in the comment, so their encoding is checked here.
  if (!validUTF8(trimmed) || !looksLikeSSHKey(trimmed)) return fail("a complete SSH public key is required", &ErrInvalidInput);
  return std::string(trimmed);
}

Result<std::string> RequireName(std::string_view name) {
  std::string_view trimmed = trimSpace(name);
  if (trimmed.empty()) return fail("name is required", &ErrInvalidInput);
  // Counted after trimming, unlike the key's limit, so 64 letters with spaces around them pass.
  if (utf8Length(trimmed) > kMaxNameLength) {
    return fail(fmt::format("name must be at most {} characters", kMaxNameLength), &ErrInvalidInput);
  }
  return std::string(trimmed);
}

Status ValidateUserName(std::string_view name) {
  if (name.empty()) return fail("username is required", &ErrInvalidInput);
  if (!validUTF8(name)) return fail("username must be UTF-8 text", &ErrInvalidInput);
  if (utf8Length(name) > kMaxUserNameLength) {
    return fail(fmt::format("username must be at most {} characters", kMaxUserNameLength), &ErrInvalidInput);
  }
  // Trimming only shortens, so a different size means white space at an end.
  if (trimSpace(name).size() != name.size()) {
    return fail("username must not begin or end with white space", &ErrInvalidInput);
  }
  // Tabs are refused here, unlike in isControl. Without the cast, bytes of non-ASCII letters would
  // be negative where char is signed, and count as below 0x20.
  if (std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return fail("username must not contain control characters", &ErrInvalidInput);
  }
  return {};
}

}  // namespace kiln::auth
