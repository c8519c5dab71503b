// Output helpers of the command line: aligned tables and byte sizes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kiln::cli {

// An elastic tab-stop writer: text is collected, then each column of
// tab-terminated cells is padded with spaces to its widest cell plus the
// padding. A column runs over consecutive lines that have a cell in it; the
// last cell of a line (the text after its final tab) is not part of a
// column. Cell widths count UTF-8 characters.
class TabWriter {
 public:
  explicit TabWriter(int minWidth = 0, int padding = 2) : minWidth_(minWidth), padding_(padding) {}
  void write(std::string_view text);
  // The aligned text of everything written so far; clears the buffer.
  std::string flush();

 private:
  int minWidth_;
  int padding_;
  std::string buf_;
};

// 1023 -> "1023 B", 1024 -> "1.0 KiB", 1572864 -> "1.5 MiB".
std::string humanBytes(uint64_t n);

}  // namespace kiln::cli
