#pragma once

// The privacy guards in the session loop: every 100 ms the display's privacy scan is read, sensitive windows and
// banking sites that come up are announced once (to the timeline and the host service) and reported ended after
// 2 s away, the places of banking windows are kept for the input guard, and the viewer hears where the picture is
// masked whenever that changes. Privacy mode does not stay on against a banking page or a platform that cannot
// watch for one while the screen is blanked. The wallpaper is hidden on the viewer's wish or, in automatic mode,
// on a slow link.
//
// The state is a plain record of the loop. What must be awaited (privacy mode off, a wallpaper change) is left in
// `PrivacyEffects` for the loop's shell, which reports a wallpaper change's outcome back through
// `wallpaper_result`.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/channels/channels.hpp"
#include "engine/media/link.hpp"
#include "engine/platform/platform.hpp"
#include "engine/protocol/host_msg.hpp"
#include "engine/rt/runtime_fwd.hpp"
#include "engine/util/json_value.hpp"

namespace pontra::session {

struct SessionShared;

// An item absent this long is reported ended.
inline constexpr rt::Duration kItemGrace = std::chrono::seconds(2);

// The masked windows as last sent in "privacy": one entry per rectangle in each list but `finance`, which stays
// empty unless some window has its banking flag.
struct PrivacyRecord {
  std::vector<std::array<double, 4>> rects;
  std::vector<bool> manual;
  std::vector<std::uint64_t> tabs;
  std::vector<std::uint64_t> groups;
  std::vector<bool> finance;
  bool operator==(const PrivacyRecord&) const = default;
};

struct PrivacyGuard {
  std::optional<rt::TimePoint> started_at;  // the first tick
  std::optional<std::uint64_t> scan_state;  // the scan's last sequence number
  // Announced items not yet ended, each with the time since which it is absent.
  std::map<std::string, std::optional<rt::TimePoint>, std::less<>> announced;
  // Known but not announced: banking sites seen while the banking guard was off, and items whose end was reported.
  std::set<std::string, std::less<>> held_items;
  PrivacyRecord last_record;
  std::vector<host_msg::HiddenWindow> last_hidden;

  // The wallpaper: the viewer's choice (override 0 show, 1 hide, 2 automatic) and the automatic rule's times.
  media::WallpaperAuto wallpaper;
  bool wallpaper_hidden = false;
  bool wallpaper_failed = false;  // no hiding until the viewer's next "wallpaper"
};

// A wallpaper change for the shell to make: hide (`want`) or restore.
struct WallpaperChange {
  bool want = false;
  bool automatic = false;
  bool operator==(const WallpaperChange&) const = default;
};

// What the handlers leave for the loop's shell.
struct PrivacyEffects {
  std::vector<HostMsg> messages;
  std::vector<std::pair<std::string, json::Value>> timeline;
  bool privacy_task = false;               // the viewer asked for privacy mode: start its request task
  std::optional<std::string> privacy_off;  // privacy mode to end with this reason
  std::optional<WallpaperChange> wallpaper;
};

struct PrivacyCtx {
  SessionShared& shared;
  PrivacyEffects& fx;
};

// Why privacy mode may not run now: "invite", "finance", "no_guard" or none. `native`: the platform keeps watching
// for banking pages while the screen is blanked.
std::optional<std::string_view> guard_kind(const SessionShared& s, bool native);

// Asks for privacy mode off when a banking page or a missing guard needs the real screen ("finance", "no_guard").
void privacy_off_for_guard(PrivacyCtx& ctx);

// One guard tick at `now`: the shown display's scan from the state the previous tick kept.
void privacy_guard_tick(PrivacyGuard& g, PrivacyCtx& ctx, rt::TimePoint now);

// Handles `FinanceGuard`, `FinanceShown` and `PrivacyMode`; false for every other kind.
bool privacy_guard_command(PrivacyGuard& g, PrivacyCtx& ctx, const SessionCmd& cmd);

// The hidden-window list of the 2 s tick: sent and logged only when it changed.
void hidden_windows_update(PrivacyGuard& g, PrivacyCtx& ctx, std::vector<host_msg::HiddenWindow> windows);

// The viewer's "wallpaper" (`hide` none: automatic) and the 1 s re-evaluation, with the link's estimate and the
// viewer's quality mode.
void wallpaper_request(PrivacyGuard& g, PrivacyCtx& ctx, std::optional<bool> hide, rt::TimePoint now, QualityMode mode,
                       double estimate);
void wallpaper_reevaluate(PrivacyGuard& g, PrivacyCtx& ctx, rt::TimePoint now, QualityMode mode, double estimate);
// Applies a decision: a change is queued unless nothing changes or a failed hide blocks it.
void wallpaper_toggle(PrivacyGuard& g, PrivacyCtx& ctx, bool want, bool automatic);
// The outcome of the shell's change: the viewer and the host service hear of a success, a failure is remembered.
void wallpaper_result(PrivacyGuard& g, PrivacyCtx& ctx, const WallpaperChange& change,
                      const std::optional<std::string>& error);

}  // namespace pontra::session
