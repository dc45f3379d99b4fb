#include "shell/cli/cli.hpp"

namespace pontra::cli {

CliOutcome parse_cli(const std::vector<std::string>& args) {
  (void)args;
  return {};
}

}  // namespace pontra::cli
