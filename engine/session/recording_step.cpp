#include "engine/session/recording_step.hpp"

#include <utility>

#include "engine/log/log.hpp"
#include "engine/session/recording_writer.hpp"
#include "engine/util/json_writer.hpp"

namespace pontra::session {

namespace {

void send_batch(SessionShared& s, std::vector<HostMsg>& out, json::Value entries) {
  json::Value msg = json::Value::object();
  msg.add("t", "journal");
  msg.add("session", s.session_id);
  msg.add("entries", std::move(entries));
  out.emplace_back(host_msg::Json{std::move(msg)});
}

json::Value timeline_recording(bool host, bool on) {
  json::Value data = json::Value::object();
  if (host) data.add("by", "host");
  data.add("on", on);
  return data;
}

bool host_records(const LoopState& st) { return st.video.shared->tap_attached(); }

// The limit follows whoever records; it is recomputed for the current capture size each time it is switched on.
void auto_limit(LoopState& st, bool on) { st.video.quality.set_auto_limit(on); }

void report_viewer(LoopState& st, bool on) {
  SessionShared& s = *st.shared;
  (void)s.to_host.send(to_host::Recording{s.session_id, s.peer_id, on});
}

}  // namespace

void journal_watch_send(SessionShared& s, std::vector<HostMsg>& out) {
  std::vector<json::Value> taken;
  {
    std::lock_guard lock(s.journal_mu);
    if (!s.journal || !s.journal->watch) return;
    taken = std::exchange(s.journal->watch_buffer, {});
  }
  json::Value batch = json::Value::array();
  std::size_t bytes = 0;
  for (auto& entry : taken) {
    const std::size_t length = json::write(entry).size();
    if (bytes > 0 && bytes + length > kJournalBatchBytes) {
      send_batch(s, out, std::exchange(batch, json::Value::array()));
      bytes = 0;
    }
    batch.push(std::move(entry));
    bytes += length;
  }
  if (!batch.if_array()->empty()) send_batch(s, out, std::move(batch));
}

void viewer_recording(LoopState& st, const session_cmd::Recording& cmd, rt::TimePoint now) {
  SessionShared& s = *st.shared;
  st.viewer_recording = cmd.on;
  const std::optional<Perm> perm = s.perm ? s.perm->copy() : std::nullopt;
  if (cmd.on && (!perm || !perm->recording)) {
    log::warn(kLogTarget, "sesja {}: nagrywanie - odmowa (brak uprawnienia)", s.session_id);
    st.outbox.emplace_back(host_msg::Recording{false, false, std::string("denied")});
    return;
  }
  st.recorder.timeline_event("recording", timeline_recording(false, cmd.on));
  st.outbox.emplace_back(host_msg::Recording{cmd.on, true, std::nullopt});

  if (st.viewer_recording) {
    if (!st.last_key_frame_request || now - *st.last_key_frame_request >= kRecordingKeyEvery) {
      st.last_key_frame_request = now;
      st.video.shared->key_request.store(true);
    }
    auto_limit(st, true);
  } else {
    auto_limit(st, host_records(st));
  }
  st.timers.second.reset_immediately(now);

  if (st.viewer_recording != st.viewer_recording_reported) {
    st.viewer_recording_reported = st.viewer_recording;
    log::info(kLogTarget, "sesja {}: nagrywanie {}", s.session_id, st.viewer_recording ? "start" : "stop");
    report_viewer(st, st.viewer_recording);
  }
}

void viewer_recording_revoke(LoopState& st) {
  st.viewer_recording_reported = false;
  auto_limit(st, host_records(st));
  st.outbox.emplace_back(host_msg::Recording{false, false, std::string("revoked")});
  report_viewer(st, false);
}

void host_recording(LoopState& st, session_cmd::HostRecording cmd, rt::TimePoint now) {
  SessionShared& s = *st.shared;
  media::VideoShared& video = *st.video.shared;
  if (!cmd.target) {
    auto sink = video.take_tap();
    if (!sink) return;
    sink.reset();  // the recorder thread closes its files and reports them
    auto_limit(st, st.viewer_recording_reported);
    st.timers.second.reset(now);
    st.outbox.emplace_back(host_msg::HostRecording{false});
    st.recorder.timeline_event("recording", timeline_recording(true, false));
    return;
  }
  if (video.tap_attached()) return;

  // The key-frame flag is the encoder's own, kept alive by the recorder thread through the shared state.
  KeyRequest key(st.video.shared, &video.key_request);
  auto sink =
      recording_thread_start(RecordingFile{std::move(cmd.target->folder), std::move(cmd.target->name), s.session_id, {}},
                             std::move(key), s.to_host);
  if (!sink) {
    // Nothing records: the viewer and the host service are not told of a recording that never began.
    log::warn(kLogTarget, "sesja {}: nagrywanie hosta: {}", s.session_id, sink.error().message);
    return;
  }
  st.outbox.emplace_back(host_msg::HostRecording{true});
  st.recorder.timeline_event("recording", timeline_recording(true, true));
  auto_limit(st, true);
  st.timers.second.reset_immediately(now);
  video.attach_tap(std::move(*sink));
  video.key_request.store(true);
  (void)s.to_host.send(to_host::HostRecording{s.session_id, {}, true, {}});
}

void recording_end(LoopState& st) {
  if (st.viewer_recording_reported) {
    st.viewer_recording_reported = false;
    report_viewer(st, false);
  }
  (void)st.video.shared->take_tap();
}

}  // namespace pontra::session
