// VM templates over a real Engine and real files: the store and its rules,
// VMs made from templates, templates made from VMs, and the starter
// templates seeded on a fresh data directory.
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <tuple>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/password.h"
#include "config/paths.h"
#include "core/context.h"
#include "core/uuid.h"
#include "engine/engine.h"
#include "modules/snapshots/templates.h"
#include "support/capture_sink.h"
#include "support/fake_runtime.h"
#include "support/lock_wait.h"
#include "support/testsupport.h"

namespace kiln::modules::snapshots {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;

// The starter texts as they are meant to read, without a password.
const std::string kUbuntuText =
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
    "[[- end ]]\n"
    "package_update: true\n"
    "packages:\n"
    "  - qemu-guest-agent\n"
    "runcmd:\n"
    "  - [systemctl, enable, --now, qemu-guest-agent]\n";
// Spliced into kUbuntuText for the case with a guest password. HASH stands where the test puts the
// computed hash. The search is case-sensitive, so neither "password" nor "type: hash" matches it.
// The last newline matters: without it the line that follows the insertion would be joined to this
// block.
const std::string kUbuntuPasswordLines =
    "# Change this password, or drop ssh_pwauth + chpasswd to disable password login.\n"
    "ssh_pwauth: true\n"
    "chpasswd:\n"
    "  expire: false\n"
    "  users:\n"
    "    - name: kiln\n"
    "      password: HASH\n"
    "      type: hash\n";
const std::string kFlatcarText =
    "variant: flatcar\n"
    "version: 1.1.0\n"
    "passwd:\n"
    "  users:\n"
    "    - name: core\n"
    "      groups:\n"
    "        - sudo\n"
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

// `text` with `lines` inserted before line `at` (1-based).
std::string withLinesAt(const std::string& text, int at, const std::string& lines) {
  // Each pass moves `pos` just past the next newline. With `at` 1 the loop does not run and
  // `lines` goes in front of the whole text; with `at` 3 two newlines are passed. `text` must have
  // at least `at` - 1 newlines, because a failed find gives npos, and npos + 1 wraps round to 0.
  // `lines` has to bring its own final newline.
  size_t pos = 0;
  for (int line = 1; line < at; ++line) pos = text.find('\n', pos) + 1;
  return text.substr(0, pos) + lines + text.substr(pos);
}

// GoogleTest builds a new fixture for each test, so each test starts with its own directory and an
// empty template store. Members are destroyed in reverse order, which ends engine_ while dir_ and
// paths_ still exist; keep engine_ last.
class TemplatesTest : public ::testing::Test {
 protected:
  // The environment variable is set before the Engine is built and belongs to the whole process,
  // hence the unset in TearDown. A failed ASSERT here keeps the test body from running, so the
  // tests can use engine_ without checking it.
  void SetUp() override {
    ::setenv("KILN_WORKDIR", dir_.join("run").c_str(), 1);
    paths_.Root = dir_.join("data");
    ASSERT_TRUE(paths_.EnsureDirs());
    engine_ = std::make_unique<engine::Engine>(std::make_unique<test::FakeRuntime>(dir_.join("fake-run")), paths_);
  }
  void TearDown() override { ::unsetenv("KILN_WORKDIR"); }

  // A valid spec whose values make later checks tell something: the name must be dropped on
  // storing, autostart is true so that an override to false shows, and a disk of 8 GiB differs
  // from the 20 GiB of the starters. It is returned by value, so a test may change its copy.
  static engine::CreateVMParams spec() {
    engine::CreateVMParams p;
    p.name = "ignored";
    p.image = "debian-12-arm64";
    p.cpus = 2;
    p.memory_mib = 1024;
    p.disk_size_gib = 8;
    p.autostart = true;
    p.tags = {"web"};
    return p;
  }
  // Where the store keeps a template, worked out here so that tests can look at the disk or plant
  // a file without going through the store. The id is not checked, which Refusals uses to write a
  // file whose name is no UUID.
  std::string file(const std::string& id) const { return paths_.TemplatesDir() + "/" + id + ".json"; }

