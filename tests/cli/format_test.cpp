#include <gtest/gtest.h>

#include "cli/format.h"

namespace kiln::cli {
namespace {

TEST(HumanBytes, Units) {
  struct Case {
    uint64_t n;
    const char* want;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1572864, "1.5 MiB"},
      {1024ULL * 1024 * 1024 - 1, "1024.0 MiB"},
      {5ULL * 1024 * 1024 * 1024, "5.0 GiB"},
      {3ULL << 50, "3.0 PiB"},
      {UINT64_MAX, "16.0 EiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(humanBytes(c.n), c.want) << c.n;
}

TEST(TabWriter, AlignsColumnsToWidestCellPlusPadding) {
  TabWriter w;
  w.write("KEY\tPRODUCT\tVID:PID\tSERIAL\n");
  w.write("a\tWidget Pro\t0001:0002\tunavailable\n");
  w.write("longer-key\tX\t1234:abcd\tS1\n");
  EXPECT_EQ(w.flush(),
            "KEY         PRODUCT     VID:PID    SERIAL\n"
            "a           Widget Pro  0001:0002  unavailable\n"
            "longer-key  X           1234:abcd  S1\n");
}

TEST(TabWriter, ColumnBlocksEndAtLinesWithoutTheColumn) {
  // A line with fewer cells ends the block of the columns it lacks, so the
  // rows after it are aligned on their own.
  TabWriter w;
  w.write("aaaaaaaa\tb\n");
  w.write("no tabs here\n");
  w.write("c\td\n");
  EXPECT_EQ(w.flush(), "aaaaaaaa  b\nno tabs here\nc  d\n");
}

TEST(TabWriter, TrailingCellIsNotPaddedAndWidthCountsCharacters) {
  TabWriter w;
  w.write("é\tx\n");
  w.write("ab\ty\n");
  EXPECT_EQ(w.flush(), "é   x\nab  y\n");
  // Empty cells still take their column's width.
  w.write("\ta\n");
  w.write("xyz\tb\n");
  EXPECT_EQ(w.flush(), "     a\nxyz  b\n");
}

}  // namespace
}  // namespace kiln::cli
