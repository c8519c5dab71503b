#include "api/compression.h"

#include <random>

#include <gtest/gtest.h>

#include "decompress.h"

namespace kiln::api {
namespace {

// What the daemon compresses comes back whole, for text and for bytes that
// do not compress, and smaller where there is something to gain.
TEST(Compression, RoundTrips) {
  std::string text;
  for (int i = 0; i < 4000; ++i) text += "{\"operationId\": \"listVMs\", \"path\": \"/api/vms/" + std::to_string(i) + "\"},\n";
  std::string noise(256 * 1024, '\0');
  std::mt19937 rng(7);
  for (auto& c : noise) c = static_cast<char>(rng());
  struct Case {
    std::string name, data;
    bool shrinks;
  };
  const std::vector<Case> cases = {
      {"empty", "", false},
      {"a byte", "x", false},
      {"text", text, true},
      {"noise", noise, false},
      {"NUL bytes", std::string(100000, '\0'), true},
  };
  for (const auto& c : cases) {
    auto gz = gzipCompress(c.data);
    ASSERT_TRUE(gz) << c.name << ": " << gz.error().message();
    EXPECT_EQ(test::gunzip(*gz), c.data) << c.name;
    for (int quality : {0, 9, 11}) {
      auto br = brotliCompress(c.data, quality);
      ASSERT_TRUE(br) << c.name << ": " << br.error().message();
      EXPECT_EQ(test::unbrotli(*br), c.data) << c.name << " at quality " << quality;
      if (c.shrinks) {
        EXPECT_LT(br->size() * 10, c.data.size()) << c.name << " at quality " << quality;
      }
    }
    if (c.shrinks) {
      EXPECT_LT(gz->size() * 5, c.data.size()) << c.name;
    }
  }
  // Qualities beyond the range are taken as its ends.
  auto clamped = brotliCompress(text, 99);
  ASSERT_TRUE(clamped);
  EXPECT_EQ(test::unbrotli(*clamped), text);
}

}  // namespace
}  // namespace kiln::api
