#include "engine/session/candidates.hpp"

#include <utility>

#include "engine/log/log.hpp"
#include "engine/media/rtc_bridge_proto.hpp"
#include "engine/net_traversal/candidates.hpp"
#include "engine/rt/async.hpp"
#include "engine/session/negotiation.hpp"
#include "engine/session/rtc_channel.hpp"

namespace pontra::session {
namespace {

std::string_view side_name(CandidateSide side) { return side == CandidateSide::local ? "lokalny" : "zdalny"; }

std::optional<RouterCandidate> router_candidate(SessionShared& s, std::optional<std::string_view> line) {
  return s.candidates.with([&](CandidateRecord& r) { return upnp_candidate(s.port_mapping.get(), line, r.synthetic); });
}

}  // namespace

void log_candidate(SessionShared& s, CandidateSide side, std::string_view line) {
  const auto info = net_traversal::candidate_info(line);
  if (!info) {
    log::debug(kLogTarget, "sesja {}: ICE kandydat {}: nieczytelny", s.session_id, side_name(side));
    return;
  }
  log::info(kLogTarget, "sesja {}: ICE kandydat {}: {}", s.session_id, side_name(side),
            net_traversal::candidate_info_text(*info));
  s.candidates.with([&](CandidateRecord& r) {
    (side == CandidateSide::local ? r.types.local : r.types.remote).insert(info->cand_type);
  });
}

std::optional<rtc::IceCandidateInit> signal_candidate(const json::Value& payload) {
  if (!payload.is_object() || !payload.find("candidate")) return std::nullopt;
  auto read = media::decode_bridge_candidate(payload);
  if (!read || read->candidate.empty()) return std::nullopt;
  rtc::IceCandidateInit out;
  out.candidate = std::move(read->candidate);
  out.sdp_mid = read->sdp_mid.value_or("");
  out.sdp_mline_index = read->sdp_mline_index;
  return out;
}

void candidate_queue_push(SessionShared& s, json::Value payload) {
  // Sent under the queue's mutex, so that a candidate found while the queue is being flushed cannot overtake it.
  s.candidate_queue.with([&](LocalCandidateQueue& q) {
    if (q.open) {
      q.payloads.push_back(std::move(payload));
    } else {
      send_signal_data(s, std::move(payload));
    }
  });
}

std::vector<json::Value> candidate_queue_close(SessionShared& s) {
  return s.candidate_queue.with([&](LocalCandidateQueue& q) {
    q.open = false;
    // Sent before the lock goes: later candidates come after these.
    auto held = std::exchange(q.payloads, {});
    for (auto& p : held) send_signal_data(s, p);
    return held;
  });
}

void local_candidate_handler(SessionShared& s, const rtc::IceCandidateInit& candidate) {
  if (candidate.candidate.empty()) return;
  log_candidate(s, CandidateSide::local, candidate.candidate);
  auto extra = router_candidate(s, candidate.candidate);
  if (extra)
    log::info(kLogTarget, "sesja {}: kandydat z portem otwartym na routerze ({})", s.session_id, extra->source);
  candidate_queue_push(s, candidate_signal_data(s, candidate.candidate));
  if (extra) candidate_queue_push(s, candidate_signal_data(s, extra->line));
}

void connection_state_handler(SessionShared& s, rtc::PeerConnectionState state) {
  const auto name = rtc::state_name(state);
  log::info(kLogTarget, "sesja {}: stan WebRTC {}", s.session_id, name);
  if (state == rtc::PeerConnectionState::failed) {
    log::warn(kLogTarget, "sesja {}: polaczenie WebRTC nieudane (ICE/DTLS)", s.session_id);
    end_session(s, "failed");
  } else if (state == rtc::PeerConnectionState::closed) {
    end_session(s, "closed");
  }
}

void remote_candidate_step(SessionShared& s, rtc::PeerConnection& pc, const json::Value& payload) {
  auto candidate = signal_candidate(payload);
  if (!candidate) return;
  log_candidate(s, CandidateSide::remote, candidate->candidate);
  if (auto added = pc.add_remote_candidate(*candidate); !added)
    log::debug(kLogTarget, "kandydat ICE: {}", added.error().message);
}

std::function<void(std::shared_ptr<rtc::DataChannel>)> channel_forwarder(
    rt::Executor strand, rt::Sender<std::shared_ptr<PeerChannel>> to_loop) {
  return [strand = std::move(strand), to_loop = std::move(to_loop)](std::shared_ptr<rtc::DataChannel> channel) {
    if (!channel) return;
    (void)to_loop.send(rtc_peer_channel(strand, std::move(channel)));
  };
}

}  // namespace pontra::session
