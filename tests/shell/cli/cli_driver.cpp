// Stands in for the application's entry point in the process tests: the command-line mode, and for any other
// start (the reload request among them) a line with the arguments appended to "driver-starts" in
// $XDG_DATA_HOME, or in $HOME without it.
//
// "--test-ca <file>" in front of the arguments makes the connections to the service trust the authority in that
// PEM file instead of the public ones, so that a test reaches its local signalling server over TLS. Only this
// test program knows the option; the application has no such way in.

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "shell/cli/cli.hpp"
#include "shell/cli/enroll.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  pontra::cli::CliContext context = pontra::cli::default_cli_context();
  if (args.size() >= 3 && args[1] == "--test-ca") {
    std::ifstream in(args[2], std::ios::binary);
    std::stringstream pem;
    pem << in.rdbuf();
    pontra::cli::CliNetOptions net;
    net.anchors.pem = pem.str();
    if (net.anchors.pem.empty()) return 99;
    context.enroll_with_token = pontra::cli::default_enroll_with_token(net);
    context.cli_enroll = pontra::cli::default_cli_enroll(net);
    args.erase(args.begin() + 1, args.begin() + 3);
  }
  const pontra::cli::CliOutcome outcome = pontra::cli::parse_cli(args, context);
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
