#include <string>
#include <vector>

#include "cli/root.h"
#include "modules/builtin.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return kiln::cli::run(args, kiln::modules::builtin());
}
