#pragma once

// Following and keeping a session: the journal feed to a watching viewer, the viewer's recording with the host's
// agreement (refused without the `recording` permission, revoked when it is withdrawn) and the host's own recording
// through the recorder thread. While either side records, the quality controller's automatic bit-rate limit is on.

#include <vector>

#include "engine/channels/channels.hpp"
#include "engine/session/loop.hpp"
#include "engine/session/shared.hpp"

namespace pontra::session {

// Entry text a journal batch carries at most; a longer entry goes alone.
inline constexpr std::size_t kJournalBatchBytes = 30'000;
// Key frames asked for a viewer recording at most this often.
inline constexpr rt::Duration kRecordingKeyEvery = std::chrono::seconds(1);

// Takes the journal's watch queue when the viewer watches and queues it in batches of "journal" {session, entries}.
void journal_watch_send(SessionShared& s, std::vector<HostMsg>& out);

void viewer_recording(LoopState& st, const session_cmd::Recording& cmd, rt::TimePoint now);
// `recording` was withdrawn while the viewer's recording was reported as running.
void viewer_recording_revoke(LoopState& st);
void host_recording(LoopState& st, session_cmd::HostRecording cmd, rt::TimePoint now);

// End phase: the viewer's recording reported as stopped, and a host recording's sink dropped so that its thread
// closes the files.
void recording_end(LoopState& st);

}  // namespace pontra::session
