#include "appconfig/access.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "appconfig/hosts.hpp"
#include "engine/util/text.hpp"

namespace pontra::appconfig {
namespace {

// The grants of set "default": the shell's default grants of its core groups, all of http and notification,
// and the window operations the pages of the main, viewer, consent and banking windows need.
constexpr std::string_view kDefaultOperations[] = {
    // app
    "app|bundle_type",
    "app|identifier",
    "app|name",
    "app|register_listener",
    "app|remove_listener",
    "app|supports_multiple_windows",
    "app|kesto_version",
    "app|version",
    // event
    "event|emit",
    "event|emit_to",
    "event|listen",
    "event|unlisten",
    // http
    "http|fetch",
    "http|fetch_cancel",
    "http|fetch_cancel_body",
    "http|fetch_read_body",
    "http|fetch_send",
    // image
    "image|from_bytes",
    "image|from_path",
    "image|new",
    "image|rgba",
    "image|size",
    // menu
    "menu|append",
    "menu|create_default",
    "menu|get",
    "menu|insert",
    "menu|is_checked",
    "menu|is_enabled",
    "menu|items",
    "menu|new",
    "menu|popup",
    "menu|prepend",
    "menu|remove",
    "menu|remove_at",
    "menu|set_accelerator",
    "menu|set_as_app_menu",
    "menu|set_as_help_menu_for_nsapp",
    "menu|set_as_window_menu",
    "menu|set_as_windows_menu_for_nsapp",
    "menu|set_checked",
    "menu|set_enabled",
    "menu|set_icon",
    "menu|set_text",
    "menu|text",
    // notification
    "notification|batch",
    "notification|cancel",
    "notification|check_permissions",
    "notification|create_channel",
    "notification|delete_channel",
    "notification|get_active",
    "notification|get_pending",
    "notification|is_permission_granted",
    "notification|list_channels",
    "notification|notify",
    "notification|permission_state",
    "notification|register_action_types",
    "notification|register_listener",
    "notification|remove_active",
    "notification|remove_listener",
    "notification|request_permission",
    "notification|show",
    // path
    "path|basename",
    "path|dirname",
    "path|extname",
    "path|is_absolute",
    "path|join",
    "path|normalize",
    "path|resolve",
    "path|resolve_directory",
    // resources
    "resources|close",
    // tray
    "tray|get_by_id",
    "tray|new",
    "tray|remove_by_id",
    "tray|set_icon",
    "tray|set_icon_as_template",
    "tray|set_icon_with_as_template",
    "tray|set_menu",
    "tray|set_show_menu_on_left_click",
    "tray|set_temp_dir_path",
    "tray|set_title",
    "tray|set_tooltip",
    "tray|set_visible",
    // webview
    "webview|get_all_webviews",
    "webview|internal_toggle_devtools",
    "webview|webview_position",
    "webview|webview_size",
    // window
    "window|activity_name",
    "window|available_monitors",
    "window|close",
    "window|current_monitor",
    "window|cursor_position",
    "window|get_all_windows",
    "window|inner_position",
    "window|inner_size",
    "window|internal_toggle_maximize",
    "window|is_always_on_top",
    "window|is_closable",
    "window|is_decorated",
    "window|is_enabled",
    "window|is_focused",
    "window|is_fullscreen",
    "window|is_maximizable",
    "window|is_maximized",
    "window|is_minimizable",
    "window|is_minimized",
    "window|is_resizable",
    "window|is_visible",
    "window|monitor_from_point",
    "window|outer_position",
    "window|outer_size",
    "window|primary_monitor",
    "window|scale_factor",
    "window|scene_identifier",
    "window|set_badge_count",
    "window|set_decorations",
    "window|set_focus",
    "window|set_fullscreen",
    "window|set_min_size",
    "window|set_position",
    "window|set_shadow",
    "window|set_size",
    "window|set_skip_taskbar",
    "window|set_title",
    "window|start_dragging",
    "window|theme",
    "window|title",
};

constexpr std::string_view kEventOperations[] = {"event|emit", "event|emit_to", "event|listen", "event|unlisten"};

// The http operations carry their own scope numbers, in this order.
constexpr std::pair<std::string_view, std::uint64_t> kHttpScopes[] = {
    {"http|fetch", 1},           {"http|fetch_cancel", 2},      {"http|fetch_send", 3},
    {"http|fetch_read_body", 4}, {"http|fetch_cancel_body", 5},
};

// The application commands of each window: exactly those its page's modules call, so a page made to run foreign
// script still cannot reach another window's commands (the viewer's key store and signatures, the consent
// answers). A command no page calls is in no set. Each list is sorted.

// The consent window of a session.
constexpr std::string_view kConsentCommands[] = {
    "accept",
    "answer_bitlocker_key",
    "answer_file_request",
    "answer_module_request",
    "answer_trust_request",
    "bitlocker_key_save",
    "bitlocker_key_take",
    "camera_frame",
    "camera_stop",
    "cancel_lock_after",
    "cancel_transfer",
    "close_console",
    "debug_log",
    "disable_input_guard",
    "end",
    "end_and_revoke",
    "get_config",
    "get_session",
    "host_record",
    "key_screen_guard",
    "linux_status",
    "list_windows",
    "mask_window",
    "reject",
    "remote_input_active",
    "report_scam",
    "send_chat",
    "session_epoch",
    "set_permission",
    "set_window_protected",
    "set_voice_volume",
    "stay_connected",
    "voice_mic_off",
};
// The banking warning.
constexpr std::string_view kFinanceCommands[] = {
    "debug_log",
    "finance_show",
};
// The help pop-up.
constexpr std::string_view kHelpPopupCommands[] = {
    "debug_log",
    "help_popup_close",
    "help_popup_open",
};
// Drawing overlays.
constexpr std::string_view kInkCommands[] = {
    "debug_log",
    "ink_idle",
    "ink_ready",
};
// The main window.
constexpr std::string_view kMainCommands[] = {
    "about_info",
    "access_pending",
    "access_resolve",
    "account_change_blocked",
    "account_status",
    "active_sessions",
    "block_device",
    "blocked_list",
    "clip_write",
    "debug_log",
    "end",
    "forget_invite",
    "get_config",
    "get_status",
    "help_ticket",
    "host_confirm_account",
    "host_identity_pub",
    "host_pin_account_key",
    "host_set_alias",
    "host_unpin_account",
    "installed_app",
    "invite_api",
    "journal_list",
    "journal_read",
    "linux_open_users",
    "linux_status",
    "net_status",
    "open_https",
    "open_installed_app",
    "open_invite_link",
    "open_logs",
    "open_os_settings",
    "open_page",
    "open_viewer",
    "os_permissions",
    "perm_wizard_open",
    "ping_relays",
    "problem_collect",
    "problem_open",
    "problem_save",
    "rec_dir",
    "rec_file_info",
    "rec_list",
    "rec_open_dir",
    "rec_pick_dir",
    "rec_play",
    "rec_reveal",
    "recovery_key_save",
    "register_invite",
    "release_notes",
    "report_abuse",
    "report_pdf",
    "rtc_bridge_ready",
    "secret_get",
    "security_sync",
    "set_autostart",
    "set_config",
    "set_password",
    "set_tray_texts",
    "set_unattended_allow",
    "set_update_notice",
    "take_pending_help",
    "take_pending_invite",
    "take_pending_login",
    "thumb_del",
    "thumbs_all",
    "thumbs_clear",
    "trusted_list",
    "trusted_revoke",
    "unblock_device",
    "unreadable_lists",
    "update_check_now",
    "update_install_now",
    "update_status",
    "vpn_route",
};
// The permission wizard.
constexpr std::string_view kWizardCommands[] = {
    "app_restart", "debug_log", "linux_request_consent", "linux_status", "perm_wizard_place",
};
// Viewer windows.
constexpr std::string_view kViewerCommands[] = {
    "alias_check",
    "alias_pin",
    "capture_keys",
    "clip_read",
    "clip_write",
    "clipx_demo",
    "clipx_files",
    "clipx_image_get",
    "clipx_image_set",
    "clipx_pick",
    "clipx_pick_free",
    "clipx_pick_list",
    "clipx_read",
    "clipx_read_sha",
    "clipx_recv_begin",
    "clipx_recv_cancel",
    "clipx_recv_chunk",
    "clipx_recv_done",
    "clipx_recv_file_end",
    "clipx_reveal",
    "clipx_stamp",
    "cursor_screen",
    "debug_log",
    "fmx_discard",
    "fmx_have",
    "fmx_list",
    "fmx_read",
    "fmx_read_sha",
    "fmx_recv_begin",
    "fmx_recv_cancel",
    "fmx_recv_chunk",
    "fmx_recv_done",
    "fmx_reveal",
    "fmx_seg",
    "fmx_seg_end",
    "fmx_send_begin",
    "fmx_send_free",
    "fmx_send_pick",
    "host_repin",
    "host_verify",
    "journal_append",
    "pake_confirmed",
    "pake_respond",
    "rec_play",
    "rec_push",
    "rec_start",
    "rec_stop",
    "recovery_key_save",
    "report_save",
    "rtc_bridge_ready",
    "rtc_bridge_url",
    "screenshot_save",
    "secret_del",
    "secret_get",
    "secret_set",
    "sign_offer",
    "take_viewer_message",
    "take_viewer_password",
    "take_viewer_ticket",
    "thumb_save",
    "trusted_proof",
    "viewer_identity",
    "viewer_live",
    "viewer_pub",
    "viewer_ready",
    "window_paints",
};

constexpr std::pair<std::string_view, std::span<const std::string_view>> kWindowCommands[] = {
    {"accept-*", kConsentCommands}, {"finance-*", kFinanceCommands}, {"help-popup", kHelpPopupCommands},
    {"ink-*", kInkCommands},        {"main", kMainCommands},         {"permwiz", kWizardCommands},
    {"viewer-*", kViewerCommands},
};

std::string full_name(std::string_view short_name) { return fmt::format("plugin:{}", short_name); }

bool matches(const Grant& g, std::string_view window, std::string_view webview, const PageOrigin& origin) {
  if (g.local_only && !origin.local) return false;
  const bool by_window =
      std::any_of(g.windows.begin(), g.windows.end(), [&](const std::string& p) { return glob_match(p, window); });
  const bool by_webview =
      std::any_of(g.webviews.begin(), g.webviews.end(), [&](const std::string& p) { return glob_match(p, webview); });
  return by_window || by_webview;
}

Error not_allowed(std::string_view name) { return Error(fmt::format("Command {} not allowed by ACL", name)); }

bool is_dot_segment(std::string_view seg) {
  std::string s = util::ascii_lower(seg);
  auto strip = [&](std::string_view enc) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
      if (s.compare(i, enc.size(), enc) == 0) {
        out.push_back('.');
        i += enc.size();
      } else {
        out.push_back(s[i++]);
      }
    }
    return out;
  };
  s = strip("%2e");
  return s == "." || s == "..";
}

