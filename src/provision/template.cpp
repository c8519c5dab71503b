/*
 * Turns a template text into output in three passes: the text is cut into items, a
 * recursive-descent parser builds a tree of nodes from them, and an executor walks that tree over
 * the caller's data. Syntax errors therefore surface before anything is rendered, whatever branch
 * they sit in. Execution borrows the data by pointer and does not copy it, so the caller's root
 * has to outlive the run. A failure in one pass ends the rendering, and partial output is dropped.
 */
#include "provision/template.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/text.h"

namespace kiln::provision {

// ---------------------------------------------------------------------------
// Values

TemplateValue TemplateValue::list(const std::vector<std::string>& items) {
  List l;
  l.reserve(items.size());
  for (const auto& s : items) l.emplace_back(s);
  return TemplateValue(std::move(l));
}

TemplateValue TemplateValue::map(std::initializer_list<std::pair<std::string, TemplateValue>> members) {
  return TemplateValue(Map(members));
}

const TemplateValue* TemplateValue::member(std::string_view name) const {
  // The kind is tested before members() is called, since std::get throws on a variant that holds
  // another alternative.
  if (kind() != Kind::Map) return nullptr;
  // The scan stops at the first match, so with duplicate names the earlier member hides the later
  // one.
  for (const auto& [k, v] : members()) {
    if (k == name) return &v;
  }
  return nullptr;
}

bool TemplateValue::truthy() const {
  // kind() is the variant's index cast to the enum, so the cases hold only while both are declared
  // in the same order.
  switch (kind()) {
    // Text is judged by its length alone: "0" and "false" both count as true.
    case Kind::Text: return !text().empty();
    case Kind::Integer: return integer() != 0;
    case Kind::Boolean: return boolean();
    case Kind::List: return !items().empty();
    case Kind::Map: return !members().empty();
  }
  return false;
}

std::string TemplateValue::toString() const {
  switch (kind()) {
    case Kind::Text: return text();
    case Kind::Integer: return std::to_string(integer());
    case Kind::Boolean: return boolean() ? "true" : "false";
    case Kind::List: {
      std::string s = "[";
      for (size_t i = 0; i < items().size(); ++i) {
        if (i > 0) s += ' ';
        // Nested values recurse: a list holding "a" and the list of "b" and "c" prints as [a [b
        // c]].
        s += items()[i].toString();
      }
      return s + "]";
    }
    case Kind::Map: {
      std::string s = "{";
      for (size_t i = 0; i < members().size(); ++i) {
        if (i > 0) s += ' ';
        s += members()[i].second.toString();
      }
      return s + "}";
    }
  }
  return {};
}

namespace {

const char* kindName(TemplateValue::Kind k) {
  switch (k) {
    case TemplateValue::Kind::Text: return "text";
    case TemplateValue::Kind::Integer: return "integer";
    case TemplateValue::Kind::Boolean: return "boolean";
    case TemplateValue::Kind::List: return "list";
    case TemplateValue::Kind::Map: return "map";
  }
  return "value";
}

// ---------------------------------------------------------------------------
// Lexing: the text is cut into plain text and actions; trim markers are
// applied to the neighbouring text right away.

constexpr std::string_view kOpen = "[[";
constexpr std::string_view kClose = "]]";
constexpr std::string_view kCommentOpen = "/*";
constexpr std::string_view kCommentClose = "*/";
// Deeper nesting than this is refused rather than risking the stack.
constexpr int kMaxDepth = 100;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Text items leave `words` empty and actions leave `text` empty, which lets the parser count line
// feeds in either.
struct Item {
  enum Kind { Text, Action } kind;
  std::string text;                // Text
  std::vector<std::string> words;  // Action
  int line = 1;                    // where the item starts
};

// A parse error at `line`: "template: <name>:<line>: <what>".
Error parseError(std::string_view name, int line, std::string_view what) {
  return Error(fmt::format("template: {}:{}: {}", name, line, what));
}

void trimRightSpace(std::string& s) {
  size_t n = s.size();
  while (n > 0 && isSpace(s[n - 1])) --n;
  s.resize(n);
}

int countLines(std::string_view s) { return static_cast<int>(std::count(s.begin(), s.end(), '\n')); }

// Walks the text once; each round takes the plain text up to the next opening delimiter and then
// one action or comment. `line` is also advanced over trimmed white space and comments, so that
// later messages name the right line.
Result<std::vector<Item>> lex(std::string_view name, std::string_view text) {
  std::vector<Item> items;
  size_t pos = 0;
  int line = 1;
  bool trimNext = false;  // the previous action ended with " -]]"
  while (pos < text.size()) {
    size_t open = text.find(kOpen, pos);
    std::string_view plain = text.substr(pos, open == std::string_view::npos ? std::string_view::npos : open - pos);
    // The flag is resolved here because the text it trims had not been cut when the action was
    // read. Skipped line feeds still count: with "\n\nx" after the action, x is reported two lines
    // further down.
    if (trimNext) {
      size_t skip = 0;
      while (skip < plain.size() && isSpace(plain[skip])) ++skip;
      line += countLines(plain.substr(0, skip));
      plain.remove_prefix(skip);
      trimNext = false;
    }
    // Taken after the left trim and before the text's own line feeds are counted, so the item is
    // numbered by its first kept character.
    const int textLine = line;
    line += countLines(plain);
    if (open == std::string_view::npos) {
      if (!plain.empty()) items.push_back({Item::Text, std::string(plain), {}, textLine});
      break;
    }
    std::string pending(plain);
    const int actionLine = line;
    size_t inner = open + kOpen.size();
    // "[[- " trims the text before; the space is what tells it from "[[-3".
    bool trimLeft = false;
    // The bound keeps a text ending in "[[-" from being read past its end; it falls through and
    // fails as an unclosed action.
    if (inner + 1 < text.size() && text[inner] == '-' && isSpace(text[inner + 1])) {
      trimLeft = true;
      inner += 2;
    }
    if (trimLeft) trimRightSpace(pending);
    // Text trimmed to nothing produces no item, so it costs no execution step either.
    if (!pending.empty()) items.push_back({Item::Text, std::move(pending), {}, textLine});

    if (text.substr(inner).starts_with(kCommentOpen)) {
      size_t end = text.find(kCommentClose, inner + kCommentOpen.size());
      if (end == std::string_view::npos) return fail(parseError(name, actionLine, "unclosed comment"));
      size_t after = end + kCommentClose.size();
      size_t close;
      if (text.substr(after).starts_with(kClose)) {
        close = after;
      } else if (after < text.size() && isSpace(text[after]) && text.substr(after + 1).starts_with("-]]")) {
        // `after` is the space and `after + 1` the dash, so the delimiter starts two further on.
        close = after + 2;
        trimNext = true;
      } else {
        return fail(parseError(name, actionLine, "comment ends before closing delimiter"));
      }
      line += countLines(text.substr(open, close - open));
      pos = close + kClose.size();
      continue;
    }
    // The first closing delimiter ends the action; there are no quoted strings that could contain
    // one.
    size_t close = text.find(kClose, inner);
    if (close == std::string_view::npos) return fail(parseError(name, actionLine, "unclosed action"));
    std::string_view body = text.substr(inner, close - inner);
    // " -]]" trims the text after.
    if (body.size() >= 2 && body.back() == '-' && isSpace(body[body.size() - 2])) {
      trimNext = true;
      body.remove_suffix(1);
    }
    Item action{Item::Action, {}, {}, actionLine};
    size_t i = 0;
    // Words are split at white space alone. An action of blanks gives no words, which the parser
    // reports as a missing value.
    while (i < body.size()) {
      while (i < body.size() && isSpace(body[i])) ++i;
      size_t start = i;
      while (i < body.size() && !isSpace(body[i])) ++i;
      if (i > start) action.words.emplace_back(body.substr(start, i - start));
    }
    line += countLines(text.substr(open, close - open));
    items.push_back(std::move(action));
    pos = close + kClose.size();
  }
  return items;
}

// ---------------------------------------------------------------------------
// Parsing

// An operand: the current value (".") or the root ("$"), followed by field
// names.
struct Expr {
  bool root = false;
  std::vector<std::string> fields;
  std::string source;  // as written, for messages
};

// One struct serves four kinds: `text` is set for Text, `expr` for the others, and the two bodies
// for If and Range. An else-if is stored as a single If node in `elseBody`.
struct Node {
  enum Kind { Text, Print, If, Range } kind;
  std::string text;
  Expr expr;
  int line = 1;
  std::vector<Node> body;
  std::vector<Node> elseBody;
};

bool isIdentStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool isIdentChar(char c) { return isIdentStart(c) || (c >= '0' && c <= '9'); }

class Parser {
 public:
  // The items are not changed after this, which keeps references to them valid across the
  // recursion. `pos_` is the one cursor that parseList and parseBlock share.
  Parser(std::string_view name, std::vector<Item> items) : name_(name), items_(std::move(items)) {}

