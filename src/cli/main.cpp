/*
 * Passes the words after the program name, the module list and any compiled-in web UI files to the
 * CLI, returning its exit code.
 */
#include <span>
#include <string>
#include <vector>

#include "cli/root.h"
#include "modules/builtin.h"
#if KILN_WEB_UI
#include "webUIFiles.h"
#endif

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
#if KILN_WEB_UI
  std::span<const kiln::EmbeddedFile> webUI = kiln::web::webUIFiles();
#else
  std::span<const kiln::EmbeddedFile> webUI;
#endif
  return kiln::cli::run(args, kiln::modules::builtin(), webUI);
}
