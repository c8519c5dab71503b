// Helpers for building the command tree, shared by the command line's own
// commands and the commands modules add.
#pragma once

#include <memory>
#include <string>

#include "cli/command.h"

namespace kiln::cli {

// A command with a run function under `parent`.
Command& leaf(Command& parent, std::string use, std::string shortText, ArgRule rule, RunFn run);
// A group of subcommands under `parent`.
Command& group(Command& parent, std::string use, std::string shortText);
// The group `name` under `parent` that another module made (such as
// "vm"), or a new one: how a module adds commands to another's group.
Command& joinGroup(Command& parent, std::string_view name, std::string shortText);

// The operation behind a command belongs to a part of kiln that is not
// built yet: says so plainly instead of pretending.
std::unexpected<Error> notImplemented(const Invocation& inv);
// A run function that answers notImplemented.
RunFn pending();

// "--tls-cert and --tls-key must be provided together" unless both or
// neither are given.
Status requireTLSPair(const std::string& cert, const std::string& key);

}  // namespace kiln::cli
