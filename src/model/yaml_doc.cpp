#include "model/yaml_doc.h"

#include <yaml.h>

#include <algorithm>
#include <unordered_map>
#include <utility>

namespace kiln::model::yamldoc {

namespace {

// Byte offset of `m` in `text` (columns count characters).
size_t offsetOf(std::string_view text, const yaml_mark_t& m) {
  size_t i = 0;
  for (size_t line = 0; line < m.line && i < text.size(); ++i) {
    if (text[i] == '\n') ++line;
  }
  for (size_t col = 0; col < m.column && i < text.size(); ++col) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return i;
}

struct Problem {
  std::string what;
  yaml_mark_t mark;
};

// libyaml describes problems in its own words; the ones a hand-edited
// manifest runs into are given the wording (and where it differs, the
// position) kiln has always shown, from the reader it used before.
// Anything else keeps libyaml's.
Problem describeProblem(const yaml_parser_t& p, std::string_view text) {
  static const std::unordered_map<std::string_view, std::string_view> kWords = {
      {"did not find expected key", "end of map not found"},
      {"did not find expected '-' indicator", "end of sequence not found"},
      {"did not find expected ',' or ']'", "end of sequence flow not found"},
      {"did not find expected ',' or '}'", "end of map flow not found"},
      {"mapping values are not allowed in this context", "illegal map value"},
      {"mapping keys are not allowed in this context", "illegal map key"},
      {"block sequence entries are not allowed in this context", "illegal block entry"},
      {"found unexpected end of stream", "illegal EOF in scalar"},
      {"found unexpected document indicator", "illegal document indicator in scalar"},
      {"found duplicate %YAML directive", "repeated YAML directive"},
      {"found duplicate %TAG directive", "repeated TAG directive"},
      {"found incompatible YAML document", "YAML major version too large"},
      {"found character that cannot start any token", "unknown token"},
      {"did not find expected tag URI", "tag handle with no suffix"},
      {"found a tab character that violates indentation", "illegal tab when looking for indentation"},
      {"found a tab character where an indentation space is expected", "illegal tab when looking for indentation"},
  };
  std::string_view problem = p.problem != nullptr ? p.problem : "cannot read the text";
  std::string_view context = p.context != nullptr ? p.context : "";
  Problem out{std::string(problem), p.problem_mark};
  size_t at = offsetOf(text, p.problem_mark);
  auto charAt = [&](size_t i) { return i < text.size() ? text[i] : '\0'; };
  if (problem == "found unknown escape character") {
    // The mark is on the backslash; name the character after it, placed
    // after that character.
    out.what = "unknown escape character: " + std::string(text.substr(std::min(at + 1, text.size()), 1));
    out.mark.column += 2;
  } else if (problem == "did not find expected hexdecimal number") {
    // The mark follows \x, \u or \U; placed after the digits expected.
    out.what = "bad character found while scanning hex number";
    char kind = at > 0 ? charAt(at - 1) : 'x';
    out.mark.column += kind == 'U' ? 8 : kind == 'u' ? 4 : 2;
  } else if (problem == "found an indentation indicator equal to 0") {
    out.what = "cannot set zero indentation for a block scalar";
    out.mark.column += 1;
  } else if (problem == "did not find expected alphabetic or numeric character" &&
             (context == "while scanning an alias" || context == "while scanning an anchor")) {
    out.what = context == "while scanning an alias" ? "alias not found after *" : "anchor not found after &";
  } else if (problem == "did not find expected node content" && (charAt(at) == ']' || charAt(at) == '}')) {
    out.what = "illegal flow end";
  } else if (problem == "did not find expected comment or line break" && context == "while scanning a block scalar") {
    out.what = "unexpected character in block scalar";
  } else if (problem == "could not find expected ':'") {
    // A key without its colon runs into the next line; the value
    // indicator found there is the one reported.
    out.what = "illegal map value";
    for (size_t i = at; i < text.size() && text[i] != '\n'; ++i) {
      char next = charAt(i + 1);
      if (text[i] == ':' && (next == ' ' || next == '\n' || next == '\0')) {
        out.mark.column += i - at;
        break;
      }
    }
  } else if (auto it = kWords.find(problem); it != kWords.end()) {
    out.what = it->second;
  }
  return out;
}

// Line and column (from 0) of byte `offset`; columns count characters.
Mark markAt(std::string_view text, size_t offset) {
  Mark m;
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++m.line;
      m.column = 0;
    } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      ++m.column;
    }
  }
  return m;
}

