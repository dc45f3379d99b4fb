#pragma once

// The process's last word on a fatal error. C++ has no panics of its own: an uncaught exception, a call of
// std::terminate and an explicit `panic()` all go through the installed hook, and the process then ends with 101.

#include <functional>
#include <optional>
#include <source_location>
#include <string>

namespace pontra::app {

inline constexpr int kPanicExitCode = 101;

struct PanicInfo {
  std::string message;
  std::optional<std::source_location> location;  // none for an uncaught exception
};

// The standard description: "panicked at <file>:<line>:<column>: <message>", or "panicked: <message>".
std::string describe(const PanicInfo& info);

using PanicHook = std::function<void(const PanicInfo&)>;

// The hook in place before the program installs its own: one line "thread '<name>' <description>" on standard
// error.
void default_panic_hook(const PanicInfo& info);

// Routes std::terminate (and so every uncaught exception, on any thread) through the current hook, then ends the
// process with 101. Called first thing in the process, so that a failure before the hook is installed still ends
// the same way.
void route_terminate_to_panic();

// Takes the current hook out and installs `panic_hook`, which logs "PANIKA: {}" at error level under the target
// "app" and then calls the hook it took out. Call once, on the main thread, before other threads start.
void install_panic_hook();

// Runs the current hook; the hook itself never ends the process.
void run_panic_hook(const PanicInfo& info);

// Runs the current hook with `message` and ends the process with 101.
[[noreturn]] void panic(std::string message, std::source_location location = std::source_location::current());

// Ends the process at once with `code`, after pushing out standard output and standard error. No destructors of
// static objects run: the toolkit's and the web engine's threads may still be using them.
[[noreturn]] void end_process(int code);

}  // namespace pontra::app