  test::TempDir dir_;
  config::Paths paths_;
  Context ctx_ = Context::background();
  std::unique_ptr<engine::Engine> engine_;
};

TEST_F(TemplatesTest, StoredChangedListedAndDeleted) {
  // Both templates end up named "web": the spaces around the first name are trimmed before it is
  // stored, as are those around its description.
  auto first = CreateTemplate(*engine_, ctx_, "  web  ", " A web server. ", spec());
  ASSERT_TRUE(first) << first.error().message();
  auto second = CreateTemplate(*engine_, ctx_, "web", "", spec());
  ASSERT_TRUE(second) << second.error().message();
  // Names need not be unique; each template is its own file.
  EXPECT_NE(first->id, second->id);
  EXPECT_TRUE(model::isUUID(first->id));
  EXPECT_EQ(first->name, "web");
  EXPECT_EQ(first->description, "A web server.");
  EXPECT_EQ(first->spec.name, "") << "a stored spec never carries a name";

  struct stat st {};
  // Specs can hold guest setup texts and password hashes, so the file is for its owner alone, and
  // so is the directory that lists it. The mask drops the file type bits that stat returns in the
  // same field.
  ASSERT_EQ(::stat(file(first->id).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(paths_.TemplatesDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The file: two-space indented, keys in order, no description when empty.
  const json stored = json::parse(test::readText(file(first->id)));
  EXPECT_EQ(stored["spec"]["name"], "");
  EXPECT_EQ(stored["spec"]["cpus"], 2);
  EXPECT_THAT(test::readText(file(first->id)), ::testing::StartsWith("{\n  \"id\": \"" + first->id + "\",\n  \"name\""));
  EXPECT_EQ(toJSON(*second).dump().find("description"), std::string::npos);

  auto read = GetTemplate(*engine_, first->id);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(toJSON(*read), toJSON(*first));
  auto list = ListTemplates(*engine_);
  ASSERT_TRUE(list) << list.error().message();
  // IDs are made at creation and do not follow its order, so the expected order comes from sorting
  // them. The listing is by ID, whichever template was made first.
  std::vector<std::string> ids = {first->id, second->id};
  std::ranges::sort(ids);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, ids[0]);
  EXPECT_EQ((*list)[1].id, ids[1]);

  // An update replaces name, description and spec together under the same ID. The earlier
  // description is not kept when the new one is empty, so a caller has to pass all that should
  // stay.
  auto changed = spec();
  changed.cpus = 6;
  auto updated = UpdateTemplate(*engine_, ctx_, first->id, "db", "", changed);
  ASSERT_TRUE(updated) << updated.error().message();
  EXPECT_EQ(updated->id, first->id);
  EXPECT_EQ(GetTemplate(*engine_, first->id)->spec.cpus, 6);
  EXPECT_EQ(GetTemplate(*engine_, first->id)->description, "");

  ASSERT_TRUE(DeleteTemplate(*engine_, ctx_, first->id));
  EXPECT_FALSE(fs::exists(file(first->id)));
  // All three calls run while the list is built, before the loop starts. The count of 1 afterwards
  // shows that the update did not bring the deleted template back as a new file.
  for (const auto& st : {GetTemplate(*engine_, first->id).error(), DeleteTemplate(*engine_, ctx_, first->id).error(),
                         UpdateTemplate(*engine_, ctx_, first->id, "db", "", spec()).error()}) {
    EXPECT_EQ(st.message(), "template not found");
    EXPECT_TRUE(st.is(&kinds::kNotFound));
  }
  EXPECT_EQ(ListTemplates(*engine_)->size(), 1u);
}

TEST_F(TemplatesTest, Refusals) {
  // A text that is not a UUID never becomes a path, even when a file of
  // that name exists.
  test::writeText(file("not-a-uuid"), toJSON(Template{.id = "not-a-uuid", .name = "x"}).dump());
  // The ID is checked before the name of the new VM and before any file is looked up: the first
  // case has a file at its exact path and is refused with the same error as the others.
  for (const auto& e : {GetTemplate(*engine_, "not-a-uuid").error(), DeleteTemplate(*engine_, ctx_, "../x").error(),
                        TemplateInstance(*engine_, "", {.name = "vm"}).error()}) {
    EXPECT_EQ(e.message(), "invalid template ID");
  }
  // The planted file has to go before the listings below, which expect exactly one template.
  ASSERT_TRUE(storage::RemoveFile(file("not-a-uuid")));

  // The limit is 63 characters, so 64 is the shortest name that is too long. Three spaces give the
  // same error as no name at all, because trimming comes before the check.
  const struct {
    std::string name, error;
  } names[] = {
      {"", "name is required"},
      {"   ", "name is required"},
      {"two words", "name must be 1-63 letters, digits, dots, underscores or hyphens"},
      {std::string(64, 'n'), "name must be 1-63 letters, digits, dots, underscores or hyphens"},
      {"-leading", "name must be 1-63 letters, digits, dots, underscores or hyphens"},
  };
  // A valid template to aim the refused updates and instances at. Its name and the count of 1
  // after the loop show that no refused call stored anything or changed it halfway.
  auto kept = CreateTemplate(*engine_, ctx_, "kept", "", spec());
  ASSERT_TRUE(kept);
  for (const auto& n : names) {
    SCOPED_TRACE(n.name);
    auto made = CreateTemplate(*engine_, ctx_, n.name, "", spec());
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message(), n.error);
    auto updated = UpdateTemplate(*engine_, ctx_, kept->id, n.name, "", spec());
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error().message(), n.error);
    auto instance = TemplateInstance(*engine_, kept->id, {.name = n.name});
    ASSERT_FALSE(instance);
    EXPECT_EQ(instance.error().message(), n.error);
  }
  EXPECT_EQ(ListTemplates(*engine_)->size(), 1u);
  EXPECT_EQ(GetTemplate(*engine_, kept->id)->name, "kept");

  // A file that does not decode spoils the listing until it is repaired.
  test::writeText(file(newUUID()), "{not json");
  // One bad file fails the whole listing instead of being left out, and the error says that
  // decoding was the trouble.
  auto list = ListTemplates(*engine_);
  ASSERT_FALSE(list);
  EXPECT_THAT(list.error().message(), HasSubstr("decode template"));
  test::writeText(paths_.TemplatesDir() + "/notes.txt", "not a template");

  // Changes wait for the templates lock as long as their caller does.
  auto held = storage::Lock(ctx_, paths_.Root + "/templates.lock");
  // The test takes the lock file that changes to templates use, so CreateTemplate has to wait for
  // it. The name "late" is valid, so the name check cannot be what ends the call.
  ASSERT_TRUE(held);
  test::expectGivesUpWaiting(
      [&](const Context& c) -> Status {
        auto r = CreateTemplate(*engine_, c, "late", "", spec());
        if (!r) return fail(std::move(r).error());
        return {};
      },
      [&] { held->release(); });
}

TEST_F(TemplatesTest, InstanceTakesTheTemplateAndItsOverrides) {
  auto t = CreateTemplate(*engine_, ctx_, "web", "", spec());
  ASSERT_TRUE(t);
  // Only the name is given, so every other value comes from the template. The name is trimmed here
  // just as it is for a stored template.
  auto kept = TemplateInstance(*engine_, t->id, {.name = "  web1 "});
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(kept->name, "web1");
  EXPECT_EQ(kept->cpus, 2);
  EXPECT_EQ(kept->memory_mib, 1024);
  EXPECT_EQ(kept->disk_size_gib, 8);
  EXPECT_TRUE(kept->autostart);
  EXPECT_EQ(kept->image, "debian-12-arm64");
  // A disk size of 0 means "as in the template" and gives 8, while autostart = false is a real
  // choice and replaces the template's true. An override left out and one set to false must
  // therefore stay distinct.
  auto changed =
      TemplateInstance(*engine_, t->id, {.name = "web2", .cpus = 4, .memory_mib = 4096, .disk_size_gib = 0, .autostart = false});
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_EQ(changed->cpus, 4);
  EXPECT_EQ(changed->memory_mib, 4096);
  EXPECT_EQ(changed->disk_size_gib, 8);
  EXPECT_FALSE(changed->autostart);
  // The VM itself is made with the Engine's own checks.
  auto vm = engine_->CreateVM(ctx_, *changed, {"ssh-ed25519 AAAA me@host"});
  ASSERT_TRUE(vm) << vm.error().message();
  EXPECT_EQ(vm->CPUs, 4);
  EXPECT_EQ(vm->Tags, std::vector<std::string>{"web"});
}

TEST_F(TemplatesTest, SpecFromAVMKeepsWhatIsNotThatVMsOwn) {
  engine::CreateVMParams p;
  p.name = "source";
  p.image = "debian-12-arm64";
  p.cpus = 3;
  p.memory_mib = 1536;
  p.disk_size_gib = 4;
  p.tags = {"db"};
  p.autostart = true;
  p.addresses = {"10.0.0.5/24"};
  p.disks = {{.name = "scratch", .size_gib = 2}};
  // One interface has a fixed MAC and the other leaves it to the Engine. Both must come back
  // without one, since a copied MAC would put two VMs with the same address on a network.
  p.interfaces = std::vector<engine::InterfaceParams>{{.network = "user", .mac = "02:00:00:aa:bb:cc"},
                                                      {.network = "user"}};
  // The raw text names the host through [[ .Name ]], so it suits any VM and is kept as it is. The
  // Hostname field belongs to this VM alone and is cleared.
  p.guest_setup = model::GuestSetup{.Provisioner = "cloud-init", .Mode = "raw", .Hostname = "source-host",
                                    .Raw = "#cloud-config\nhostname: [[ .Name ]]\n"};
  auto source = engine_->CreateVM(ctx_, p, {"ssh-ed25519 AAAA owner@host"});
  ASSERT_TRUE(source) << source.error().message();

  auto s = SpecFromVM(*engine_, "source");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->name, "");
  EXPECT_EQ(s->image, "debian-12-arm64");
  EXPECT_EQ(s->cpus, 3);
  EXPECT_EQ(s->memory_mib, 1536);
  EXPECT_EQ(s->disk_size_gib, 4);
  EXPECT_EQ(s->tags, std::vector<std::string>{"db"});
  // The source has autostart on and a static address; neither is carried over, so VMs made from
  // the template do not start by themselves or claim the same address.
  EXPECT_FALSE(s->autostart);
  EXPECT_TRUE(s->addresses.empty());
  ASSERT_EQ(s->disks.size(), 1u);
  EXPECT_EQ(s->disks[0].name, "scratch");
  EXPECT_EQ(s->disks[0].size_gib, 2);
  ASSERT_TRUE(s->interfaces);
  ASSERT_EQ(s->interfaces->size(), 2u);
  for (const auto& nic : *s->interfaces) {
    EXPECT_EQ(nic.network, "user");
    EXPECT_EQ(nic.mac, "");
  }
  ASSERT_TRUE(s->guest_setup);
  EXPECT_EQ(s->guest_setup->Provisioner, "cloud-init");
  EXPECT_EQ(s->guest_setup->Raw, p.guest_setup->Raw);
  EXPECT_EQ(s->guest_setup->Hostname, "");
  EXPECT_EQ(SpecFromVM(*engine_, "ghost").error().message(), "vm not found");