  Result<std::vector<Node>> parse() {
    std::vector<Node> nodes = KILN_TRY(parseList(nullptr, 0));
    return nodes;
  }

 private:
  // The block being parsed, for the end-of-text message.
  struct Open {
    const char* keyword;
    int line;
  };

  Error error(int line, std::string_view what) const { return parseError(name_, line, what); }

  // `first` is the index of the operand among the words: 0 for a print, 1 after "if" or "range", 2
  // after "else if".
  Result<Expr> parseExpr(const Item& item, size_t first, const char* context) {
    const auto& w = item.words;
    if (first >= w.size()) return fail(error(item.line, fmt::format("missing value for {}", context)));
    const std::string& word = w[first];
    Expr e;
    e.source = word;
    // The lexer emits no empty words, which makes the front() call below valid.
    std::string_view rest = word;
    if (rest.starts_with('$')) {
      e.root = true;
      rest.remove_prefix(1);
    } else if (!rest.starts_with('.')) {
      // There are no functions; a bare word would be one.
      if (isIdentStart(rest.front())) return fail(error(item.line, fmt::format("function \"{}\" not defined", word)));
      return fail(error(item.line, fmt::format("unexpected \"{}\" in {}", word, context)));
    }
    // An operand is a single word, so "if .A .B" is refused.
    if (first + 1 < w.size()) {
      return fail(error(item.line, fmt::format("unexpected \"{}\" after \"{}\" in {}", w[first + 1], word, context)));
    }
    // A lone dot has to be accepted before the loop, which would read it as an empty field name.
    // "$." is still refused that way.
    if (rest == "." && !e.root) return e;
    // For "$.A.B" the root mark is already gone and the rounds read A, then B. A bare "$" leaves
    // nothing to read and so means the root itself.
    while (!rest.empty()) {
      // This can fail only in the first round, for a word such as "$x"; later rounds begin at a
      // dot.
      if (rest.front() != '.') return fail(error(item.line, fmt::format("bad field name in \"{}\"", word)));
      rest.remove_prefix(1);
      size_t n = 0;
      while (n < rest.size() && rest[n] != '.') ++n;
      std::string_view field = rest.substr(0, n);
      // The empty case catches both "..A" and a trailing dot as in ".A.".
      if (field.empty() || !isIdentStart(field.front()) ||
          !std::all_of(field.begin(), field.end(), isIdentChar)) {
        return fail(error(item.line, fmt::format("bad field name in \"{}\"", word)));
      }
      e.fields.emplace_back(field);
      rest.remove_prefix(n);
    }
    return e;
  }

