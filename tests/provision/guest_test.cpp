// Guest setup rules: host names, setup checks, template values, rendering,
// the choice of delivered files and the netplan network document.
#include <gtest/gtest.h>

#include "core/text.h"
#include "provision/cloudinit.h"
#include "provision/guest.h"

namespace kiln::provision {
namespace {

using model::GuestCapability;
using model::GuestFile;
using model::GuestSetup;
using model::VMInterface;

// The length limit counts per label, not for the whole name: 63 characters pass and 64 fail, while
// two full labels joined by a dot make 127 characters and still pass.
TEST(GuestTest, ValidHostname) {
  const std::string label63(63, 'a');
  struct Case {
    std::string name;
    bool ok;
  };
  // Hyphens are checked label by label: "web.-a" fails although the whole name begins and ends
  // with a letter, and "x--y" shows that a run inside a label is fine. An empty label is refused
  // at the start, in the middle and at the end, so a fully qualified name with its trailing dot is
  // refused too. The empty name fails here, yet validateGuestSetup accepts a setup without a host
  // name, so treating empty as "not given" is up to the caller.
  const Case cases[] = {
      {"web01", true},
      {"a", true},
      {"9", true},
      {"web-01.example.com", true},
      {"A-B.c-D", true},
      {"x--y", true},
      {label63, true},
      {label63 + "." + label63, true},
      {"", false},
      {label63 + "a", false},
      {"-web", false},
      {"web-", false},
      {"web.-a", false},
      {"web.a-", false},
      {"web..a", false},
      {".web", false},
      {"web.", false},
      {"web_01", false},
      {"web 01", false},
      {"wéb", false},
  };
  for (const auto& c : cases) {
    // The quotes make an empty name or one with a space recognisable in the failure output.
    EXPECT_EQ(ValidHostname(c.name), c.ok) << quote(c.name);
  }
}

TEST(GuestTest, CheckGuestFileName) {
  // Dots are refused only when they are the entire name, as in "." and "..". A leading dot or a
  // double dot inside a longer name cannot leave the directory, so ".hidden" and "a..b" pass.
  for (const char* ok : {"user-data", "meta-data", "config.bu", ".hidden", "a..b", "x y"}) {
    EXPECT_TRUE(checkGuestFileName(ok)) << ok;
  }
  // The backslash is refused as well as the slash. The last name needs its explicit length of 3:
  // without it the constructor would stop at the NUL and build "a", a valid name. The list holds
  // std::string rather than C strings for the same reason.
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "../etc", "a/b", "/abs", "dir/", "a\\b",
                                                         std::string("a\0b", 3)}) {
    auto st = checkGuestFileName(bad);
    // The next check reads the error, which exists only on failure, so the test must stop here if
    // a bad name is accepted.
    ASSERT_FALSE(st) << quote(bad);
    EXPECT_EQ(st.error().message(), "invalid guest file name " + quote(bad) + ": must be a single plain file name");
  }
}

