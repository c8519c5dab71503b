#include "cli/command.h"

#include <algorithm>
#include <charconv>
#include <map>

#include "core/registry.h"
#include "core/text.h"

namespace kiln::cli {

const ErrorTag kUsageError{"usage error", ErrorKind::InvalidArgument};

namespace {

// The tag lets a caller tell a mistake on the command line from a failure of the command itself.
std::unexpected<Error> usageError(std::string message) { return fail(std::move(message), &kUsageError); }

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

// ---------------------------------------------------------------- flags

Status Flag::set(std::string_view value) {
  // For a flag "port" with shorthand p the message names "-p, --port"; without a shorthand it
  // names "--port".
  auto invalid = [&](std::string_view why) {
    return usageError(fmt::format("invalid argument {} for \"{}--{}\" flag: {}", quote(value),
                                  shorthand ? fmt::format("-{}, ", shorthand) : "", name, why));
  };
  switch (type) {
    case Type::String:
      *str = std::string(value);
      break;
    case Type::Int: {
      int64_t v = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
      // from_chars stops at the first character it cannot use, so the end pointer must be checked
      // too: "12x" parses as 12 but is refused because the x is left over. A leading "+" or space
      // is refused as well. The bound variable is written only after this check.
      if (ec != std::errc() || p != value.data() + value.size() || value.empty()) {
        return invalid(ec == std::errc::result_out_of_range ? "value out of range" : "not an integer");
      }
      *integer = v;
      break;
    }
    case Type::Bool:
      if (value == "true" || value == "1" || value == "t" || value == "T" || value == "TRUE" || value == "True") {
        *boolean = true;
      } else if (value == "false" || value == "0" || value == "f" || value == "F" || value == "FALSE" ||
                 value == "False") {
        *boolean = false;
      } else {
        return invalid("not a boolean");
      }
      break;
    case Type::Duration: {
      auto d = parseDuration(value);
      if (!d) return invalid(d.error().message());
      *duration = *d;
      break;
    }
    case Type::StringList:
      // The first use replaces the default; later uses append.
      if (!changed) list->clear();
      // With "--tag a,b --tag c" the list ends as a, b, c. An empty value adds nothing, so
      // "--tag=" as the first use leaves the list empty.
      if (!value.empty()) {
        for (auto& item : split(value, ',')) list->push_back(item);
      }
      break;
  }
  // Reached only when the value was accepted. The list case above relies on it to tell the first
  // use from later ones.
  changed = true;
  return {};
}

// The word shown after the flag in help. A switch has none, since it can be given without a value.
std::string Flag::typeName() const {
  switch (type) {
    case Type::String: return "string";
    case Type::Int: return "int";
    case Type::Bool: return "";
    case Type::Duration: return "duration";
    case Type::StringList: return "strings";
  }
  return "";
}

// Leaves out defaults that say nothing, such as 0 or false. The comparison is on text, so
// defaultValue has to be spelled exactly as here: a duration of zero is hidden only as "0s".
std::string Flag::defaultText() const {
  switch (type) {
    case Type::String: return defaultValue.empty() ? "" : quote(defaultValue);
    case Type::Int: return defaultValue == "0" ? "" : defaultValue;
    case Type::Bool: return defaultValue == "false" ? "" : defaultValue;
    case Type::Duration: return defaultValue == "0s" ? "" : defaultValue;
    case Type::StringList: return defaultValue == "[]" ? "" : defaultValue;
  }
  return "";
}

// ---------------------------------------------------------------- commands

Command::Command(std::string u, std::string s) : use(std::move(u)), shortText(std::move(s)) {
  // Each command gets its own help flag, bound to its own member. That pointer is a further reason
  // why a Command must not move after construction.
  Flag help;
  help.name = "help";
  help.shorthand = 'h';
  help.type = Flag::Type::Bool;
  help.boolean = &helpFlag_;
  help.defaultValue = "false";
  help.usage = "help for " + name();
  addFlag(std::move(help), false);
}

Command& Command::add(std::unique_ptr<Command> child) {
  child->parent_ = this;
  const Command* root = this;
  while (root->parent_) root = root->parent_;
  child->owner_ = root->registrant_;
  children_.push_back(std::move(child));
  return *children_.back();
}

Status Command::checkNames() const {
  Registrations names;
  for (const auto& c : children_) {
    names.setOwner(c->owner_);
    KILN_TRY(names.claim("command", path() + " " + c->name()));
    for (const auto& alias : c->aliases) KILN_TRY(names.claim("command", path() + " " + alias));
  }
  for (const auto& c : children_) KILN_TRY(c->checkNames());
  return {};
}

// Matches whole words only, in the order of registration, so the first command with the name or
// alias wins. Hidden commands are found too; they are left out only from listings.
Command* Command::find(std::string_view word) const {
  for (const auto& c : children_) {
    if (c->name() == word) return c.get();
    if (std::find(c->aliases.begin(), c->aliases.end(), word) != c->aliases.end()) return c.get();
  }
  return nullptr;
}

// The first word of the usage line: "help [command]" gives "help". Without a space, find returns
// npos and the whole text is the name.
std::string Command::name() const { return use.substr(0, use.find(' ')); }

std::string Command::path() const { return parent_ ? parent_->path() + " " + name() : name(); }

// Flags are held by pointer, so the returned reference and the pointers handed out by the lookups
// stay valid as more flags are added.
Flag& Command::addFlag(Flag f, bool persistent) {
  auto& vec = persistent ? persistentFlags_ : localFlags_;
  vec.push_back(std::make_unique<Flag>(std::move(f)));
  return *vec.back();
}

// The default is written to the variable at registration, so it holds a usable value even when the
// flag is never given. The variable must live as long as the flag can be set. The copy into it has
// to come before def is moved into the flag.
Flag& Command::stringFlag(std::string* var, std::string n, char sh, std::string def, std::string usage,
                          bool persistent) {
  *var = def;
  Flag f;
  f.name = std::move(n);
  f.shorthand = sh;
  f.usage = std::move(usage);
  f.type = Flag::Type::String;
  f.str = var;
  f.defaultValue = std::move(def);
  return addFlag(std::move(f), persistent);
}

// Registered as local, so subcommands do not inherit it. The default is kept a second time as
// text, for the help output.
Flag& Command::intFlag(int64_t* var, std::string n, char sh, int64_t def, std::string usage) {
  *var = def;
  Flag f;
  f.name = std::move(n);
  f.shorthand = sh;
  f.usage = std::move(usage);
  f.type = Flag::Type::Int;
  f.integer = var;
  f.defaultValue = std::to_string(def);
  return addFlag(std::move(f), false);
}

Flag& Command::boolFlag(bool* var, std::string n, char sh, bool def, std::string usage) {
  *var = def;
  Flag f;
  f.name = std::move(n);
  f.shorthand = sh;
  f.usage = std::move(usage);
  f.type = Flag::Type::Bool;
  f.boolean = var;
  f.defaultValue = def ? "true" : "false";
  return addFlag(std::move(f), false);
}

Flag& Command::durationFlag(std::chrono::nanoseconds* var, std::string n, std::chrono::nanoseconds def,
                            std::string usage) {
  *var = def;
  Flag f;
  f.name = std::move(n);
  f.usage = std::move(usage);
  f.type = Flag::Type::Duration;
  f.duration = var;
  // Goes through formatDuration so that help shows the default as readable text and defaultText
  // can recognise zero.
  f.defaultValue = formatDuration(def);
  return addFlag(std::move(f), false);
}

// Empties the caller's list, so a list flag starts with no items; defaultText hides the matching
// "[]".
Flag& Command::listFlag(std::vector<std::string>* var, std::string n, std::string usage) {
  var->clear();
  Flag f;
  f.name = std::move(n);
  f.usage = std::move(usage);
  f.type = Flag::Type::StringList;
  f.list = var;
  f.defaultValue = "[]";
  return addFlag(std::move(f), false);
}

// Searches from this command up to the root and returns the nearest match. Local flags count only
// on the command itself, while persistent ones are seen from all levels below: the local "version"
// flag of the root is therefore unknown to a subcommand.
Flag* Command::lookupFlag(std::string_view n) const {
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (c == this) {
      for (const auto& f : localFlags_) {
        if (f->name == n) return f.get();
      }
    }
    for (const auto& f : c->persistentFlags_) {
      if (f->name == n) return f.get();
    }
  }
  return nullptr;
}

// Same search order as lookupFlag. A flag without a shorthand holds 0 there, so passing 0 would
// match such a flag.
Flag* Command::lookupShorthand(char ch) const {
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (c == this) {
      for (const auto& f : localFlags_) {
        if (f->shorthand == ch) return f.get();
      }
    }
    for (const auto& f : c->persistentFlags_) {
      if (f->shorthand == ch) return f.get();
    }
  }
  return nullptr;
}

