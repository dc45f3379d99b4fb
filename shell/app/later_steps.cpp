#include "shell/app/later_steps.hpp"

#include <system_error>

#include "engine/privacy/blank.hpp"
#include "engine/privacy/settings.hpp"
#include "engine/rt/async.hpp"

namespace pontra::app {

int tool_runner_main(std::string_view) { return 2; }

void enable_notifications(App&) {}
void enable_deep_link_scheme(App&) {}
void enable_updater(App&) {}
void enable_process_control(App&) {}
void enable_autostart(App&) {}

void appinfo_init(std::string_view, const std::filesystem::path& data_dir) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  // A wallpaper hidden by an earlier run that ended without restoring it.
  privacy::wallpaper_restore(data_dir);
}

Result<std::uint64_t> finance_list_update(std::string_view payload, std::string_view sig, std::string_view kid) {
  return privacy::finance_list_update(payload, sig, kid);
}

std::vector<std::string> startup_deep_links(App&) { return {}; }
void handle_deep_link(App&, std::string_view) {}
void register_deep_link_listener(App&) {}
void deep_link_new_url(App&, const std::string&) {}

void register_global_shortcuts(App&) {}
Result<void> create_tray(App&) { return {}; }
void spawn_update_task(App&) {}
Result<void> update_run(App&) { return {}; }
void sync_autostart(bool) {}

void reload_config_from_cli(App&) {}

void rec_finish_window(std::string_view) {}

}  // namespace pontra::app