// The table fixes the rules for a setup against what the image offers: the provisioner must be
// among the capabilities, the host name may be empty but not malformed, an empty mode stands for
// raw, and some non-blank content must be given.
TEST(GuestTest, ValidateGuestSetup) {
  const std::vector<GuestCapability> cloudInit = {{"cloud-init", true}};
  const std::vector<GuestCapability> both = {{"cloud-init", true}, {"ignition", true}};
  // The flag beside the provisioner name says whether the image allows raw mode for it. With false
  // the provisioner itself is accepted, and the refusal comes from the mode.
  const std::vector<GuestCapability> noRaw = {{"ignition", false}};
  const std::vector<GuestFile> oneFile = {{"user-data", "#cloud-config\n"}};
  struct Case {
    const char* name;
    std::vector<GuestCapability> caps;
    // The braced values below fill Provisioner, Mode, Hostname, Raw and Files in that order.
    // Several are plain strings, so two swapped values would still compile.
    GuestSetup setup;
    const char* err;  // nullptr: valid
  };
  // Several cases hold more than one mistake to fix which one is reported: "-x" with mode "auto"
  // and no content gives the host name error, so the host name comes before the mode. Content
  // means a non-blank raw text or at least one non-blank file: " \n\t" with a file of "\n" counts
  // as nothing, while "  \n" beside "data" is enough. File names are checked even when raw text is
  // present, and past the first file, as "../evil" in second place shows.
  const Case cases[] = {
      {"raw text", cloudInit, {"cloud-init", "raw", "web01", "#cloud-config\n", {}}, nullptr},
      {"files", cloudInit, {"cloud-init", "raw", "", "", oneFile}, nullptr},
      {"empty mode means raw", cloudInit, {"cloud-init", "", "", "x", {}}, nullptr},
      {"second capability", both, {"ignition", "raw", "", "variant: flatcar", {}}, nullptr},
      {"one non-blank file is enough", cloudInit,
       {"cloud-init", "raw", "", "", {{"a", "  \n"}, {"b", "data"}}}, nullptr},
      {"provisioner none", cloudInit, {"none", "raw", "", "x", {}}, "image does not support none provisioning"},
      {"provisioner not offered", cloudInit, {"ignition", "raw", "", "x", {}},
       "image does not support ignition provisioning"},
      {"no capabilities", {}, {"cloud-init", "raw", "", "x", {}}, "image does not support cloud-init provisioning"},
      {"bad hostname", cloudInit, {"cloud-init", "raw", "web_01", "x", {}},
       "hostname must be a valid RFC 1123 hostname"},
      {"hostname checked before mode", cloudInit, {"cloud-init", "auto", "-x", "", {}},
       "hostname must be a valid RFC 1123 hostname"},
      {"bad mode", cloudInit, {"cloud-init", "auto", "", "x", {}}, "invalid guest setup mode \"auto\""},
      {"raw not allowed", noRaw, {"ignition", "raw", "", "x", {}}, "ignition does not support raw mode for this image"},
      {"no content", cloudInit, {"cloud-init", "raw", "", "", {}}, "a manual configuration is required"},
      {"blank raw and blank files", cloudInit, {"cloud-init", "raw", "", " \n\t", {{"user-data", "\n"}}},
       "a manual configuration is required"},
      {"unsafe file name", cloudInit, {"cloud-init", "raw", "", "", {{"user-data", "x"}, {"../evil", "y"}}},
       "invalid guest file name \"../evil\": must be a single plain file name"},
      {"slash in file name", cloudInit, {"cloud-init", "raw", "", "", {{"a/b", "x"}}},
       "invalid guest file name \"a/b\": must be a single plain file name"},
      {"empty file name", cloudInit, {"cloud-init", "raw", "", "x", {{"", "y"}}},
       "invalid guest file name \"\": must be a single plain file name"},
  };
  for (const auto& c : cases) {
    // The trace adds the case name to a failure; without it, cases expecting the same message
    // could not be told apart.
    SCOPED_TRACE(c.name);
    auto st = validateGuestSetup(c.caps, c.setup);
    if (c.err == nullptr) {
      // The streamed part is evaluated only when the expectation fails, so error() is not called
      // on a successful result.
      EXPECT_TRUE(st) << st.error().message();
    } else {
      // A setup accepted by mistake ends the whole test here, since the error read on the next
      // line would not exist. Later cases are then not run.
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.err);
    }
  }
}

// The numbers all differ, so a value copied into the wrong field shows up. The network "user" is
// not that of the first interface in twoInterfaces(), which proves that the top-level Network is
// taken from the manifest.
model::VMManifest sampleManifest() {
  model::VMManifest m;
  m.ID = "0b6f8a52-4b8c-4e8e-9a53-5c1f2f0f7c11";
  m.Name = "web01";
  m.CPUs = 2;
  m.MemoryMiB = 2048;
  m.DiskSizeGiB = 20;
  m.Network = "user";
  m.SSHKeys = {"ssh-ed25519 AAAA alice@host", "ssh-rsa BBBB bob@host"};
  m.Disks = {{"d1", "data", 10}, {"d2", "logs", 5}};
  return m;
}

