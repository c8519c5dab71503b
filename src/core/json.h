// Reading JSON that comes from outside the process: request bodies, QMP and
// guest-agent replies, job payloads read back from the database.
//
// nlohmann's parser keeps its own stack, but copying, comparing and
// serialising a parsed value recurse once per level: a couple of hundred
// kilobytes of "[[[[" parse fine and then overflow the stack wherever the
// value is used. So every reader of outside text goes through parseJSON,
// which measures nesting without recursion and refuses it past a cap
// before the parser builds anything. 64 levels is far more than any
// document the system exchanges.
//
// Only the forward declarations of nlohmann/json are pulled in here;
// callers that use the values include <nlohmann/json.hpp>.
#pragma once

#include <cstdint>
#include <limits>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"

namespace kiln {

inline constexpr int kMaxJSONDepth = 64;

// Reads a JSON integer into T when T can hold it. Floats (2.0 included),
// booleans and integers out of T's range are refused: nlohmann converts
// them silently, and a float out of range is undefined behaviour.
// Works for json and ordered_json (include <nlohmann/json.hpp> to use it).
template <class T, class J>
bool integerFits(const J& j, T& out) {
  if (j.is_number_unsigned()) {
    auto u = j.template get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return false;
    out = static_cast<T>(u);
    return true;
  }
  if (j.is_number_integer()) {
    auto s = j.template get<std::int64_t>();
    if (s < static_cast<std::int64_t>(std::numeric_limits<T>::min())) return false;
    if (s > 0 && static_cast<std::uint64_t>(s) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      return false;
    }
    out = static_cast<T>(s);
    return true;
  }
  return false;
}

// Parses JSON text from outside the process (a request body, a QMP or guest-agent reply, a
// job payload read back from the database). Fails on malformed text and on arrays/objects
// nested deeper than maxDepth, before any recursive copy or serialisation can overflow the stack.
// Errors: "invalid JSON: nested deeper than <maxDepth> levels", or "invalid JSON: <what is
// wrong>" (where, and what the parser expected).
Result<nlohmann::json> parseJSON(std::string_view text, int maxDepth = kMaxJSONDepth);
Result<nlohmann::ordered_json> parseOrderedJSON(std::string_view text, int maxDepth = kMaxJSONDepth);

// Follows the nesting of JSON text one byte at a time without decoding it:
// strings (with their escapes) are skipped, arrays and objects counted.
// It finds where a value ends in a stream (the QMP framing, the one object
// of a request body) and measures nesting before a parser runs. It does
// not check that the text is valid JSON: on valid text it agrees with the
// parser, on invalid text the parser fails anyway.
class JSONNesting {
 public:
  enum class Step {
    More,     // the value goes on (or has not started)
    End,      // this byte closed the outermost array or object
    TooDeep,  // this byte opened one level more than the cap allows
  };

  explicit JSONNesting(int maxDepth = kMaxJSONDepth) : maxDepth_(maxDepth) {}

  Step feed(char c);

  // Arrays and objects open after the bytes fed so far.
  int depth() const { return depth_; }
  // "invalid JSON: nested deeper than <cap> levels"
  Error tooDeep() const;

 private:
  int maxDepth_;
  int depth_ = 0;
  bool inString_ = false;
  bool escaped_ = false;
};

}  // namespace kiln
