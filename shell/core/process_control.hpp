#pragma once

// Process control for the pages: the shell's restart. A restart is an exit request with the restart code; once
// the event loop has ended and the exit step has stopped the host service, the program file this process was
// started from (`program_file`, read at start-up, so an update that replaced it starts the new program) is started
// again in place of this process, with the arguments this process was started with.

#include "shell/core/program_file.hpp"

namespace pontra::app {

class App;

// Asks for the restart; the exit that follows is never turned into hiding in the tray. Main thread.
void request_restart(App& app);
// After the event loop: with the restart code (and process control enabled) the program starts again; returns
// only when that fails, which is logged.
void restart_if_asked(const App& app);

}  // namespace pontra::app
