#include "shell/access_guard/weakening.hpp"

#include <algorithm>
#include <functional>
#include <string_view>

namespace pontra::access_guard {
namespace {

using config::Access;

bool weakened_off(bool approved, bool current) { return approved && !current; }
bool weakened_on(bool approved, bool current) { return !approved && current; }

bool holds(const std::vector<std::string>& list, const std::string& entry) {
  return std::find(list.begin(), list.end(), entry) != list.end();
}

// One row of the test: the label, when the current record weakens the approved one, and what the revert copies.
struct Row {
  std::string_view label;
  std::function<bool(const Access& a, const Access& c)> weakened;
  std::function<void(const Access& a, Access& out)> revert;
};

const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      {"unatt.title", [](const Access& a, const Access& c) { return c.password && a.password != c.password; },
       [](const Access& a, Access& out) { out.password = a.password; }},
      {"allow.title",
       [](const Access& a, const Access& c) {
         if (a.allow.empty()) return false;
         return c.allow.empty() ||
                std::any_of(c.allow.begin(), c.allow.end(), [&](const std::string& e) { return !holds(a.allow, e); });
       },
       [](const Access& a, Access& out) { out.allow = a.allow; }},
      {"access.account",
       [](const Access& a, const Access& c) {
         const std::optional<AccountFields> current = account_fields(c.account);
         return current && current != account_fields(a.account);
       },
       [](const Access& a, Access& out) { out.account = a.account; }},
      {"sec.own_devices", [](const Access& a, const Access& c) { return weakened_off(a.ask_own_devices, c.ask_own_devices); },
       [](const Access& a, Access& out) { out.ask_own_devices = a.ask_own_devices; }},
      {"sec.own_files",
       [](const Access& a, const Access& c) { return weakened_off(a.ask_own_device_files, c.ask_own_device_files); },
       [](const Access& a, Access& out) { out.ask_own_device_files = a.ask_own_device_files; }},
      {"sec.cam_unattended",
       [](const Access& a, const Access& c) { return weakened_on(a.camera_unattended, c.camera_unattended); },
       [](const Access& a, Access& out) { out.camera_unattended = a.camera_unattended; }},
      {"idp.invite_only", [](const Access& a, const Access& c) { return weakened_off(a.invite_only, c.invite_only); },
       [](const Access& a, Access& out) { out.invite_only = a.invite_only; }},
      {"net.upnp", [](const Access& a, const Access& c) { return weakened_on(a.upnp, c.upnp); },
       [](const Access& a, Access& out) { out.upnp = a.upnp; }},
      {"net.port", [](const Access& a, const Access& c) { return c.direct_port != 0 && c.direct_port != a.direct_port; },
       [](const Access& a, Access& out) { out.direct_port = a.direct_port; }},
      {"conn.server", [](const Access& a, const Access& c) { return c.signal_url != a.signal_url; },
       [](const Access& a, Access& out) { out.signal_url = a.signal_url; }},
      {"clip.sync",
       [](const Access& a, const Access& c) {
         if (!c.clip_sync) return false;
         return !a.clip_sync || c.clip_dir != a.clip_dir;
       },
       [](const Access& a, Access& out) {
         out.clip_sync = a.clip_sync;
         out.clip_dir = a.clip_dir;
       }},
      {"rec.auto", [](const Access& a, const Access& c) { return weakened_off(a.record_auto, c.record_auto); },
       [](const Access& a, Access& out) { out.record_auto = a.record_auto; }},
      {"privacy.always", [](const Access& a, const Access& c) { return weakened_off(a.mask_passwords, c.mask_passwords); },
       [](const Access& a, Access& out) { out.mask_passwords = a.mask_passwords; }},
      {"privacy.own", [](const Access& a, const Access& c) { return weakened_off(a.mask_own, c.mask_own); },
       [](const Access& a, Access& out) { out.mask_own = a.mask_own; }},
      {"fin.set",
       [](const Access& a, const Access& c) { return weakened_off(a.finance_protection, c.finance_protection); },
       [](const Access& a, Access& out) { out.finance_protection = a.finance_protection; }},
      {"fin.set_own", [](const Access& a, const Access& c) { return weakened_off(a.finance_own, c.finance_own); },
       [](const Access& a, Access& out) { out.finance_own = a.finance_own; }},
      {"net.relay_server", [](const Access& a, const Access& c) { return !c.relay.empty() && c.relay != a.relay; },
       [](const Access& a, Access& out) { out.relay = a.relay; }},
      {"rec.dir", [](const Access& a, const Access& c) { return c.record_dir && c.record_dir != a.record_dir; },
       [](const Access& a, Access& out) { out.record_dir = a.record_dir; }},
      {"idp.hide_id", [](const Access& a, const Access& c) { return weakened_off(a.hide_id, c.hide_id); },
       [](const Access& a, Access& out) { out.hide_id = a.hide_id; }},
  };
  return table;
}

}  // namespace

std::optional<AccountFields> account_fields(const json::Value& account) {
  if (!account.is_object()) return std::nullopt;
  if (const json::Value* out = account.find("logged_out"); out && out->as_bool() == true) return std::nullopt;
  AccountFields fields;
  if (const json::Value* hash = account.find("account_hash"); hash && hash->is_string()) {
    fields.account_hash = std::string(*hash->as_string());
  }
  if (const json::Value* pub = account.find("account_pub"); pub && pub->is_string()) {
    fields.account_pub = std::string(*pub->as_string());
  }
  if (!fields.account_hash && !fields.account_pub) return std::nullopt;
  return fields;
}

std::vector<std::string> access_change_labels(const config::Access& approved, const config::Access& current) {
  std::vector<std::string> labels;
  for (const Row& row : rows()) {
    if (row.weakened(approved, current)) labels.emplace_back(row.label);
  }
  return labels;
}

config::Access revert_weakening(const config::Access& approved, const config::Access& current) {
  config::Access out = current;
  for (const Row& row : rows()) {
    if (row.weakened(approved, current)) row.revert(approved, out);
  }
  return out;
}

}  // namespace pontra::access_guard
