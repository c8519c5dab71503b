// Reading ISO 9660 images back with the real xorriso, for tests of seed
// images.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/context.h"
#include "platform/command.h"

namespace kiln::test {

inline platform::CommandResult runXorriso(std::vector<std::string> args) {
  platform::Command cmd;
  cmd.program = "xorriso";
  cmd.args = std::move(args);
  return platform::defaultRunner().run(Context::background(), cmd);
}

// The volume id of an ISO image.
inline std::string isoVolumeId(const std::string& image) {
  auto r = runXorriso({"-indev", image, "-pvd_info"});
  EXPECT_TRUE(r.status) << r.output;
  const std::string key = "Volume Id    : ";
  auto pos = r.output.find(key);
  if (pos == std::string::npos) return "<no volume id in: " + r.output + ">";
  pos += key.size();
  return r.output.substr(pos, r.output.find('\n', pos) - pos);
}

// Extracts the image's Joliet tree (Rock Ridge ignored) into `dest`.
inline void extractJoliet(const std::string& image, const std::string& dest) {
  auto r = runXorriso({"-osirrox", "on", "-read_fs", "norock", "-indev", image, "-extract", "/", dest});
  ASSERT_TRUE(r.status) << r.output;
}

}  // namespace kiln::test
