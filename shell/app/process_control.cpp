#include "shell/app/process_control.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "engine/log/log.hpp"
#include "shell/app/app.hpp"
#include "shell/app/run_events.hpp"

namespace pontra::app {
namespace {

std::atomic<bool> g_enabled{false};

}  // namespace

void enable_process_control(App&) { g_enabled.store(true); }

void request_restart(App& app) {
  set_quitting(true);
  app.request_exit(kRestartExitCode);
}

std::optional<std::vector<std::string>> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  if (!in) return std::nullopt;
  const std::string raw{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (raw.empty()) return std::nullopt;
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < raw.size()) {
    const std::size_t end = raw.find('\0', start);
    args.push_back(raw.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return args;
}

void restart_if_asked(const App& app) {
  if (app.exit_code() != kRestartExitCode || !g_enabled.load()) return;
  auto args = own_arguments();
  if (!args) {
    log::error("app", "ponowne uruchomienie: nie można odczytać argumentów");
    return;
  }
  std::vector<char*> argv;
  for (std::string& a : *args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv("/proc/self/exe", argv.data());
  log::error("app", "ponowne uruchomienie: {}", std::strerror(errno));
}

}  // namespace pontra::app
