#pragma once

// Small link rules of a host session, each with its own state owned by the session's main loop: the older
// loss- and delay-driven estimator, the choice of estimator at set-up, automatic wallpaper hiding, the failure
// codes for a stalled capture or encoder, the codec names the viewer may ask for and the figure texts of the link
// log line.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/capture/encoder.hpp"
#include "engine/protocol/viewer_msg.hpp"
#include "engine/util/clock.hpp"

namespace pontra::media {

using TimePoint = util::Clock::time_point;

struct LegacyBwe {
  std::optional<double> latest_rtt;                      // ms, the last sample above 0; never cleared
  std::deque<std::pair<TimePoint, double>> rtt_history;  // the last 30 s, oldest first
  std::optional<TimePoint> delay_since;                  // start of the current delay congestion
  std::optional<TimePoint> last_update;
  double estimate = 0;  // bit/s
  double peak = 0;      // the estimate just before the first decrease of the current run
  double last_loss = 0;
  double ceiling = 20000000;  // never below 300000
  bool decreasing = false;

  // `initial`: initial_rate() of the first display. The session runs one update at once, with no figures.
  static LegacyBwe create(double initial, bool high_quality);
};

struct LegacyBweResult {
  std::optional<double> latest_rtt;
  double estimate = 0;
  double last_loss = 0;
};

LegacyBweResult legacy_bwe_update(LegacyBwe& s, TimePoint now, bool has_loss, bool has_rtt, double loss, double rtt_ms);

// Whether the data directory holds anything named "bwe-legacy": the session then runs on the older estimator only.
bool bwe_legacy_option(const std::optional<std::filesystem::path>& data_dir);

struct WallpaperAuto {
  std::optional<TimePoint> low_since;   // the estimate has been below 3000000 bit/s since
  std::optional<TimePoint> high_since;  // above 6000000 bit/s since
  bool hidden = false;
  std::uint8_t override = 2;  // 0 keep shown, 1 hide, 2 automatic
};

// Whether the wallpaper is to be hidden now.
bool wallpaper_auto_decide(WallpaperAuto& s, TimePoint now, session::QualityMode mode, double estimate);

struct EncoderStatus {
  bool hardware_failed = false;  // the hardware encoder reported a failure
  std::uint64_t frames = 0;      // frames encoded
  std::string name;              // the current main encoder
};

struct CaptureStatus {
  std::uint64_t frames = 0;          // pictures captured
  std::optional<std::string> error;  // the capture's stored error, else what its error query gives
};

struct FailureCode {
  std::string code;
  std::string message;
  bool operator==(const FailureCode&) const = default;
};

// What to tell the viewer when capture or encoding has stalled, if anything.
std::optional<FailureCode> encoder_failure_code(const EncoderStatus& encoder, std::uint64_t seconds_since_start,
                                                capture::CodecProfile profile, const CaptureStatus& capture);

// The profile a viewer's codec name asks for: "h265"/"hevc" and "av1" in any ASCII case; none for anything else.
std::optional<capture::CodecProfile> codec_id_from_name(std::string_view name);

// The shortest text that reads back as the same number, without exponent or a fraction for whole numbers; "?"
// when absent.
std::string opt_number_text(std::optional<double> value);

}  // namespace pontra::media
