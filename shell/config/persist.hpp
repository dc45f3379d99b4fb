#pragma once

// The settings while the program runs: the one `Config` behind its own lock, saving it after a change and handing
// its host-relevant part to the running host service.

#include <filesystem>
#include <functional>
#include <mutex>
#include <utility>

#include "engine/util/json_value.hpp"
#include "shell/config/config.hpp"

namespace pontra::config {

// The process's settings record behind one mutex. Callers change it inside `with` and never wait there.
class SettingsCell {
 public:
  explicit SettingsCell(Config initial) : config_(std::move(initial)) {}
  SettingsCell(const SettingsCell&) = delete;
  SettingsCell& operator=(const SettingsCell&) = delete;

  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(config_);
  }
  Config copy() const {
    std::lock_guard lock(mu_);
    return config_;
  }

 private:
  mutable std::mutex mu_;
  Config config_;
};

// The access guard's approval of the current settings as the state in `access.json` (it keeps the approved
// account value itself).
using ApproveAccess = std::function<void(const std::filesystem::path& dir, const Config& config)>;

// Hands the host settings object to the running host service without waiting; does nothing when none runs.
// It takes the host-handle lock itself.
using SendHostSettings = std::function<void(json::Value settings)>;

// {"name","record_auto","mask_passwords","allow_own_device_files","keep_awake"}, the fourth the negation of
// `ask_own_device_files`.
json::Value host_settings_object(const Config& config);

// Under the settings lock, for the whole save: `save_config` into `dir`, then `approve`. Two saves therefore never
// interleave and no change lands between the files. Failures are not reported.
void persist_settings(SettingsCell& settings, const std::filesystem::path& dir, const ApproveAccess& approve);

// Builds the host settings object under the settings lock and releases it before `send` runs, so the settings
// lock and the host-handle lock are never held together.
void config_snapshot(SettingsCell& settings, const SendHostSettings& send);

}  // namespace pontra::config
