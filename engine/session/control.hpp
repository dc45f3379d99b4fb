#pragma once

// The session loop's handlers for the viewer's control requests (power, lock after the disconnect, cursor mode),
// for the host service's guard notices (full control, window guard, protection switched off at the computer),
// for refused input and text focus, for chat from the computer, and the 16 ms cursor feed of a viewer that draws
// the cursor itself.

#include <optional>
#include <string>

#include "engine/session/loop.hpp"

namespace pontra::session {

// The cursor feed's thresholds: a position is sent after a move of this much on either axis, and not while the
// viewer's own pointer move was this close on both axes and more recent than `kCursorViewerMoveAge`.
inline constexpr double kCursorMoveMin = 0.0015;
inline constexpr rt::Duration kCursorViewerMoveAge = std::chrono::milliseconds(400);
// A repeated service-agent note is reported again only after this long.
inline constexpr rt::Duration kAgentNoteEvery = std::chrono::seconds(2);

// Handles the command kinds this file owns; false for every other kind (left to the loop).
bool control_command(LoopState& st, SessionCmd& cmd, rt::TimePoint now);

// "power": the timeline entry, then the power task.
void control_power(LoopState& st, const session_cmd::Power& cmd);
// Queues the power request for the shell, which starts `power_request_task` for it.
void power_task_start(LoopState& st, PowerAction action);
void control_lock_after(LoopState& st, const session_cmd::LockAfter& cmd);
void control_cursor_mode(LoopState& st, const session_cmd::CursorMode& cmd);
// Restarts capture after the cursor setting of the captured frames changed, so the new frames follow it.
void cursor_mode_restart_capture(LoopState& st);
void control_full_control(LoopState& st, bool on);

// One tick of the 16 ms cursor feed.
void cursor_feed_tick(LoopState& st, rt::TimePoint now);

// A note of the platform's service agent about the input path, asked on the 1 s tick: reported once, and again
// only when the same text was last reported more than 2 whole seconds ago.
void agent_note_step(LoopState& st, const std::optional<std::string>& note, rt::TimePoint now);

}  // namespace pontra::session