struct UrlParts {
  std::string scheme;
  std::string host;
  std::string port;
  std::string path;
  bool user = false;
};

std::optional<UrlParts> split_url(std::string_view url) {
  const auto colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  UrlParts u;
  u.scheme = util::ascii_lower(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 3);
  const auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (authority.find('@') != std::string_view::npos) u.user = true;
  if (const auto p = authority.rfind(':');
      p != std::string_view::npos && authority.find(']') == std::string_view::npos) {
    u.port = std::string(authority.substr(p + 1));
    authority = authority.substr(0, p);
  }
  u.host = util::ascii_lower(authority);
  u.path = std::string(rest.substr(0, rest.find_first_of("?#")));
  if (u.path.empty()) u.path.push_back('/');
  return u;
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text) noexcept {
  // Iterative matching with one back-track point: the last "*" seen.
  std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool url_pattern_match(std::string_view pattern, std::string_view url) {
  auto pat = split_url(pattern);
  auto got = split_url(url);
  if (!pat || !got || got->user) return false;
  if (got->scheme != pat->scheme || got->host != pat->host || got->host.empty()) return false;
  const std::string default_port = got->scheme == "https" ? "443" : got->scheme == "http" ? "80" : "";
  if (!got->port.empty() && got->port != default_port) return false;
  if (got->path.find('\\') != std::string::npos) return false;
  for (std::size_t i = 0; i <= got->path.size();) {
    const auto next = std::min(got->path.find('/', i), got->path.size());
    if (is_dot_segment(std::string_view(got->path).substr(i, next - i))) return false;
    i = next + 1;
  }
  if (!pat->path.empty() && pat->path.back() == '*') {
    return got->path.starts_with(std::string_view(pat->path).substr(0, pat->path.size() - 1));
  }
  return got->path == pat->path;
}

AccessPolicy AccessPolicy::build(std::span<const CommandSet> extra) {
  AccessPolicy policy;
  for (auto [window, commands] : kWindowCommands) {
    policy.command_sets_.push_back(CommandSet{std::string(window), {commands.begin(), commands.end()}});
  }
  policy.command_sets_.insert(policy.command_sets_.end(), extra.begin(), extra.end());
  for (CommandSet& set : policy.command_sets_) {
    std::sort(set.commands.begin(), set.commands.end());
    set.commands.erase(std::unique(set.commands.begin(), set.commands.end()), set.commands.end());
  }
  const std::vector<std::string> default_windows = {"accept-*", "finance-*", "main", "viewer-*"};
  // Sets are applied in the byte order of their identifiers, so an operation's grants come out in that order.
  for (std::string_view op : kDefaultOperations) {
    Grant g{default_windows, {}, true, std::nullopt};
    for (auto [name, scope] : kHttpScopes) {
      if (name == op) g.scope = scope;
    }
    policy.grants_[full_name(op)].push_back(std::move(g));
  }
  policy.grants_[full_name("window|set_size")].push_back(Grant{{"help-popup"}, {}, true, std::nullopt});
  for (std::string_view op : kEventOperations) {
    policy.grants_[full_name(op)].push_back(Grant{{"help-popup"}, {}, true, std::nullopt});
  }
  for (std::string_view op : kEventOperations) {
    policy.grants_[full_name(op)].push_back(Grant{{"ink-*"}, {}, true, std::nullopt});
  }

  const std::string product(product_host());
  const std::string maker(maker_host());
  Scope scope;
  scope.allow = {"https://" + product + "/api/*", "https://" + maker + "/remote/api/*", "https://" + product + "/i/*",
                 "https://" + maker + "/r/*"};
  for (auto [name, number] : kHttpScopes) policy.scopes_[number] = scope;
  return policy;
}

Result<std::vector<std::uint64_t>> AccessPolicy::check_operation(std::string_view operation, std::string_view window,
                                                                 std::string_view webview,
                                                                 const PageOrigin& origin) const {
  if (auto it = refusals_.find(operation); it != refusals_.end()) {
    for (const Grant& g : it->second) {
      if (matches(g, window, webview, origin)) return fail(not_allowed(operation));
    }
  }
  auto it = grants_.find(operation);
  if (it == grants_.end()) return fail(not_allowed(operation));
  std::vector<std::uint64_t> scopes;
  bool any = false;
  for (const Grant& g : it->second) {
    if (!matches(g, window, webview, origin)) continue;
    any = true;
    if (g.scope) scopes.push_back(*g.scope);
  }
  if (!any) return fail(not_allowed(operation));
  return scopes;
}

// The command sets are by window label alone.
Result<void> AccessPolicy::check_command(std::string_view command, std::string_view window, std::string_view,
                                         const PageOrigin& origin) const {
  if (!origin.local) return fail(not_allowed(command));
  for (const CommandSet& set : command_sets_) {
    if (glob_match(set.window, window) &&
        std::binary_search(set.commands.begin(), set.commands.end(), command, std::less<>())) {
      return {};
    }
  }
  return fail(not_allowed(command));
}

Result<void> AccessPolicy::check_fetch(std::string_view url, std::span<const std::uint64_t> scopes) const {
  bool allowed = false;
  for (std::uint64_t number : scopes) {
    auto it = scopes_.find(number);
    if (it == scopes_.end()) continue;
    for (const std::string& deny : it->second.deny) {
      if (url_pattern_match(deny, url)) return fail(fmt::format("url not allowed on the configured scope: {}", url));
    }
    for (const std::string& allow : it->second.allow) {
      if (url_pattern_match(allow, url)) allowed = true;
    }
  }
  if (!allowed) return fail(fmt::format("url not allowed on the configured scope: {}", url));
  return {};
}

}  // namespace pontra::appconfig
