#pragma once

// The host session's "stats" message with its link grade and frame-rate cause, the base "caps" feature list, and
// the small texts and lists the session loop prepares for its log lines and request tasks. Plain records go in, so
// nothing here depends on the encoder or the bandwidth estimator.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/capture/encoder.hpp"
#include "engine/channels/channels.hpp"
#include "engine/protocol/perm.hpp"
#include "engine/protocol/viewer_msg.hpp"
#include "engine/util/json_value.hpp"

namespace pontra::session {

// The encoder's published counters at one end of a statistics window.
struct MediaCounters {
  std::uint64_t frames_sent = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t encode_us = 0;
  std::uint64_t latency_us = 0;
  std::uint64_t latency_samples = 0;
  std::uint64_t frames_captured = 0;
  std::uint64_t width = 0;  // of the sent picture
  std::uint64_t height = 0;
  std::uint64_t qp_sum = 0;
  std::uint64_t qp_samples = 0;
  std::uint64_t keyframes = 0;
  std::uint64_t dropped_a = 0;
  std::uint64_t dropped_b = 0;
  std::uint64_t capture_busy_us = 0;
  std::optional<std::uint32_t> qp_min;
  std::optional<std::uint32_t> qp_max;
  std::optional<std::uint32_t> refine_qp;
  std::string encoder;
  std::optional<std::string> refine_encoder;
};

// What the quality controller and the encoder plan say about the session's video.
struct QualityView {
  std::uint64_t target_bitrate = 0;  // bit/s
  std::uint32_t max_fps = 30;        // the frame-rate ceiling
  QualityMode mode = QualityMode::automatic;
  std::uint64_t capture_width = 0;
  std::uint64_t capture_height = 0;
  double scale = 1;
  std::uint32_t viewer_fps_cap = 0;
  bool hq = false;
  bool reduced_rate = false;        // the codec needs fewer bits per pixel (H.265, AV1)
  bool lossless_requested = false;  // the viewer's last "quality" request asked for lossless pictures
  bool lossless_allowed = false;
};

struct NetworkFigures {
  std::optional<double> rtt_ms;
  double estimate_bps = 0;
  double loss = 0;       // 0 to 1
  bool fps_net = false;  // the network holds the frame rate down
};

// The "stats" message for a window of `seconds` (> 0) between two counter snapshots. Differences of counters
// that went backwards count as 0; figures that are not finite are written as null. `lossless_channel`: the
// viewer has opened the lossless channel.
json::Value quality_grade(const MediaCounters& earlier, const MediaCounters& later, double seconds,
                          const QualityView& quality, const NetworkFigures& network, capture::CodecProfile codec,
                          bool lossless_channel);

// The 31 features every "caps" message starts with; a help session withholds its journal feed ("journal").
std::vector<std::string_view> caps_feature_list(bool help);

// The scheme of each ICE server URL, in order ("turn", "stun").
std::vector<std::string> ice_url_schemes(const std::vector<IceServer>& servers);
// "1920x1080 glowny" per display, the primary one marked.
std::vector<std::string> display_texts(const std::vector<ScreenInfo>& displays);
std::string hidden_window_texts(const std::vector<std::string>& names);
// The names in `hidden` (list order, repeats kept) that were held back and have not been reported yet.
// `reported` is any map keyed by name.
template <class ReportedMap>
std::vector<std::string> held_back_hidden_names(const std::vector<std::string>& hidden,
                                                const std::set<std::string>& held_back, const ReportedMap& reported) {
  std::vector<std::string> out;
  for (const auto& name : hidden)
    if (held_back.contains(name) && !reported.contains(name)) out.push_back(name);
  return out;
}
// The "name" of each object of a JSON array.
std::vector<std::string> tool_names(const json::Value& tools);
// Each name without "/" or "\\" joined to `folder`; a name with a separator, an empty name, "." and ".." are
// skipped.
std::vector<std::filesystem::path> plain_file_paths(const std::vector<std::string>& names,
                                                    const std::filesystem::path& folder);

}  // namespace pontra::session
