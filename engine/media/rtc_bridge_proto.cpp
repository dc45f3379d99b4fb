#include "engine/media/rtc_bridge_proto.hpp"

#include <array>
#include <cstring>
#include <utility>

#include "engine/util/json_reader.hpp"

namespace pontra::media {
namespace {

constexpr std::array<std::string_view, 4> kSdpTypes = {"offer", "pranswer", "answer", "rollback"};

Result<BridgeSdpType> read_sdp_type(const json::Value& v) {
  const std::string* s = v.if_string();
  if (s == nullptr) return fail(json::invalid_type(v, "enum RTCSdpType"));
  for (std::size_t i = 0; i < kSdpTypes.size(); ++i) {
    if (kSdpTypes[i] == *s) return static_cast<BridgeSdpType>(i);
  }
  return fail(json::unknown_variant(*s, kSdpTypes));
}

Result<BridgeDescription> read_desc(const json::Value& v) {
  BridgeDescription d;
  json::Record rec(v, "RTCSessionDescription");
  rec.field("type", d.type, read_sdp_type, json::required).field("sdp", d.sdp, json::required);
  return rec.finish(std::move(d));
}

Result<BridgeCandidate> read_candidate(const json::Value& v) {
  BridgeCandidate c;
  json::Record rec(v, "RTCIceCandidateInit");
  rec.field("candidate", c.candidate, json::required)
      .field("sdpMid", c.sdp_mid)
      .field("sdpMLineIndex", c.sdp_mline_index)
      .field("usernameFragment", c.username_fragment)
      .field("url", c.url);
  return rec.finish(std::move(c));
}

json::Value reply(std::string_view key, json::Value v, const json::Value* id) {
  json::Value out = json::Value::object();
  out.add(std::string(key), std::move(v));
  out.add("re", id != nullptr ? *id : json::Value());
  return out;
}

json::Value event(std::string_view ev) {
  json::Value out = json::Value::object();
  out.add("ev", ev);
  return out;
}

json::Value channel_event(std::string_view ev, std::size_t ch) {
  json::Value out = event(ev);
  out.add("ch", static_cast<std::uint64_t>(ch));
  return out;
}

void copy_plane(std::uint8_t*& out, PlaneView p, std::size_t width, std::size_t rows) {
  if (p.stride == width) {
    // Rows without padding: the plane is one block.
    std::memcpy(out, p.data, width * rows);
    out += width * rows;
    return;
  }
  for (std::size_t r = 0; r < rows; ++r) {
    std::memcpy(out, p.data + r * p.stride, width);
    out += width;
  }
}

void put_u32le(std::uint8_t* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

std::string_view bridge_sdp_type_name(BridgeSdpType t) { return kSdpTypes[static_cast<std::size_t>(t)]; }

Result<BridgeDescription> decode_bridge_desc(const json::Value& request) {
  BridgeDescription d;
  json::Record rec(request, "request");
  rec.field("desc", d, read_desc, json::required);
  return rec.finish(std::move(d));
}

Result<BridgeCandidate> decode_bridge_candidate(const json::Value& request) {
  BridgeCandidate c;
  json::Record rec(request, "request");
  rec.field("candidate", c, read_candidate, json::required);
  return rec.finish(std::move(c));
}

json::Value bridge_reply_ok(json::Value result, const json::Value* id) { return reply("ok", std::move(result), id); }
json::Value bridge_reply_err(std::string text, const json::Value* id) {
  return reply("err", json::Value(std::move(text)), id);
}

json::Value bridge_event_ice(std::string candidate_line) {
  json::Value c = json::Value::object();
  c.add("candidate", std::move(candidate_line));
  c.add("sdpMLineIndex", 0);
  c.add("sdpMid", "0");
  json::Value out = event("ice");
  out.add("candidate", std::move(c));
  return out;
}

json::Value bridge_event_state(std::string_view state) {
  json::Value out = event("state");
  out.add("state", state);
  return out;
}

json::Value bridge_event_track_video() {
  json::Value out = event("track");
  out.add("kind", "video");
  return out;
}

json::Value bridge_event_dc_open(std::size_t ch) { return channel_event("dc_open", ch); }
json::Value bridge_event_dc_close(std::size_t ch) { return channel_event("dc_close", ch); }

json::Value bridge_event_dc_msg(std::size_t ch, std::string data) {
  json::Value out = channel_event("dc_msg", ch);
  out.add("data", std::move(data));
  return out;
}

json::Value bridge_event_dc_sent(std::size_t ch, std::size_t n) {
  json::Value out = channel_event("dc_sent", ch);
  out.add("n", static_cast<std::uint64_t>(n));
  return out;
}

std::size_t video_frame_size(std::uint32_t width, std::uint32_t height) {
  const std::size_t w = width, h = height;
  return kVideoFrameHeader + w * h + 2 * ((w + 1) / 2) * ((h + 1) / 2);
}

Bytes video_frame(std::uint32_t width, std::uint32_t height, PlaneView y, PlaneView u, PlaneView v) {
  Bytes out;
  video_frame_into(out, width, height, y, u, v);
  return out;
}

void video_frame_into(Bytes& out, std::uint32_t width, std::uint32_t height, PlaneView y, PlaneView u, PlaneView v) {
  out.resize(video_frame_size(width, height));
  out[0] = 0;
  put_u32le(out.data() + 1, width);
  put_u32le(out.data() + 5, height);
  std::uint8_t* p = out.data() + kVideoFrameHeader;
  const std::size_t cw = (std::size_t{width} + 1) / 2, ch = (std::size_t{height} + 1) / 2;
  copy_plane(p, y, width, height);
  copy_plane(p, u, cw, ch);
  copy_plane(p, v, cw, ch);
}

std::string dc_binary_frame(std::uint8_t ch, std::span<const std::uint8_t> message) {
  std::string out;
  out.reserve(2 + message.size());
  out.push_back(static_cast<char>(1));
  out.push_back(static_cast<char>(ch));
  out.append(reinterpret_cast<const char*>(message.data()), message.size());
  return out;
}

Bytes encoded_frame(bool key, std::uint64_t ts_us, std::span<const std::uint8_t> unit) {
  Bytes out(kEncodedFrameHeader + unit.size());
  out[0] = 2;
  out[1] = key ? kEncodedKeyFlag : 0;
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<std::uint8_t>(ts_us >> (8 * i));
  if (!unit.empty()) std::memcpy(out.data() + kEncodedFrameHeader, unit.data(), unit.size());
  return out;
}

}  // namespace pontra::media
