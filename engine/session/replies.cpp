#include "engine/session/replies.hpp"

#include <utility>

#include "engine/journal/writer.hpp"
#include "engine/rt/async.hpp"
#include "engine/rt/task.hpp"
#include "engine/session/shared.hpp"
#include "engine/transfer/clip_shared.hpp"

namespace pontra::session {
namespace {

constexpr std::string_view kRunningPrefix = "running|";

void request_state(SessionShared& s, std::string_view kind, std::uint32_t id, std::string_view state,
                   std::optional<std::string> detail, std::optional<std::string> result) {
  (void)s.to_host.send(to_host::RequestState{s.session_id, std::string(kind), std::string(state), std::move(detail),
                                             std::move(result), id});
}

void result_line(SessionShared& s, std::string_view module, std::string_view state,
                 const std::optional<std::string>& detail) {
  json::Value data = json::Value::object();
  data.add("detail", detail ? json::Value(*detail) : json::Value());
  data.add("module", std::string(module));
  data.add("state", std::string(state));
  journal_event(s, "module_result", data);
}

ReplyTask reply(const SessionShared& s, HostMsg msg) { return ReplyTask{std::move(msg), s.clip->control.copy()}; }

}  // namespace

void camera_state_msg(SessionShared& s, std::uint32_t id, std::string_view state, std::optional<std::string> detail) {
  request_state(s, "camera", id, state, std::move(detail), std::nullopt);
}

void voice_mic_state_msg(SessionShared& s, std::uint32_t id, std::string_view state,
                         std::optional<std::string> detail) {
  request_state(s, "voice_mic", id, state, std::move(detail), std::nullopt);
}

void console_state_msg(SessionShared& s, std::uint32_t id, std::string_view state, std::optional<std::string> detail) {
  request_state(s, "console", id, state, std::move(detail), std::nullopt);
}

void bitlocker_state_event(SessionShared& s, std::uint32_t id, std::string_view state) {
  (void)s.to_host.send(to_host::BitlockerState{s.session_id, std::string(state), id});
}

void module_result_journal(SessionShared& s, std::string_view module, std::uint32_t id, std::string_view state,
                           std::optional<std::string> detail) {
  module_result_journal(s, module, id, state, std::move(detail), std::nullopt);
}

void module_result_journal(SessionShared& s, std::string_view module, std::uint32_t id, std::string_view state,
                           std::optional<std::string> detail, std::optional<std::string> result) {
  if (state != "running") result_line(s, module, state, detail);
  request_state(s, module, id, state, std::move(detail), std::move(result));
}

void tool_result_journal(SessionShared& s, std::string_view module, std::uint32_t id, std::string_view state,
                         std::optional<std::string> detail) {
  result_line(s, module, state, detail);
  request_state(s, module, id, state, std::move(detail), std::nullopt);
}

ReplyTask power_reply(const SessionShared& s, std::string action, std::string state,
                      std::optional<std::string> reason) {
  return reply(s, host_msg::Power{std::move(action), std::move(state), std::move(reason)});
}

ReplyTask privacy_mode_reply(const SessionShared& s, std::string state, std::optional<std::string> reason) {
  return reply(s, host_msg::PrivacyMode{std::move(state), std::move(reason)});
}

ReplyTask console_reply(const SessionShared& s, std::uint32_t id, std::string state, std::optional<std::string> reason,
                        std::optional<std::string> shell, bool elevated) {
  const bool open = state == "open";
  return reply(s, host_msg::Console{id, std::move(state), std::move(reason), std::move(shell), elevated && open});
}

ReplyTask console_exit_error_reply(const SessionShared& s, std::uint32_t id, std::uint32_t seq, std::string error) {
  host_msg::ConsoleExit m;
  m.id = id;
  m.seq = seq;
  m.error = std::move(error);
  return reply(s, std::move(m));
}

ReplyTask console_window_failed_reply(const SessionShared& s, std::optional<std::string> reason,
                                      std::optional<std::string> shell) {
  return reply(s, host_msg::ConsoleWindow{"failed", std::move(reason), std::move(shell)});
}

HostMsg bitlocker_state_reply(std::uint32_t id, std::string drive, std::string state, std::optional<bool> backed_up) {
  return host_msg::BitlockerKeyState{id, std::move(drive), std::move(state), backed_up};
}

HostMsg module_error_reply(std::uint32_t id, std::string code) { return host_msg::ModuleError{id, std::move(code)}; }

rt::Awaitable<void> send_control_task(ReplyTask reply) {
  co_await send_control(std::move(reply.channel), std::move(reply.msg));
}

void start_reply(const rt::Executor& ex, ReplyTask reply) { rt::spawn(ex, send_control_task(std::move(reply))); }

void diag_result_event(bool wanted, SessionShared& s, std::uint32_t id, std::string_view module,
                       std::optional<std::string> what, std::string result) {
  if (!wanted) return;
  auto inbox = s.inbox.upgrade();
  if (!inbox) return;
  json::Value data = json::Value::object();
  data.add("id", id);
  data.add("module", std::string(module));
  data.add("result", std::move(result));
  data.add("what", what ? json::Value(std::move(*what)) : json::Value());
  (void)inbox->send(session_cmd::Event{"tool", std::move(data)});
}

void tool_journal(SessionShared& s, const json::Value& event) {
  journal_event(s, "tool", event);
  const auto at = journal::journal_time_ms(*s.clock);
  s.tool_events.with([&](auto& events) { events.emplace_back(at, event); });
}

bool console_is_current(const SessionShared& s, std::uint32_t id) {
  const auto open = s.console.copy();
  return open && open->number == id;
}

rt::Awaitable<void> diag_progress_task(std::uint32_t id, rt::Receiver<ModuleProgressItem> progress,
                                       std::shared_ptr<PeerChannel> channel) {
  for (;;) {
    // The wait stands on its own line: GCC 12 miscompiles co_await in a loop condition.
    auto item = co_await progress.recv();
    if (!item) break;
    HostMsg msg = host_msg::ModuleProgress{id, item->pct, std::move(item->note)};
    co_await send_control(channel, std::move(msg));
  }
}

rt::Awaitable<void> tool_progress_task(std::shared_ptr<SessionShared> s, std::uint32_t id, std::string module,
                                       std::string tool_name, rt::Receiver<ModuleProgressItem> progress,
                                       std::shared_ptr<PeerChannel> channel) {
  for (;;) {
    auto item = co_await progress.recv();
    if (!item) break;
    const std::string_view note = item->note;
    if (note.starts_with(kRunningPrefix)) {
      std::string_view text = note.substr(kRunningPrefix.size());
      text = text.substr(0, text.find('|'));
      request_state(*s, module, id, "running", tool_name + " " + std::string(text), std::nullopt);
    }
    HostMsg msg = host_msg::ModuleProgress{id, item->pct, std::move(item->note)};
    co_await send_control(channel, std::move(msg));
  }
}

}  // namespace pontra::session
