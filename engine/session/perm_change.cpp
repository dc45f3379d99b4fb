#include "engine/session/perm_change.hpp"

#include "engine/log/log.hpp"
#include "engine/session/dispatch.hpp"
#include "engine/session/input_guard.hpp"
#include "engine/session/recording_step.hpp"
#include "engine/transfer/clip_shared.hpp"

namespace pontra::session {

namespace {

void cancel_clip(LoopState& st, std::uint32_t id) {
  log::info(transfer::kClipLogTarget, "schowek: transfer {} przerwany - odebrane uprawnienie", id);
  st.cancels.push_back({TransferCancelStep::Kind::clip, id, std::string("revoked")});
}

void cancel_fm(LoopState& st, std::uint32_t id) {
  log::info(transfer::kClipLogTarget, "pliki: transfer {} przerwany - odebrane uprawnienie", id);
  st.cancels.push_back({TransferCancelStep::Kind::fm, id, std::string("revoked")});
}

template <class Map>
std::vector<std::uint32_t> keys_of(const Map& m) {
  std::vector<std::uint32_t> out;
  for (const auto& [id, _] : m) out.push_back(id);
  return out;
}

}  // namespace

void perm_change(LoopState& st, const Perm& perm) {
  SessionShared& s = *st.shared;
  st.last_host_perm = perm;
  const bool admitted = s.perm->with([&](std::optional<Perm>& current) {
    if (!current) return false;
    current = perm;
    return true;
  });
  if (!admitted) return;  // the admission brings its own set
  st.perm = perm;
  st.outbox.emplace_back(host_msg::PermChanged{perm});
  st.outbox.emplace_back(clip_policy_msg(s));
  json::Value data = json::Value::object();
  data.add("perm", perm_value(perm));
  st.recorder.timeline_event("perm", std::move(data));

  if (st.journaled_control != perm.input) {
    st.journaled_control = perm.input;
    loop_flush_journal(st);
    journal_activity(s);
    json::Value control = json::Value::object();
    control.add("on", perm.input);
    journal_event(s, "control", control);
  }

  if (!perm.input) {
    held_input_release(s);
    console_close_step(st, std::nullopt, "revoked");
  }

  // The viewer's offers first, then the host's offers that carry names.
  auto& clip = *s.clip;
  if (!perm.files) {
    for (const auto id : clip.incoming.with([](const auto& m) { return keys_of(m); })) cancel_clip(st, id);
  }
  if (!perm.files_from_host) {
    const auto named = clip.offers.with([](const auto& m) {
      std::vector<std::uint32_t> ids;
      for (const auto& [id, offer] : m)
        if (!offer.names_withheld) ids.push_back(id);
      return ids;
    });
    for (const auto id : named) cancel_clip(st, id);
  }

  // The file manager: uploads first, then downloads.
  if (!perm.files) {
    clip.fm_write_granted.store(false);
    clip.pending_uploads.with([](auto& m) { m.clear(); });
    for (const auto id : clip.fm_uploads.with([](const auto& m) { return keys_of(m); })) cancel_fm(st, id);
  }
  if (!perm.files_browse) {
    for (const auto id : clip.fm_downloads.with([](const auto& m) { return keys_of(m); })) cancel_fm(st, id);
  }

  if (st.viewer_recording_reported && !perm.recording) viewer_recording_revoke(st);
}

}  // namespace pontra::session
