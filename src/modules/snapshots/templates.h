// VM templates: saved creation settings under a name and a description,
// from which new VMs are made. Each is one JSON file Root/templates/<id>.json
// (mode 0600, in a directory of mode 0700), replaced atomically; creation,
// change and removal hold the templates lock Root/templates.lock, reads
// take none. Template names need not be unique.
//
// On a fresh data directory the daemon seeds two starter templates, once:
// the marker Root/.initialized says it happened.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/error.h"
#include "engine/engine.h"

namespace kiln::modules::snapshots {

struct Template {
  std::string id;  // a random UUID, lower case
  std::string name;
  std::string description;
  engine::CreateVMParams spec;  // its name is always empty
};

// A VM from a template: its name, and the template's values to replace
// (CPUs, memory and boot disk size when above 0, autostart when given).
struct TemplateInstanceParams {
  std::string name;
  int cpus = 0;
  int memory_mib = 0;
  int disk_size_gib = 0;
  std::optional<bool> autostart;
};

// The JSON form: id, name, description (left out when empty), spec.
nlohmann::ordered_json toJSON(const Template& t);

// Fails with "invalid template ID" for a text that is not a UUID (without
// looking at any file) and "template not found" for a missing one.
Result<Template> GetTemplate(const engine::Engine& e, const std::string& id);
// Every template, by file name; the first that does not load ends the
// listing with its error.
Result<std::vector<Template>> ListTemplates(const engine::Engine& e);
// Name and description are trimmed; the name must be a valid VM name. The
// spec is kept as given, without its name: what else it holds is checked
// when a VM is made from it.
Result<Template> CreateTemplate(const engine::Engine& e, const Context& ctx, const std::string& name,
                                const std::string& description, const engine::CreateVMParams& spec);
// Replaces the template's name, description and whole spec; its ID stays.
Result<Template> UpdateTemplate(const engine::Engine& e, const Context& ctx, const std::string& id,
                                const std::string& name, const std::string& description,
                                const engine::CreateVMParams& spec);
Status DeleteTemplate(const engine::Engine& e, const Context& ctx, const std::string& id);

// The creation settings of a VM made from template `id` with `params`,
// ready for Engine::CreateVM (which checks them).
Result<engine::CreateVMParams> TemplateInstance(const engine::Engine& e, const std::string& id,
                                                const TemplateInstanceParams& params);

// A template's spec from the settings of VM `ref`: its image (or its
// installation media when it has no image), CPUs, memory, boot disk size,
// data disks (new empty ones of the same names and sizes), tags, the
// networks of its interfaces and its guest setup. What belongs to that one
// VM stays with it: its disks' content, MAC and static addresses, guest
// host name, SSH keys and autostart. A VM made from the template gets a
// boot disk of its own from the image at its first start.
Result<engine::CreateVMParams> SpecFromVM(const engine::Engine& e, const std::string& ref);

// What seeding did: the templates it made, and why it stopped early.
struct SeedOutcome {
  int count = 0;
  Status status;
};
// On a first run of the data directory (Engine::FirstRun), makes the
// starter templates that no template's name matches yet, then writes the
// first-run marker. `guestPassword` is the starter guests' initial password
// ("": none, so only SSH keys let users in); the templates hold its
// SHA-512 crypt hash, never the password itself. A failure leaves the
// marker unwritten, so the next start tries again.
SeedOutcome SeedDefaultTemplates(const engine::Engine& e, const Context& ctx, std::string_view guestPassword);

// The starter templates' guest setups (raw documents), with the crypt hash
// `passwordHash` of the initial password or, when it is empty, without
// password login.
std::string ubuntuCloudInit(std::string_view passwordHash);
std::string flatcarPodman(std::string_view passwordHash);

}  // namespace kiln::modules::snapshots