// True only when the user gave the flag, even if the value equals the default. An unknown name
// gives false.
bool Command::flagChanged(std::string_view n) const {
  const Flag* f = lookupFlag(n);
  return f != nullptr && f->changed;
}

std::vector<const Flag*> Command::allFlags() const {
  std::vector<const Flag*> out;
  for (const auto& f : localFlags_) out.push_back(f.get());
  for (const auto& f : persistentFlags_) out.push_back(f.get());
  for (const Flag* f : inheritedFlags()) out.push_back(f);
  return out;
}

// Persistent flags of the ancestors, nearest first; this command's own are not included.
std::vector<const Flag*> Command::inheritedFlags() const {
  std::vector<const Flag*> out;
  for (const Command* c = parent_; c != nullptr; c = c->parent_) {
    for (const auto& f : c->persistentFlags_) out.push_back(f.get());
  }
  return out;
}

// ---------------------------------------------------------------- help

namespace {

// Works in two passes, because the width of the left column is known only once each line is built.
// The vector is taken by value since it is sorted here.
std::string flagUsages(std::vector<const Flag*> flags) {
  std::sort(flags.begin(), flags.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::vector<std::pair<std::string, std::string>> lines;
  size_t maxlen = 0;
  for (const Flag* f : flags) {
    // Hidden and deprecated flags still parse; they are only kept out of the listing.
    if (f->hidden || !f->deprecated.empty()) continue;
    // Six spaces stand in for "  -x, ", so that long names line up with or without a shorthand.
    std::string line = f->shorthand ? fmt::format("  -{}, --{}", f->shorthand, f->name)
                                    : fmt::format("      --{}", f->name);
    if (!f->typeName().empty()) line += " " + f->typeName();
    maxlen = std::max(maxlen, line.size());
    std::string usage = f->usage;
    if (auto d = f->defaultText(); !d.empty()) usage += " (default " + d + ")";
    lines.emplace_back(std::move(line), std::move(usage));
  }
  std::string out;
  for (const auto& [left, usage] : lines) {
    // For "  -h, --help" (12 characters) beside "      --version" (15), the first gets 15 - 12 + 3
    // = 6 spaces and the second 3.
    out += left + std::string(maxlen - left.size() + 3, ' ') + usage + "\n";
  }
  return out;
}

std::vector<const Command*> visibleChildren(const Command& c) {
  std::vector<const Command*> out;
  for (const auto& ch : c.children()) {
    if (!ch->hidden) out.push_back(ch.get());
  }
  std::sort(out.begin(), out.end(), [](const Command* a, const Command* b) { return a->name() < b->name(); });
  return out;
}

}  // namespace

// The command's own flags and the inherited ones are gathered apart, because they are printed
// under separate headings. Sections open with their own line breaks and leave out the closing one,
// so absent sections leave no gap.
std::string Command::help() const {
  std::string out = shortText.empty() ? "" : shortText + "\n\n";
  auto kids = visibleChildren(*this);
  std::vector<const Flag*> local;
  for (const auto& f : localFlags_) local.push_back(f.get());
  for (const auto& f : persistentFlags_) local.push_back(f.get());
  auto inherited = inheritedFlags();

  out += "Usage:";
  if (run) {
    out += "\n  " + (parent_ ? parent_->path() + " " : std::string()) + use;
    if (!local.empty() || !inherited.empty()) out += " [flags]";
  }
  if (!kids.empty()) out += "\n  " + path() + " [command]";
  if (!aliases.empty()) {
    out += "\n\nAliases:\n  " + name();
    for (const auto& a : aliases) out += ", " + a;
  }
  if (!kids.empty()) {
    // The name column is at least 11 wide: "help" is followed by 11 - 4 + 1 = 8 spaces. One longer
    // name widens the column for all.
    size_t pad = 11;
    for (const Command* k : kids) pad = std::max(pad, k->name().size());
    out += "\n\nAvailable Commands:";
    for (const Command* k : kids) {
      out += "\n  " + k->name() + std::string(pad - k->name().size() + 1, ' ') + k->shortText;
    }
  }
  // flagUsages ends each line with a line break; the last one is cut off here because the next
  // section or the end of the text supplies it. The empty check also keeps size() - 1 from
  // wrapping around.
  if (auto usages = flagUsages(local); !usages.empty()) out += "\n\nFlags:\n" + usages.substr(0, usages.size() - 1);
  if (auto usages = flagUsages(inherited); !usages.empty()) {
    out += "\n\nGlobal Flags:\n" + usages.substr(0, usages.size() - 1);
  }
  if (!kids.empty()) {
    out += fmt::format("\n\nUse \"{} [command] --help\" for more information about a command.", path());
  }
  out += "\n";
  return out;
}

// ---------------------------------------------------------------- parsing

namespace {

// The command points into the caller's tree and is not owned.
struct Parsed {
  Command* cmd = nullptr;
  std::vector<std::string> positional;
};

// Resolves the command and applies flags. Only the first positional word at
// each level may name a subcommand; everything after "--" is positional.
Result<Parsed> parse(Command& root, const std::vector<std::string>& args, std::FILE* err) {
  Parsed p;
  p.cmd = &root;
  bool onlyPositional = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" and an empty word are too short to be flags and count as positional.
    if (onlyPositional || a.size() < 2 || a[0] != '-') {
      // Flags do not end the search for subcommands, but the first word that names none does.
      // Since flags are looked up on the command reached so far, a subcommand's own flag has to
      // follow its name.
      if (!onlyPositional && p.positional.empty()) {
        if (Command* child = p.cmd->find(a)) {
          p.cmd = child;
          // From here on the words of such a command are passed through untouched, including those
          // that look like flags.
          onlyPositional = child->disableFlagParsing;
          continue;
        }
      }
      p.positional.push_back(a);
      continue;
    }
    if (a == "--") {
      onlyPositional = true;
      continue;
    }
    // Picks the value from the flag's own word, from an implied "true" or from the next word, in
    // that order. Taking the next word advances the loop index, so it is not parsed again; it is
    // taken even when it begins with "-", so "-n -5" gives "-5". The optional tells "--name=" (an
    // empty value) from "--name" (no value yet).
    auto takeValue = [&](Flag& f, std::optional<std::string_view> inlineValue,
                         std::string_view shown) -> Status {
      if (inlineValue) return f.set(*inlineValue);
      if (!f.takesValue()) return f.set("true");
      if (i + 1 >= args.size()) return usageError(fmt::format("flag needs an argument: {}", shown));
      return f.set(args[++i]);
    };
    Flag* f = nullptr;
    if (a[1] == '-') {
      std::string_view body = std::string_view(a).substr(2);
      std::optional<std::string_view> value;
      // Splits at the first "=" only, so "--set=a=b" gives the flag "set" the value "a=b".
      if (auto eq = body.find('='); eq != std::string_view::npos) {
        value = body.substr(eq + 1);
        body = body.substr(0, eq);
      }
      f = p.cmd->lookupFlag(body);
      if (f == nullptr) return usageError(fmt::format("unknown flag: --{}", body));
      KILN_TRY(takeValue(*f, value, "--" + std::string(body)));
    } else {
      // Short flags: -v debug, -vdebug, -v=debug; bool shorthands may be
      // grouped (-hv debug).
      std::string_view body = std::string_view(a).substr(1);
      while (!body.empty()) {
        char ch = body[0];
        // The letter test also keeps a NUL character from matching flags that have no shorthand.
        f = isLetter(ch) ? p.cmd->lookupShorthand(ch) : nullptr;
        if (f == nullptr) return usageError(fmt::format("unknown shorthand flag: '{}' in {}", ch, a));
        std::string_view rest = body.substr(1);
        if (f->takesValue()) {
          std::optional<std::string_view> value;
          if (!rest.empty()) value = rest[0] == '=' ? rest.substr(1) : rest;
          KILN_TRY(takeValue(*f, value, fmt::format("'{}' in -{}", ch, ch)));
          // The rest of the word was the value, so the group ends here.
          body = {};
        } else if (!rest.empty() && rest[0] == '=') {
          KILN_TRY(f->set(rest.substr(1)));
          body = {};
        } else {
          // A switch uses up one letter and the loop goes on with the rest. In "-hv debug", h is
          // set to true, then v finds nothing behind it and takes "debug" from the next word.
          KILN_TRY(f->set("true"));
          body = rest;
        }
      }
    }
    if (f != nullptr && !f->deprecated.empty()) {
      // Goes to err, so that output meant for another program stays unmixed. The value has already
      // been applied.
      fmt::print(err, "Flag --{} has been deprecated, {}\n", f->name, f->deprecated);
    }
  }
  return p;
}

Status checkArgs(const Command& cmd, const std::vector<std::string>& args) {
  const int n = static_cast<int>(args.size());
  switch (cmd.args.kind) {
    case ArgRule::Kind::Any:
      return {};
    case ArgRule::Kind::None:
      // A command that takes no arguments reports the first extra word as an unknown command,
      // since a mistyped subcommand ends up here.
      if (n > 0) return usageError(fmt::format("unknown command {} for {}", quote(args[0]), quote(cmd.path())));
      return {};
    case ArgRule::Kind::Exact:
      if (n != cmd.args.n) return usageError(fmt::format("accepts {} arg(s), received {}", cmd.args.n, n));
      return {};
    case ArgRule::Kind::AtMost:
      if (n > cmd.args.n) {
        return usageError(fmt::format("accepts at most {} arg(s), received {}", cmd.args.n, n));
      }
      return {};
  }
  return {};
}

}  // namespace

