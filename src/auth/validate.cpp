#include "auth/validate.h"

#include "core/text.h"

namespace kiln::auth {

const ErrorTag ErrInvalidInput{"invalid input", ErrorKind::InvalidArgument};

namespace {

// White space as the key grammar knows it: tab, line feed, form feed,
// carriage return and space.
bool isKeySpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool isBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

bool looksLikeSSHKey(std::string_view s) {
  size_t prefix = 0;
  for (std::string_view p : {"ssh-", "ecdsa-", "sk-"}) {
    if (hasPrefix(s, p)) prefix = p.size();
  }
  if (prefix == 0) return false;

  size_t i = prefix;
  while (i < s.size() && !isKeySpace(s[i])) ++i;  // rest of the type word
  if (i == prefix) return false;
  size_t spaces = i;
  while (i < s.size() && isKeySpace(s[i])) ++i;
  if (i == spaces) return false;
  size_t body = i;
  while (i < s.size() && isBase64Char(s[i])) ++i;
  if (i == body) return false;
  size_t pad = i;
  while (i < s.size() && s[i] == '=') ++i;
  if (i - pad > 3) return false;
  if (i == s.size()) return true;
  // A comment: one white-space character, then anything on the same line.
  if (!isKeySpace(s[i])) return false;
  return s.find('\n', i + 1) == std::string_view::npos;
}

}  // namespace

Status ValidateRole(std::string_view role) {
  if (role == kRoleAdmin || role == kRoleViewer) return {};
  return fail(fmt::format("role must be {} or {}", quote(kRoleAdmin), quote(kRoleViewer)), &ErrInvalidInput);
}

Result<std::string> CheckSSHPublicKey(std::string_view key) {
  std::string_view trimmed = trimSpace(key);
  if (!looksLikeSSHKey(trimmed)) return fail("a complete SSH public key is required", &ErrInvalidInput);
  return std::string(trimmed);
}

Result<std::string> RequireName(std::string_view name) {
  std::string_view trimmed = trimSpace(name);
  if (trimmed.empty()) return fail("name is required", &ErrInvalidInput);
  if (utf8Length(trimmed) > kMaxNameLength) {
    return fail(fmt::format("name must be at most {} characters", kMaxNameLength), &ErrInvalidInput);
  }
  return std::string(trimmed);
}

}  // namespace kiln::auth
