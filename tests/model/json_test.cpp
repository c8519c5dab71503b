// JSON form of the records: keys, omitted values, strict decoding and type
// errors.
#include "model/json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kiln::model {
namespace {

// Checks how the model records turn into JSON and back. toJSON results are compared as dumped
// text, which fixes key order and the choice of omitted keys; fromJSON is then run on that output
// or on literal text. Its optional second argument turns on strict decoding, where an unknown key
// is an error. The parameterised suite at the end feeds badly typed values and compares the full
// message, including the path to the key.
Json parse(const char* text) { return Json::parse(text); }

TEST(VMJson, WritesKeysInOrderAndImageAlways) {
  VMManifest m;
  // An interface keeps "network" even when empty, but drops its empty MAC, addresses, gateway and
  // nameservers.
  m.Interfaces = std::vector<VMInterface>{VMInterface{"net0", "", "", {}, "", {}}};
  m.ID = "vm-1";
  m.Name = "web";
  m.CPUs = 1;
  m.MemoryMiB = 512;
  m.Tags = {"a"};
  // Empty image and zero disk_size_gib are written, while other empty fields such as gateway are
  // left out. The key order is not alphabetical, so Json has to keep insertion order.
  EXPECT_EQ(toJSON(m).dump(),
            R"({"interfaces":[{"id":"net0","network":""}],"id":"vm-1","name":"web","image":"","cpus":1,)"
            R"("memory_mib":512,"disk_size_gib":0,"tags":["a"]})");
}

TEST(VMJson, PresentEmptyInterfacesAreWritten) {
  VMManifest m;
  EXPECT_FALSE(toJSON(m).contains("interfaces"));
  m.Interfaces = std::vector<VMInterface>{};
  EXPECT_EQ(toJSON(m).at("interfaces"), Json::array());

  auto absent = fromJSON<VMManifest>(parse(R"({"id":"a"})"));
  auto empty = fromJSON<VMManifest>(parse(R"({"id":"a","interfaces":[]})"));
  // An explicit null decodes like a missing key; only [] gives a present, empty list.
  auto null = fromJSON<VMManifest>(parse(R"({"id":"a","interfaces":null})"));
  ASSERT_TRUE(absent && empty && null);
  EXPECT_FALSE(absent->Interfaces.has_value());
  EXPECT_FALSE(null->Interfaces.has_value());
  ASSERT_TRUE(empty->Interfaces.has_value());
  EXPECT_TRUE(empty->Interfaces->empty());
}

TEST(VMJson, RoundTripsAFullManifest) {
  VMManifest m;
  // Fields get non-default values, because a field lost on the way would otherwise compare equal
  // to its default and go unnoticed.
  m.Interfaces = std::vector<VMInterface>{
      VMInterface{"net0", "user", "02:00:00:00:00:01", {"10.0.0.2/24"}, "10.0.0.1", {"1.1.1.1"}}};
  m.ISOs = {"iso1"};
  m.BootOrder = {"disk"};
  m.Disks = {VMDisk{"123e4567-e89b-12d3-a456-426614174000", "data", 3}};
  // 65535 is the largest vendor ID the decoder accepts.
  m.USB = {VMUSBAssignment{65535, 1, "s", "p"}};
  m.GuestSetup = GuestSetup{"ignition", "raw", "h", "{}", {GuestFile{"/a", "b\n"}}};
  m.ID = "id";
  m.Name = "n";
  m.Image = "img";
  m.CPUs = 4;
  m.MemoryMiB = 4096;
  m.DiskSizeGiB = 8;
  m.Network = "net";
  m.Addresses = {"10.1.0.2/16"};
  m.Gateway = "10.1.0.1";
  m.Nameservers = {"8.8.8.8"};
  m.SSHKeys = {"ssh-ed25519 K"};
  m.Tags = {"t"};
  m.Autostart = true;
  // Strict mode adds a second check: a key that toJSON writes but fromJSON doesn't know would fail
  // here.
  auto back = fromJSON<VMManifest>(toJSON(m), true);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, m);
}

TEST(NetworkJson, WritesKeysAndRoundTrips) {
  NetworkManifest n;
  n.ID = "i";
  n.Name = "lab";
  n.Mode = "bridge";
  n.VLANs = {VLAN{false, "en0", 10, ""}};
  // The VLAN's false flag and empty last field are left out, as is the manifest's unset Owned.
  EXPECT_EQ(toJSON(n).dump(), R"({"id":"i","name":"lab","mode":"bridge","vlans":[{"parent":"en0","tag":10}]})");
  n.AppliedVLANs = {VLAN{true, "en0", 10, "vlan3"}};
  n.Owned = true;
  auto back = fromJSON<NetworkManifest>(toJSON(n), true);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, n);
}

TEST(AccountJson, UserNeverCarriesThePasswordHash) {
  User u{"u1", "alice", "$2b$10$secret", "admin", 1700000000};
  EXPECT_EQ(toJSON(u).dump(), R"({"id":"u1","username":"alice","role":"admin","created_at":1700000000})");
  // The hash is dropped in both directions: lax decoding ignores the key, so a user that passes
  // through JSON comes back with an empty hash.
  auto back = fromJSON<User>(parse(R"({"id":"u1","password_hash":"x"})"));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->PasswordHash, "");
}

TEST(AccountJson, APIKeyTimesAreLeftOutWhenUnset) {
  APIKey k{"k1", "u1", "ci", "kiln_abcdefg", 10, std::nullopt, std::nullopt};
  EXPECT_EQ(toJSON(k).dump(), R"({"id":"k1","user_id":"u1","name":"ci","prefix":"kiln_abcdefg","created_at":10})");
  // Presence of the optional decides, not its value, so a stored 0 is written as "last_used_at":0.
  k.LastUsedAt = 0;  // set, even if zero
  k.RevokedAt = 30;
  EXPECT_EQ(toJSON(k).dump(),
            R"({"id":"k1","user_id":"u1","name":"ci","prefix":"kiln_abcdefg","created_at":10,"last_used_at":0,)"
            R"("revoked_at":30})");
  auto back = fromJSON<APIKey>(toJSON(k));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, k);
}

