#pragma once

// The session loop's dispatch of the viewer's requests that take time or consent: the request kinds go to their
// tasks, the computer's answers and typed texts to the tasks that wait for them, the clipboard offers and fetches
// and the file-manager requests to the transfer engine, and the host's clipboard directions and option flags into
// the clipboard state. Handlers only change state and queue: the shell starts the tasks and awaits the cancels.

#include <cstdint>
#include <optional>
#include <string>

#include "engine/session/loop.hpp"

namespace pontra::session {

// Handles the command kinds this file and the permission change own; false for every other kind.
bool dispatch_command(LoopState& st, SessionCmd& cmd);

// The computer's answer to question `id`: delivered to its waiting task; a "no" for a question no longer waiting
// cancels the running request it was put for, which hears "person". Anything else is ignored.
void dispatch_answer(SessionShared& s, const session_cmd::Answer& answer);
// Text typed at the computer for the request waiting for it; dropped for any other id.
void dispatch_request_text(SessionShared& s, const session_cmd::RequestText& text);
// "fm_put_part" is kept for its "fm_put"; "fm_put" takes the kept parts before its own list; every other
// file-manager request is queued as it came.
void dispatch_fm(LoopState& st, session_cmd::Fm fm);
// The host's clipboard directions: stored, handed to the clipboard state, and told when one changed.
void dispatch_clip_policy(LoopState& st, const session_cmd::ClipPolicy& policy);
// Closes the console with `reason`; when one closed, the timeline records it and, unless the session ends,
// "console" "closed" goes to the viewer.
void console_close_step(LoopState& st, std::optional<std::uint32_t> id, const std::string& reason);

// The request tasks, each started through its one function with its final arguments; a kind whose task is not
// built yet is taken and dropped.
void module_run_start(LoopState& st, const session_cmd::ModuleRun& request);
void bitlocker_key_start(LoopState& st, const session_cmd::BitlockerKey& request);
void console_open_start(LoopState& st, const session_cmd::ConsoleOpen& request);
void console_run_start(LoopState& st, const session_cmd::ConsoleRun& request);
void console_window_start(LoopState& st, const session_cmd::ConsoleWindow& request);
// Called with the diagnostics flag taken for this request; the task clears it when it ends.
void diag_start(LoopState& st, const session_cmd::Diag& request);

}  // namespace pontra::session
