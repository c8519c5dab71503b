#include "model/yaml.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>

#include "core/text.h"
#include "model/schema.h"
#include "model/yaml_doc.h"

namespace kiln::model {

namespace {

using schema::Field;
using schema::fields;

// --- writing ----------------------------------------------------------------

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Skips [0-9_]* from `i`.
size_t skipDigits(std::string_view s, size_t i) {
  while (i < s.size() && (isDigit(s[i]) || s[i] == '_')) ++i;
  return i;
}

template <class Pred>
bool nonEmptyAll(std::string_view s, Pred pred) {
  return !s.empty() && std::all_of(s.begin(), s.end(), pred);
}

// [1-9][0-9_]*(:[0-5]?[0-9])+(\.[0-9_]*)? — YAML 1.1 base 60.
bool isSexagesimal(std::string_view s) {
  if (s.empty() || s[0] < '1' || s[0] > '9') return false;
  size_t i = skipDigits(s, 1);
  int groups = 0;
  while (i < s.size() && s[i] == ':') {
    size_t start = ++i;
    while (i < s.size() && isDigit(s[i]) && i - start < 2) ++i;
    if (i == start || (i - start == 2 && s[start] > '5')) return false;
    ++groups;
  }
  if (groups == 0) return false;
  if (i < s.size() && s[i] == '.') i = skipDigits(s, i + 1);
  return i == s.size();
}

// Integers (decimal, 0b, 0o, 0x, base 60) and floats of YAML 1.1 and 1.2.
bool readsAsNumber(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s == ".inf" || s == ".Inf" || s == ".INF") return true;
  if (s.size() > 2 && s[0] == '0') {
    auto rest = s.substr(2);
    switch (s[1]) {
      case 'b':
        return nonEmptyAll(rest, [](char c) { return c == '0' || c == '1' || c == '_'; });
      case 'o':
        return nonEmptyAll(rest, [](char c) { return (c >= '0' && c <= '7') || c == '_'; });
      case 'x':
        return nonEmptyAll(rest, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == '_'; });
      default:
        break;
    }
  }
  if (s.find(':') != std::string_view::npos) return isSexagesimal(s);
  // ([0-9][0-9_]*)?(\.[0-9_]*)?([eE][-+]?[0-9]+)? with digits or a dot.
  size_t i = 0;
  bool whole = !s.empty() && isDigit(s[0]);
  if (whole) i = skipDigits(s, 0);
  bool fraction = i < s.size() && s[i] == '.';
  if (fraction) i = skipDigits(s, i + 1);
  if (!whole && !fraction) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t start = i;
    while (i < s.size() && isDigit(s[i])) ++i;
    if (i == start) return false;
  }
  return i == s.size();
}

// [0-9]{4}-[0-9]{1,2}-[0-9]{1,2}, alone or followed by a time.
bool readsAsDate(std::string_view s) {
  size_t i = 0;
  auto digits = [&](size_t min, size_t max) {
    size_t start = i;
    while (i < s.size() && isDigit(s[i]) && i - start < max) ++i;
    return i - start >= min;
  };
  if (!digits(4, 4) || i >= s.size() || s[i++] != '-') return false;
  if (!digits(1, 2) || i >= s.size() || s[i++] != '-') return false;
  if (!digits(1, 2)) return false;
  return i == s.size() || s[i] == 'T' || s[i] == 't' || s[i] == ' ' || s[i] == '\t';
}

// Plain text that a YAML reader would take for something other than text
// (null, a boolean, a number or a date in YAML 1.1 or 1.2) is written
// quoted, so the file means the same to every tool that reads it.
bool readsAsNonText(const std::string& s) {
  static const std::set<std::string_view> kWords = {
      "~",  "null", "Null", "NULL", "y",    "Y",    "yes",  "Yes",   "YES",   "n",
      "N",  "no",   "No",   "NO",   "true", "True", "TRUE", "false", "False", "FALSE",
      "on", "On",   "ON",   "off",  "Off",  "OFF",  ".nan", ".NaN",  ".NAN",
  };
  return kWords.contains(s) || readsAsNumber(s) || readsAsDate(s);
}