Error errorAt(const Mark& m, std::string_view what) {
  return Error(fmt::format("yaml: line {}, column {}: {}", m.line + 1, m.column + 1, what));
}

Mark markOf(const yaml_mark_t& m) { return Mark{m.line, m.column}; }

Error parserError(const yaml_parser_t& p, std::string_view text) {
  switch (p.error) {
    case YAML_MEMORY_ERROR:
      return Error("yaml: out of memory");
    case YAML_READER_ERROR:
      // Bad encoding or a control character: placed by byte offset only.
      return errorAt(markAt(text, p.problem_offset), p.problem != nullptr ? p.problem : "cannot read the text");
    default: {
      Problem problem = describeProblem(p, text);
      return errorAt(markOf(problem.mark), problem.what);
    }
  }
}

// libyaml refuses characters outside YAML's printable set anywhere in the
// text, and takes NEL, LS and PS (U+0085, U+2028, U+2029) for line breaks
// as YAML 1.1 did, and a lone CR too. Manifests may hold all of them raw
// as text: yaml-cpp's emitter writes DEL, C1 controls, U+FFFE/U+FFFF,
// lone CRs and those three breaks unescaped, and the earlier reader took
// them (and C0 controls) as text. Before parsing, each such character c is
// replaced by the private-use character base + c (one character, so lines
// and columns stay put), base being U+F0000 or U+100000, whichever plane
// the text does not use, and put back in the parsed text afterwards. Text
// using both planes is left as it is.
struct Plane {
  unsigned base;
  unsigned char lead;    // first UTF-8 byte of its characters
  unsigned char second;  // high nibble of the second byte
};
constexpr Plane kPlanes[] = {{0xF0000, 0xF3, 0xB0}, {0x100000, 0xF4, 0x80}};

// Whether `line` ends with a block scalar header (| or > with indicators,
// maybe a comment after it).
bool endsWithBlockHeader(std::string_view line) {
  if (auto hash = line.find(" #"); hash != std::string_view::npos) line = line.substr(0, hash);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
  while (!line.empty() && (line.back() == '+' || line.back() == '-' || (line.back() >= '0' && line.back() <= '9'))) {
    line.remove_suffix(1);
  }
  if (line.empty() || (line.back() != '|' && line.back() != '>')) return false;
  line.remove_suffix(1);
  return line.empty() || line.back() == ' ' || line.back() == '\t';
}

// Whether the tab at s[i] starts the text of the first line of a block
// scalar (after the indentation spaces). libyaml refuses it there while it
// works out the indentation; yaml-cpp writes and reads such blocks, so the
// tab is shielded as text.
bool blockLeadingTab(std::string_view s, size_t i) {
  size_t start = i;
  while (start > 0 && s[start - 1] == ' ') --start;
  if (start > 0 && s[start - 1] != '\n') return false;
  while (start > 0) {  // the previous line with something on it
    size_t end = start - 1;
    size_t prev = s.rfind('\n', end == 0 ? std::string_view::npos : end - 1);
    prev = prev == std::string_view::npos ? 0 : prev + 1;
    std::string_view line = s.substr(prev, end - prev);
    if (line.find_first_not_of(" \r") != std::string_view::npos) return endsWithBlockHeader(line);
    start = prev;
  }
  return false;
}