// The first interface is static with every field filled, the second has just a network and a MAC.
// Templates tell the two apart by whether Addresses is empty.
std::vector<VMInterface> twoInterfaces() {
  return {
      {"net0", "5f0e2a0c-1111-4222-8333-944455556666", "02:00:00:aa:bb:01", {"192.168.10.5/24"}, "192.168.10.1",
       {"1.1.1.1", "9.9.9.9"}},
      {"net1", "user", "02:00:00:aa:bb:02", {}, "", {}},
  };
}

TEST(GuestTest, GuestDataFromManifest) {
  // The host name passed in differs from the VM name "web01", so Name and Hostname cannot be
  // confused below.
  auto d = guestDataFromManifest(sampleManifest(), "app.example.com", twoInterfaces());
  EXPECT_EQ(d.Name, "web01");
  EXPECT_EQ(d.Hostname, "app.example.com");
  EXPECT_EQ(d.CPUs, 2);
  EXPECT_EQ(d.MemoryMiB, 2048);
  EXPECT_EQ(d.DiskSizeGiB, 20);
  // SSHKey is a shortcut for the first entry of SSHKeys, for templates that want a single key
  // without a range.
  EXPECT_EQ(d.SSHKey, "ssh-ed25519 AAAA alice@host");
  EXPECT_EQ(d.SSHKeys, sampleManifest().SSHKeys);
  EXPECT_EQ(d.Network, "user");
  // The top-level Addresses, Gateway and Nameservers repeat those of the first interface. A
  // template for a VM with one interface can therefore use them without a range over Interfaces.
  EXPECT_EQ(d.Addresses, std::vector<std::string>{"192.168.10.5/24"});
  EXPECT_EQ(d.Gateway, "192.168.10.1");
  EXPECT_EQ(d.Nameservers, (std::vector<std::string>{"1.1.1.1", "9.9.9.9"}));
  // The size is asserted before indexing; with too few disks the lines below would read past the
  // end of the vector. The same holds for Interfaces.
  ASSERT_EQ(d.Disks.size(), 2u);
  EXPECT_EQ(d.Disks[0].Name, "data");
  EXPECT_EQ(d.Disks[0].SizeGiB, 10);
  EXPECT_EQ(d.Disks[1].Name, "logs");
  EXPECT_EQ(d.Disks[1].SizeGiB, 5);
  ASSERT_EQ(d.Interfaces.size(), 2u);
  EXPECT_EQ(d.Interfaces[0].Network, "5f0e2a0c-1111-4222-8333-944455556666");
  EXPECT_EQ(d.Interfaces[0].MAC, "02:00:00:aa:bb:01");
  EXPECT_EQ(d.Interfaces[1].Network, "user");
  EXPECT_EQ(d.Interfaces[1].MAC, "02:00:00:aa:bb:02");
  EXPECT_TRUE(d.Interfaces[1].Addresses.empty());

  // No host name: the VM name; no keys: empty SSHKey; no interfaces: no
  // first-interface values.
  auto m = sampleManifest();
  // An empty key list must give an empty SSHKey, so taking the first key needs a check that there
  // is one.
  m.SSHKeys.clear();
  auto bare = guestDataFromManifest(m, "", {});
  EXPECT_EQ(bare.Hostname, "web01");
  EXPECT_EQ(bare.SSHKey, "");
  EXPECT_TRUE(bare.Addresses.empty());
  EXPECT_EQ(bare.Gateway, "");
  EXPECT_TRUE(bare.Interfaces.empty());
}

