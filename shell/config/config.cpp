#include "shell/config/config.hpp"

#include <utility>

#include "engine/util/json.hpp"

namespace pontra::config {
namespace {

constexpr std::string_view kLegacyPassword = "unattended_password";

// One list of the fields serves the reader and the writer, so the two cannot drift apart. `C` is Config or
// const Config; `f(key, field, presence)`.
template <class C, class F>
void each_config_field(C& c, F&& f) {
  using json::Presence;
  constexpr Presence opt = Presence::defaulted;
  f("device_id", c.device_id, opt);
  f("device_key", c.device_key, Presence::required);
  f("name", c.name, Presence::required);
  f("name_pending", c.name_pending, opt);
  f("unattended_password_hash", c.unattended_password_hash, opt);
  f(kLegacyPassword, c.unattended_password, opt);
  f("signal_url", c.signal_url, Presence::required);
  f("force_relay", c.force_relay, opt);
  f("force_relay_since", c.force_relay_since, opt);
  f("openh264", c.openh264, opt);
  f("scam_warning_seen", c.scam_warning_seen, opt);
  f("autostart", c.autostart, opt);
  f("ask_own_devices", c.ask_own_devices, opt);
  f("mask_passwords", c.mask_passwords, opt);
  f("mask_own", c.mask_own, opt);
  f("finance_protection", c.finance_protection, opt);
  f("finance_own", c.finance_own, opt);
  f("ask_own_device_files", c.ask_own_device_files, opt);
  f("keep_awake", c.keep_awake, opt);
  f("console", c.console, opt);
  f("camera_unattended", c.camera_unattended, opt);
  f("clip_sync", c.clip_sync, opt);
  f("clip_dir", c.clip_dir, opt);
  f("unattended_hosts", c.unattended_hosts, opt);
  f("record_auto", c.record_auto, opt);
  f("record_dir", c.record_dir, opt);
  f("unattended_allow", c.unattended_allow, opt);
  f("invite_only", c.invite_only, opt);
  f("hide_id", c.hide_id, opt);
  f("upnp", c.upnp, opt);
  f("direct_port", c.direct_port, opt);
  f("relay", c.relay, opt);
  f("idle_minutes", c.idle_minutes, opt);
  f("lock_on_end", c.lock_on_end, opt);
  f("session_frame", c.session_frame, opt);
  f("access_guard", c.access_guard, opt);
}

template <class A, class F>
void each_access_field(A& a, F&& f) {
  f("password", a.password);
  f("allow", a.allow);
  f("ask_own_devices", a.ask_own_devices);
  f("ask_own_device_files", a.ask_own_device_files);
  f("camera_unattended", a.camera_unattended);
  f("invite_only", a.invite_only);
  f("upnp", a.upnp);
  f("direct_port", a.direct_port);
  f("signal_url", a.signal_url);
  f("clip_sync", a.clip_sync);
  f("clip_dir", a.clip_dir);
  f("record_auto", a.record_auto);
  f("mask_passwords", a.mask_passwords);
  f("mask_own", a.mask_own);
  f("finance_protection", a.finance_protection);
  f("finance_own", a.finance_own);
  f("relay", a.relay);
  f("record_dir", a.record_dir);
  f("hide_id", a.hide_id);
  f("unattended_hosts", a.unattended_hosts);
  f("account", a.account);
}

// Both files are a few kilobytes; "the same key twice" is refused anywhere in them, as for identity.json.
json::ReadOptions file_options() {
  json::ReadOptions options;
  options.max_bytes = 1024 * 1024;
  options.unique_keys = true;
  return options;
}

std::string write_config(const Config& config, json::Style style) {
  json::Writer w(style, 2048);
  w.begin_object();
  each_config_field(config, [&](std::string_view key, const auto& field, json::Presence) {
    if (key != kLegacyPassword) w.member(key, field);
  });
  w.end_object();
  return std::move(w).take();
}

}  // namespace

std::string config_to_pretty_json(const Config& config) { return write_config(config, json::Style::pretty); }
std::string config_to_compact_json(const Config& config) { return write_config(config, json::Style::compact); }

Result<Config> config_from_json(std::string_view text) {
  auto value = json::parse(text, file_options());
  if (!value) return fail(std::move(value).error());
  Config config;
  json::Record rec(*value, "Config");
  each_config_field(
      config, [&](std::string_view key, auto& field, json::Presence presence) { rec.field(key, field, presence); });
  return rec.finish(std::move(config));
}

std::string access_to_json(const Access& access) {
  json::Writer w(json::Style::pretty, 1024);
  w.begin_object();
  each_access_field(access, [&](std::string_view key, const auto& field) { w.member(key, field); });
  w.end_object();
  return std::move(w).take();
}

Result<Access> access_from_json(std::string_view text) {
  auto value = json::parse(text, file_options());
  if (!value) return fail(std::move(value).error());
  Access access;
  json::Record rec(*value, "Access");
  each_access_field(access, [&](std::string_view key, auto& field) { rec.field(key, field); });
  return rec.finish(std::move(access));
}

Access access_from_config(const Config& c, json::Value account) {
  Access a;
  a.password = c.unattended_password_hash;
  a.allow = c.unattended_allow;
  a.ask_own_devices = c.ask_own_devices;
  a.ask_own_device_files = c.ask_own_device_files;
  a.camera_unattended = c.camera_unattended;
  a.invite_only = c.invite_only;
  a.upnp = c.upnp;
  a.direct_port = c.direct_port;
  a.signal_url = c.signal_url;
  a.clip_sync = c.clip_sync;
  a.clip_dir = c.clip_dir;
  a.record_auto = c.record_auto;
  a.mask_passwords = c.mask_passwords;
  a.mask_own = c.mask_own;
  a.finance_protection = c.finance_protection;
  a.finance_own = c.finance_own;
  a.relay = c.relay;
  a.record_dir = c.record_dir;
  a.hide_id = c.hide_id;
  a.unattended_hosts = c.unattended_hosts;
  a.account = std::move(account);
  return a;
}

void apply_access(const Access& a, Config& c) {
  c.unattended_password_hash = a.password;
  c.unattended_allow = a.allow;
  c.ask_own_devices = a.ask_own_devices;
  c.ask_own_device_files = a.ask_own_device_files;
  c.camera_unattended = a.camera_unattended;
  c.invite_only = a.invite_only;
  c.upnp = a.upnp;
  c.direct_port = a.direct_port;
  c.signal_url = a.signal_url;
  c.clip_sync = a.clip_sync;
  c.clip_dir = a.clip_dir;
  c.record_auto = a.record_auto;
  c.mask_passwords = a.mask_passwords;
  c.mask_own = a.mask_own;
  c.finance_protection = a.finance_protection;
  c.finance_own = a.finance_own;
  c.relay = a.relay;
  c.record_dir = a.record_dir;
  c.hide_id = a.hide_id;
  c.unattended_hosts = a.unattended_hosts;
}

ClipDirections clip_dir_check(const Config& config) {
  if (!config.clip_sync) return {false, false};
  if (config.clip_dir == "to_remote") return {true, false};
  if (config.clip_dir == "to_me") return {false, true};
  return {true, true};
}

}  // namespace pontra::config