Status execute(Command& root, const std::vector<std::string>& args, const Context& ctx, std::FILE* out,
               std::FILE* err) {
  KILN_TRY(root.checkNames());
  auto parsed = KILN_TRY(parse(root, args, err));
  Command& cmd = *parsed.cmd;
  if (cmd.helpFlag_) {
    fmt::print(out, "{}", cmd.help());
    return {};
  }
  if (&cmd == &root && root.versionFlag_) {
    fmt::print(out, "{} version {}\n", root.name(), root.version);
    return {};
  }
  if (!cmd.run) {
    if (!parsed.positional.empty()) {
      return usageError(fmt::format("unknown command {} for {}", quote(parsed.positional[0]), quote(cmd.path())));
    }
    fmt::print(out, "{}", cmd.help());
    return {};
  }
  KILN_TRY(checkArgs(cmd, parsed.positional));
  Invocation inv{cmd, std::move(parsed.positional), ctx, out, err};
  for (Command* c = &cmd; c != nullptr; c = c->parent()) {
    if (c->persistentPreRun) {
      if (*c->persistentPreRun) KILN_TRY((*c->persistentPreRun)(inv));
      break;
    }
  }
  return cmd.run(inv);
}

// ---------------------------------------------------------------- builtins

namespace {

// Candidates for the word being completed (the last of `words`), given the
// words before it.
std::vector<std::string> complete(Command& root, const std::vector<std::string>& words) {
  std::vector<std::string> out;
  if (words.empty()) return out;
  // The word at the cursor is never resolved as a command; it serves only as the prefix that
  // candidates must begin with.
  const std::string& cur = words.back();
  Command* cmd = &root;
  bool sawPositional = false;
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    const std::string& w = words[i];
    if (w.size() > 1 && w[0] == '-') {
      // Skip the value of a flag given as "--flag value" or "-f value".
      if (w.find('=') == std::string::npos) {
        const Flag* f = hasPrefix(w, "--") ? cmd->lookupFlag(std::string_view(w).substr(2))
                                           : (w.size() == 2 ? cmd->lookupShorthand(w[1]) : nullptr);
        if (f != nullptr && f->takesValue()) ++i;
      }
      continue;
    }
    if (!sawPositional) {
      if (Command* child = cmd->find(w)) {
        cmd = child;
        continue;
      }
    }
    // As in parse, the first word that names no subcommand ends the descent.
    sawPositional = true;
  }
  if (hasPrefix(cur, "-")) {
    // Only long names are offered: "-" lists each visible flag, while "-h" matches nothing because
    // candidates begin with "--".
    for (const Flag* f : cmd->allFlags()) {
      if (f->hidden || !f->deprecated.empty()) continue;
      std::string n = "--" + f->name;
      if (hasPrefix(n, cur)) out.push_back(n);
    }
  } else if (!sawPositional) {
    // After a positional word no candidates are printed.
    for (const auto& ch : cmd->children()) {
      if (!ch->hidden && hasPrefix(ch->name(), cur)) out.push_back(ch->name());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Each script calls the hidden __complete command with the words after the program name, the one
// at the cursor last, and reads one candidate per line. The text is a format string: {0} is the
// program name and doubled braces come out as single ones. A shell other than bash or zsh gets the
// fish script, so callers must pass one of the three names.
std::string completionScript(std::string_view shell, const std::string& prog) {
  if (shell == "bash") {
    // COMP_CWORD counts from 0 at the program name, so taking that many words from index 1 ends
    // exactly at the cursor: for "app help co" it is 2 and selects "help" and "co". With "-o
    // default", bash falls back to file names when no candidate is returned.
    return fmt::format(R"(# bash completion for {0}
_{0}_complete() {{
    local IFS=$'\n'
    COMPREPLY=( $("${{COMP_WORDS[0]}}" __complete "${{COMP_WORDS[@]:1:COMP_CWORD}}" 2>/dev/null) )
}}
complete -o default -F _{0}_complete {0}
)", prog);
  }
  if (shell == "zsh") {
    // Arrays in zsh count from 1, so the slice from 2 skips the program name. The compadd line
    // drops empty entries.
    return fmt::format(R"(#compdef {0}
_{0}() {{
    local -a candidates
    candidates=("${{(@f)$(${{words[1]}} __complete "${{(@)words[2,$CURRENT]}}" 2>/dev/null)}}")
    compadd -- ${{candidates:#}}
}}
compdef _{0} {0}
)", prog);
  }
  return fmt::format(R"(# fish completion for {0}
complete -c {0} -f -a '({0} __complete (commandline -opc)[2..-1] (commandline -ct) 2>/dev/null)'
)", prog);
}

}  // namespace

// The run functions below capture root by reference, so root must outlive them and stay at its
// address.
void addBuiltins(Command& root) {
  root.boolFlag(&root.versionFlag_, "version", 0, false, "version for " + root.name());

  auto help = std::make_unique<Command>("help [command]", "Help about any command");
  // An empty function, not an unset hook: execute stops its upward search here, so help works
  // without the root's hook.
  help->persistentPreRun = RunFn{};
  help->run = [&root](Invocation& inv) -> Status {
    Command* c = &root;
    // Descends one level per word, so "help completion bash" prints the help of the bash command
    // and no words print that of the root.
    for (const auto& a : inv.args) {
      Command* next = c->find(a);
      if (next == nullptr) {
        return usageError(fmt::format("unknown help topic {}", quote(a)));
      }
      c = next;
    }
    fmt::print(inv.out, "{}", c->help());
    return {};
  };
  root.add(std::move(help));

  auto completion = std::make_unique<Command>(
      "completion", "Generate the autocompletion script for the specified shell");
  // The shell commands below set no hook themselves; the search from them reaches this empty one
  // first.
  completion->persistentPreRun = RunFn{};
  for (const char* shell : {"bash", "zsh", "fish"}) {
    auto sh = std::make_unique<Command>(
        shell, fmt::format("Generate the autocompletion script for {}", shell));
    sh->args = ArgRule::none();
    std::string shellName = shell;
    // The name is captured by value because the closure outlives the loop variable.
    sh->run = [&root, shellName](Invocation& inv) -> Status {
      fmt::print(inv.out, "{}", completionScript(shellName, root.name()));
      return {};
    };
    completion->add(std::move(sh));
  }
  root.add(std::move(completion));

  auto hidden = std::make_unique<Command>("__complete", "");
  hidden->hidden = true;
  // Without this, a half-typed word such as "--he" would be refused as an unknown flag before it
  // could be completed.
  hidden->disableFlagParsing = true;
  hidden->persistentPreRun = RunFn{};
  hidden->run = [&root](Invocation& inv) -> Status {
    for (const auto& w : complete(root, inv.args)) fmt::print(inv.out, "{}\n", w);
    return {};
  };
  root.add(std::move(hidden));
}

}  // namespace kiln::cli
