// A small text template engine for the `[[ ]]` language used in guest
// configuration texts:
//
//   [[ .Name ]]  [[ .A.B ]]  [[ . ]]  [[ $ ]]  [[ $.Name ]]
//   [[ if .X ]]...[[ else if .Y ]]...[[ else ]]...[[ end ]]
//   [[ range .List ]]...[[ else ]]...[[ end ]]
//   [[/* a comment */]]
//
// `[[- ` removes all white space (line feeds included) before the action and
// ` -]]` all white space after it; the space beside the dash is required, as
// in Go templates. A field that the data does not have is an error, as is
// any syntax error; errors read "template: <name>:<line>: <what>". A text
// without "[[" is given back unchanged.
//
// The data is a TemplateValue tree, independent of whatever record it was
// built from.
//
// Ranges inside ranges multiply the work and the output, so a text of a
// few hundred bytes could ask for terabytes: rendering fails past
// kMaxTemplateOutput bytes of output or kMaxTemplateSteps executed
// actions and texts ("template: <name>:<line>: output larger than 16 MiB",
// "... more than 1000000 steps").
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.h"

namespace kiln::provision {

inline constexpr size_t kMaxTemplateOutput = 16u << 20;
inline constexpr size_t kMaxTemplateSteps = 1'000'000;

class TemplateValue {
 public:
  enum class Kind { Text, Integer, Boolean, List, Map };
  using List = std::vector<TemplateValue>;
  // A record: named members in a fixed order.
  using Map = std::vector<std::pair<std::string, TemplateValue>>;

  TemplateValue() : v_(std::string()) {}
  TemplateValue(std::string s) : v_(std::move(s)) {}
  TemplateValue(std::string_view s) : v_(std::string(s)) {}
  TemplateValue(const char* s) : v_(std::string(s)) {}
  TemplateValue(int n) : v_(static_cast<std::int64_t>(n)) {}
  TemplateValue(std::int64_t n) : v_(n) {}
  TemplateValue(bool b) : v_(b) {}
  TemplateValue(List l) : v_(std::move(l)) {}
  TemplateValue(Map m) : v_(std::move(m)) {}

  static TemplateValue list(const std::vector<std::string>& items);
  static TemplateValue map(std::initializer_list<std::pair<std::string, TemplateValue>> members);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  const std::string& text() const { return std::get<std::string>(v_); }
  std::int64_t integer() const { return std::get<std::int64_t>(v_); }
  bool boolean() const { return std::get<bool>(v_); }
  const List& items() const { return std::get<List>(v_); }
  const Map& members() const { return std::get<Map>(v_); }

  // The member `name` of a map, or nullptr (also for other kinds).
  const TemplateValue* member(std::string_view name) const;
  // False for empty text, 0, false, an empty list or an empty map.
  bool truthy() const;
  // The printed form: text as it is, integers in decimal, "true"/"false",
  // lists as "[a b]", maps as "{v1 v2}".
  std::string toString() const;

 private:
  std::variant<std::string, std::int64_t, bool, List, Map> v_;
};

// Renders `text` over `data`. `name` names the template in errors.
Result<std::string> RenderTemplate(std::string_view name, std::string_view text,
                                   const TemplateValue& data);

}  // namespace kiln::provision
