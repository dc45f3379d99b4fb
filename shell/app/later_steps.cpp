#include "shell/app/later_steps.hpp"

#include <system_error>

#include "engine/privacy/blank.hpp"
#include "engine/privacy/settings.hpp"
#include "engine/rt/async.hpp"

namespace pontra::app {

int tool_runner_main(std::string_view) { return 2; }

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

}  // namespace pontra::app