  // A template of it makes a VM of the same shape with disks and MACs of
  // its own.
  auto t = CreateTemplate(*engine_, ctx_, "db", "", *s);
  ASSERT_TRUE(t);
  // CreateVM gets no SSH keys here, so the empty key list checked at the end shows that the source
  // owner's key did not travel with the template.
  auto copy = engine_->CreateVM(ctx_, TemplateInstance(*engine_, t->id, {.name = "copy"}).value(), {});
  ASSERT_TRUE(copy) << copy.error().message();
  EXPECT_EQ(copy->CPUs, 3);
  ASSERT_EQ(copy->Disks.size(), 1u);
  EXPECT_NE(copy->Disks[0].ID, source->Disks[0].ID);
  ASSERT_TRUE(copy->Interfaces);
  ASSERT_EQ(copy->Interfaces->size(), 2u);
  EXPECT_NE((*copy->Interfaces)[0].MAC, (*source->Interfaces)[0].MAC);
  EXPECT_EQ(copy->SSHKeys, std::vector<std::string>{});
}

TEST_F(TemplatesTest, StarterTemplatesAreSeededOnceOnAFreshDataDirectory) {
  auto sink = std::make_shared<test::CaptureSink>();
  // A context of its own, with a logger that writes to the sink, lets the test read the line that
  // seeding logs. Info is the level that line has.
  const Context ctx = Context::background().withLogger(Logger(sink, Level::Info));
  ASSERT_TRUE(engine_->FirstRun());
  auto seeded = SeedDefaultTemplates(*engine_, ctx, "");
  ASSERT_TRUE(seeded.status) << seeded.status.error().message();
  EXPECT_EQ(seeded.count, 2);
  EXPECT_FALSE(engine_->FirstRun());
  EXPECT_THAT(sink->lines(true), ::testing::Contains("INF seeded default templates on first run count=2"));

  auto list = ListTemplates(*engine_).value();
  ASSERT_EQ(list.size(), 2u);
  // The listing is ordered by ID, so the starters are found by name. The map holds copies, and
  // `at` throws if a starter is missing instead of adding an empty one.
  std::map<std::string, Template> byName;
  for (auto& t : list) byName[t.name] = t;
  const Template& ubuntu = byName.at("ubuntu-cloud-init");
  const Template& flatcar = byName.at("flatcar-podman");
  EXPECT_EQ(ubuntu.description,
            "Ubuntu 24.04 starter (cloud-init): kiln user with a dummy password and profile SSH keys, "
            "qemu-guest-agent, hostname from the VM name.");
  EXPECT_EQ(flatcar.description,
            "Flatcar starter (Ignition): core user with password and profile SSH keys, podman enabled, hostname "
            "from the VM name.");
  // Both starters share the same sizes and differ only in image, provisioner and text. The tuples
  // hold pointers into byName, which outlives the loop.
  for (const auto& [t, image, provisioner, text] :
       {std::tuple{&ubuntu, "ubuntu-24.04-arm64", "cloud-init", kUbuntuText},
        std::tuple{&flatcar, "flatcar-stable-arm64", "ignition", kFlatcarText}}) {
    SCOPED_TRACE(t->name);
    EXPECT_EQ(t->spec.image, image);
    EXPECT_EQ(t->spec.cpus, 2);
    EXPECT_EQ(t->spec.memory_mib, 2048);
    EXPECT_EQ(t->spec.disk_size_gib, 20);
    EXPECT_EQ(t->spec.network, "user");
    EXPECT_TRUE(t->spec.isos.empty() && t->spec.disks.empty() && t->spec.tags.empty() && !t->spec.interfaces);
    EXPECT_FALSE(t->spec.autostart);
    ASSERT_TRUE(t->spec.guest_setup);
    // The whole struct is compared, so a field not named here, such as Hostname, must have its
    // default value.
    EXPECT_EQ(*t->spec.guest_setup, (model::GuestSetup{.Provisioner = provisioner, .Mode = "raw", .Raw = text}));
  }

  // Seeded once: a deleted starter does not come back.
  ASSERT_TRUE(DeleteTemplate(*engine_, ctx_, ubuntu.id));
  // Finding nothing to do is a success with a count of 0. The one template left is the Flatcar
  // starter.
  seeded = SeedDefaultTemplates(*engine_, ctx, "");
  EXPECT_TRUE(seeded.status);
  EXPECT_EQ(seeded.count, 0);
  EXPECT_EQ(ListTemplates(*engine_)->size(), 1u);
}

