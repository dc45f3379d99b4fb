#pragma once

// The messages of the loopback bridge between the viewer page and the native peer connection: the decoders of the
// requests' "desc" and "candidate", the reply and event objects, and the layouts of the binary frames.
//
// Replies and events are free-form JSON values; they go out through json::write, so their members are sorted.
// Binary frames to the page start with a type byte: 0 is one decoded picture in planar I420, 1 a binary message
// of a data channel, 2 one encoded video frame for the page's recording. Frames from the page start with the
// channel index.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/util/json_value.hpp"
#include "engine/util/result.hpp"

namespace pontra::media {

using Bytes = std::vector<std::uint8_t>;

enum class BridgeSdpType { offer, pranswer, answer, rollback };
std::string_view bridge_sdp_type_name(BridgeSdpType t);

// The page's session description ("type" and "sdp").
struct BridgeDescription {
  BridgeSdpType type = BridgeSdpType::offer;
  std::string sdp;
};

// The page's ICE candidate: the init dictionary's members and "url".
struct BridgeCandidate {
  std::string candidate;
  std::optional<std::string> sdp_mid;
  std::optional<std::uint16_t> sdp_mline_index;
  std::optional<std::string> username_fragment;
  std::optional<std::string> url;
};

// The member "desc" / "candidate" of a request; error texts are the record readers' ("missing field `sdp`").
Result<BridgeDescription> decode_bridge_desc(const json::Value& request);
Result<BridgeCandidate> decode_bridge_candidate(const json::Value& request);

// {"ok": result, "re": id} and {"err": text, "re": id}; `id` is the request's "id", null when it has none.
json::Value bridge_reply_ok(json::Value result, const json::Value* id);
json::Value bridge_reply_err(std::string text, const json::Value* id);

// Events to the page.
json::Value bridge_event_ice(std::string candidate_line);
json::Value bridge_event_state(std::string_view state);
json::Value bridge_event_track_video();
json::Value bridge_event_dc_open(std::size_t ch);
json::Value bridge_event_dc_close(std::size_t ch);
json::Value bridge_event_dc_msg(std::size_t ch, std::string data);
json::Value bridge_event_dc_sent(std::size_t ch, std::size_t n);

// One plane of a picture: `rows` rows of `width` bytes, `stride` bytes apart.
struct PlaneView {
  const std::uint8_t* data = nullptr;
  std::size_t stride = 0;
};

inline constexpr std::size_t kVideoFrameHeader = 9;
// 9 + w * h + 2 * ((w + 1) / 2) * ((h + 1) / 2).
std::size_t video_frame_size(std::uint32_t width, std::uint32_t height);
// A type-0 frame with the planes packed tightly.
Bytes video_frame(std::uint32_t width, std::uint32_t height, PlaneView y, PlaneView u, PlaneView v);
// The same, built in `out` (a recycled buffer keeps its memory; only its size is set).
void video_frame_into(Bytes& out, std::uint32_t width, std::uint32_t height, PlaneView y, PlaneView u, PlaneView v);

// A type-1 frame: 0x01, the channel index, the message.
std::string dc_binary_frame(std::uint8_t ch, std::span<const std::uint8_t> message);

inline constexpr std::size_t kEncodedFrameHeader = 10;
inline constexpr std::uint8_t kEncodedKeyFlag = 0x01;
// A type-2 frame: 0x02, the flags (kEncodedKeyFlag for a key frame), the time stamp in microseconds as a 64-bit
// little-endian number, then the access unit as it was reassembled (Annex B).
Bytes encoded_frame(bool key, std::uint64_t ts_us, std::span<const std::uint8_t> unit);

}  // namespace pontra::media
