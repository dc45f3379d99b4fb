// The session's stop steps and end phase, in their fixed order. Steps whose topics are not built yet keep their
// place here and do nothing.
#include <system_error>

#include "engine/session/dispatch.hpp"
#include "engine/session/input_guard.hpp"
#include "engine/session/loop.hpp"
#include "engine/session/recording_step.hpp"
#include "engine/session/tool_run.hpp"
#include "engine/transfer/clip_shared.hpp"
#include "engine/transfer/records.hpp"

namespace pontra::session {

std::string end_reason_resolved(const LoopState& st) {
  if (st.end_reason) return *st.end_reason;
  SessionShared& s = *st.shared;
  std::lock_guard lock(s.end_mu);
  return s.end_reason.value_or("closed");
}

void stop_steps(LoopState& st, rt::TimePoint now) {
  SessionShared& s = *st.shared;
  s.ending.store(true);
  if (s.clip) s.clip->ending.store(true);  // blob senders give up at their next wait
  // The guard lets nothing through from here on, so nothing is pressed after this release.
  held_input_release(s);
  input_queue_close(s);
  // Then the running requests are cancelled and an open console is closed with "session_end".
  s.running_requests.with([](auto& running) {
    for (auto& [id, cancel] : running) cancel->store(true);
  });
  s.module_cancels.with([](auto& runs) {
    for (auto& [id, cancel] : runs) cancel->store(true);
  });
  {
    std::lock_guard lock(s.questions_mu);
    s.pending_questions.clear();  // their waiters see the question dropped
  }
  s.pending_text.set(std::nullopt);
  console_close_step(st, std::nullopt, "session_end");
  audio_stop(st.audio, s);
  capture_stop(st);
  st.end_started_at = now;
}

bool end_waiting_for_tools(const LoopState& st, rt::TimePoint now) {
  if (!st.end_started_at || now - *st.end_started_at >= kToolWait) return false;
  return st.shared->running_tools.with([](const std::set<std::uint32_t>& tools) { return !tools.empty(); });
}

void end_phase(LoopState& st) {
  SessionShared& s = *st.shared;
  for (const auto& path : s.end_removals.take()) transfer::remove_tree_nofollow(path);
  report_dirs_remove(s);
  if (st.cursor_left_out && s.platform) {
    (void)s.platform->set_cursor_mode(true);
    st.cursor_left_out = false;
  }

  if (st.authorized) {
    journal_transfer(s, st.recorder);
    loop_flush_journal(st);
    journal_activity(s);
    for (auto& [at_ms, data] : s.tool_events.take()) st.recorder.timeline_event_at(at_ms, "tool", std::move(data));
    json::Value summary = st.recorder.session_summary(s.session_id);
    json::Value end = json::Value::object();
    end.add("reason", end_reason_resolved(st));
    const json::Value* duration = summary.find("duration_s");
    end.add("duration_s", duration ? *duration : json::Value(nullptr));
    journal_event(s, "end", end);
    journal_watch_send(s, st.outbox);
    st.outbox.emplace_back(host_msg::Json{summary});
    (void)s.to_host.send(to_host::Summary{s.session_id, std::move(summary)});
  }

  recording_end(st);
  camera_end(st.camera, s);
  media_drop(st);
  // Privacy mode went off ("session_end") and the wallpaper was given back before the end phase.
  capture_release(st);
  display_mode_restore(st);
  if (st.bye_text) st.outbox.emplace_back(host_msg::Bye{*st.bye_text});
}

}  // namespace pontra::session