  // Parses nodes up to the "else" or "end" that closes `open` (or up to the
  // end of the text when `open` is null); the closing item is left at pos_.
  Result<std::vector<Node>> parseList(const Open* open, int depth) {
    // `open` is null only at depth 0, so there is a block to take the line from here. An else-if
    // adds a level too: an if followed by 99 of them parses, and the hundredth fails.
    if (depth > kMaxDepth) return fail(error(open->line, "nesting too deep"));
    std::vector<Node> nodes;
    while (pos_ < items_.size()) {
      const Item& item = items_[pos_];
      if (item.kind == Item::Text) {
        nodes.push_back(Node{Node::Text, item.text, {}, item.line, {}, {}});
        ++pos_;
        continue;
      }
      if (item.words.empty()) return fail(error(item.line, "missing value for command"));
      const std::string& kw = item.words[0];
      if (kw == "end" || kw == "else") {
        if (open == nullptr) return fail(error(item.line, fmt::format("unexpected [[{}]]", kw)));
        if (kw == "end" && item.words.size() > 1) {
          return fail(error(item.line, fmt::format("unexpected \"{}\" in end", item.words[1])));
        }
        // Words after "else" are left for parseBlock, which knows whether the block may continue
        // with an if.
        return nodes;
      }
      ++pos_;
      if (kw == "if" || kw == "range") {
        nodes.push_back(KILN_TRY(parseBlock(item, kw == "if" ? Node::If : Node::Range, 1, depth)));
        continue;
      }
      Node print{Node::Print, {}, KILN_TRY(parseExpr(item, 0, "command")), item.line, {}, {}};
      nodes.push_back(std::move(print));
    }
    if (open != nullptr) {
      // The text may end below the line where its last item starts, so the line feeds of a final
      // text are added.
      int last = items_.empty() ? 1 : items_.back().line + countLines(items_.back().text);
      return fail(error(last, fmt::format("unexpected EOF: missing [[end]] for [[{}]] on line {}", open->keyword,
                                          open->line)));
    }
    return nodes;
  }