// Whether well-formed UTF-8 `s` holds a Unicode noncharacter (U+FDD0 to
// U+FDEF, or one of the last two code points of a plane): yaml-cpp writes
// them as U+FFFD in quoted text.
bool hasNonCharacter(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    uint32_t cp = len == 1 ? c : c & (0x7Fu >> len);
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3Fu);
    if ((cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE) return true;
    i += len;
  }
  return false;
}

// YAML text must be Unicode, readers drop byte order marks, and the
// emitter replaces noncharacters; anything else is written as base64 under
// the !!binary tag (which reading accepts for text), so no byte is lost.
bool needsBinary(std::string_view s) {
  return !validUTF8(s) || s.find("\xEF\xBB\xBF") != std::string_view::npos || hasNonCharacter(s);
}

// Characters a literal block cannot hold: C0 controls other than tab and
// line feed, DEL, and the Unicode line breaks NEL, LS and PS.
bool literalSafe(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F) return false;
  }
  return s.find("\xC2\x85") == std::string_view::npos && s.find("\xE2\x80\xA8") == std::string_view::npos &&
         s.find("\xE2\x80\xA9") == std::string_view::npos;
}

// Whether `s` can be written as a literal block. The emitter writes the
// block with clip chomping, which restores exactly one final line feed, so
// only text ending in a single line feed qualifies; the body is written
// without it and must read back as the original (leading spaces, carriage
// returns and the like do not).
bool literalFits(const std::string& s) {
  if (s.size() < 2 || s.back() != '\n' || s[s.size() - 2] == '\n' || !literalSafe(s)) return false;
  try {
    YAML::Emitter probe;
    probe << YAML::BeginMap << YAML::Key << "k" << YAML::Value << YAML::Literal << s.substr(0, s.size() - 1)
          << YAML::EndMap;
    return probe.good() && YAML::Load(std::string(probe.c_str()) + "\n")["k"].Scalar() == s;
  } catch (const std::exception&) {
    return false;
  }
}

class Writer {
 public:
  // With `literals`, multi-line text is written as a literal block.
  Writer(YAML::Emitter& out, bool literals) : out_(out), literals_(literals) {}

  template <class T>
  void operator()(const Field& f, const T& value) {
    if ((f.flags & schema::kOmitYAML) && schema::isEmpty(value)) return;
    out_ << YAML::Key << f.key << YAML::Value;
    write(value);
  }

  template <class T>
  void write(const T& value) {
    if constexpr (schema::Optional<T>) {
      if (value) {
        write(*value);
      } else {
        out_ << YAML::Null;
      }
    } else if constexpr (schema::Vector<T>) {
      // A present but empty list stays visible as [].
      if (value.empty()) out_ << YAML::Flow;
      out_ << YAML::BeginSeq;
      for (const auto& e : value) write(e);
      out_ << YAML::EndSeq;
    } else if constexpr (schema::Record<T>) {
      if (!hasKeys(value)) out_ << YAML::Flow;
      out_ << YAML::BeginMap;
      fields(*this, value);
      out_ << YAML::EndMap;
    } else if constexpr (std::same_as<T, std::string>) {
      if (needsBinary(value)) {
        out_ << YAML::Binary(reinterpret_cast<const unsigned char*>(value.data()), value.size());
      } else if (literals_ && literalFits(value)) {
        out_ << YAML::Literal << value.substr(0, value.size() - 1);
      } else if (readsAsNonText(value) || !literalSafe(value)) {
        // Control characters and line breaks survive only escaped: left
        // plain, a carriage return that ends the text is dropped by readers.
        out_ << YAML::DoubleQuoted << value;
      } else {
        out_ << value;
      }
    } else if constexpr (std::same_as<T, bool>) {
      out_ << value;
    } else {
      static_assert(schema::Integer<T>);
      out_ << static_cast<long long>(value);
    }
  }

