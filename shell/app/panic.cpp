#include "shell/app/panic.hpp"

#include <fmt/format.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <utility>

#include "engine/log/log.hpp"

namespace pontra::app {
namespace {

// Replaced only by install_panic_hook, on the main thread, before any other thread of the program exists.
PanicHook& current_hook() {
  static PanicHook hook = default_panic_hook;
  return hook;
}

std::string thread_name() {
  if (static_cast<pid_t>(syscall(SYS_gettid)) == getpid()) return "main";
  char name[32] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) == 0 && name[0] != '\0') return name;
  return "<unnamed>";
}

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

std::string describe(const PanicInfo& info) {
  if (!info.location) return fmt::format("panicked: {}", info.message);
  return fmt::format("panicked at {}:{}:{}: {}", info.location->file_name(), info.location->line(),
                     info.location->column(), info.message);
}

void default_panic_hook(const PanicInfo& info) {
  const std::string line = fmt::format("thread '{}' {}\n", thread_name(), describe(info));
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void route_terminate_to_panic() { std::set_terminate(on_terminate); }

void install_panic_hook() {
  PanicHook previous = std::exchange(current_hook(), nullptr);
  current_hook() = [previous = std::move(previous)](const PanicInfo& info) {
    // Before logging starts there is no sink and the line goes nowhere.
    log::error("app", "PANIKA: {}", describe(info));
    if (previous) previous(info);
  };
}

void run_panic_hook(const PanicInfo& info) {
  if (const PanicHook& hook = current_hook()) hook(info);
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
