#include "shell/core/later_steps.hpp"

#include "engine/appinfo/appinfo.hpp"
#include "engine/privacy/settings.hpp"
#include "engine/rt/async.hpp"
#include "engine/tools/status.hpp"

namespace pontra::app {

int tool_runner_main(std::string_view dir) { return tools::tool_runner_main(std::filesystem::path(dir)); }

void enable_autostart(App&) {}

void appinfo_init(std::string_view version, const std::filesystem::path& data_dir) {
  appinfo::appinfo_init(version, data_dir);
}

Result<std::uint64_t> finance_list_update(std::string_view payload, std::string_view sig, std::string_view kid) {
  return privacy::finance_list_update(payload, sig, kid);
}

}  // namespace pontra::app
