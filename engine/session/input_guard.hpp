#pragma once

// The input guard: every input event of the viewer and every key of the typing thread passes here before it
// reaches the desktop. It drops input while the picture is locked, over banking pages of a guarded session and
// over this program's own windows, notices elevated targets, asks the person at the computer once whether to
// switch window protection off when it blocks nearly everything, and keeps the held buttons and keys so that the
// stop can let go of all of them.
//
// Injection can block (60 ms a typed character, portal dialogs), so it never runs on the runtime: each session
// has one input thread fed in order through a bounded queue; the readers post to it and never wait.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "engine/capture/input_event.hpp"
#include "engine/rt/runtime_fwd.hpp"

namespace pontra::platform {
class Platform;
}

namespace pontra::session {

struct SessionShared;

using InputEvent = capture::InputEvent;

// The input thread's queue; a full queue drops the event.
inline constexpr std::size_t kInputQueueCapacity = 1024;
// Refusal lines and notices: at most one per code in this time.
inline constexpr rt::Duration kInputNoticeEvery = std::chrono::seconds(3);
// The window of the block statistics.
inline constexpr rt::Duration kBlockWindow = std::chrono::seconds(5);
inline constexpr std::uint32_t kBlockMinSeen = 20;

// The own-window decision's record: which button slots (0, 1, and 2 for every higher number) and keys had their
// press let through, so that only their release passes.
struct ProtectionState {
  std::array<bool, 3> buttons{};
  std::set<std::string, std::less<>> keys;
};

// How much of the viewer's input the own-window stage blocked in the current window.
struct BlockStats {
  std::optional<rt::TimePoint> window_start;
  std::uint32_t seen = 0;
  std::uint32_t blocked = 0;
  bool asked = false;  // never cleared: the person at the computer is asked once per session
};

// The protection-off switch of the person at the computer, with the statistics that lead to the question.
struct WindowGuard {
  bool off = false;
  BlockStats stats;
};

// A rectangle covering a banking page, in fractions of the picture like the pointer.
struct GuardRect {
  double x = 0, y = 0, w = 0, h = 0;
};

// Why an event was refused or noticed, and the platform's description of the target.
struct InputRefusal {
  std::string code;
  std::string detail;
};

enum class TargetKind : std::uint8_t { allowed, own_window, elevated };
struct TargetAnswer {
  TargetKind kind = TargetKind::allowed;
  std::string detail;
};

// The window an event would reach on `display`: one of this program's own windows (the platform's reason as
// detail), a privileged window in front (its description), or an ordinary one.
TargetAnswer input_target_check(platform::Platform& platform, std::uint32_t display, const InputEvent& event);

// The held-input slot of a button number: 0, 1, and 2 for every higher number.
constexpr std::size_t button_slot(std::uint8_t button) { return button < 2 ? button : 2; }

// The own-window decision under the protection mutex: true when `event` is blocked. Leaves "own_window" or
// "elevated" with the platform's detail in `refusal`.
bool window_protection_decide(ProtectionState& state, platform::Platform& platform, std::uint32_t display,
                              const InputEvent& event, std::optional<InputRefusal>& refusal);

// The wall clock in Unix milliseconds, as the last remote input is recorded (0 before 1970).
std::uint64_t wall_ms(const SessionShared& s);

// Counts one event; true once, at the first event after a window of at least 20 events of which more than 90%
// were blocked.
bool block_stats_update(BlockStats& stats, bool blocked, rt::TimePoint now);

// Logs and tells the loop that input was refused or diverted, at most once per code every 3 s.
void input_refused_notice(SessionShared& s, const InputEvent& event, bool typed, std::string_view code,
                          std::string_view detail);

// Runs the guard and injects: true when the event was handed to the platform. `typed` marks keys of the typing
// thread. Nothing passes once the session is ending, so no input follows the stop's release.
bool input_guard_check(SessionShared& s, const InputEvent& event, bool typed);

// Records a button or key that went through the guard as held, or lets it go.
void held_input_track(SessionShared& s, const InputEvent& event);

// Lets go of every held button (slot 0, 1, 2) and then every held key, ordinary keys before modifiers.
// With nothing held nothing is injected and the own-window record is kept.
void held_input_release(SessionShared& s);

// Withdraws a pending microphone question; the shell is told "cancelled" whether or not it was still pending.
void voice_mic_withdraw(SessionShared& s, std::uint32_t question);

// Hands `event` to the session's input thread (started on first use); never waits. A full queue drops it, with
// one counted line a second.
void input_post(SessionShared& s, InputEvent event);
// Lets the input thread end once it has taken what is queued; later posts are dropped.
void input_queue_close(SessionShared& s);

}  // namespace pontra::session