TEST_F(TemplatesTest, StarterTemplatesHoldOnlyTheHashOfTheGuestPassword) {
  const std::string password = "Guest-Pass 1";
  auto seeded = SeedDefaultTemplates(*engine_, ctx_, password);
  ASSERT_TRUE(seeded.status) << seeded.status.error().message();
  ASSERT_EQ(seeded.count, 2);
  std::map<std::string, std::string> raw;
  const auto list = ListTemplates(*engine_);
  for (const auto& t : list.value()) raw[t.name] = t.spec.guest_setup->Raw;
  // Reads the files themselves rather than the decoded templates, so the clear password would be
  // found in any field.
  for (const auto& f : fs::directory_iterator(paths_.TemplatesDir())) {
    EXPECT_EQ(test::readText(f.path().string()).find(password), std::string::npos) << f.path();
  }

  // The SHA-512 crypt form: $6$, a salt of 16 characters, $, then 86 characters of hash. The group
  // captures the salt, which differs from run to run, so the expected text cannot be a constant.
  const std::regex hash(R"(\$6\$([./0-9A-Za-z]{16})\$[./0-9A-Za-z]{86})");
  std::smatch m;
  const std::string& ubuntu = raw.at("ubuntu-cloud-init");
  ASSERT_TRUE(std::regex_search(ubuntu, m, hash)) << ubuntu;
  // Hashing the password again with the salt just found must give the same string, which proves
  // the hash is of this password. m refers to characters inside `ubuntu`, so that string has to
  // stay unchanged while m is used.
  EXPECT_EQ(auth::Sha512Crypt(password, m[1].str()), m[0].str());
  std::string lines = kUbuntuPasswordLines;
  lines.replace(lines.find("HASH"), 4, m[0].str());
  EXPECT_EQ(ubuntu, withLinesAt(kUbuntuText, 13, lines));

  const std::string& flatcar = raw.at("flatcar-podman");
  ASSERT_TRUE(std::regex_search(flatcar, m, hash)) << flatcar;
  EXPECT_EQ(auth::Sha512Crypt(password, m[1].str()), m[0].str());
  EXPECT_EQ(flatcar, withLinesAt(kFlatcarText, 8, "      password_hash: \"" + m[0].str() + "\"\n"));
}

