// The built-in catalog, the cache paths and the mirror setting.
#include <gtest/gtest.h>

#include "config/env_guard.h"
#include "config/paths.h"
#include "config/settings.h"
#include "image/image.h"
#include "storage/storage.h"
#include "support/testsupport.h"

namespace kiln::image {
namespace {

using model::GuestCapability;

// Checks the built-in image list and what is derived from an entry: lookup by name, the download
// address with and without a mirror, and the cache file under a data directory. The first test
// pins the list entry by entry; later ones fetch entries with Lookup and dereference the result
// unchecked, so they rely on those names staying in the list. Nothing is downloaded here: cache
// files are written by hand under a TempDir, and the mirror variable is set through ScopedEnv
// inside a block.
TEST(CatalogTest, BuiltinEntriesMatchTheTable) {
  struct Row {
    const char* name;
    const char* distro;
    const char* version;
    const char* display;
    const char* description;
    std::vector<std::string> tags;
    const char* path;
    const char* provisioner;
  };
  const Row rows[] = {
      {"ubuntu-24.04-arm64", "ubuntu", "24.04 LTS", "Ubuntu 24.04 LTS", "Noble Numbat cloud image",
       {"Debian-like", "LTS"}, "/releases/noble/release/ubuntu-24.04-server-cloudimg-arm64.img", "cloud-init"},
      {"ubuntu-22.04-arm64", "ubuntu", "22.04 LTS", "Ubuntu 22.04 LTS", "Jammy Jellyfish cloud image",
       {"Debian-like", "LTS"}, "/releases/jammy/release/ubuntu-22.04-server-cloudimg-arm64.img", "cloud-init"},
      {"debian-12-arm64", "debian", "12", "Debian 12", "Bookworm generic cloud image", {"Debian-like"},
       "/images/cloud/bookworm/latest/debian-12-genericcloud-arm64.qcow2", "cloud-init"},
      {"fedora-44-arm64", "fedora", "44", "Fedora Cloud 44", "Fedora Cloud Base generic image", {"RPM"},
       "/pub/fedora/linux/releases/44/Cloud/aarch64/images/Fedora-Cloud-Base-Generic-44-1.7.aarch64.qcow2",
       "cloud-init"},
      {"rocky-9-arm64", "rocky-linux", "9", "Rocky Linux 9", "Generic cloud image", {"RHEL-like"},
       "/pub/rocky/9/images/aarch64/Rocky-9-GenericCloud.latest.aarch64.qcow2", "cloud-init"},
      {"rocky-10-arm64", "rocky-linux", "10", "Rocky Linux 10", "Generic cloud image", {"RHEL-like"},
       "/pub/rocky/10/images/aarch64/Rocky-10-GenericCloud.latest.aarch64.qcow2", "cloud-init"},
      {"almalinux-9-arm64", "almalinux", "9", "AlmaLinux 9", "Generic cloud image", {"RHEL-like"},
       "/almalinux/9/cloud/aarch64/images/AlmaLinux-9-GenericCloud-latest.aarch64.qcow2", "cloud-init"},
      {"alpine-3.23-arm64", "alpine", "3.23", "Alpine Linux 3.23", "Cloud image with cloud-init",
       {"Lightweight", "musl"}, "/alpine/v3.23/releases/cloud/nocloud_alpine-3.23.4-aarch64-uefi-cloudinit-r0.qcow2",
       "cloud-init"},
      {"flatcar-stable-arm64", "flatcar", "stable", "Flatcar Container Linux",
       "Immutable container host provisioned with Butane/Ignition", {"Container", "Ignition", "podman"},
       "/arm64-usr/current/flatcar_production_qemu_uefi_image.img", "ignition"},
  };
  const auto& catalog = Builtin();
  // The loop below reads the catalog by the row's index, so a shorter catalog has to stop the test
  // here. Order counts too: entry i is compared with row i.
  ASSERT_EQ(catalog.size(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& r = rows[i];
    const Image& img = catalog[i];
    SCOPED_TRACE(r.name);
    EXPECT_EQ(img.Name, r.name);
    EXPECT_EQ(img.Distro, r.distro);
    EXPECT_EQ(img.Version, r.version);
    EXPECT_EQ(img.Arch, "arm64");
    EXPECT_EQ(img.DisplayName, r.display);
    EXPECT_EQ(img.Description, r.description);
    EXPECT_EQ(img.Tags, r.tags);
    EXPECT_EQ(URLPath(img), r.path);
    EXPECT_TRUE(img.URL.starts_with("https://")) << img.URL;
    // The URL must end with exactly the path that URLPath returned, so nothing such as a query
    // string may follow it. A mirror can then stand in for whatever comes before the path.
    EXPECT_TRUE(img.URL.ends_with(r.path)) << img.URL;
    EXPECT_EQ(img.SHA256, "");
    // The whole vector is compared, so an entry must offer exactly one provisioner, with Raw set.
    // A second capability would fail here even if the first still matched.
    EXPECT_EQ(Capabilities(img), (std::vector<GuestCapability>{{.Provisioner = r.provisioner, .Raw = true}}));
    auto found = Lookup(r.name);
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(found->URL, img.URL);
  }
}

TEST(CatalogTest, LookupOfAnUnknownKeyQuotesIt) {
  // These are near misses: a bare distro, a valid key with a trailing space, and a listed release
  // with another architecture. The match is exact, with no trimming or prefix search, and the
  // empty key is reported as a pair of empty quotes.
  for (const char* key : {"", "ubuntu", "ubuntu-24.04-arm64 ", "debian-12-amd64"}) {
    auto got = Lookup(key);
    ASSERT_FALSE(got) << key;
    EXPECT_EQ(got.error().message(), fmt::format("unknown image \"{}\"", key));
    EXPECT_EQ(got.error().kind(), ErrorKind::InvalidArgument) << key;
  }
}

TEST(CatalogTest, DownloadURLUsesTheMirrorBase) {
  const Image img = *Lookup("debian-12-arm64");
  struct Case {
    const char* mirror;
    std::string want;
  };
  const Case cases[] = {
      {"", img.URL},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/images/cloud/bookworm/latest/debian-12-genericcloud-arm64.qcow2"},
      {"https://mirror.lan/kiln/", "https://mirror.lan/kiln/images/cloud/bookworm/latest/debian-12-genericcloud-arm64.qcow2"},
  };
  for (const auto& c : cases) EXPECT_EQ(DownloadURL(img, c.mirror), c.want) << c.mirror;
}

TEST(CatalogTest, MirrorComesFromTheEnvironmentBeforeTheSettings) {
  test::TempDir dir;
  config::Paths paths{.Root = dir.path()};
  {
    test::ScopedEnv env(std::string(kMirrorEnv), std::nullopt);
    // The directory is still empty, so there is no settings file yet. That has to count as no
    // mirror, not as an error.
    auto none = ResolveMirror(paths);
    ASSERT_TRUE(none) << none.error().message();
    EXPECT_EQ(*none, "");
    test::writeText(paths.ConfigPath(), "base_mac: 02:00\nimage_mirror: http://from-config\n");
    auto fromConfig = ResolveMirror(paths);
    ASSERT_TRUE(fromConfig) << fromConfig.error().message();
    EXPECT_EQ(*fromConfig, "http://from-config");
  }
  {
    test::ScopedEnv env(std::string(kMirrorEnv), "http://from-env");
    auto fromEnv = ResolveMirror(paths);
    ASSERT_TRUE(fromEnv) << fromEnv.error().message();
    EXPECT_EQ(*fromEnv, "http://from-env");
  }
  {
    // An empty variable does not count as an answer: the settings are still read, and their parse
    // error comes back. Had the empty value been accepted, this call would have succeeded without
    // noticing the broken file.
    test::ScopedEnv env(std::string(kMirrorEnv), "");
    test::writeText(paths.ConfigPath(), "image_mirror: [broken\n");
    EXPECT_FALSE(ResolveMirror(paths));
  }
}

TEST(CatalogTest, ListingIsSortedByDisplayNameAndShowsTheCache) {
  test::TempDir dir;
  const Image ubuntu = *Lookup("ubuntu-24.04-arm64");
  const Image alma = *Lookup("almalinux-9-arm64");
  test::writeText(CachePath(dir.path(), ubuntu), "0123456789");
  test::writeText(CachePath(dir.path(), alma), "");  // empty: not downloaded
  EXPECT_EQ(CachePath(dir.path(), ubuntu), dir.path() + "/ubuntu-24.04-arm64.qcow2");

  auto list = ListCatalog(dir.path());
  ASSERT_EQ(list.size(), 9u);
  std::vector<std::string> names;
  for (const auto& c : list) names.push_back(c.display_name);
  // The names sort as plain text, not by version number, so "Rocky Linux 10" comes before "Rocky
  // Linux 9" because '1' is less than '9'.
  EXPECT_EQ(names, (std::vector<std::string>{"AlmaLinux 9", "Alpine Linux 3.23", "Debian 12", "Fedora Cloud 44",
                                             "Flatcar Container Linux", "Rocky Linux 10", "Rocky Linux 9",
                                             "Ubuntu 22.04 LTS", "Ubuntu 24.04 LTS"}));
  // AlmaLinux sorts first and Ubuntu 24.04 last, so the two ends of the list are the two entries
  // given cache files above: the empty one and the one of ten bytes.
  EXPECT_FALSE(list.front().downloaded);
  EXPECT_EQ(list.front().size_bytes, 0u);
  EXPECT_TRUE(list.back().downloaded);
  EXPECT_EQ(list.back().size_bytes, 10u);
  // The dumped text is compared as a string, so the order of the keys is pinned along with their
  // values.
  EXPECT_EQ(toJSON(list.back()).dump(),
            R"({"id":"ubuntu-24.04-arm64","distro":"ubuntu","version":"24.04 LTS","arch":"arm64",)"
            R"("display_name":"Ubuntu 24.04 LTS","description":"Noble Numbat cloud image",)"
            R"("tags":["Debian-like","LTS"],"downloaded":true,"size_bytes":10,)"
            R"("provisioning":[{"provisioner":"cloud-init","raw":true}]})");

  EXPECT_EQ(CachedSize(dir.path(), ubuntu), (std::pair<uint64_t, bool>{10, true}));
  EXPECT_EQ(CachedSize(dir.path(), alma), (std::pair<uint64_t, bool>{0, false}));
  ASSERT_TRUE(RemoveCached(dir.path(), ubuntu));
  EXPECT_EQ(CachedSize(dir.path(), ubuntu), (std::pair<uint64_t, bool>{0, false}));
  EXPECT_TRUE(RemoveCached(dir.path(), ubuntu)) << "an absent file is not an error";
}

}  // namespace
}  // namespace kiln::image
