/*
 * Keeps VM templates as JSON files named by template id, and turns them into VM creation settings
 * and back. Create, update and delete hold one lock file for the whole collection, while reading
 * takes no lock. What goes in passes through fill, which checks the name, and then writeTemplate;
 * what comes out passes through GetTemplate and decode, which checks that the file holds the id it
 * is named by. A stored spec carries no VM name: TemplateInstance supplies it for each VM.
 * First-run seeding goes through the same calls, with guest setup texts built at the end.
 */
#include "modules/snapshots/templates.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>
#include <system_error>

#include "auth/password.h"
#include "core/json.h"
#include "core/text.h"
#include "core/uuid.h"
#include "model/validate.h"
#include "modules/vm/payloads.h"
#include "storage/storage.h"

namespace kiln::modules::snapshots {

namespace {

namespace fs = std::filesystem;
namespace fields = jobs::fields;
using OrderedJson = nlohmann::ordered_json;

constexpr std::string_view kExt = ".json";
// Shown when engine::validVMName refuses a name, so the wording must follow that check.
constexpr std::string_view kNameRule = "name must be 1-63 letters, digits, dots, underscores or hyphens";

// Kept in the root and not in the templates directory, because the lock is taken before
// writeTemplate creates that directory.
std::string lockPath(const engine::Engine& e) { return e.Paths().Root + "/templates.lock"; }
std::string filePath(const engine::Engine& e, const std::string& id) {
  return e.Paths().TemplatesDir() + "/" + id + std::string(kExt);
}

// The id becomes part of a file path, so this has to pass before filePath is used on an id that
// came from a caller.
Status checkID(const std::string& id) {
  if (!model::isUUID(id)) return fail("invalid template ID", &kinds::kInvalidArgument);
  return {};
}

// A VM name, as templates and the VMs made from them take it.
Status checkName(const std::string& name) {
  if (name.empty()) return fail("name is required", &kinds::kInvalidArgument);
  if (!engine::validVMName(name)) return fail(std::string(kNameRule), &kinds::kInvalidArgument);
  return {};
}

Result<Template> decode(const std::string& id, std::string_view text) {
  const auto doc = KILN_TRY_WRAP(parseOrderedJSON(text), fmt::format("decode template {}", id));
  if (!doc.is_object()) return failf("decode template {}: not an object", id);
  Template t;
  // KILN_TRY returns from the function around it. Inside this lambda it ends only the decoding, so
  // a failure in any field reaches the one wrap below and names the template.
  auto decoded = [&]() -> Status {
    KILN_TRY(fields::get(doc, "id", t.id));
    KILN_TRY(fields::get(doc, "name", t.name));
    KILN_TRY(fields::get(doc, "description", t.description));
    t.spec = KILN_TRY(modules::vm::createVMParamsFrom(*KILN_TRY(fields::object(doc, "spec"))));
    return {};
  }();
  if (!decoded) return fail(std::move(decoded).error().wrap(fmt::format("decode template {}", id)));
  // Another template's content under this name would be changed and
  // deleted as this one.
  if (t.id != id) return failf("decode template {}: the file holds template {}", id, quote(t.id));
  return t;
}

// Makes the directory on demand, so the first template needs no setup. The file is readable by its
// owner only, since a spec's guest setup can hold a password hash, as the seeded ones may. The
// caller holds the lock.
Status writeTemplate(const engine::Engine& e, const Template& t) {
  KILN_TRY(storage::EnsurePrivateDir(e.Paths().TemplatesDir()));
  return storage::WriteFile(filePath(e, t.id), toJSON(t).dump(2) + "\n", 0600);
}

// Trims name and description, takes the creation settings without their name, and checks
// the name.
Status fill(Template& t, const std::string& name, const std::string& description,
            const engine::CreateVMParams& spec) {
  t.name = std::string(trimSpace(name));
  t.description = std::string(trimSpace(description));
  t.spec = spec;
  t.spec.name.clear();
  // The name is checked after trimming, so one of blanks alone counts as missing. On failure `t`
  // is already changed, and callers must drop it unwritten.
  return checkName(t.name);
}

engine::CreateVMParams starterSpec(std::string image, std::string provisioner, std::string raw) {
  engine::CreateVMParams p;
  p.image = std::move(image);
  p.cpus = 2;
  p.memory_mib = 2048;
  p.disk_size_gib = 20;
  p.network = "user";
  p.guest_setup = model::GuestSetup{.Provisioner = std::move(provisioner), .Mode = "raw", .Raw = std::move(raw)};
  return p;
}

}  // namespace

// This is also the stored form: decode reads back the same keys, so a key renamed here must be
// renamed there too. An empty description leaves its key out.
nlohmann::ordered_json toJSON(const Template& t) {
  OrderedJson out{{"id", t.id}, {"name", t.name}};
  if (!t.description.empty()) out["description"] = t.description;
  out["spec"] = modules::vm::createVMFields(t.spec);
  return out;
}

Result<Template> GetTemplate(const engine::Engine& e, const std::string& id) {
  KILN_TRY(checkID(id));
  auto text = storage::ReadFile(filePath(e, id));
  if (!text) {
    // Only a missing file means "not found"; other read failures keep their own error, so a
    // template that cannot be read is not taken for a deleted one.
    if (text.error().sysErrno() == ENOENT) return fail("template not found", &kinds::kNotFound);
    return fail(std::move(text).error().wrap("read template"));
  }
  return decode(id, *text);
}

// One file that cannot be read or decoded fails the whole list.
Result<std::vector<Template>> ListTemplates(const engine::Engine& e) {
  std::vector<std::string> ids;
  std::error_code ec;
  fs::directory_iterator it(e.Paths().TemplatesDir(), ec);
  if (ec == std::errc::no_such_file_or_directory) return std::vector<Template>{};
  if (ec) return fail(Error::fromErrno(ec.value(), e.Paths().TemplatesDir()).wrap("read templates"));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The size test skips a file named just ".json", which would give an empty id. A 41-character
    // name leaves the 36 characters of a UUID.
    if (name.size() > kExt.size() && name.ends_with(kExt)) ids.push_back(name.substr(0, name.size() - kExt.size()));
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops as if finished;
  // without this check a partial list would pass for the whole.
  if (ec) return fail(Error::fromErrno(ec.value(), e.Paths().TemplatesDir()).wrap("read templates"));
  // Directory order is unspecified; sorting by id gives the same order on each call, though not
  // one by name.
  std::ranges::sort(ids);
  std::vector<Template> out;
  for (const auto& id : ids) out.push_back(KILN_TRY(GetTemplate(e, id)));
  return out;
}

Result<Template> CreateTemplate(const engine::Engine& e, const Context& ctx, const std::string& name,
                                const std::string& description, const engine::CreateVMParams& spec) {
  auto lock = KILN_TRY(storage::Lock(ctx, lockPath(e)));
  Template t{.id = newUUID()};
  KILN_TRY(fill(t, name, description, spec));
  KILN_TRY(writeTemplate(e, t));
  return t;
}

// The lock comes before the read, so no other change made under it can fall between reading and
// writing. Name, description and spec are all replaced; the id stays, and an unknown id fails
// instead of creating a template.
Result<Template> UpdateTemplate(const engine::Engine& e, const Context& ctx, const std::string& id,
                                const std::string& name, const std::string& description,
                                const engine::CreateVMParams& spec) {
  auto lock = KILN_TRY(storage::Lock(ctx, lockPath(e)));
  Template t = KILN_TRY(GetTemplate(e, id));
  KILN_TRY(fill(t, name, description, spec));
  KILN_TRY(writeTemplate(e, t));
  return t;
}

Status DeleteTemplate(const engine::Engine& e, const Context& ctx, const std::string& id) {
  auto lock = KILN_TRY(storage::Lock(ctx, lockPath(e)));
  // Reading first refuses a malformed id before it reaches a path and reports an absent template
  // as not found.
  KILN_TRY(GetTemplate(e, id));
  return storage::RemoveFile(filePath(e, id));
}

Result<engine::CreateVMParams> TemplateInstance(const engine::Engine& e, const std::string& id,
                                                const TemplateInstanceParams& p) {
  engine::CreateVMParams spec = KILN_TRY(GetTemplate(e, id)).spec;
  spec.name = std::string(trimSpace(p.name));
  KILN_TRY(checkName(spec.name));
  // Zero or less keeps the template's value: with 2 CPUs and 2048 MiB stored, a request for 0 CPUs
  // and 4096 MiB gives 2 and 4096. Autostart is tested for presence instead, so an explicit false
  // can override a stored true.
  if (p.cpus > 0) spec.cpus = p.cpus;
  if (p.memory_mib > 0) spec.memory_mib = p.memory_mib;
  if (p.disk_size_gib > 0) spec.disk_size_gib = p.disk_size_gib;
  if (p.autostart) spec.autostart = *p.autostart;
  return spec;
}

// Describes a VM like `ref`, not a copy of it: data disks carry over by name and size without
// their contents, interfaces by network alone. The name stays empty.
Result<engine::CreateVMParams> SpecFromVM(const engine::Engine& e, const std::string& ref) {
  const model::VMManifest m = KILN_TRY(e.VMStore().Resolve(ref));
  engine::CreateVMParams p;
  p.image = m.Image;
  // A VM installed from media has no image: its VMs boot the same media.
  if (m.Image.empty()) p.isos = m.ISOs;
  p.cpus = m.CPUs;
  p.memory_mib = m.MemoryMiB;
  p.disk_size_gib = m.DiskSizeGiB;
  p.tags = m.Tags;
  for (const auto& d : m.Disks) p.disks.push_back({.name = d.Name, .size_gib = d.SizeGiB});
  std::vector<engine::InterfaceParams> nics;
  for (const auto& nic : m.EffectiveInterfaces()) nics.push_back({.network = nic.Network});
  p.interfaces = std::move(nics);
  if (m.GuestSetup) {
    model::GuestSetup setup = *m.GuestSetup;
    // Each VM is its own host: the name it is made with names it.
    setup.Hostname.clear();
    p.guest_setup = std::move(setup);
  }
  return p;
}

// Adds the starters whose names are not yet taken, then marks the engine initialized. An empty
// password gives an empty hash, and the texts then leave out their password parts.
SeedOutcome SeedDefaultTemplates(const engine::Engine& e, const Context& ctx, std::string_view guestPassword) {
  if (!e.FirstRun()) return {};
  auto existing = ListTemplates(e);
  if (!existing) return {0, fail(std::move(existing).error())};
  std::set<std::string> names;
  for (const auto& t : *existing) names.insert(t.name);

  const std::string hash = guestPassword.empty() ? std::string() : auth::HashGuestPassword(guestPassword);
  const struct {
    const char* name;
    const char* description;
    engine::CreateVMParams spec;
  } starters[] = {
      {"ubuntu-cloud-init",
       "Ubuntu 24.04 starter (cloud-init): kiln user with a dummy password and profile SSH keys, qemu-guest-agent, "
       "hostname from the VM name.",
       starterSpec("ubuntu-24.04-arm64", "cloud-init", ubuntuCloudInit(hash))},
      {"flatcar-podman",
       "Flatcar starter (Ignition): core user with password and profile SSH keys, podman enabled, hostname from "
       "the VM name.",
       starterSpec("flatcar-stable-arm64", "ignition", flatcarPodman(hash))},
  };
  SeedOutcome out;
  for (const auto& s : starters) {
    // Lets a repeated run pass over starters made before an earlier failure; `count` covers only
    // those made by this call.
    if (names.contains(s.name)) continue;
    if (auto made = CreateTemplate(e, ctx, s.name, s.description, s.spec); !made) {
      out.status = fail(std::move(made).error());
      return out;
    }
    ++out.count;
  }
  // Reached only once each starter exists, so a failure above does not mark the engine
  // initialized.
  if (auto marked = e.markInitialized(); !marked) {
    out.status = marked;
    return out;
  }
  ctx.logger().info("seeded default templates on first run", {{"count", out.count}});
  return out;
}

// Only the hash is filled in here; the [[ ]] parts stay in the stored text, because name and SSH
// keys differ for each VM.
std::string ubuntuCloudInit(std::string_view passwordHash) {
  std::string out =
      "#cloud-config\n"
      "hostname: [[ .Name ]]\n"
      "users:\n"
      "  - name: kiln\n"
      "    groups: [sudo]\n"
      "    sudo: \"ALL=(ALL) NOPASSWD:ALL\"\n"
      "    shell: /bin/bash\n"
      "    lock_passwd: false\n"
      "    ssh_authorized_keys:\n"
      "[[- range .SSHKeys ]]\n"
      "      - [[ . ]]\n"
      "[[- end ]]\n";
  // cloud-init expires passwords set through chpasswd unless told otherwise, which would force a
  // change at first login; "type: hash" keeps it from hashing the value again.
  if (!passwordHash.empty()) {
    out += "# Change this password, or drop ssh_pwauth + chpasswd to disable password login.\n"
           "ssh_pwauth: true\n"
           "chpasswd:\n"
           "  expire: false\n"
           "  users:\n"
           "    - name: kiln\n"
           "      password: ";
    out += passwordHash;
    out += "\n"
           "      type: hash\n";
  }
  // cloud-init installs packages before it runs runcmd, so the agent's unit exists when it is
  // enabled.
  out +=
      "package_update: true\n"
      "packages:\n"
      "  - qemu-guest-agent\n"
      "runcmd:\n"
      "  - [systemctl, enable, --now, qemu-guest-agent]\n";
  return out;
}

std::string flatcarPodman(std::string_view passwordHash) {
  std::string out =
      "variant: flatcar\n"
      "version: 1.1.0\n"
      "passwd:\n"
      "  users:\n"
      "    - name: core\n"
      "      groups:\n"
      "        - sudo\n";
  // Added while the entry for core is still open: the six-space indent makes it a key of that
  // user, so it must stay ahead of the storage section.
  if (!passwordHash.empty()) {
    out += "      password_hash: \"";
    out += passwordHash;
    out += "\"\n";
  }
  // Ignition has no hostname setting, so the name is written as /etc/hostname. The indent under
  // each "inline: |" sets where that file's text ends.
  out +=
      "      ssh_authorized_keys:\n"
      "[[- range .SSHKeys ]]\n"
      "        - [[ . ]]\n"
      "[[- end ]]\n"
      "storage:\n"
      "  files:\n"
      "    - path: /etc/hostname\n"
      "      mode: 0644\n"
      "      contents:\n"
      "        inline: |\n"
      "          [[ .Name ]]\n"
      "    - path: /etc/flatcar/enabled-sysext.conf\n"
      "      mode: 0644\n"
      "      contents:\n"
      "        inline: |\n"
      "          podman\n"
      "    - path: /etc/systemd/network/10-kiln-dhcp.network\n"
      "      mode: 0644\n"
      "      contents:\n"
      "        inline: |\n"
      "          [Match]\n"
      "          Name=en* eth*\n"
      "\n"
      "          [Network]\n"
      "          DHCP=yes\n"
      "          IPv6AcceptRA=yes\n"
      "\n"
      "          [DHCP]\n"
      "          UseMTU=yes\n"
      "\n"
      "          [DHCPv6]\n"
      "          WithoutRA=solicit\n"
      "systemd:\n"
      "  units:\n"
      "    - name: podman.socket\n"
      "      enabled: true\n";
  return out;
}

}  // namespace kiln::modules::snapshots