TEST(GuestTest, RenderGuestValueOffersEveryTemplateValue) {
  // "app" differs from the VM name, so the cases for .Name and .Hostname cannot pass with the
  // values swapped.
  const auto data = guestDataFromManifest(sampleManifest(), "app", twoInterfaces());
  struct Case {
    const char* text;
    const char* want;
  };
  // Inside a range the dot is the current element, so .Gateway and .Nameservers in the interface
  // case are those of that interface, not the top-level ones. The second interface has no
  // addresses and takes the else branch, giving "dhcp". In the last case [[- removes the line
  // break before range and before end. The break that starts each item is the one after the range
  // action, so two keys give two lines with no blank line between them.
  const Case cases[] = {
      {"[[ .Name ]]", "web01"},
      {"[[ .Hostname ]]", "app"},
      {"[[ .CPUs ]]/[[ .MemoryMiB ]]/[[ .DiskSizeGiB ]]", "2/2048/20"},
      {"[[ .SSHKey ]]", "ssh-ed25519 AAAA alice@host"},
      {"[[ range .SSHKeys ]][[ . ]];[[ end ]]", "ssh-ed25519 AAAA alice@host;ssh-rsa BBBB bob@host;"},
      {"[[ .Network ]]", "user"},
      {"[[ range .Addresses ]][[ . ]][[ end ]] via [[ .Gateway ]]", "192.168.10.5/24 via 192.168.10.1"},
      {"[[ range .Nameservers ]][[ . ]] [[ end ]]", "1.1.1.1 9.9.9.9 "},
      {"[[ range .Disks ]][[ .Name ]]:[[ .SizeGiB ]] [[ end ]]", "data:10 logs:5 "},
      {"[[ range .Interfaces ]][[ .MAC ]]@[[ .Network ]][[ if .Addresses ]] static[[ range .Addresses ]] [[ . ]][[ end ]] gw "
       "[[ .Gateway ]] dns[[ range .Nameservers ]] [[ . ]][[ end ]][[ else ]] dhcp[[ end ]];[[ end ]]",
       "02:00:00:aa:bb:01@5f0e2a0c-1111-4222-8333-944455556666 static 192.168.10.5/24 gw 192.168.10.1 dns 1.1.1.1 "
       "9.9.9.9;02:00:00:aa:bb:02@user dhcp;"},
      {"ssh_authorized_keys:\n[[- range .SSHKeys ]]\n      - [[ . ]]\n[[- end ]]\n",
       "ssh_authorized_keys:\n      - ssh-ed25519 AAAA alice@host\n      - ssh-rsa BBBB bob@host\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The label "raw" shows up only in error messages; it does not select a mode.
    auto got = renderGuestValue("raw", c.text, data);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(GuestTest, RenderGuestValuePassesTextWithoutMarkers) {
  const auto data = guestDataFromManifest(sampleManifest(), "", {});
  // Only square brackets mark an action. Curly braces, which other template languages use, must
  // reach the guest as written, and so must the trailing blanks and the final line break.
  const std::string text = "#cloud-config\nhostname: {{ .Name }}\n  trailing  \n";
  auto got = renderGuestValue("raw", text, data);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, text);
}

// The label appears in the prefix added here and again as the template name inside the engine's
// own message, so the user can tell which of several files is wrong.
TEST(GuestTest, RenderGuestValueErrorNamesTheLabel) {
  const auto data = guestDataFromManifest(sampleManifest(), "", {});
  // The bad field sits after one line break, hence the 2 in the expected message. A misspelt field
  // is an error rather than empty text, so a typing mistake cannot slip into the guest's
  // configuration.
  auto got = renderGuestValue("raw", "#cloud-config\nhostname: [[ .Nmae ]]\n", data);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "guest raw template: template: raw:2: executing \"raw\" at <.Nmae>: can't evaluate field Nmae");
  // An unclosed block is found while parsing, so this message has no "executing" part, unlike the
  // one above.
  got = renderGuestValue("file user-data", "[[ if .Name ]]", data);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "guest file user-data template: template: file user-data:1: unexpected EOF: missing [[end]] for [[if]] on "
            "line 1");
}

