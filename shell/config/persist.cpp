#include "shell/config/persist.hpp"

#include "shell/config/store.hpp"

namespace pontra::config {

json::Value host_settings_object(const Config& config) {
  json::Value v = json::Value::object();
  v.add("name", config.name);
  v.add("record_auto", config.record_auto);
  v.add("mask_passwords", config.mask_passwords);
  v.add("allow_own_device_files", !config.ask_own_device_files);
  v.add("keep_awake", config.keep_awake);
  return v;
}

void persist_settings(SettingsCell& settings, const std::filesystem::path& dir, const ApproveAccess& approve) {
  settings.with([&](const Config& config) {
    save_config(config, dir);
    if (approve) approve(dir, config);
  });
}

void config_snapshot(SettingsCell& settings, const SendHostSettings& send) {
  json::Value object = settings.with([](const Config& config) { return host_settings_object(config); });
  if (send) send(std::move(object));
}

}  // namespace pontra::config
