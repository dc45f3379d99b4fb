#include "engine/session/privacy_guard.hpp"

#include <algorithm>
#include <chrono>

#include "engine/log/log.hpp"
#include "engine/privacy/classify.hpp"
#include "engine/session/input_guard.hpp"
#include "engine/session/shared.hpp"
#include "engine/session/window_journal.hpp"

namespace pontra::session {
namespace {

using std::chrono::duration_cast;
using std::chrono::seconds;

bool is_finance(std::string_view item) { return item.starts_with(privacy::kFinancePrefix); }
std::string_view site_of(std::string_view item) { return item.substr(privacy::kFinancePrefix.size()); }

json::Value one(std::string key, json::Value value) {
  json::Value v = json::Value::object();
  v.add(std::move(key), std::move(value));
  return v;
}

template <class T>
std::vector<T> padded(const std::vector<T>& v, std::size_t n) {
  std::vector<T> out(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(std::min(v.size(), n)));
  out.resize(n, T{});
  return out;
}

// True when remote input came at most 2 s ago, once the guard has run for more than 2 whole seconds.
bool input_was_remote(const PrivacyGuard& g, SessionShared& s, rt::TimePoint now) {
  if (duration_cast<seconds>(now - *g.started_at) <= kItemGrace) return false;
  const std::uint64_t last = s.last_input_ms.load();
  const std::uint64_t wall = wall_ms(s);
  return last != 0 && wall >= last && wall - last <= 2000;
}

void announce(PrivacyGuard& g, PrivacyCtx& ctx, const std::string& item, bool remote) {
  SessionShared& s = ctx.shared;
  g.held_items.erase(item);
  g.announced[item] = std::nullopt;
  if (is_finance(item)) {
    json::Value data = one("site", json::Value(site_of(item)));
    data.add("remote", remote);
    ctx.fx.timeline.emplace_back("finance", std::move(data));
    (void)s.to_host.send(to_host::FinanceAlert{s.session_id, std::string(site_of(item))});
  } else {
    json::Value data = one("app", json::Value(item));
    data.add("remote", remote);
    ctx.fx.timeline.emplace_back("privacy", std::move(data));
    (void)s.to_host.send(to_host::PrivacyAlert{s.session_id, item, remote});
  }
}

void report_end(PrivacyCtx& ctx, const std::string& item) {
  SessionShared& s = ctx.shared;
  if (is_finance(item)) {
    if (!s.finance_guard.load()) return;
    ctx.fx.timeline.emplace_back("finance_end", one("site", json::Value(site_of(item))));
    (void)s.to_host.send(to_host::FinanceAlertEnded{s.session_id, std::string(site_of(item))});
  } else {
    ctx.fx.timeline.emplace_back("privacy_end", one("app", json::Value(item)));
    (void)s.to_host.send(to_host::PrivacyAlertEnded{s.session_id, item});
  }
}

}  // namespace

std::optional<std::string_view> guard_kind(const SessionShared& s, bool native) {
  if (s.invite) return "invite";
  if (s.finance_in_front.load() || s.finance_shown.load()) return "finance";
  if (!native && (s.finance_guard.load() || !s.finance_guard_known.load())) return "no_guard";
  return std::nullopt;
}

void privacy_off_for_guard(PrivacyCtx& ctx) {
  SessionShared& s = ctx.shared;
  if (s.privacy_state.load() == 0) return;
  const auto kind = guard_kind(s, s.platform->privacy_guard_active());
  if (!kind || *kind == "invite") return;
  log::warn(kLogTarget, "sesja {}: tryb prywatnosci wylaczony - ochrona bankowa ({})", s.session_id, *kind);
  ctx.fx.privacy_off = std::string(*kind);
}

void privacy_guard_tick(PrivacyGuard& g, PrivacyCtx& ctx, rt::TimePoint now) {
  SessionShared& s = ctx.shared;
  const platform::PrivacyView scan = s.platform->privacy_view(s.shown_display.load(), g.scan_state);
  g.scan_state = scan.last_sequence;
  if (!g.started_at) g.started_at = now;

  // New items, all gathered before any is handled.
  std::vector<std::string> fresh;
  const auto take = [&](const std::string& item) {
    if (!g.announced.contains(item) && std::find(fresh.begin(), fresh.end(), item) == fresh.end())
      fresh.push_back(item);
  };
  for (const auto& item : scan.sightings) take(item);
  for (const auto& item : scan.visible_labels)
    if (g.held_items.contains(item)) take(item);
  for (const auto& item : fresh) {
    if (is_finance(item) && !s.finance_guard.load()) {
      g.held_items.insert(item);
      continue;
    }
    announce(g, ctx, item, input_was_remote(g, s, now));
  }

  // Ends, after 2 whole seconds away.
  std::vector<std::string> ended;
  for (auto& [item, absent_since] : g.announced) {
    if (std::find(scan.visible_labels.begin(), scan.visible_labels.end(), item) != scan.visible_labels.end()) {
      absent_since.reset();
      continue;
    }
    if (!absent_since) absent_since = now;
    if (duration_cast<seconds>(now - *absent_since) >= kItemGrace) ended.push_back(item);
  }
  for (const auto& item : ended) {
    g.announced.erase(item);
    g.held_items.insert(item);
    report_end(ctx, item);
  }

  // The per-window lists, brought to the rectangles' length.
  const std::size_t n = scan.rects.size();
  PrivacyRecord record;
  for (const auto& r : scan.rects) record.rects.push_back({r.x, r.y, r.w, r.h});
  for (const auto f : padded(scan.manual, n)) record.manual.push_back(f != 0);
  record.tabs = padded(scan.content_ids, n);
  record.groups = padded(scan.window_ids, n);
  std::vector<bool> finance;
  for (const auto f : padded(scan.finance, n)) finance.push_back(f != 0);
  std::vector<GuardRect> banking;
  for (std::size_t i = 0; i < n; ++i)
    if (finance[i]) banking.push_back(GuardRect{scan.rects[i].x, scan.rects[i].y, scan.rects[i].w, scan.rects[i].h});
  s.finance_rects.set(std::move(banking));

  s.scan_alert.store(scan.finance_on_top);
  std::map<std::string, bool, std::less<>> keyed;
  for (const auto& entry : g.announced) keyed.emplace(entry.first, true);
  s.finance_in_front.store(
      s.finance_guard.load() &&
      (scan.finance_masked || finance_guard_active(scan.finance_on_top, finance, scan.visible_labels, keyed)));

  privacy_off_for_guard(ctx);

  if (std::any_of(finance.begin(), finance.end(), [](bool f) { return f; })) record.finance = std::move(finance);
  if (record == g.last_record) return;
  std::vector<std::uint64_t> tabs;
  std::copy_if(record.tabs.begin(), record.tabs.end(), std::back_inserter(tabs),
               [](std::uint64_t t) { return t != 0; });
  s.masked_tabs.set(std::move(tabs));
  ctx.fx.messages.emplace_back(
      host_msg::Privacy{record.rects, record.manual, record.tabs, record.groups, record.finance});
  g.last_record = std::move(record);
}

bool privacy_guard_command(PrivacyGuard& g, PrivacyCtx& ctx, const SessionCmd& cmd) {
  (void)g;
  SessionShared& s = ctx.shared;
  if (const auto* c = std::get_if<session_cmd::FinanceGuard>(&cmd)) {
    if (s.finance_guard.exchange(c->on) != c->on)
      log::info(kLogTarget, "sesja {}: ochrona bankowa {}", s.session_id, c->on ? "wlaczona" : "wylaczona");
    s.finance_guard_known.store(true);
    if (!c->on) s.finance_in_front.store(false);
    privacy_off_for_guard(ctx);
    return true;
  }
  if (const auto* c = std::get_if<session_cmd::FinanceShown>(&cmd)) {
    ctx.fx.timeline.emplace_back("finance_shown", one("site", json::Value(c->site)));
    s.finance_shown.store(true);
    privacy_off_for_guard(ctx);
    return true;
  }
  if (const auto* c = std::get_if<session_cmd::PrivacyMode>(&cmd)) {
    if (c->on) {
      ctx.fx.timeline.emplace_back("privacy_mode", one("on", true));
      ctx.fx.privacy_task = true;
    } else {
      ctx.fx.privacy_off = "viewer";
    }
    return true;
  }
  return false;
}

void hidden_windows_update(PrivacyGuard& g, PrivacyCtx& ctx, std::vector<host_msg::HiddenWindow> windows) {
  const auto same = [](const host_msg::HiddenWindow& a, const host_msg::HiddenWindow& b) {
    return a.x == b.x && a.y == b.y && a.w == b.w && a.h == b.h && a.app == b.app;
  };
  if (std::equal(windows.begin(), windows.end(), g.last_hidden.begin(), g.last_hidden.end(), same)) return;
  g.last_hidden = windows;
  std::string apps;
  for (const auto& w : windows) apps += (apps.empty() ? "" : ", ") + w.app;
  log::info(kLogTarget, "sesja {}: okna ukryte przed obrazem: {}", ctx.shared.session_id, apps);
  ctx.fx.messages.emplace_back(host_msg::HiddenWindows{std::move(windows)});
}

void wallpaper_request(PrivacyGuard& g, PrivacyCtx& ctx, std::optional<bool> hide, rt::TimePoint now, QualityMode mode,
                       double estimate) {
  g.wallpaper.override = hide ? (*hide ? 1 : 0) : 2;
  g.wallpaper.low_since.reset();
  g.wallpaper.high_since.reset();
  g.wallpaper.hidden = false;  // the automatic rule starts afresh
  g.wallpaper_failed = false;
  const bool want = media::wallpaper_auto_decide(g.wallpaper, now, mode, estimate);
  wallpaper_toggle(g, ctx, want, !hide);
}

void wallpaper_reevaluate(PrivacyGuard& g, PrivacyCtx& ctx, rt::TimePoint now, QualityMode mode, double estimate) {
  const bool want = media::wallpaper_auto_decide(g.wallpaper, now, mode, estimate);
  wallpaper_toggle(g, ctx, want, g.wallpaper.override == 2);
}

void wallpaper_toggle(PrivacyGuard& g, PrivacyCtx& ctx, bool want, bool automatic) {
  if (want == g.wallpaper_hidden || (want && g.wallpaper_failed)) return;
  ctx.fx.wallpaper = WallpaperChange{want, automatic};
}

void wallpaper_result(PrivacyGuard& g, PrivacyCtx& ctx, const WallpaperChange& change,
                      const std::optional<std::string>& error) {
  SessionShared& s = ctx.shared;
  if (error) {
    log::warn(kLogTarget, "sesja {}: ukrycie tapety: {}", s.session_id, *error);
    g.wallpaper_failed = true;
    return;
  }
  g.wallpaper_hidden = change.want;
  log::info(kLogTarget, "sesja {}: tapeta {}", s.session_id, change.want ? "ukryta" : "przywrocona");
  ctx.fx.messages.emplace_back(host_msg::Wallpaper{change.want, change.automatic});
  (void)s.to_host.send(to_host::Wallpaper{s.session_id, change.want});
}

}  // namespace pontra::session
