// pontra-test-app: the desktop program for end-to-end runs against a local signalling server.
//
//   pontra-test-app --test-ca FILE [program arguments...]
//
// "--test-ca FILE" in front of the arguments makes the host service's connections to the service trust the
// authority in that PEM file instead of the public ones. Only this test program knows the option; the
// application has no such way in. Everything after it goes to the program as given.

#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

#include "shell/app/entry.hpp"

int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  pontra::app::EntryOptions options;
  if (args.size() >= 3 && std::string_view(args[1]) == "--test-ca") {
    std::ifstream in(args[2], std::ios::binary);
    std::stringstream pem;
    pem << in.rdbuf();
    options.anchors.pem = pem.str();
    if (options.anchors.pem.empty()) return 99;
    args.erase(args.begin() + 1, args.begin() + 3);
  }
  const int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  pontra::app::main_entry(count, args.data(), std::move(options));
}