// Length of the character at s[i] to shield, or 0.
size_t refusedAt(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  unsigned char c = b(0);
  if (c == '\t') return blockLeadingTab(s, i) ? 1 : 0;
  if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F) return 1;
  if (c == '\r' && b(1) != '\n') return 1;  // only CR LF breaks a line
  if (c == 0xC2 && b(1) >= 0x80 && b(1) <= 0x9F) return 2;
  if (c == 0xEF && b(1) == 0xBF && (b(2) == 0xBE || b(2) == 0xBF)) return 3;
  if (c == 0xE2 && b(1) == 0x80 && (b(2) == 0xA8 || b(2) == 0xA9)) return 3;
  return 0;
}

bool inPlane(std::string_view s, size_t i, const Plane& p) {
  return i + 3 < s.size() && static_cast<unsigned char>(s[i]) == p.lead &&
         (static_cast<unsigned char>(s[i + 1]) & 0xF0) == p.second;
}

bool usesPlane(std::string_view s, const Plane& p) {
  for (size_t i = s.find(static_cast<char>(p.lead)); i != std::string_view::npos;
       i = s.find(static_cast<char>(p.lead), i + 1)) {
    if (inPlane(s, i, p)) return true;
  }
  return false;
}

void appendUTF8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The shielded form of `text` in `out` and the plane used; nullptr when
// nothing needs it (or no plane is free).
const Plane* shield(std::string_view text, std::string& out) {
  size_t i = 0;
  for (; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 || c >= 0x7F) && c != '\n' && refusedAt(text, i) != 0) break;
  }
  if (i == text.size()) return nullptr;
  const Plane* plane = nullptr;
  for (const auto& p : kPlanes) {
    if (!usesPlane(text, p)) {
      plane = &p;
      break;
    }
  }
  if (plane == nullptr) return nullptr;
  out.reserve(text.size() + 16);
  out.assign(text.substr(0, i));
  while (i < text.size()) {
    size_t n = refusedAt(text, i);
    if (n == 0) {
      out += text[i++];
      continue;
    }
    auto b = [&](size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(text[i + k])); };
    unsigned cp = n == 1 ? b(0) : n == 2 ? ((b(0) & 0x1F) << 6) | (b(1) & 0x3F)
                                         : ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    appendUTF8(out, plane->base + cp);
    i += n;
  }
  return plane;
}

void unshield(std::string& s, const Plane& p) {
  if (!usesPlane(s, p)) return;
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (inPlane(s, i, p)) {
      auto b = [&](size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(s[i + k])); };
      appendUTF8(out, ((b(1) & 0x0F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F));
      i += 4;
    } else {
      out += s[i++];
    }
  }
  s = std::move(out);
}

void unshieldTree(Node& n, const Plane& p) {
  unshield(n.text, p);
  for (auto& c : n.children) unshieldTree(c, p);
}

