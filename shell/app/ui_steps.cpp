// The start-up steps that hand the shell its native file dialogs and the pages' HTTP client.

#include <memory>

#include "shell/core/app.hpp"
#include "shell/core/later_steps.hpp"
#include "shell/ui/dialogs.hpp"
#include "shell/ui/page_http.hpp"
#include "shell/ui/shell.hpp"

namespace pontra::app {

void enable_page_http(App& app) {
  if (ui::Shell* shell = app.shell()) shell->set_page_http(std::make_unique<ui::PageHttp>());
}

void enable_dialogs(App& app) {
  if (ui::Shell* shell = app.shell()) ui::set_file_dialogs(ui::native_file_dialogs(*shell));
}

}  // namespace pontra::app
