#include "shell/commands/finance.hpp"

#include <string>
#include <utility>

#include "engine/host/cmd.hpp"
#include "engine/log/log.hpp"
#include "shell/commands/event_windows.hpp"
#include "shell/commands/session_control.hpp"
#include "shell/core/app.hpp"
#include "shell/core/app_state.hpp"
#include "shell/core/dispatch.hpp"
#include "shell/core/guards.hpp"
#include "shell/core/log_target.hpp"

namespace pontra::commands {
namespace {

// Runs on the main thread. Under remote input the choice is not taken as the person's own: the window stays.
Answer finance_show(Call& c) {
  auto p = c.obtain(st, key<std::string>("session"), key<std::string>("site"));
  if (!p) return p.error();
  auto& [state, session, site] = *p;
  if (remote_input_refuses(c)) return Answer::error("perm.remote_input");
  log::info(kLog, "sesja {}: strona finansowa {} odsłonięta (Pokaż mimo to)", session, site);
  send_to_host(*state, host::cmd::FinanceShow{std::move(site)});
  if (ui::Shell* shell = c.app().shell()) {
    ShellWindowPort port(*shell);
    close_finance_window(port, session);
  }
  return Answer::null();
}

}  // namespace

void register_finance_commands(Registry& reg) { reg.sync("finance_show", finance_show); }

}  // namespace pontra::commands
