// The command table: every command of the application, registered once the shell is built.

#include "shell/clipx/offers.hpp"
#include "shell/clipx/receive.hpp"
#include "shell/clipx/text_image.hpp"
#include "shell/commands/access.hpp"
#include "shell/commands/account.hpp"
#include "shell/commands/bitlocker.hpp"
#include "shell/commands/constants.hpp"
#include "shell/commands/desktop.hpp"
#include "shell/commands/devices.hpp"
#include "shell/commands/finance.hpp"
#include "shell/commands/ink.hpp"
#include "shell/commands/invites.hpp"
#include "shell/commands/journal.hpp"
#include "shell/commands/passkey.hpp"
#include "shell/commands/secrets.hpp"
#include "shell/commands/service_security.hpp"
#include "shell/commands/session_answers.hpp"
#include "shell/commands/session_control.hpp"
#include "shell/commands/settings.hpp"
#include "shell/commands/status_network.hpp"
#include "shell/commands/trust.hpp"
#include "shell/commands/unattended.hpp"
#include "shell/commands/viewer_windows.hpp"
#include "shell/core/app.hpp"
#include "shell/core/dispatch.hpp"
#include "shell/core/guards.hpp"
#include "shell/core/later_steps.hpp"
#include "shell/core/panic.hpp"
#include "shell/deeplink/deeplink.hpp"
#include "shell/fmx/listing.hpp"
#include "shell/fmx/receive.hpp"
#include "shell/fmx/send.hpp"
#include "shell/problem/package.hpp"
#include "shell/problem/saves.hpp"
#include "shell/rec/rec.hpp"
#include "shell/thumbs/thumbs.hpp"
#include "shell/updater/update_commands.hpp"

namespace pontra::commands {

void register_commands(Registry& reg) {
  register_constant_commands(reg);
  register_guard_commands(reg);
  register_ink_commands(reg);
  register_trust_commands(reg);
  register_session_control_commands(reg);
  register_session_answer_commands(reg);
  register_viewer_window_commands(reg);
  register_status_network_commands(reg);
  register_settings_commands(reg);
  register_service_security_commands(reg);
  register_access_commands(reg);
  register_unattended_commands(reg);
  register_account_commands(reg);
  register_device_commands(reg);
  register_secret_commands(reg);
  register_passkey_commands(reg);
  register_journal_commands(reg);
  register_finance_commands(reg);
  register_bitlocker_commands(reg);
  register_updater_commands(reg);
  register_invite_commands(reg);
  deeplink::register_deep_link_commands(reg);
  register_desktop_commands(reg);
  clipx::register_clipx_offer_commands(reg);
  clipx::register_clipx_text_image_commands(reg);
  clipx::register_clipx_receive_commands(reg);
  fmx::register_fmx_receive_commands(reg);
  fmx::register_fmx_send_commands(reg);
  fmx::register_fmx_listing_commands(reg);
  thumbs::register_thumb_commands(reg);
  problem::register_report_file_commands(reg);
  problem::register_problem_commands(reg);
  rec::register_rec_commands(reg);
}

}  // namespace pontra::commands

namespace pontra::app {

void invoke_handler(App& app, ui::CommandTable& commands) {
  commands::Registry reg(commands, {&app, &commands::control_cells(), &util::system_clock()});
  commands::register_commands(reg);
  if (auto ok = reg.finish(); !ok) panic(ok.error().message);
}

}  // namespace pontra::app
