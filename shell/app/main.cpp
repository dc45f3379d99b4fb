#include <cstdio>

#include "shell/app/version.hpp"

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  std::printf("pontra %.*s\n", static_cast<int>(pontra::app::version().size()), pontra::app::version().data());
  return 0;
}