TEST(GuestTest, RenderGuestSetup) {
  // The data has no interfaces; the templates below use just the two names, "web01" and "app".
  const auto data = guestDataFromManifest(sampleManifest(), "app", {});
  // Raw text and files are given together because rendering treats both, even though
  // guestDeliveryFiles later ignores the raw text when files exist.
  GuestSetup setup{"cloud-init", "raw", "app", "name: [[ .Name ]]",
                   {{"user-data", "host: [[ .Hostname ]]"}, {"plain", "{{ .Name }}"}}};
  auto got = renderGuestSetup(setup, data);
  ASSERT_TRUE(got) << got.error().message();
  // Provisioner, Mode and Hostname come through unchanged; the content of Raw and of the files is
  // what gets rendered. File names and their order must stay as they were.
  EXPECT_EQ(got->Provisioner, "cloud-init");
  EXPECT_EQ(got->Mode, "raw");
  EXPECT_EQ(got->Hostname, "app");
  EXPECT_EQ(got->Raw, "name: web01");
  ASSERT_EQ(got->Files.size(), 2u);
  EXPECT_EQ(got->Files[0], (GuestFile{"user-data", "host: app"}));
  EXPECT_EQ(got->Files[1], (GuestFile{"plain", "{{ .Name }}"}));

  // The raw text is rendered first, then the files in order; the first
  // failure is reported.
  setup.Raw = "[[ .BadRaw ]]";
  // Both the raw text and the file are wrong now. The prefix checked below shows that the raw text
  // is reported.
  setup.Files = {{"one", "[[ .BadOne ]]"}};
  got = renderGuestSetup(setup, data);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("guest raw template: ")) << got.error().message();
  setup.Raw = "";
  // File "one" renders, "two" fails, and "three" is also wrong but must not be the one reported.
  // The empty raw text renders without error, so it does not hide the failure of the file.
  setup.Files = {{"one", "ok"}, {"two", "[[ .BadTwo ]]"}, {"three", "[[ .BadThree ]]"}};
  got = renderGuestSetup(setup, data);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "guest file two template: template: file two:1: executing \"file two\" at <.BadTwo>: can't evaluate "
            "field BadTwo");
}

// A stand-in for the Ignition provisioner: only its name and generated
// files matter to the choice of files.
class StubProvisioner : public Provisioner {
 public:
  // The files are fixed at construction and returned whatever the Params are, so a difference in
  // the result can only come from guestDeliveryFiles.
  StubProvisioner(std::string name, std::vector<File> files) : name_(std::move(name)), files_(std::move(files)) {}
  // The returned view points into name_, so it is valid only while the stub lives.
  std::string_view Name() const override { return name_; }
  std::vector<File> Render(const Params&) const override { return files_; }
  // Choosing files must not deliver them, so a call here gets an error instead of a made-up
  // Delivery.
  Result<Delivery> Deliver(const Context&, const std::string&, const std::vector<File>&) const override {
    return fail("not used");
  }

 private:
  std::string name_;
  std::vector<File> files_;
};

