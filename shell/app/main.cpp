#include "shell/app/entry.hpp"

int main(int argc, char** argv) {
  pontra::app::EntryOptions options;
#ifdef PONTRA_UPDATER_OFF
  // A test build's program is started by tests, which reach no outside address: it asks no release server.
  options.updater = pontra::updater::UpdaterOptions::off();
#endif
  pontra::app::main_entry(argc, argv, std::move(options));
}
