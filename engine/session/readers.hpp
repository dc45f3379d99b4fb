#pragma once

// The two reader tasks of a host session: the viewer's texts on "control" and "ptr" become `ViewerMsg` values,
// pass the permission gate and are applied. What needs no loop state is handled on the reader's own task (the
// hello and the password reply to the host service, chat, drawing, watch switches, cancels, the host-service
// requests; clipboard text goes on to the blocking pool); every other message goes to the session loop as its
// `SessionCmd`, in channel order.

#include <memory>
#include <string_view>

#include "engine/channels/channels.hpp"
#include "engine/protocol/peer_channel.hpp"
#include "engine/rt/runtime_fwd.hpp"
#include "engine/session/shared.hpp"

namespace pontra::session {

// The channel a viewer text arrived on.
enum class ReaderChannel : std::uint8_t { control, pointer };

// The permission-refusal line is written at most this often per session.
inline constexpr rt::Duration kNoPermLogEvery = std::chrono::seconds(3);

// The session's last-activity time := the wall clock now.
void activity_now(SessionShared& s);

// One message of the viewer as a reader takes it: decoded (not UTF-8 or not decoding: dropped without a word),
// gated by the current permission snapshot, counted as activity where it is and applied. On "ptr" only "mm"
// is taken, and it renews no activity. A handler that throws is logged and the message is dropped.
void reader_take(SessionShared& s, ReaderChannel channel, std::string_view bytes);

// Applies one message that passed the gate. Never waits on the network or the clipboard; takes one short lock at a
// time.
void apply_viewer_msg(SessionShared& s, const rt::WeakSender<SessionCmd>& loop, ViewerMsg msg);

// Reads "control" until it closes, then ends the session "closed".
rt::Awaitable<void> control_channel_task(std::weak_ptr<SessionShared> shared, std::shared_ptr<PeerChannel> channel);
// Reads "ptr" until it closes; its close leaves the session running.
rt::Awaitable<void> input_event_task(std::weak_ptr<SessionShared> shared, std::shared_ptr<PeerChannel> channel);

}  // namespace pontra::session