  // An "if" or "range" whose operand starts at words[first] of `item`; pos_
  // is just after `item`. Consumes everything up to and including its end.
  Result<Node> parseBlock(const Item& item, Node::Kind kind, size_t first, int depth) {
    const char* keyword = kind == Node::If ? "if" : "range";
    Node node{kind, {}, KILN_TRY(parseExpr(item, first, keyword)), item.line, {}, {}};
    const Open open{keyword, item.line};
    node.body = KILN_TRY(parseList(&open, depth + 1));
    // With a block open, parseList succeeds only at an "end" or "else", so there is an item here
    // and it has a first word.
    const Item& closing = items_[pos_];
    ++pos_;
    if (closing.words[0] == "end") return node;
    // else
    if (closing.words.size() > 1) {
      if (closing.words[1] != "if" || kind != Node::If) {
        return fail(error(closing.line, fmt::format("unexpected \"{}\" in else", closing.words[1])));
      }
      // "else if" chains into a nested if that shares this block's end.
      node.elseBody.push_back(KILN_TRY(parseBlock(closing, Node::If, 2, depth + 1)));
      // The nested call has already consumed the shared end.
      return node;
    }
    node.elseBody = KILN_TRY(parseList(&open, depth + 1));
    const Item& end = items_[pos_];
    ++pos_;
    // The else part can also stop at a second "else", which parseList accepts as a closing item.
    if (end.words[0] != "end") return fail(error(end.line, "unexpected [[else]]: only one else per block"));
    return node;
  }

  std::string_view name_;
  std::vector<Item> items_;
  size_t pos_ = 0;
};

// ---------------------------------------------------------------------------
// Execution

class Executor {
 public:
  Executor(std::string_view name, const TemplateValue& root) : name_(name), root_(root) {}

