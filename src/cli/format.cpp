#include "cli/format.h"

#include <fmt/format.h>

#include "core/text.h"

namespace kiln::cli {

namespace {

size_t displayWidth(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

struct Formatter {
  const std::vector<std::vector<std::string>>& lines;
  int minWidth;
  int padding;
  std::vector<size_t> widths;
  std::string out;

  void writeLines(size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      const auto& line = lines[i];
      for (size_t j = 0; j < line.size(); ++j) {
        out += line[j];
        if (j < widths.size()) {
          size_t w = displayWidth(line[j]);
          if (widths[j] > w) out.append(widths[j] - w, ' ');
        }
      }
      if (i + 1 < lines.size()) out += '\n';
    }
  }

  // Column blocks nest: within a block of lines sharing column k, the lines
  // that also have column k+1 form the inner blocks.
  void format(size_t line0, size_t line1) {
    size_t column = widths.size();
    for (size_t cur = line0; cur < line1; ++cur) {
      if (column + 1 >= lines[cur].size()) continue;
      writeLines(line0, cur);
      line0 = cur;
      size_t width = static_cast<size_t>(minWidth);
      for (; cur < line1; ++cur) {
        if (column + 1 >= lines[cur].size()) break;
        width = std::max(width, displayWidth(lines[cur][column]) + static_cast<size_t>(padding));
      }
      widths.push_back(width);
      format(line0, cur);
      widths.pop_back();
      // `cur` (which ended the block) has no cell in this column, so the
      // loop's step past it skips nothing.
      line0 = cur;
    }
    writeLines(line0, line1);
  }
};

}  // namespace

void TabWriter::write(std::string_view text) { buf_.append(text); }

std::string TabWriter::flush() {
  std::vector<std::vector<std::string>> lines;
  for (auto& l : split(buf_, '\n')) lines.push_back(split(l, '\t'));
  buf_.clear();
  Formatter f{lines, minWidth_, padding_, {}, {}};
  f.format(0, lines.size());
  return f.out;
}

std::string humanBytes(uint64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  uint64_t div = 1024;
  int exp = 0;
  for (uint64_t q = n / 1024; q >= 1024; q /= 1024) {
    div *= 1024;
    ++exp;
  }
  return fmt::format("{:.1f} {}iB", static_cast<double>(n) / static_cast<double>(div), "KMGTPE"[exp]);
}

}  // namespace kiln::cli
