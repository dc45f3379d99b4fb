#include "shell/config/page_records.hpp"

#include "engine/util/json_reader.hpp"

namespace pontra::config {
namespace {

using json::required;

// The eleven flags in their fixed order; `first_required` of them are required.
template <class P>
Result<P> read_flags(const json::Value& v, std::string_view name, int first_required, P defaults,
                     json::Form form = json::Form::object) {
  P p = defaults;
  json::Record rec(v, name, form);
  int n = 0;
  auto flag = [&](std::string_view key, bool& out) {
    rec.field(key, out, n++ < first_required ? json::Presence::required : json::Presence::defaulted);
  };
  flag("input", p.input);
  flag("clipboard", p.clipboard);
  flag("files", p.files);
  flag("files_from_host", p.files_from_host);
  flag("audio", p.audio);
  flag("restart", p.restart);
  flag("diag", p.diag);
  flag("recording", p.recording);
  flag("modules", p.modules);
  flag("draw", p.draw);
  flag("files_browse", p.files_browse);
  return rec.finish(std::move(p));
}

Result<session::Permissions> read_invite_permissions(const json::Value& v) {
  return read_flags(v, "Permissions", 8, session::Permissions{});
}

}  // namespace

Result<ConfigPatch> read_config_patch(const json::Value& v) {
  ConfigPatch p;
  json::Record rec(v, "ConfigPatch");
  rec.field("name", p.name)
      .field("signal_url", p.signal_url)
      .field("force_relay", p.force_relay)
      .field("ask_own_devices", p.ask_own_devices)
      .field("mask_passwords", p.mask_passwords)
      .field("mask_own", p.mask_own)
      .field("finance_protection", p.finance_protection)
      .field("finance_own", p.finance_own)
      .field("ask_own_device_files", p.ask_own_device_files)
      .field("openh264", p.openh264)
      .field("record_auto", p.record_auto)
      .field("keep_awake", p.keep_awake)
      .field("console", p.console)
      .field("camera_unattended", p.camera_unattended)
      .field("clip_sync", p.clip_sync)
      .field("clip_dir", p.clip_dir)
      .field("idle_minutes", p.idle_minutes)
      .field("lock_on_end", p.lock_on_end)
      .field("session_frame", p.session_frame)
      .field("invite_only", p.invite_only)
      .field("hide_id", p.hide_id)
      .field("upnp", p.upnp)
      .field("direct_port", p.direct_port)
      .field("relay", p.relay);
  return rec.finish(std::move(p));
}

void apply_config_patch(const ConfigPatch& p, Config& c) {
  auto set = [](const auto& from, auto& to) {
    if (from) to = *from;
  };
  set(p.name, c.name);
  set(p.signal_url, c.signal_url);
  set(p.force_relay, c.force_relay);
  set(p.ask_own_devices, c.ask_own_devices);
  set(p.mask_passwords, c.mask_passwords);
  set(p.mask_own, c.mask_own);
  set(p.finance_protection, c.finance_protection);
  set(p.finance_own, c.finance_own);
  set(p.ask_own_device_files, c.ask_own_device_files);
  set(p.openh264, c.openh264);
  set(p.record_auto, c.record_auto);
  set(p.keep_awake, c.keep_awake);
  set(p.console, c.console);
  set(p.camera_unattended, c.camera_unattended);
  set(p.clip_sync, c.clip_sync);
  set(p.clip_dir, c.clip_dir);
  set(p.idle_minutes, c.idle_minutes);
  set(p.lock_on_end, c.lock_on_end);
  set(p.session_frame, c.session_frame);
  set(p.invite_only, c.invite_only);
  set(p.hide_id, c.hide_id);
  set(p.upnp, c.upnp);
  set(p.direct_port, c.direct_port);
  set(p.relay, c.relay);
}

Result<session::Perm> read_consent_perm(const json::Value& v) {
  session::Perm defaults;
  defaults.diag = true;
  return read_flags(v, "Perm", 2, defaults, json::Form::object_or_array);
}

Result<LocalInvite> read_local_invite(const json::Value& v) {
  LocalInvite inv;
  json::Record rec(v, "LocalInvite");
  rec.field("invite_id", inv.invite_id, required)
      .field("perm", inv.perm, read_invite_permissions, required)
      .field("session_limit_secs", inv.session_limit_secs)
      .field("require_accept", inv.require_accept, required)
      .field("expires_at", inv.expires_at)
      .field("unattended", inv.unattended)
      .field("require_pin", inv.require_pin)
      .field("viewer_key", inv.viewer_key)
      .field("created_at", inv.created_at);
  return rec.finish(std::move(inv));
}

Result<OwnerSig> read_owner_sig(const json::Value& v) {
  OwnerSig s;
  json::Record rec(v, "OwnerSig");
  rec.field("payload", s.payload, required).field("sig", s.sig, required);
  return rec.finish(std::move(s));
}

Result<RelayInfo> read_relay_info(const json::Value& v) {
  RelayInfo r;
  json::Record rec(v, "RelayInfo");
  rec.field("id", r.id, required).field("name", r.name).field("urls", r.urls);
  return rec.finish(std::move(r));
}

Result<std::vector<RelayInfo>> read_relay_list(const json::Value& v) { return json::list_of(read_relay_info)(v); }

Result<std::vector<TransferItem>> read_transfer_items(const json::Value& v) {
  return json::list_of([](const json::Value& e) -> Result<TransferItem> {
    TransferItem item;
    json::Record rec(e, "Item");
    rec.field("i", item.i, required).field("path", item.path, required).field("size", item.size).field("dir", item.dir);
    return rec.finish(std::move(item));
  })(v);
}

}  // namespace pontra::config
