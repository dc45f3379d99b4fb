#include "engine/media/bridge_stats.hpp"

#include <cmath>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <variant>

#include "engine/media/rtc_bridge.hpp"
#include "engine/rt/async.hpp"
#include "engine/rtc/peer_connection.hpp"
#include "engine/util/text.hpp"

namespace pontra::media {
namespace {

std::uint64_t read(const std::atomic<std::uint64_t>& counter) { return counter.load(std::memory_order_relaxed); }

json::Value codec_object() {
  json::Value o = json::Value::object();
  o.add("id", "codec");
  o.add("type", "codec");
  o.add("mimeType", "video/H264");
  return o;
}

json::Value inbound_object(const FrameSlot& slot) {
  const std::uint64_t size = read(slot.last_size);
  json::Value o = json::Value::object();
  o.add("id", "inbound");
  o.add("type", "inbound-rtp");
  o.add("kind", "video");
  o.add("codecId", "codec");
  o.add("decoderImplementation", "OpenH264");
  o.add("packetsReceived", read(slot.packets_received));
  o.add("packetsLost", read(slot.packets_lost));
  o.add("bytesReceived", read(slot.bytes_received));
  o.add("framesReceived", read(slot.frames_received));
  o.add("framesDecoded", read(slot.frames_decoded));
  o.add("framesDropped", read(slot.frames_dropped));
  o.add("totalDecodeTime", static_cast<double>(read(slot.decode_time_us)) / 1e6);
  o.add("nackCount", read(slot.nacks_sent));
  o.add("pliCount", read(slot.plis_sent));
  o.add("frameWidth", size >> 32);
  o.add("frameHeight", size & 0xffffffffu);
  return o;
}

json::Value entry_object(const rtc::TransportStats& t) {
  json::Value o = json::Value::object();
  o.add("id", t.id);
  o.add("type", "transport");
  o.add("selectedCandidatePairId", t.selected_candidate_pair_id);
  return o;
}

json::Value entry_object(const rtc::CandidatePairStats& p) {
  json::Value o = json::Value::object();
  o.add("id", p.id);
  o.add("type", "candidate-pair");
  o.add("nominated", p.nominated);
  o.add("state", stats_pair_state(p.state));
  o.add("localCandidateId", p.local_candidate_id);
  o.add("remoteCandidateId", p.remote_candidate_id);
  const auto& rtt = p.current_round_trip_time;
  o.add("currentRoundTripTime", rtt && std::isfinite(*rtt) ? json::Value(*rtt) : json::Value(nullptr));
  return o;
}

json::Value entry_object(const rtc::CandidateStats& c) {
  json::Value o = json::Value::object();
  o.add("id", c.id);
  o.add("type", c.local ? "local-candidate" : "remote-candidate");
  o.add("candidateType", stats_candidate_type(c.info.type));
  return o;
}

json::Value video_objects(const FrameSlot& slot) {
  json::Value out = json::Value::array();
  out.push(codec_object());
  out.push(inbound_object(slot));
  return out;
}

void append_entries(json::Value& out, const rtc::StatsReport& report) {
  for (const auto& entry : report.entries) std::visit([&](const auto& e) { out.push(entry_object(e)); }, entry);
}

}  // namespace

std::string stats_pair_state(std::string_view state) { return util::ascii_lower(state); }

std::string_view stats_candidate_type(rtc::CandidateType type) {
  switch (type) {
    case rtc::CandidateType::host:
    case rtc::CandidateType::srflx:
    case rtc::CandidateType::prflx:
    case rtc::CandidateType::relay:
      return rtc::candidate_type_name(type);
  }
  return "Unspecified";
}

json::Value bridge_stats_json(const FrameSlot& slot, const rtc::StatsReport& report) {
  json::Value out = video_objects(slot);
  append_entries(out, report);
  return out;
}

rt::Awaitable<json::Value> rtc_bridge_stats(std::shared_ptr<rtc::PeerConnection> pc, std::shared_ptr<FrameSlot> slot) {
  // The counters first, then the report of this instant, which the stack builds on this strand without waiting.
  json::Value out = video_objects(*slot);
  append_entries(out, pc->stats());
  co_return out;
}

}  // namespace pontra::media