// The rules for raw mode: files given by the user replace everything else; without them the
// generated files are used, with non-blank raw text put in as user-data for cloud-init or
// config.bu for ignition. If a file of that name was generated its content is replaced in place,
// otherwise the file is added at the end.
TEST(GuestTest, GuestDeliveryFiles) {
  Params params;
  params.Hostname = "web01";
  params.NetworkConfig = "version: 2\nrenderer: networkd\nethernets: {}\n";
  // The host name serves as both instance-id and local-hostname, and the network document is
  // passed on unchanged. CloudInitProvisioner generates no user-data from these Params, so raw
  // text is appended there.
  const File metaData{"meta-data", "instance-id: web01\nlocal-hostname: web01\n"};
  const File networkConfig{"network-config", params.NetworkConfig};
  const StubProvisioner ignition("ignition", {{"config.bu", "generated"}});
  // Two files with the same name show that the replacement stops at the first match.
  const StubProvisioner twoUserData("cloud-init", {{"user-data", "first"}, {"x", "y"}, {"user-data", "second"}});
  struct Case {
    const char* name;
    // The pointer refers to a local stub above or to the object behind the reference
    // CloudInitProvisioner() returns; the table owns neither.
    const Provisioner* provisioner;
    GuestSetup setup;
    std::vector<File> want;
  };
  // Blankness only decides whether the raw text counts: " \n" is dropped, but "#cloud-config\n
  // \n" is delivered with its blank last line intact. With files present the raw text "ignored"
  // vanishes, and so do the generated meta-data and network-config, because the user's list is
  // taken as complete. Mode "auto", which validateGuestSetup refuses, is no error here: both the
  // text and the files are left out.
  const Case cases[] = {
      {"cloud-init raw text", &CloudInitProvisioner(), {"cloud-init", "raw", "", "#cloud-config\n  \n", {}},
       {metaData, networkConfig, {"user-data", "#cloud-config\n  \n"}}},
      {"cloud-init nothing given", &CloudInitProvisioner(), {"cloud-init", "raw", "", "", {}},
       {metaData, networkConfig}},
      {"cloud-init blank raw text", &CloudInitProvisioner(), {"cloud-init", "raw", "", " \n", {}},
       {metaData, networkConfig}},
      {"files only, nothing generated", &CloudInitProvisioner(),
       {"cloud-init", "raw", "", "ignored", {{"user-data", "u"}, {"meta-data", "m"}, {"vendor-data", "v"}}},
       {{"user-data", "u"}, {"meta-data", "m"}, {"vendor-data", "v"}}},
      {"empty mode counts as raw", &CloudInitProvisioner(), {"cloud-init", "", "", "", {{"user-data", "u"}}},
       {{"user-data", "u"}}},
      {"ignition raw text replaces config.bu", &ignition, {"ignition", "raw", "", "variant: flatcar\n", {}},
       {{"config.bu", "variant: flatcar\n"}}},
      {"ignition without raw text", &ignition, {"ignition", "raw", "", "", {}}, {{"config.bu", "generated"}}},
      {"only the first user-data is replaced", &twoUserData, {"cloud-init", "raw", "", "mine", {}},
       {{"user-data", "mine"}, {"x", "y"}, {"user-data", "second"}}},
      {"other mode gives generated files", &CloudInitProvisioner(),
       {"cloud-init", "auto", "", "text", {{"user-data", "u"}}}, {metaData, networkConfig}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = guestDeliveryFiles(*c.provisioner, c.setup, params);
    ASSERT_TRUE(got) << got.error().message();
    // Vectors compare in order, so the position of every file is part of the contract.
    EXPECT_EQ(*got, c.want);
  }
}

TEST(GuestTest, GuestDeliveryFilesRefusesUnsafeNames) {
  // The first name is fine and the second climbs out of the directory. The whole delivery is
  // refused, not just the one file. The names are checked here as well, so a caller that skips
  // validateGuestSetup gets the same refusal.
  GuestSetup setup{"cloud-init", "raw", "", "", {{"user-data", "u"}, {"../../etc/passwd", "x"}}};
  auto got = guestDeliveryFiles(CloudInitProvisioner(), setup, Params{});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "invalid guest file name \"../../etc/passwd\": must be a single plain file name");
}

TEST(GuestTest, GuestNetworkConfigSingleInterface) {
  // The name servers come before the gateway here, while VMInterface lists the gateway first.
  // Static addresses switch dhcp4 to false, and the gateway becomes the default route. The text is
  // compared exactly because indentation carries meaning in YAML.
  EXPECT_EQ(guestNetworkConfig("02:00:00:00:00:01", {"10.0.0.5/24", "10.0.0.6/24"}, {"10.0.0.53"}, "10.0.0.1"),
            "version: 2\n"
            "renderer: networkd\n"
            "ethernets:\n"
            "  lab:\n"
            "    match:\n"
            "      macaddress: 02:00:00:00:00:01\n"
            "    set-name: lab0\n"
            "    optional: true\n"
            "    dhcp4: false\n"
            "    addresses:\n"
            "      - 10.0.0.5/24\n"
            "      - 10.0.0.6/24\n"
            "    routes:\n"
            "      - to: default\n"
            "        via: 10.0.0.1\n"
            "    nameservers:\n"
            "      addresses:\n"
            "        - 10.0.0.53\n");
  // DHCP with DNS servers; the gateway needs static addresses to appear.
  EXPECT_EQ(guestNetworkConfig("02:00:00:00:00:01", {}, {"1.1.1.1"}, "10.0.0.1"),
            "version: 2\n"
            "renderer: networkd\n"
            "ethernets:\n"
            "  lab:\n"
            "    match:\n"
            "      macaddress: 02:00:00:00:00:01\n"
            "    set-name: lab0\n"
            "    optional: true\n"
            "    dhcp4: true\n"
            "    nameservers:\n"
            "      addresses:\n"
            "        - 1.1.1.1\n");
  // Without a MAC there is nothing to match or rename.
  EXPECT_EQ(guestNetworkConfig("", {"10.0.0.5/24"}, {}, ""),
            "version: 2\n"
            "renderer: networkd\n"
            "ethernets:\n"
            "  lab:\n"
            "    optional: true\n"
            "    dhcp4: false\n"
            "    addresses:\n"
            "      - 10.0.0.5/24\n");
}

