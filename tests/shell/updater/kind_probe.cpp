// Prints the package kind its own marker says, as the updater reads it.

#include <cstdio>
#include <string>

#include "shell/updater/package_kind.hpp"

int main() {
  const std::string kind(pontra::updater::package_kind());
  std::printf("%s\n", kind.c_str());
  return 0;
}
