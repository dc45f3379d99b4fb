#pragma once

// The process's panic hook: the one slot every fatal-error path runs (an uncaught exception, std::terminate, an
// explicit panic). Hooks chain: whoever installs one takes the current hook out and calls it after its own work.

#include <functional>
#include <optional>
#include <source_location>
#include <string>

namespace pontra::appinfo {

struct PanicInfo {
  std::string message;
  std::optional<std::source_location> location;  // none for an uncaught exception
};

// The standard description: "panicked at <file>:<line>:<column>: <message>", or "panicked: <message>".
std::string describe(const PanicInfo& info);

using PanicHook = std::function<void(const PanicInfo&)>;

// The hook in place before anything installs its own: one line "thread '<name>' <description>" on standard error.
void default_panic_hook(const PanicInfo& info);

// Takes the current hook out of the slot (the default one when none was installed), leaving the slot empty.
PanicHook take_panic_hook();
// Puts `hook` into the slot.
void set_panic_hook(PanicHook hook);
// Runs the current hook; the hook itself never ends the process.
void run_panic_hook(const PanicInfo& info);

}  // namespace pontra::appinfo
