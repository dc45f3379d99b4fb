#pragma once

// The process's last word on a fatal error. C++ has no panics of its own: an uncaught exception, a call of
// std::terminate and an explicit `panic()` all go through the installed hook, and the process then ends with 101.

#include <functional>
#include <optional>
#include <source_location>
#include <string>

#include "engine/appinfo/panic_hook.hpp"

namespace pontra::app {

inline constexpr int kPanicExitCode = 101;

// The hook slot and its description live in the engine, so that the engine's hook chains onto the shell's.
using appinfo::default_panic_hook;
using appinfo::describe;
using appinfo::PanicHook;
using appinfo::PanicInfo;
using appinfo::run_panic_hook;

// Routes std::terminate (and so every uncaught exception, on any thread) through the current hook, then ends the
// process with 101. Called first thing in the process, so that a failure before the hook is installed still ends
// the same way.
void route_terminate_to_panic();

// Takes the current hook out and installs `panic_hook`, which logs "PANIKA: {}" at error level under the target
// "app" and then calls the hook it took out. Call once, before the engine's set-up installs its own.
void install_panic_hook();

// Runs the current hook with `message` and ends the process with 101.
[[noreturn]] void panic(std::string message, std::source_location location = std::source_location::current());

// Ends the process at once with `code`, after pushing out standard output and standard error. No destructors of
// static objects run: the toolkit's and the web engine's threads may still be using them.
[[noreturn]] void end_process(int code);

}  // namespace pontra::app
