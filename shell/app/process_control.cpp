#include "shell/core/process_control.hpp"

#include <atomic>

#include "engine/log/log.hpp"
#include "shell/app/run_events.hpp"
#include "shell/core/app.hpp"

namespace pontra::app {
namespace {

std::atomic<bool> g_enabled{false};

}  // namespace

void enable_process_control(App&) { g_enabled.store(true); }

void request_restart(App& app) {
  set_quitting(true);
  app.request_exit(kRestartExitCode);
}

void restart_if_asked(const App& app) {
  if (app.exit_code() != kRestartExitCode || !g_enabled.load()) return;
  auto args = own_arguments();
  if (!args) {
    log::error("app", "ponowne uruchomienie: nie można odczytać argumentów");
    return;
  }
  const std::optional<std::filesystem::path> program = program_file();
  if (!program) {
    log::error("app", "ponowne uruchomienie: nie można ustalić pliku programu");
    return;
  }
  log::error("app", "ponowne uruchomienie: {}", exec_program(*program, *args));
}

}  // namespace pontra::app