TEST(AccountJson, OtherRecordsWriteEveryKey) {
  EXPECT_EQ(toJSON(SSHKey{"s", "u", "laptop", "ssh-ed25519 K", 5}).dump(),
            R"({"id":"s","user_id":"u","name":"laptop","public_key":"ssh-ed25519 K","created_at":5})");
  // Unlike a VM manifest, a default schedule writes its zeros and empty strings too.
  EXPECT_EQ(toJSON(BackupSchedule{}).dump(),
            R"({"vm_id":"","enabled":false,"interval_hours":0,"keep_last":0,"keep_daily":0,"keep_weekly":0,)"
            R"("keep_monthly":0,"keep_yearly":0,"last_run_at":0})");
  EXPECT_EQ(toJSON(GuestCapability{"cloud-init", true}).dump(), R"({"provisioner":"cloud-init","raw":true})");
  EXPECT_EQ(toJSON(GuestCapability{}).dump(), R"({"provisioner":"","raw":false})");
  // The numbers differ from one another, so two swapped keys would break the comparison.
  BackupSchedule s{"vm", true, 12, 1, 2, 3, 4, 5, 1700000000};
  auto back = fromJSON<BackupSchedule>(toJSON(s), true);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, s);
}

TEST(Json, RecordsNestInLargerDocuments) {
  Json doc;
  // Assigning a record directly relies on the conversion hooks nlohmann finds for the type. The
  // vector on the next line gets its conversion from the library, element by element.
  doc["vm"] = VMDisk{"d", "n", 1};
  doc["list"] = std::vector<GuestCapability>{{"ignition", false}};
  EXPECT_EQ(doc.dump(), R"({"vm":{"id":"d","name":"n","size_gib":1},"list":[{"provisioner":"ignition","raw":false}]})");
}

TEST(Json, StrictDecodingRejectsUnknownKeys) {
  auto lax = fromJSON<VMManifest>(parse(R"({"id":"a","colour":"red"})"));
  ASSERT_TRUE(lax.has_value());
  EXPECT_EQ(lax->ID, "a");

  auto strict = fromJSON<VMManifest>(parse(R"({"id":"a","colour":"red"})"), true);
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error().message(), "json: unknown field \"colour\"");

  // The real key is size_gib. The error gives the path with the list index, so the bad element can
  // be found in a long list.
  auto nested = fromJSON<VMManifest>(parse(R"({"disks":[{"id":"d","size":1}]})"), true);
  ASSERT_FALSE(nested.has_value());
  EXPECT_EQ(nested.error().message(), "json: unknown field \"disks[0].size\"");

  // Strict mode treats password_hash as unknown, so a client can't send one without being told.
  auto hash = fromJSON<User>(parse(R"({"password_hash":"x"})"), true);
  ASSERT_FALSE(hash.has_value());
  EXPECT_EQ(hash.error().message(), "json: unknown field \"password_hash\"");
}

struct BadCase {
  // Becomes part of the test's name, so it must be unique in the suite and use only letters,
  // digits and underscores.
  const char* name;
  const char* text;
  // The complete error text, not a fragment.
  const char* want;
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of BadCase.
// Without it, failures would print the struct's raw bytes.
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class VMJsonErrors : public testing::TestWithParam<BadCase> {};

TEST_P(VMJsonErrors, NameTheKey) {
  // The keys used in the cases are known ones, so strict mode doesn't hide the type error behind
  // an unknown-field error.
  auto m = fromJSON<VMManifest>(parse(GetParam().text), true);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().message(), GetParam().want);
}

// Numbers are neither rounded nor wrapped: 2.5 is refused, 4294967296 is 2^32 and too big for the
// field, and 65536 and -1 lie just outside the 16-bit USB range. A failure at the top level has no
// key, so its message goes straight from "json: " to the expectation.
INSTANTIATE_TEST_SUITE_P(
    Cases, VMJsonErrors,
    testing::Values(
        BadCase{"string_for_integer", R"({"cpus":"2"})", "json: cpus: expected an integer, got a string"},
        BadCase{"float_for_integer", R"({"cpus":2.5})", "json: cpus: expected an integer, got the number 2.5"},
        BadCase{"integer_overflow", R"({"memory_mib":4294967296})",
                "json: memory_mib: expected an integer, got the number 4294967296"},
        BadCase{"usb_out_of_range", R"({"usb":[{"vendor_id":65536}]})",
                "json: usb[0].vendor_id: expected an integer from 0 to 65535, got the number 65536"},
        BadCase{"usb_negative", R"({"usb":[{"product_id":-1}]})",
                "json: usb[0].product_id: expected an integer from 0 to 65535, got the number -1"},
        BadCase{"number_for_boolean", R"({"autostart":1})", "json: autostart: expected a boolean, got the number 1"},
        BadCase{"object_for_string", R"({"name":{}})", "json: name: expected a string, got an object"},
        BadCase{"string_for_array", R"({"tags":"a"})", "json: tags: expected an array, got a string"},
        BadCase{"array_for_record", R"({"guest_setup":[]})", "json: guest_setup: expected an object, got an array"},
        BadCase{"nested", R"({"guest_setup":{"files":[{"name":true}]}})",
                "json: guest_setup.files[0].name: expected a string, got a boolean"},
        BadCase{"not_an_object", R"([1])", "json: expected an object, got an array"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kiln::model
