#include "engine/appinfo/appinfo.hpp"

#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>

#include "engine/appinfo/panic_hook.hpp"
#include "engine/log/log.hpp"
#include "engine/privacy/blank.hpp"
#include "engine/tools/leftover.hpp"

namespace pontra::appinfo {
namespace {

constexpr std::string_view kLog = "krv_core::appinfo";

struct Slots {
  std::shared_mutex version_mu;
  std::optional<std::string> version;
  std::shared_mutex dir_mu;
  std::optional<std::filesystem::path> data_dir;
  std::once_flag duties_once;
  std::once_flag hook_once;
  std::mutex duties_mu;
  StartupDuties duties;
};

Slots& slots() {
  static Slots* s = new Slots;  // read by threads that may outlive the exit's destructors
  return *s;
}

StartupDuties default_duties() {
  return StartupDuties{
      [](const std::filesystem::path& dir) { privacy::wallpaper_restore(dir); },
      [] { std::thread(tools::leftover_cleanup).detach(); },
  };
}

void install_engine_hook() {
  PanicHook previous = take_panic_hook();
  set_panic_hook([previous = std::move(previous)](const PanicInfo& info) {
    log::error(kLog, "panika: {} - przywracam tryby monitorow", describe(info));
    if (previous) previous(info);
  });
}

}  // namespace

void set_startup_duties(StartupDuties duties) {
  std::lock_guard lock(slots().duties_mu);
  slots().duties = std::move(duties);
}

void appinfo_init(std::string_view version, const std::filesystem::path& data_dir) {
  Slots& s = slots();
  {
    std::unique_lock lock(s.version_mu);
    s.version = std::string(version);
  }
  if (data_dir.empty()) {
    std::unique_lock lock(s.dir_mu);
    s.data_dir.reset();
    return;
  }
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  {
    std::unique_lock lock(s.dir_mu);
    s.data_dir = data_dir;
  }
  std::call_once(s.duties_once, [&] {
    StartupDuties duties;
    {
      std::lock_guard lock(s.duties_mu);
      duties = s.duties;
    }
    const StartupDuties fallback = default_duties();
    (duties.wallpaper_restore ? duties.wallpaper_restore : fallback.wallpaper_restore)(data_dir);
    (duties.start_cleanup ? duties.start_cleanup : fallback.start_cleanup)();
  });
  std::call_once(s.hook_once, install_engine_hook);
}

std::optional<std::filesystem::path> appinfo_data_dir() {
  std::shared_lock lock(slots().dir_mu);
  return slots().data_dir;
}

std::string app_version() {
  std::shared_lock lock(slots().version_mu);
  return slots().version.value_or(std::string(kDefaultVersion));
}

}  // namespace pontra::appinfo
