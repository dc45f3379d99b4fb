#pragma once

// What the channel readers decide about a decoded viewer message before acting on it: the permission gate, which
// kinds count as viewer activity, and the bounds on viewer texts and drawing strokes. All pure. Chat texts have no
// bound of their own: they go to the host service unchanged, within the control channel's message size.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/protocol/perm.hpp"
#include "engine/protocol/viewer_msg.hpp"
#include "engine/util/clock.hpp"

namespace pontra::session {

// Whether a message of `kind` must be dropped under the session's permission set, which is absent until the
// viewer is admitted. Before admission only "hello" and "pake" pass; afterwards those two never pass.
bool message_blocked_by_perm(ViewerKind kind, const std::optional<Perm>& perm) noexcept;

// Whether a refusal of `kind` by the gate is logged (throttled by the reader): pointer buttons, wheel, key down.
bool gate_refusal_logged(ViewerKind kind) noexcept;

// Whether a message of `kind` that passed the gate on "control" renews the session's last-activity time.
// ("stay" renews it too, as its whole meaning; "mm" on "ptr" does not count.)
bool counts_as_activity(ViewerKind kind) noexcept;

// Whether a button message starts the delayed text-focus report: a release of button 0 while the text-focus watch
// is on.
bool text_focus_check_due(const viewer_msg::Mb& mb, bool watch_on) noexcept;

// The viewer window token passed on with the admission request: its first 64 characters, never a split character.
inline constexpr std::size_t kHelloWinMaxChars = 64;
std::string hello_win(std::string_view win);

// The reason of "diag_upload" as it goes to the host service: its first 300 characters, never a split character.
inline constexpr std::size_t kDiagUploadReasonMaxChars = 300;
std::string diag_upload_reason(std::string_view reason);

// The one screen number a "select_display" asks for: `kAllDisplays` when `all` is set (it wins over `id`), else
// `id`; nothing when neither is given, and then the message has no effect.
std::optional<std::uint32_t> select_display_target(const viewer_msg::SelectDisplay& m) noexcept;

// Whether the host acts on a "cursor_mode" with this mode; any other mode is dropped without effect.
bool cursor_mode_known(std::string_view mode) noexcept;

// A stroke piece with more than 64 points is refused; otherwise every coordinate is clamped into 0..1.
inline constexpr std::size_t kDrawMaxPoints = 64;
std::optional<std::vector<viewer_msg::DrawPoint>> draw_point_clamp(std::vector<viewer_msg::DrawPoint> pts);

// The per-session budget of drawing points: at most 1500 points in a window that restarts one second after it
// began. Every message is counted, also one that is dropped later.
class DrawRate {
 public:
  static constexpr std::uint32_t kMaxPoints = 1500;

  // Counts `points` at `now`; true while the window's count stays within the budget.
  bool check(std::size_t points, util::Clock::time_point now) noexcept;

 private:
  std::optional<util::Clock::time_point> window_start_;
  std::uint32_t count_ = 0;
};

}  // namespace pontra::session
