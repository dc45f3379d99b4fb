#include "shell/core/panic.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <utility>

#include "engine/log/log.hpp"

namespace pontra::app {
namespace {

std::atomic<bool> g_terminating{false};

[[noreturn]] void on_terminate() {
  // A failure inside the hook itself comes back here; the process ends without a second round.
  if (g_terminating.exchange(true)) end_process(kPanicExitCode);
  PanicInfo info;
  if (std::exception_ptr e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      info.message = fmt::format("uncaught exception: {}", x.what());
    } catch (...) {
      info.message = "uncaught exception of an unknown type";
    }
  } else {
    info.message = "std::terminate called";
  }
  run_panic_hook(info);
  end_process(kPanicExitCode);
}

}  // namespace

void route_terminate_to_panic() { std::set_terminate(on_terminate); }

void install_panic_hook() {
  PanicHook previous = appinfo::take_panic_hook();
  appinfo::set_panic_hook([previous = std::move(previous)](const PanicInfo& info) {
    // Before logging starts there is no sink and the line goes nowhere.
    log::error("app", "PANIKA: {}", describe(info));
    if (previous) previous(info);
  });
}

void panic(std::string message, std::source_location location) {
  g_terminating.store(true);
  run_panic_hook(PanicInfo{std::move(message), location});
  end_process(kPanicExitCode);
}

void end_process(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}

}  // namespace pontra::app
