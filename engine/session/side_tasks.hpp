#pragma once

// Small tasks and jobs beside a host session's main loop: closing a browser tab at the computer, reading a
// recovery key, handing the viewer's voice to the host's playback, the system overview for the viewer and a
// timed wake-up of the loop. Each ends by itself and reports through the session record, the inbox or the
// control channel.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/channels/channels.hpp"
#include "engine/rt/channel.hpp"
#include "engine/rt/runtime_fwd.hpp"
#include "engine/util/clock.hpp"
#include "engine/util/result.hpp"

namespace pontra::platform {
class Platform;
}
namespace pontra::rtc {
class RemoteMediaTrack;
}

namespace pontra::session {

struct SessionShared;

// Blocking: activates window `window` and sends it the tab-closing shortcut; a window that cannot be activated
// only gets a warning.
void close_tab_job(platform::Platform& platform, std::uint64_t window);

// Blocking: the recovery key of `drive`, or the platform's error text ("unsupported" on Linux).
Result<std::string> recovery_key_job(platform::Platform& platform, const std::string& drive);

// Hands each RTP packet of the viewer's audio track to the session's voice playback without waiting: dropped when
// none plays, or when the playback is behind or has ended. The handler holds the session weakly.
void viewer_track_forward(rtc::RemoteMediaTrack& track, std::weak_ptr<SessionShared> s);

// The system overview for the viewer: the "diag" journal line ("done", or "failed" when the job failed) and the
// "diag_report" reply, with null data after a failure.
rt::Awaitable<void> diag_report_task(std::shared_ptr<SessionShared> s, rt::BlockingPool& pool);

// Posts `cmd` to the session's loop at `at`; lost without a word when the loop has ended by then.
rt::Awaitable<void> wake_timer_task(rt::TimePoint at, rt::WeakSender<SessionCmd> inbox, SessionCmd cmd);

}  // namespace pontra::session
