#pragma once

// Command-line mode: settings changes and queries from a terminal, without a window.

#include <string>
#include <vector>

namespace pontra::cli {

struct CliOutcome {
  bool handled = false;  // the arguments held a command-line command, and it was carried out
  int exit_code = 0;     // 0 to 5; meaningful only when handled
};

// Looks at the process arguments (index 0 is the program path) and carries out a command-line command when one is
// present.
CliOutcome parse_cli(const std::vector<std::string>& args);

}  // namespace pontra::cli