TEST_F(TemplatesTest, SeedingMakesOnlyTheMissingStartersAndRetriesAfterAFailure) {
  // A first run whose data directory has a template of a starter's name.
  ASSERT_TRUE(CreateTemplate(*engine_, ctx_, "ubuntu-cloud-init", "mine", spec()));
  // The user's template counts as the starter of that name, so only the Flatcar one is made.
  auto seeded = SeedDefaultTemplates(*engine_, ctx_, "");
  ASSERT_TRUE(seeded.status) << seeded.status.error().message();
  EXPECT_EQ(seeded.count, 1);
  std::vector<std::string> names;
  const auto list = ListTemplates(*engine_);
  // The first four characters of the description tell whose template it is: "mine" is the user's,
  // still in place, and "Flat" begins the starter's own text.
  for (const auto& t : list.value()) names.push_back(t.name + ":" + t.description.substr(0, 4));
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"flatcar-podman:Flat", "ubuntu-cloud-init:mine"}));

  // A template store that cannot be read: nothing seeded, no marker, so the
  // next start tries again.
  test::TempDir other;
  // A second data directory and Engine, because the first has already been seeded and would no
  // longer count as a first run.
  config::Paths paths{.Root = other.join("data")};
  ASSERT_TRUE(paths.EnsureDirs());
  engine::Engine e(std::make_unique<test::FakeRuntime>(other.join("run")), paths);
  // Valid JSON, but an array where a template has to be an object, under a file name the store
  // accepts. Reading the store therefore fails before any starter is written.
  test::writeText(paths.TemplatesDir() + "/" + newUUID() + ".json", "[]");
  seeded = SeedDefaultTemplates(e, ctx_, "");
  EXPECT_FALSE(seeded.status);
  EXPECT_EQ(seeded.count, 0);
  EXPECT_TRUE(e.FirstRun());
}

}  // namespace
}  // namespace kiln::modules::snapshots
