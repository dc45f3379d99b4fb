#pragma once

// How a request task reports: a reply to the viewer sent by a task of its own (so that the request task never
// waits for the control channel), a request-state message to the host service, a "module_result" journal line and
// a timeline event posted to the main loop. Request-state sends ignore a host service that is gone.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/protocol/host_msg.hpp"
#include "engine/protocol/peer_channel.hpp"
#include "engine/rt/channel.hpp"
#include "engine/rt/runtime_fwd.hpp"
#include "engine/util/json_value.hpp"

namespace pontra::session {

struct SessionShared;

// One progress report of a module or tool run.
struct ModuleProgressItem {
  std::uint8_t pct = 0;
  std::string note;
  bool operator==(const ModuleProgressItem&) const = default;
};

// A reply to be sent in the background on the control channel the session had when it was built.
struct ReplyTask {
  HostMsg msg;
  std::shared_ptr<PeerChannel> channel;
};

// Request-state messages, sent at once.
void camera_state_msg(SessionShared& s, std::uint32_t id, std::string_view state, std::optional<std::string> detail);
void voice_mic_state_msg(SessionShared& s, std::uint32_t id, std::string_view state, std::optional<std::string> detail);
void console_state_msg(SessionShared& s, std::uint32_t id, std::string_view state, std::optional<std::string> detail);
void bitlocker_state_event(SessionShared& s, std::uint32_t id, std::string_view state);

// A module run's state: the "module_result" line for every state but "running", and the request state.
void module_result_journal(SessionShared& s, std::string_view module, std::uint32_t id, std::string_view state,
                           std::optional<std::string> detail);
// The diagnostics form: as above, with the result text in the request state.
void module_result_journal(SessionShared& s, std::string_view module, std::uint32_t id, std::string_view state,
                           std::optional<std::string> detail, std::optional<std::string> result);
// The tool-run form: the "module_result" line for every state, "running" included.
void tool_result_journal(SessionShared& s, std::string_view module, std::uint32_t id, std::string_view state,
                         std::optional<std::string> detail);

// Replies for the background.
ReplyTask power_reply(const SessionShared& s, std::string action, std::string state, std::optional<std::string> reason);
ReplyTask privacy_mode_reply(const SessionShared& s, std::string state, std::optional<std::string> reason);
// `elevated` is sent only with the state "open".
ReplyTask console_reply(const SessionShared& s, std::uint32_t id, std::string state, std::optional<std::string> reason,
                        std::optional<std::string> shell, bool elevated);
ReplyTask console_exit_error_reply(const SessionShared& s, std::uint32_t id, std::uint32_t seq, std::string error);
ReplyTask console_window_failed_reply(const SessionShared& s, std::optional<std::string> reason,
                                      std::optional<std::string> shell);
HostMsg bitlocker_state_reply(std::uint32_t id, std::string drive, std::string state, std::optional<bool> backed_up);
HostMsg module_error_reply(std::uint32_t id, std::string code);

// Sends the reply and lets go of the channel and the message; failures only reach the debug log.
rt::Awaitable<void> send_control_task(ReplyTask reply);
// Starts `send_control_task` as a task of its own on `ex`.
void start_reply(const rt::Executor& ex, ReplyTask reply);

// A "tool" timeline event {"id", "module", "result", "what"} for the main loop, when `wanted`; nothing once the
// loop has ended.
void diag_result_event(bool wanted, SessionShared& s, std::uint32_t id, std::string_view module,
                       std::optional<std::string> what, std::string result);

// The "tool" journal line, and a time-stamped copy for the timeline at the end.
void tool_journal(SessionShared& s, const json::Value& event);

// Whether the console slot holds the console numbered `id` (waiting or open).
bool console_is_current(const SessionShared& s, std::uint32_t id);

// Forwards each progress item as "module_progress", in order and one at a time, until the run closes `progress`.
rt::Awaitable<void> diag_progress_task(std::uint32_t id, rt::Receiver<ModuleProgressItem> progress,
                                       std::shared_ptr<PeerChannel> channel);
// As above for a tool run; a note "running|<text>[|...]" also reports the state "running" with the detail
// "<tool name> <text>" to the host service.
rt::Awaitable<void> tool_progress_task(std::shared_ptr<SessionShared> s, std::uint32_t id, std::string module,
                                       std::string tool_name, rt::Receiver<ModuleProgressItem> progress,
                                       std::shared_ptr<PeerChannel> channel);

}  // namespace pontra::session
