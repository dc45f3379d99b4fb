#include "engine/appinfo/panic_hook.hpp"

#include <fmt/format.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <utility>

namespace pontra::appinfo {
namespace {

struct Slot {
  std::mutex mu;
  PanicHook hook = default_panic_hook;
};

Slot& slot() {
  static Slot* s = new Slot;  // never destroyed: a panic may come during the exit
  return *s;
}

std::string thread_name() {
  if (static_cast<pid_t>(syscall(SYS_gettid)) == getpid()) return "main";
  char name[32] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) == 0 && name[0] != '\0') return name;
  return "<unnamed>";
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

PanicHook take_panic_hook() {
  std::lock_guard lock(slot().mu);
  return std::exchange(slot().hook, nullptr);
}

void set_panic_hook(PanicHook hook) {
  std::lock_guard lock(slot().mu);
  slot().hook = std::move(hook);
}

void run_panic_hook(const PanicInfo& info) {
  PanicHook hook;
  {
    std::lock_guard lock(slot().mu);
    hook = slot().hook;
  }
  if (hook) hook(info);
}

}  // namespace pontra::appinfo
