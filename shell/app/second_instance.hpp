#pragma once

// What a second start of the program means to the instance that already runs.

#include <string>
#include <vector>

namespace pontra::app {

class App;

// Main thread. `args` are the second process's arguments, its program path first; its working directory is not
// used. One deep link is passed on; "--reload-config" reloads the settings; "--background" alone changes
// nothing; anything else brings the main window to the front.
void on_second_instance(App& app, const std::vector<std::string>& args, const std::string& cwd);

}  // namespace pontra::app
