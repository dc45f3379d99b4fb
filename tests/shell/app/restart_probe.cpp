// A program that updates and restarts itself as the shell does: it reads its program file at start, replaces that
// file by rename with the program named by its first argument (as an installer does), and starts the program file
// again with its own arguments. Started again without that program to put in place, it is the old program running
// once more, and says so in the report (its second argument).

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "shell/core/program_file.hpp"

int main(int argc, char** argv) {
  pontra::app::remember_program_file();
  if (argc != 3) return 64;
  const std::filesystem::path fresh = argv[1];
  std::ofstream report(argv[2]);
  const auto program = pontra::app::program_file();
  if (!program) {
    report << "no program file\n";
    return 2;
  }
  if (!std::filesystem::exists(fresh)) {
    report << "old program again\n";
    return 3;
  }
  if (std::rename(fresh.c_str(), program->c_str()) != 0) {
    report << "rename failed\n";
    return 2;
  }
  const auto args = pontra::app::own_arguments();
  if (!args) {
    report << "no arguments\n";
    return 2;
  }
  report << "exec failed: " << pontra::app::exec_program(*program, *args) << "\n";
  return 2;
}
