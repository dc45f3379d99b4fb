// Stands in for the application's entry point in the process tests: the command-line mode, and for any other
// start (the reload request among them) a line with the arguments appended to "driver-starts" in
// $XDG_DATA_HOME, or in $HOME without it.

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "shell/cli/cli.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  const pontra::cli::CliOutcome outcome = pontra::cli::parse_cli(args);
  if (outcome.handled) return outcome.exit_code;
  const char* folder = std::getenv("XDG_DATA_HOME");
  if (folder == nullptr || *folder == '\0') folder = std::getenv("HOME");
  if (folder != nullptr) {
    std::ofstream trace(std::string(folder) + "/driver-starts", std::ios::app);
    for (std::size_t i = 1; i < args.size(); ++i) trace << (i > 1 ? " " : "") << args[i];
    trace << '\n';
  }
  return 0;
}
