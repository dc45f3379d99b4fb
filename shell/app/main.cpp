#include "shell/app/entry.hpp"

int main(int argc, char** argv) { pontra::app::main_entry(argc, argv); }
