#include "shell/app/second_instance.hpp"

#include <glib.h>

#include <algorithm>

#include "engine/util/text.hpp"
#include "shell/core/app.hpp"
#include "shell/core/setup.hpp"
#include "shell/ui/shell.hpp"

namespace pontra::app {
namespace {

bool is_deep_link(const App& app, const std::string& arg) {
  if (!g_uri_is_valid(arg.c_str(), G_URI_FLAGS_NONE, nullptr)) return false;
  const char* scheme = g_uri_peek_scheme(arg.c_str());  // interned, lower-cased
  if (!scheme) return false;
  const auto schemes = app.context().deep_link_schemes();
  return std::any_of(schemes.begin(), schemes.end(),
                     [&](const std::string& s) { return util::equals_ascii_ci(s, scheme); });
}

}  // namespace

void on_second_instance(App& app, const std::vector<std::string>& args, const std::string&) {
  // Only a start with exactly one argument can be a link; anything longer is a command line.
  if (args.size() == 2 && is_deep_link(app, args[1])) deep_link_new_url(app, args[1]);
  const auto has = [&](std::string_view a) { return std::find(args.begin(), args.end(), a) != args.end(); };
  if (has("--reload-config")) {
    reload_config_from_cli(app);
    return;
  }
  // A start at login while the program already runs changes nothing.
  if (has("--background")) return;
  if (main_window(app)) {
    ui::Shell& shell = *app.shell();
    (void)shell.show(kMainLabel);
    (void)shell.unminimize(kMainLabel);
    (void)shell.focus(kMainLabel);
  }
}

}  // namespace pontra::app
