// `kiln vm rename` through the real kiln executable: the VM keeps its ID
// and is found by its new name only; a refused rename says why and leaves
// the manifest as it was.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "support/testsupport.h"

namespace kiln::test {
namespace {

class VMRename : public testing::Test {
 protected:
  RunResult kiln(std::vector<std::string> args) {
    args.insert(args.begin(), {"--data-dir", data});
    return runKiln(args, {"KILN_WORKDIR=" + tmp.join("run"), "KILN_DATA_DIR="});
  }
  // A VM made with `vm new` (nothing is downloaded before its first
  // start); its ID from `vm list`.
  std::string create(const std::string& name) {
    auto r = kiln({"vm", "new", name, "--image", "debian-12-arm64", "--disk-size", "1", "--cpus", "1", "--memory",
                   "256"});
    EXPECT_EQ(r.status, 0) << r.err;
    return idOf(name);
  }
  // The ID `vm list` shows for `name`; empty when it lists none.
  std::string idOf(const std::string& name) {
    auto r = kiln({"vm", "list"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::smatch m;
    if (!std::regex_search(r.out, m, std::regex("(?:^|\n)([0-9a-f-]{36})  " + name + " "))) return "";
    return m[1].str();
  }

  TempDir tmp;
  std::string data = tmp.join("data");
};

TEST_F(VMRename, KeepsTheIDAndRefusesWhatItMayNotDo) {
  const std::string web = create("web"), db = create("db");
  ASSERT_EQ(web.size(), 36u);
  ASSERT_EQ(db.size(), 36u);

  auto r = kiln({"vm", "rename", "web", "www"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("INF vm renamed name=www"), std::string::npos) << r.err;
  EXPECT_EQ(idOf("www"), web);
  EXPECT_EQ(idOf("web"), "");
  r = kiln({"vm", "status", "www"});
  EXPECT_EQ(r.out, "www\tstopped\n") << r.err;
  // By ID, and back to a name it had.
  r = kiln({"vm", "rename", web, "web"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(idOf("web"), web);

  const std::string manifest = data + "/vms/" + web + ".yml";
  const std::string before = readText(manifest);
  struct Refusal {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Refusal> refusals = {
      {{"web", "db"}, "kiln: vm db already exists (" + db + ")"},
      {{"web", "two words"}, "kiln: name must be 1 to 63 characters of letters, digits, dot, dash or underscore"},
      {{"web", db}, "kiln: name cannot be a UUID"},
      {{"ghost", "x"}, "kiln: vm not found"},
      {{"web"}, "accepts 2 arg(s), received 1"},
      {{"web", "a", "b"}, "accepts 2 arg(s), received 3"},
  };
  for (const auto& c : refusals) {
    std::vector<std::string> args = {"vm", "rename"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    r = kiln(args);
    EXPECT_NE(r.status, 0) << c.error;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("vm renamed"), std::string::npos) << r.err;
  }
  EXPECT_EQ(readText(manifest), before) << "refused renames leave the manifest as it was";
  EXPECT_EQ(idOf("db"), db);
}

}  // namespace
}  // namespace kiln::test