 private:
  struct KeyCounter {
    int keys = 0;
    template <class T>
    void operator()(const Field& f, const T& value) {
      if (!((f.flags & schema::kOmitYAML) && schema::isEmpty(value))) ++keys;
    }
  };
  template <class T>
  static bool hasKeys(const T& record) {
    KeyCounter c;
    fields(c, record);
    return c.keys > 0;
  }

  YAML::Emitter& out_;
  bool literals_;
};

template <class T>
std::string emit(const T& record, bool literals) {
  YAML::Emitter out;
  Writer w(out, literals);
  w.write(record);
  if (!out.good()) throw std::logic_error("yaml emitter: " + out.GetLastError());
  std::string text = out.c_str();
  text += '\n';
  return text;
}

// --- reading ----------------------------------------------------------------
//
// Manifests are read with libyaml into a yamldoc tree (a small fraction of
// the work yaml-cpp's loader does, which matters when listing hundreds of
// them); the messages are the ones kiln has always given.

using yamldoc::Node;

std::string describe(const Node& node) {
  switch (node.kind) {
    case yamldoc::Kind::Mapping:
      return "a mapping";
    case yamldoc::Kind::Sequence:
      return "a list";
    case yamldoc::Kind::Scalar:
      return (node.tag == yamldoc::kQuotedTag ? "quoted text " : "") + quote(node.text);
    default:
      return "nothing";
  }
}

Error typeError(const Node& node, const std::string& path, std::string_view expected) {
  std::string where = path.empty() ? "" : path + ": ";
  return Error(fmt::format("yaml: line {}: {}expected {}, got {}", node.mark.line + 1, where, expected, describe(node)));
}

// A plain scalar, or one explicitly tagged with `tag`: quoted text is text.
bool plainOr(const Node& node, std::string_view tag) {
  if (!node.isScalar()) return false;
  std::string_view t = node.tag;
  return t == yamldoc::kPlainTag ||
         (t.starts_with(yamldoc::kCoreTagPrefix) && t.substr(yamldoc::kCoreTagPrefix.size()) == tag);
}

bool parseBool(std::string_view s, bool& out) {
  static const std::map<std::string_view, bool> kWords = {
      {"true", true}, {"True", true}, {"TRUE", true}, {"yes", true},    {"Yes", true},    {"YES", true},
      {"on", true},   {"On", true},   {"ON", true},   {"false", false}, {"False", false}, {"FALSE", false},
      {"no", false},  {"No", false},  {"NO", false},  {"off", false},   {"Off", false},   {"OFF", false},
  };
  auto it = kWords.find(s);
  if (it == kWords.end()) return false;
  out = it->second;
  return true;
}

// Decimal, or hexadecimal/octal/binary with 0x/0o/0b, optionally signed,
// within the range of T.
template <class T>
bool parseInt(std::string_view s, T& out) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0') {
    switch (s[1]) {
      case 'x':
      case 'X':
        base = 16;
        break;
      case 'o':
      case 'O':
        base = 8;
        break;
      case 'b':
      case 'B':
        base = 2;
        break;
      default:
        break;
    }
    if (base != 10) s.remove_prefix(2);
  }
  unsigned long long magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return false;
  __int128 v = negative ? -static_cast<__int128>(magnitude) : static_cast<__int128>(magnitude);
  if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) return false;
  out = static_cast<T>(v);
  return true;
}

template <class T>
std::string integerName() {
  if constexpr (std::is_unsigned_v<T>) {
    return fmt::format("an integer from 0 to {}", std::numeric_limits<T>::max());
  } else {
    return "an integer";
  }
}

bool trimmedEmpty(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; });
}

