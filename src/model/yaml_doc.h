// A YAML document read into a small tree with libyaml's event parser: the
// form the manifest decoder walks. Only reading; the manifests are written
// with yaml-cpp's emitter (model/yaml.cpp).
//
// The tree keeps what the decoder needs to name problems: each node's kind,
// its tag, its text and where it starts. Aliases are expanded into copies
// of the anchored node (marks included), bounded by a node count so a few
// lines of nested aliases cannot grow into millions of nodes.
//
// Internal to the model library.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace kiln::model::yamldoc {

// A position in the text, counted from 0 (line and column, as libyaml
// counts them; messages show both plus one).
struct Mark {
  size_t line = 0;
  size_t column = 0;
};

// Null: an empty value or a plain, untagged ~, null, Null or NULL.
enum class Kind { Null, Scalar, Sequence, Mapping };

// Tags of scalars written without one: "?" for plain text, "!" for quoted
// and block text. An explicit tag is kept in full ("!!int" reads as
// "tag:yaml.org,2002:int"; "!" stays "!").
inline constexpr std::string_view kPlainTag = "?";
inline constexpr std::string_view kQuotedTag = "!";
inline constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

struct Node {
  Kind kind = Kind::Null;
  std::string tag;   // scalars only (see above)
  std::string text;  // scalars only: the text after escapes and folding
  Mark mark;         // where the node starts (its anchor or tag, if any)
  // A sequence's items; a mapping's keys and values, alternating, in the
  // order written (duplicate keys included).
  std::vector<Node> children;

  bool isNull() const { return kind == Kind::Null; }
  bool isScalar() const { return kind == Kind::Scalar; }
  bool isSequence() const { return kind == Kind::Sequence; }
  bool isMapping() const { return kind == Kind::Mapping; }

  // Items of a sequence, pairs of a mapping.
  size_t size() const { return kind == Kind::Mapping ? children.size() / 2 : children.size(); }
  const Node& item(size_t i) const { return children[i]; }
  const Node& key(size_t i) const { return children[2 * i]; }
  const Node& value(size_t i) const { return children[2 * i + 1]; }
};

struct Limits {
  size_t maxNodes = 100'000;  // after expanding aliases
  size_t maxDepth = 256;      // nested collections
};

// Reads the first document of `text`: its root node and the token after
// it (a document end, a new document or stray text all end it); later
// documents are not looked at. An empty text or document gives a Null
// root. Malformed text gives "yaml: line L, column C: <problem>".
Result<Node> parse(std::string_view text, const Limits& limits = {});

}  // namespace kiln::model::yamldoc
