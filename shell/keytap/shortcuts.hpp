#pragma once

// The two global shortcuts of the person at the computer, Ctrl+Alt+Shift+Z (end every session) and Ctrl+Alt+Z
// (open the session drawer of every consent window), ignored within 2,500 ms of remote input; and the record of
// the viewer window that asked to capture system keys.

#include <string>
#include <string_view>

#include "shell/keytap/x11_keys.hpp"

namespace pontra::app {
class App;
}

namespace pontra::keytap {

enum class Shortcut { disconnect_all, drawer };

// Registers both on the toolkit's display; failures are logged. Main thread.
void register_global_shortcuts(app::App& app);
void on_global_shortcut(app::App& app, Shortcut shortcut, KeyState state);
// Drops the registration again (tests).
void unregister_global_shortcuts();

void keytap_set(std::string_view window, bool on);
std::string keytap_target();

}  // namespace pontra::keytap
