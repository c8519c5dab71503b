// Who registered which name. Every table that modules fill (job actions,
// API operations, event domains, commands) keeps one: a second
// registration of a name is refused with an error that names both
// registrants, so two modules that claim the same name stop the executable
// at start instead of one silently shadowing the other.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/text.h"

namespace kiln {

class Registrations {
 public:
  // The registrant of the names claimed from now on: a module's name, or
  // empty for the program's own.
  void setOwner(std::string_view owner) { owner_ = std::string(owner); }
  const std::string& owner() const { return owner_; }

  // Records `name` (of `kind`, such as "action") for the current owner;
  // fails when it was claimed already: `action "vm.start" is registered
  // twice: by module "vm" and by module "ping"`.
  Status claim(std::string_view kind, std::string_view name) {
    if (owners_.try_emplace(std::string(name), owner_).second) return {};
    return fail(twice(kind, name));
  }

  // The refusal of a second registration of `name` by the current owner.
  Error twice(std::string_view kind, std::string_view name) const {
    return Error(
        fmt::format("{} {} is registered twice: by {} and by {}", kind, quote(name), who(ownerOf(name)), who(owner_)));
  }

  // How a message names a registrant: `module "vm"`, or "kiln itself".
  static std::string who(std::string_view owner) {
    return owner.empty() ? std::string("kiln itself") : "module " + quote(owner);
  }

  // The owner that claimed `name` (empty when none did).
  std::string_view ownerOf(std::string_view name) const {
    auto it = owners_.find(name);
    return it == owners_.end() ? std::string_view() : std::string_view(it->second);
  }

 private:
  std::string owner_;
  std::map<std::string, std::string, std::less<>> owners_;
};

}  // namespace kiln
