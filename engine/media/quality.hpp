#pragma once

// The host's adaptive quality controller: from the link figures, the picture sizes, the measured frame rates, the
// viewer's playback reports and its quality request it derives the encoder's settings, and it keeps the slow loops
// that move the frame-rate ceiling and the picture scale. Plain state of the session's main loop; every timed
// operation takes its instant.

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include "engine/media/encoder_settings.hpp"
#include "engine/protocol/viewer_msg.hpp"
#include "engine/util/clock.hpp"

namespace pontra::media {

using session::QualityMode;

// The viewer's quality request, its mode completed by the session.
struct Request {
  QualityMode mode = QualityMode::automatic;
  std::optional<std::uint32_t> max_fps;
  std::optional<std::uint32_t> max_bitrate;  // bit/s
  std::optional<double> scale;
  bool lossless = false;

  bool operator==(const Request&) const = default;
};

struct NetStats {
  std::optional<double> rtt_ms;
  double estimate = 0;  // bit/s
  double loss = 0;
};

// The viewer's playback figures as the frame-rate loop reads them.
struct PlaybackReport {
  std::optional<double> received_fps;
  std::optional<double> decode_ms;  // decoding time per frame
  double decoded_fps = 0;
  double drops_per_s = 0;

  static PlaybackReport from(const session::viewer_msg::Vstats& v);
};

namespace quality {
inline constexpr std::uint32_t kFpsLadder[] = {60, 30, 20, 15, 10, 5};
inline constexpr std::uint32_t kFpsLadderHigh[] = {240, 144, 120, 60, 30, 20, 15, 10, 5};
inline constexpr double kScaleLadder[] = {1, 0.75, 0.5, 0.375, 0.25};
inline constexpr std::uint32_t kLowestLoweredFps = 15;  // the frame-rate loop lowers the ceiling no further
inline constexpr double kMinRate = 300000;
inline constexpr double kMaxRate = 20000000;
inline constexpr double kMaxRateHigh = 80000000;
// Floors of best mode on a good direct link.
inline constexpr double kBestFloor = 16000000;
inline constexpr double kBestFloorHigh = 24000000;
inline constexpr double kBestFloorHighLossless = 32000000;
inline constexpr double kLosslessFloorMinEstimate = 6000000;
// Bits per pixel and frame.
inline constexpr double kBitsPerPixel = 0.02;
inline constexpr double kBitsPerPixelEfficient = 0.013;
// The automatic limit: 1500000 bit/s for a 1920 × 1080 picture, proportionally for others.
inline constexpr double kAutoLimitRate = 1500000;
inline constexpr double kAutoLimitPixels = 1920.0 * 1080.0;
// Maximum QP per mode.
inline constexpr std::uint32_t kQpCapAuto = 36;
inline constexpr std::uint32_t kQpCapBestLossless = 20;
inline constexpr std::uint32_t kQpCapBest = 24;
inline constexpr std::uint32_t kQpCapBalanced = 32;
inline constexpr std::uint32_t kQpCapSpeed = 36;
}  // namespace quality

class QualityCtl {
 public:
  using TimePoint = util::Clock::time_point;

  // `max_w` × `max_h`: the largest picture the encoder takes; the scale never makes the picture larger.
  static QualityCtl create(std::uint32_t capture_w, std::uint32_t capture_h, std::uint32_t max_w, std::uint32_t max_h);

  // Only ever lowers the scale.
  void set_sizes(std::uint32_t capture_w, std::uint32_t capture_h, std::uint32_t max_w, std::uint32_t max_h);
  void set_high_fps(bool high_quality, bool efficient_codec);
  void apply_request(const Request& request);
  // The scale of a manual mode or a requested scale.
  double scale_for() const;
  // On while the session is being recorded.
  void set_auto_limit(bool on);
  std::uint32_t bitrate_limit(double estimate) const;
  // The frame-rate loop on a playback report: (the ceiling changed, the ceiling).
  std::pair<bool, std::uint32_t> fps_step(TimePoint now, const PlaybackReport& report);
  void scale_step(TimePoint now, bool motion, double measured_fps);
  EncoderSettings step(TimePoint now, const NetStats& net, bool motion);
  // Whether the route runs over a relay; absent while unclassified.
  void set_relayed(std::optional<bool> relayed) { relayed_ = relayed; }

  const Request& request() const { return request_; }
  std::optional<std::uint32_t> auto_limit() const { return auto_limit_; }
  std::optional<std::uint32_t> fixed_width() const { return fixed_width_; }
  std::uint32_t capture_w() const { return capture_w_; }
  std::uint32_t capture_h() const { return capture_h_; }
  std::uint32_t max_w() const { return max_w_; }
  std::uint32_t max_h() const { return max_h_; }
  double scale() const { return scale_; }
  double ladder_scale() const { return ladder_scale_; }
  std::optional<std::pair<double, TimePoint>> pending_scale() const { return pending_scale_; }
  std::uint32_t last_fps() const { return last_fps_; }
  // The viewer frame-rate cap the frame-rate loop keeps.
  std::uint32_t fps_ceiling() const { return fps_ceiling_; }
  bool high_quality() const { return high_quality_; }
  bool good_rtt() const { return good_rtt_; }
  bool stable() const { return stable_; }
  std::optional<bool> relayed() const { return relayed_; }
  // In the last step the rate allowed less than the mode's frame-rate limit.
  bool network_limited() const { return network_limited_; }
  bool lossless_allowed() const { return stable_; }
  // The last request asked for lossless pictures and the link allows them now.
  bool lossless_ok() const { return request_.lossless && lossless_allowed(); }

 private:
  double fit() const;
  double cw() const;
  double ch() const;
  double bits_per_pixel() const;
  std::uint32_t top() const;
  bool automatic_scale() const { return request_.mode == QualityMode::automatic && !request_.scale; }
  std::uint32_t even_width(double scale) const;

  Request request_;
  std::optional<std::uint32_t> auto_limit_;
  std::optional<std::uint32_t> fixed_width_;
  std::uint32_t capture_w_ = 0, capture_h_ = 0;
  std::uint32_t max_w_ = 0, max_h_ = 0;
  double scale_ = 1;
  double ladder_scale_ = 1;
  std::optional<std::pair<double, TimePoint>> pending_scale_;
  double measured_fps_ = 0;
  std::uint32_t last_fps_ = 30;
  std::uint32_t fps_ceiling_ = 60;
  bool high_quality_ = false;
  bool efficient_codec_ = false;
  bool good_rtt_ = true;
  bool stable_ = true;
  std::optional<bool> relayed_;
  bool network_limited_ = false;
  std::optional<TimePoint> stable_since_, fps_lower_since_, fps_raise_since_, scale_lower_since_, scale_raise_since_;
};

}  // namespace pontra::media