  // `dot` is what "." stands for: the root at first, then the current item inside a range body. An
  // if passes it on unchanged.
  Status run(const std::vector<Node>& nodes, const TemplateValue& dot) {
    for (const Node& n : nodes) {
      // Nested runs share the count. A range over 1000 items with one node in its body costs 1 +
      // 1000 steps; wrapped in another range of 1000 it needs 1 + 1000 * 1001 = 1,001,001 and
      // fails.
      if (++steps_ > kMaxTemplateSteps) {
        return fail(limitError(n, fmt::format("more than {} steps", kMaxTemplateSteps)));
      }
      switch (n.kind) {
        case Node::Text:
          out_ += n.text;
          break;
        case Node::Print:
          out_ += KILN_TRY(eval(n, dot))->toString();
          break;
        case Node::If: {
          const TemplateValue* v = KILN_TRY(eval(n, dot));
          // Without an else the second list is empty, and running it succeeds with no output.
          KILN_TRY(run(v->truthy() ? n.body : n.elseBody, dot));
          break;
        }
        case Node::Range: {
          const TemplateValue* v = KILN_TRY(eval(n, dot));
          // Text and maps are refused as well; items() would throw for them.
          if (v->kind() != TemplateValue::Kind::List) {
            return fail(error(n, fmt::format("range can't iterate over {}", kindName(v->kind()))));
          }
          if (v->items().empty()) {
            // There is no item here, so the else part keeps the outer value.
            KILN_TRY(run(n.elseBody, dot));
            break;
          }
          for (const TemplateValue& item : v->items()) KILN_TRY(run(n.body, item));
          break;
        }
      }
      // Tested after the node has written, so the buffer can pass the bound before the run stops.
      // Exactly the maximum is accepted.
      if (out_.size() > kMaxTemplateOutput) {
        return fail(limitError(n, fmt::format("output larger than {}", formatLimit(kMaxTemplateOutput))));
      }
    }
    return {};
  }

  // The string is moved out, which makes this the last call on an executor.
  std::string take() { return std::move(out_); }

 private:
  Error error(const Node& n, std::string_view what) const {
    return Error(fmt::format("template: {}:{}: executing \"{}\" at <{}>: {}", name_, n.line, name_, n.expr.source, what));
  }

  // Past a bound on work or output; ranges inside ranges multiply both.
  Error limitError(const Node& n, std::string_view what) const {
    return Error(fmt::format("template: {}:{}: {}", name_, n.line, what));
  }

  // Descends one member per field from the root or the current value, and returns a pointer into
  // the data. A missing member fails even as the operand of an if, so optional data must be
  // present with an empty value.
  Result<const TemplateValue*> eval(const Node& n, const TemplateValue& dot) const {
    const TemplateValue* v = n.expr.root ? &root_ : &dot;
    for (const std::string& field : n.expr.fields) {
      if (v->kind() != TemplateValue::Kind::Map) {
        return fail(error(n, fmt::format("can't evaluate field {} in type {}", field, kindName(v->kind()))));
      }
      const TemplateValue* next = v->member(field);
      if (next == nullptr) return fail(error(n, fmt::format("can't evaluate field {}", field)));
      v = next;
    }
    return v;
  }

  std::string_view name_;
  const TemplateValue& root_;
  std::string out_;
  size_t steps_ = 0;
};

}  // namespace

Result<std::string> RenderTemplate(std::string_view name, std::string_view text, const TemplateValue& data) {
  // With no opening delimiter there is nothing to evaluate; a lone "]]" is plain text.
  if (text.find(kOpen) == std::string_view::npos) return std::string(text);
  std::vector<Item> items = KILN_TRY(lex(name, text));
  Parser parser(name, std::move(items));
  std::vector<Node> nodes = KILN_TRY(parser.parse());
  Executor exec(name, data);
  // The data is both root and first current value, so ".Name" and "$.Name" agree outside ranges.
  KILN_TRY(exec.run(nodes, data));
  return exec.take();
}

}  // namespace kiln::provision