TEST(GuestTest, GuestInterfacesConfig) {
  // One DHCP interface, then one static with gateway and DNS.
  std::vector<VMInterface> nics = {
      {"net0", "user", "02:00:00:aa:bb:01", {}, "", {}},
      {"net1", "5f0e2a0c-1111-4222-8333-944455556666", "02:00:00:aa:bb:02", {"192.168.10.5/24"}, "192.168.10.1",
       {"192.168.10.53", "9.9.9.9"}},
  };
  // The name "net0" is the key of the block and its number goes into set-name, giving lab0. The
  // MAC ties the block to the device. The static interface adds routes and nameservers; the DHCP
  // one has neither, as both of its fields are empty.
  EXPECT_EQ(guestInterfacesConfig(nics),
            "version: 2\n"
            "renderer: networkd\n"
            "ethernets:\n"
            "  net0:\n"
            "    match:\n"
            "      macaddress: 02:00:00:aa:bb:01\n"
            "    set-name: lab0\n"
            "    optional: true\n"
            "    dhcp4: true\n"
            "  net1:\n"
            "    match:\n"
            "      macaddress: 02:00:00:aa:bb:02\n"
            "    set-name: lab1\n"
            "    optional: true\n"
            "    dhcp4: false\n"
            "    addresses:\n"
            "      - 192.168.10.5/24\n"
            "    routes:\n"
            "      - to: default\n"
            "        via: 192.168.10.1\n"
            "    nameservers:\n"
            "      addresses:\n"
            "        - 192.168.10.53\n"
            "        - 9.9.9.9\n");

  // The empty mapping must be written out as {}: a bare "ethernets:" would be null in YAML, not a
  // mapping.
  EXPECT_EQ(guestInterfacesConfig({}), "version: 2\nrenderer: networkd\nethernets: {}\n");

  // The set-name follows the interface number, not the position.
  EXPECT_EQ(guestInterfacesConfig({{"net12", "user", "02:00:00:00:00:0c", {}, "", {}}}),
            "version: 2\n"
            "renderer: networkd\n"
            "ethernets:\n"
            "  net12:\n"
            "    match:\n"
            "      macaddress: 02:00:00:00:00:0c\n"
            "    set-name: lab12\n"
            "    optional: true\n"
            "    dhcp4: true\n");
}

TEST(GuestTest, InterfacesConfigBlockMatchesSingleInterfaceDocument) {
  // Each block is the one-interface document without its header, renamed.
  VMInterface nic{"net3", "user", "02:00:00:00:00:03", {"10.1.0.2/16"}, "10.1.0.1", {"10.1.0.1"}};
  // The interface has an address, a gateway and a name server, so all the optional sections take
  // part in the comparison. Its number is 3, not 0, so both the key and the set-name must change.
  std::string single = guestNetworkConfig(nic.MAC, nic.Addresses, nic.Nameservers, nic.Gateway);
  // Cutting by the length of the header relies on the document starting with exactly these three
  // lines.
  std::string block = single.substr(std::string("version: 2\nrenderer: networkd\nethernets:\n").size());
  // The 6 is the length of "  lab:" with its two leading spaces, and 14 below is that of
  // "set-name: lab0". If either text is missing, find gives npos and replace throws, which fails
  // the test.
  block.replace(block.find("  lab:"), 6, "  net3:");
  block.replace(block.find("set-name: lab0"), 14, "set-name: lab3");
  EXPECT_EQ(guestInterfacesConfig({nic}), "version: 2\nrenderer: networkd\nethernets:\n" + block);
}

}  // namespace
}  // namespace kiln::provision