class Reader {
 public:
  // Indexes the scalar keys of `map` (others cannot name a field); a key
  // given twice is an error.
  Reader(const Node& map, std::string path, std::optional<Error>& err) : path_(std::move(path)), err_(err) {
    for (size_t i = 0; i < map.size() && !err_; ++i) {
      const Node& key = map.key(i);
      if (!key.isScalar()) continue;
      auto [pos, inserted] = entries_.try_emplace(key.text, Entry{&key, &map.value(i)});
      if (!inserted) {
        err_ = Error(fmt::format("yaml: line {}: mapping key {} already defined at line {}", key.mark.line + 1,
                                 quote(key.text), pos->second.key->mark.line + 1));
      }
    }
  }

  template <class T>
  void operator()(const Field& f, T& out) {
    if (err_) return;
    auto it = entries_.find(f.key);
    if (it == entries_.end()) return;  // absent: zero value
    read(*it->second.value, path_.empty() ? std::string(f.key) : path_ + "." + f.key, out, err_);
  }

  template <class T>
  static void read(const Node& node, const std::string& path, T& out, std::optional<Error>& err) {
    if (err || node.isNull()) return;  // null reads as the zero value (absent for optionals)
    if constexpr (schema::Optional<T>) {
      read(node, path, out.emplace(), err);
    } else if constexpr (schema::Vector<T>) {
      if (!node.isSequence()) return void(err = typeError(node, path, "a list"));
      out.reserve(node.size());
      for (size_t i = 0; i < node.size() && !err; ++i) {
        read(node.item(i), path + "[" + std::to_string(i) + "]", out.emplace_back(), err);
      }
    } else if constexpr (schema::Record<T>) {
      if (!node.isMapping()) return void(err = typeError(node, path, "a mapping"));
      Reader nested(node, path, err);
      fields(nested, out);
    } else if constexpr (std::same_as<T, std::string>) {
      if (!node.isScalar()) return void(err = typeError(node, path, "text"));
      if (node.tag == "tag:yaml.org,2002:binary") {
        auto bytes = YAML::DecodeBase64(node.text);
        if (bytes.empty() && !trimmedEmpty(node.text)) return void(err = typeError(node, path, "base64 text"));
        out.assign(bytes.begin(), bytes.end());
      } else {
        out = node.text;
      }
    } else if constexpr (std::same_as<T, bool>) {
      if (!plainOr(node, "bool") || !parseBool(node.text, out)) err = typeError(node, path, "a boolean");
    } else {
      static_assert(schema::Integer<T>);
      if (!plainOr(node, "int") || !parseInt(node.text, out)) err = typeError(node, path, integerName<T>());
    }
  }

 private:
  struct Entry {
    const Node* key;
    const Node* value;
  };
  std::string path_;
  std::optional<Error>& err_;
  std::map<std::string_view, Entry, std::less<>> entries_;
};

// Only the first document counts (a manifest has one); null or empty text
// is the empty manifest.
template <class T>
Result<T> decode(std::string_view text) {
  auto root = yamldoc::parse(text);
  if (!root) return fail(std::move(root.error()));
  T record{};
  if (root->isNull()) return record;
  if (!root->isMapping()) return fail(typeError(*root, "", "a mapping"));
  std::optional<Error> err;
  Reader::read(*root, "", record, err);
  if (err) return fail(std::move(*err));
  return record;
}

// Multi-line text reads best as a literal block (see literalFits). As a
// last safeguard the document is read back; should it differ, it is
// written again with every text quoted.
template <class T>
std::string encode(const T& record) {
  std::string text = emit(record, true);
  auto back = decode<T>(text);
  if (back && *back == record) return text;
  return emit(record, false);
}

}  // namespace

std::string toYAML(const VMManifest& m) { return encode(m); }
std::string toYAML(const NetworkManifest& n) { return encode(n); }

Result<VMManifest> vmFromYAML(std::string_view text) { return decode<VMManifest>(text); }
Result<NetworkManifest> networkFromYAML(std::string_view text) { return decode<NetworkManifest>(text); }

}  // namespace kiln::model