bool isNullWord(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

std::string_view view(const yaml_char_t* s) {
  return s != nullptr ? std::string_view(reinterpret_cast<const char*>(s)) : std::string_view();
}

class Builder {
 public:
  Builder(std::string_view text, const Limits& limits) : text_(text), limits_(limits) {
    yaml_parser_initialize(&parser_);
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
  ~Builder() { yaml_parser_delete(&parser_); }
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  Result<Node> run() {
    while (!done_) {
      yaml_event_t ev;
      if (!yaml_parser_parse(&parser_, &ev)) return fail(parserError(parser_, text_));
      Status st = handle(ev);
      yaml_event_delete(&ev);
      if (!st) return fail(std::move(st.error()));
    }
    return std::move(root_);
  }

 private:
  struct Open {
    Node node;
    std::string anchor;
    size_t firstNode;  // node count before it opened
  };
  struct Anchored {
    Node node;
    size_t count;  // nodes in it
  };

  Status handle(const yaml_event_t& ev) {
    switch (ev.type) {
      case YAML_STREAM_END_EVENT:
      case YAML_DOCUMENT_END_EVENT:
        // The end of the first document (or of a text without one): the
        // root is complete, and the token after it has been looked at.
        done_ = true;
        return {};
      case YAML_ALIAS_EVENT:
        return alias(ev);
      case YAML_SCALAR_EVENT: {
        const auto& s = ev.data.scalar;
        Node n;
        n.mark = markOf(ev.start_mark);
        n.text.assign(reinterpret_cast<const char*>(s.value), s.length);
        if (s.tag != nullptr) {
          n.tag = view(s.tag);
        } else {
          n.tag = s.style == YAML_PLAIN_SCALAR_STYLE ? kPlainTag : kQuotedTag;
        }
        n.kind = n.tag == kPlainTag && isNullWord(n.text) ? Kind::Null : Kind::Scalar;
        if (n.kind == Kind::Null) n.text.clear();
        KILN_TRY(count(1, n.mark));
        if (s.anchor != nullptr) anchors_.insert_or_assign(std::string(view(s.anchor)), Anchored{n, 1});
        add(std::move(n));
        return {};
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        bool seq = ev.type == YAML_SEQUENCE_START_EVENT;
        Mark mark = markOf(ev.start_mark);
        if (open_.size() >= limits_.maxDepth) {
          return fail(errorAt(mark, fmt::format("collections nested deeper than {} levels", limits_.maxDepth)));
        }
        size_t first = nodes_;
        KILN_TRY(count(1, mark));
        const yaml_char_t* anchor = seq ? ev.data.sequence_start.anchor : ev.data.mapping_start.anchor;
        Open o{Node{seq ? Kind::Sequence : Kind::Mapping, {}, {}, mark, {}}, std::string(view(anchor)), first};
        open_.push_back(std::move(o));
        return {};
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        Open o = std::move(open_.back());
        open_.pop_back();
        if (!o.anchor.empty()) {
          anchors_.insert_or_assign(std::move(o.anchor), Anchored{o.node, nodes_ - o.firstNode});
        }
        add(std::move(o.node));
        return {};
      }
      default:  // stream and document starts
        return {};
    }
  }

  // An alias stands for a copy of the node last anchored under its name.
  // A node cannot contain an alias of itself: its anchor is known only
  // once it is complete.
  Status alias(const yaml_event_t& ev) {
    Mark mark = markOf(ev.start_mark);
    std::string name(view(ev.data.alias.anchor));
    auto it = anchors_.find(name);
    if (it == anchors_.end()) {
      for (const auto& o : open_) {
        if (o.anchor == name) return fail(errorAt(mark, "alias refers to a node that contains it: " + name));
      }
      return fail(errorAt(mark, "the referenced anchor is not defined"));
    }
    KILN_TRY(count(it->second.count, mark));
    add(Node(it->second.node));
    return {};
  }

  Status count(size_t n, const Mark& mark) {
    nodes_ += n;
    if (nodes_ > limits_.maxNodes) {
      return fail(errorAt(mark, fmt::format("document too large: more than {} nodes with aliases expanded",
                                            limits_.maxNodes)));
    }
    return {};
  }

  // Places a complete node in the collection being read, or as the root.
  void add(Node n) {
    if (open_.empty()) {
      root_ = std::move(n);
    } else {
      open_.back().node.children.push_back(std::move(n));
    }
  }

  std::string_view text_;
  Limits limits_;
  yaml_parser_t parser_;
  std::vector<Open> open_;
  std::unordered_map<std::string, Anchored> anchors_;
  size_t nodes_ = 0;
  Node root_;
  bool done_ = false;
};

}  // namespace

Result<Node> parse(std::string_view text, const Limits& limits) {
  std::string shielded;
  const Plane* plane = shield(text, shielded);
  Builder b(plane != nullptr ? std::string_view(shielded) : text, limits);
  auto root = b.run();
  if (root && plane != nullptr) unshieldTree(*root, *plane);
  return root;
}

}  // namespace kiln::model::yamldoc
