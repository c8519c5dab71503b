// A small command tree: nested commands with local and persistent flags,
// argument-count rules, help, and shell completion.
//
// A command's words are resolved the way users of nested command lines
// expect: only the first positional word at each level can name a
// subcommand, so `kiln vm start list` starts a VM called "list".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace kiln::cli {

extern const ErrorTag kUsageError;

class Flag {
 public:
  enum class Type { String, Int, Bool, Duration, StringList };

  std::string name;       // long name without dashes
  char shorthand = 0;     // single-letter form, or 0
  std::string usage;      // help text
  Type type = Type::String;
  bool hidden = false;
  std::string deprecated;  // notice printed when the flag is used
  bool changed = false;    // set on the command line

  std::string* str = nullptr;
  int64_t* integer = nullptr;
  bool* boolean = nullptr;
  std::chrono::nanoseconds* duration = nullptr;
  std::vector<std::string>* list = nullptr;

  // Applies one value from the command line. Lists take repeats and
  // comma-separated items.
  Status set(std::string_view value);
  std::string typeName() const;     // "string", "int", "duration", "strings", "" for bool
  std::string defaultText() const;  // default in help form, "" when zero
  bool takesValue() const { return type != Type::Bool; }

  std::string defaultValue;  // captured when the flag is registered
};

struct ArgRule {
  enum class Kind { Any, None, Exact, AtMost };
  Kind kind = Kind::Any;
  int n = 0;

  static ArgRule any() { return {Kind::Any, 0}; }
  static ArgRule none() { return {Kind::None, 0}; }
  static ArgRule exact(int n) { return {Kind::Exact, n}; }
  static ArgRule atMost(int n) { return {Kind::AtMost, n}; }
};

class Command;

// What a running command sees.
struct Invocation {
  Command& cmd;
  std::vector<std::string> args;  // positional arguments
  Context ctx;
  std::FILE* out;
  std::FILE* err;
};

using RunFn = std::function<Status(Invocation&)>;

class Command {
 public:
  Command(std::string use, std::string shortText);
  // Flags point into the command, so it never moves.
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  std::string use;        // "start REF": the name and an argument synopsis
  std::string shortText;  // one-line description
  std::vector<std::string> aliases;
  bool hidden = false;
  bool disableFlagParsing = false;  // every word after the command is an argument
  ArgRule args = ArgRule::any();
  RunFn run;              // empty for a group of subcommands
  // Runs before `run`; the nearest one up the tree applies, as for
  // persistent flags. A command may install an empty one to opt out.
  std::optional<RunFn> persistentPreRun;
  std::string version;    // root only: printed by --version

  Command& add(std::unique_ptr<Command> child);
  Command* parent() const { return parent_; }
  // Root only: the module whose commands are added from now on (empty:
  // the program's own); every command added records it.
  void setRegistrant(std::string_view module) { registrant_ = std::string(module); }
  // Fails when two commands of one group share a name or an alias, naming
  // both registrants: `command "kiln vm list" is registered twice: by
  // module "vm" and by module "ping"`.
  Status checkNames() const;
  const std::vector<std::unique_ptr<Command>>& children() const { return children_; }
  Command* find(std::string_view nameOrAlias) const;

  std::string name() const;  // first word of `use`
  std::string path() const;  // "kiln vm start"

  // Flag registration. The variable holds the default and receives values.
  Flag& stringFlag(std::string* var, std::string name, char shorthand, std::string def, std::string usage,
                   bool persistent = false);
  Flag& intFlag(int64_t* var, std::string name, char shorthand, int64_t def, std::string usage);
  Flag& boolFlag(bool* var, std::string name, char shorthand, bool def, std::string usage);
  Flag& durationFlag(std::chrono::nanoseconds* var, std::string name, std::chrono::nanoseconds def,
                     std::string usage);
  Flag& listFlag(std::vector<std::string>* var, std::string name, std::string usage);

  Flag* lookupFlag(std::string_view name) const;  // local, own persistent, then inherited
  Flag* lookupShorthand(char c) const;
  bool flagChanged(std::string_view name) const;

  // An object that lives as long as the command: the variables its flags
  // fill, so that each group of commands keeps its own.
  template <class T>
  T& keep() {
    auto p = std::make_shared<T>();
    T& ref = *p;
    kept_.push_back(std::move(p));
    return ref;
  }

  std::string help() const;  // the full help text
  // Every flag valid on this command: local, own persistent, inherited.
  std::vector<const Flag*> allFlags() const;

 private:
  friend Status execute(Command&, const std::vector<std::string>&, const Context&, std::FILE*, std::FILE*);
  friend void addBuiltins(Command&);
  Flag& addFlag(Flag f, bool persistent);
  std::vector<const Flag*> inheritedFlags() const;

  Command* parent_ = nullptr;
  std::string registrant_;  // root only
  std::string owner_;
  std::vector<std::unique_ptr<Command>> children_;
  std::vector<std::unique_ptr<Flag>> localFlags_;
  std::vector<std::unique_ptr<Flag>> persistentFlags_;
  bool helpFlag_ = false;
  bool versionFlag_ = false;
  std::vector<std::shared_ptr<void>> kept_;
};

// Checks the tree's names (checkNames), parses the process arguments
// against it and runs the selected command. Returns the command's error;
// help and version requests print and succeed.
Status execute(Command& root, const std::vector<std::string>& args, const Context& ctx, std::FILE* out,
               std::FILE* err);

// Adds the `help` and `completion` commands and the hidden `__complete`
// command the completion scripts call back into.
void addBuiltins(Command& root);

}  // namespace kiln::cli
