#include "engine/protocol/viewer_checks.hpp"

#include <algorithm>
#include <limits>

#include "engine/util/text.hpp"
#include "engine/util/utf8.hpp"

namespace pontra::session {

bool message_blocked_by_perm(ViewerKind kind, const std::optional<Perm>& perm) noexcept {
  switch (kind) {
    case ViewerKind::hello:
    case ViewerKind::pake:
      return perm.has_value();
    case ViewerKind::mm:
    case ViewerKind::mb:
    case ViewerKind::wh:
    case ViewerKind::kd:
    case ViewerKind::ku:
    case ViewerKind::text:
    case ViewerKind::type_keys:
    case ViewerKind::cad:
    case ViewerKind::power:
    case ViewerKind::lock_after:
    case ViewerKind::console_open:
    case ViewerKind::console_window:
    case ViewerKind::console_run:
    case ViewerKind::console_cancel:
    case ViewerKind::console_close:
    case ViewerKind::resize_request:
    case ViewerKind::wallpaper:
    case ViewerKind::privacy_close:
      return !perm || !perm->input;
    case ViewerKind::clip:
      return !perm || !perm->clipboard;
    case ViewerKind::draw:
      return !perm || !perm->draw;
    case ViewerKind::diag:
      return !perm || !perm->diag;
    case ViewerKind::files_offer:
      return !perm || !perm->files;
    case ViewerKind::text_focus_watch:
    case ViewerKind::journal_watch:
    case ViewerKind::stay:
    case ViewerKind::type_keys_stop:
    case ViewerKind::clip_policy:
    case ViewerKind::chat:
    case ViewerKind::audio:
    case ViewerKind::camera:
    case ViewerKind::camera_ack:
    case ViewerKind::voice:
    case ViewerKind::voice_mic:
    case ViewerKind::module_run:
    case ViewerKind::module_cancel:
    case ViewerKind::bitlocker_key:
    case ViewerKind::host_settings_get:
    case ViewerKind::trust_request:
    case ViewerKind::diag_upload:
    case ViewerKind::host_settings:
    case ViewerKind::screen:
    case ViewerKind::privacy_mode:
    case ViewerKind::files_get:
    case ViewerKind::files_cancel:
    case ViewerKind::fm_list:
    case ViewerKind::fm_get:
    case ViewerKind::fm_put:
    case ViewerKind::fm_put_part:
    case ViewerKind::fm_rename:
    case ViewerKind::fm_mkdir:
    case ViewerKind::fm_delete:
    case ViewerKind::fm_cancel:
    case ViewerKind::recording:
    case ViewerKind::displays:
    case ViewerKind::select_display:
    case ViewerKind::cursor_mode:
    case ViewerKind::vstats:
    case ViewerKind::quality:
      return !perm;
  }
  return true;
}

bool gate_refusal_logged(ViewerKind kind) noexcept {
  return kind == ViewerKind::mb || kind == ViewerKind::wh || kind == ViewerKind::kd;
}

bool counts_as_activity(ViewerKind kind) noexcept {
  switch (kind) {
    case ViewerKind::mm:
    case ViewerKind::mb:
    case ViewerKind::wh:
    case ViewerKind::kd:
    case ViewerKind::ku:
    case ViewerKind::text:
    case ViewerKind::type_keys:
    case ViewerKind::clip:
    case ViewerKind::chat:
    case ViewerKind::draw:
      return true;
    default:
      return false;
  }
}

bool text_focus_check_due(const viewer_msg::Mb& mb, bool watch_on) noexcept {
  return watch_on && !mb.d && mb.b == 0;
}

std::string hello_win(std::string_view win) { return std::string(util::utf8_prefix(win, kHelloWinMaxChars)); }

std::string diag_upload_reason(std::string_view reason) {
  return std::string(util::utf8_prefix(reason, kDiagUploadReasonMaxChars));
}

std::optional<std::uint32_t> select_display_target(const viewer_msg::SelectDisplay& m) noexcept {
  if (m.all) return kAllDisplays;
  return m.id;
}

bool cursor_mode_known(std::string_view mode) noexcept {
  return mode == "image" || mode == "local" || mode == "hidden";
}

std::optional<std::vector<viewer_msg::DrawPoint>> draw_point_clamp(std::vector<viewer_msg::DrawPoint> pts) {
  if (pts.size() > kDrawMaxPoints) return std::nullopt;
  for (auto& p : pts) {
    p.x = std::min(1.0, std::max(0.0, p.x));
    p.y = std::min(1.0, std::max(0.0, p.y));
  }
  return pts;
}

bool DrawRate::check(std::size_t points, util::Clock::time_point now) noexcept {
  constexpr std::uint32_t kSaturated = std::numeric_limits<std::uint32_t>::max();
  const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(points, kSaturated));
  if (!window_start_ || now - *window_start_ >= std::chrono::seconds(1)) {
    window_start_ = now;
    count_ = n;
  } else {
    count_ = n > kSaturated - count_ ? kSaturated : count_ + n;
  }
  return count_ <= kMaxPoints;
}

}  // namespace pontra::session
