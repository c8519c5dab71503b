// The archive installer's path checks: a gzip tar built from the input is
// unpacked into a fresh directory by the installer's extract. One entry
// per line: "f NAME" (a file), "d NAME" (a directory), "l NAME TARGET" (a
// symbolic link), "h NAME TARGET" (a hard link). Names and link targets
// are free text, so whatever the fuzzer writes is a candidate for
// escaping the destination.
//
// Beyond not crashing, whatever the archive holds and whether unpacking
// succeeds: nothing appears beside the destination; after a successful
// unpacking every path inside it resolves inside it, following links; and
// the pure checks never accept a path that leads out (entryPath gives a
// relative path without "..", linkStaysInside never lets a target climb
// above the top).
#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/text.h"
#include "fuzz_support.h"
#include "qemu/assets.h"

namespace {

namespace fs = std::filesystem;
using namespace kiln;

struct Entry {
  char kind;
  std::string name;
  std::string target;
};

std::vector<Entry> entries(std::string_view input) {
  std::vector<Entry> out;
  for (const std::string& line : split(input, '\n')) {
    if (line.size() < 2 || line[1] != ' ' || std::string_view("fdlh").find(line[0]) == std::string_view::npos)
      continue;
    Entry e{line[0], line.substr(2), ""};
    if (e.kind == 'l' || e.kind == 'h') {
      auto space = e.name.find(' ');
      if (space == std::string::npos) continue;
      e.target = e.name.substr(space + 1);
      e.name.resize(space);
    }
    out.push_back(std::move(e));
  }
  return out;
}

// The entries as a gzip tar (pax headers, so long and odd names survive).
std::string tarball(const std::vector<Entry>& list) {
  std::vector<char> buf(1 << 20);
  size_t used = 0;
  struct archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_add_filter_gzip(a);
  archive_write_open_memory(a, buf.data(), buf.size(), &used);
  for (const auto& e : list) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, e.kind == 'd' ? 0755 : 0644);
    switch (e.kind) {
      case 'f':
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, 1);
        break;
      case 'd':
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case 'l':
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.target.c_str());
        break;
      default:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.target.c_str());
        break;
    }
    if (archive_write_header(a, entry) == ARCHIVE_OK && e.kind == 'f') archive_write_data(a, "x", 1);
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buf.data(), used);
}

// Where absolute path `path` leads, following symbolic links as the kernel
// does; a missing component and what follows it are taken as written.
// Empty when the walk meets more than 40 links (a loop).
std::string resolve(const std::string& path) {
  std::vector<std::string> todo;
  auto push = [&todo](const std::string& p) {
    auto parts = split(p, '/');
    todo.insert(todo.end(), parts.rbegin(), parts.rend());
  };
  push(path);
  std::string cur;  // "" is the root
  int links = 0;
  while (!todo.empty()) {
    std::string part = std::move(todo.back());
    todo.pop_back();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      cur.resize(cur.rfind('/') == std::string::npos ? 0 : cur.rfind('/'));
      continue;
    }
    std::string next = cur + "/" + part;
    struct stat st {};
    if (::lstat(next.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      if (++links > 40) return "";
      char target[PATH_MAX];
      ssize_t n = ::readlink(next.c_str(), target, sizeof target);
      if (n <= 0) return "";
      std::string t(target, static_cast<size_t>(n));
      if (t.front() == '/') cur.clear();
      push(t);
      continue;
    }
    cur = next;
  }
  return cur.empty() ? "/" : cur;
}

bool inside(const std::string& path, const std::string& dir) {
  return path == dir || path.starts_with(dir + "/");
}

// Names in directory `dir` (without "." and "..").
std::vector<std::string> list(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  return names;
}

const std::string& sandbox() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/kiln-fuzz-archive-XXXXXX";
    KILN_FUZZ_CHECK(::mkdtemp(tmpl) != nullptr);
    char real[PATH_MAX];
    KILN_FUZZ_CHECK(::realpath(tmpl, real) != nullptr);
    return std::string(real);
  }();
  return dir;
}

void checkPureRules(const Entry& e) {
  auto rel = qemu::entryPath(e.name);
  if (!rel) return;
  KILN_FUZZ_CHECK(!rel->empty() && rel->front() != '/');
  for (const auto& part : split(*rel, '/')) KILN_FUZZ_CHECK(part != ".." && !part.empty());
  if (e.kind != 'l' || !qemu::linkStaysInside(*rel, e.target)) return;
  KILN_FUZZ_CHECK(!e.target.empty() && e.target.front() != '/');
  // Walk the target from the link's directory: never above the top.
  int depth = static_cast<int>(split(*rel, '/').size()) - 1;
  for (const auto& part : split(e.target, '/')) {
    if (part == "..") KILN_FUZZ_CHECK(--depth >= 0);
    else if (!part.empty() && part != ".") ++depth;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto list_ = entries(fuzz::text(data, size));
  for (const auto& e : list_) checkPureRules(e);
  const std::string archive = tarball(list_);

  const std::string run = sandbox() + "/run";
  const std::string dest = run + "/dest";
  std::error_code ec;
  fs::remove_all(run, ec);
  KILN_FUZZ_CHECK(fs::create_directory(run, ec));
  auto st = qemu::extract(qemu::Payload(archive.data(), archive.size()), dest);

  KILN_FUZZ_CHECK(list(sandbox()) == std::vector<std::string>{"run"});
  KILN_FUZZ_CHECK(list(run) == std::vector<std::string>{"dest"});
  if (st) {
    for (auto it = fs::recursive_directory_iterator(dest); it != fs::recursive_directory_iterator(); ++it) {
      const std::string where = resolve(it->path());
      KILN_FUZZ_CHECK(where.empty() || inside(where, dest));
    }
  }
  fs::remove_all(run, ec);
  KILN_FUZZ_CHECK(!ec);
  return 0;
}
