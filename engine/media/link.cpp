#include "engine/media/link.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "engine/media/bwe.hpp"

namespace pontra::media {
namespace {

using namespace std::chrono_literals;

double seconds(util::Clock::duration d) { return std::max(0.0, std::chrono::duration<double>(d).count()); }

}  // namespace

LegacyBwe LegacyBwe::create(double initial, bool high_quality) {
  LegacyBwe s;
  s.estimate = initial;
  s.ceiling = high_quality ? 80000000 : 20000000;
  return s;
}

LegacyBweResult legacy_bwe_update(LegacyBwe& s, TimePoint now, bool has_loss, bool has_rtt, double loss,
                                  double rtt_ms) {
  const double dt = s.last_update ? std::min(2.0, std::max(0.1, seconds(now - *s.last_update))) : 1.0;
  s.last_update = now;
  if (has_rtt && rtt_ms > 0) {
    s.rtt_history.emplace_back(now, rtt_ms);
    s.latest_rtt = rtt_ms;
  }
  while (!s.rtt_history.empty() && now - s.rtt_history.front().first > 30s) s.rtt_history.pop_front();

  const auto apply = [&s](double f) {
    if (f < 1 && !s.decreasing) {
      s.peak = s.estimate;
      s.decreasing = true;
    } else {
      s.decreasing = f < 1;
    }
    s.estimate *= f;
  };

  bool delay = false;
  if (!s.rtt_history.empty() && s.latest_rtt) {
    double min_rtt = s.rtt_history.front().second;
    for (const auto& [t, r] : s.rtt_history) min_rtt = std::min(min_rtt, r);
    delay = *s.latest_rtt > min_rtt + 150;
  }
  if (delay) {
    if (!s.delay_since) s.delay_since = now;
    const bool long_run = now - *s.delay_since >= 3s;
    if (has_loss) {
      s.last_loss = loss;
      if (loss > 0.1)
        apply(0.7);
      else if (loss > 0.05)
        apply(0.85);
      else if (loss <= 0.02)
        apply(long_run ? 0.85 : 1.0);
      else
        s.decreasing = false;
      if (long_run) s.delay_since = now;
    }
  } else {
    s.delay_since.reset();
    if (has_loss) {
      s.last_loss = loss;
      if (loss > 0.1)
        apply(0.7);
      else if (loss > 0.05)
        apply(0.85);
      else if (loss > 0.02)
        s.decreasing = false;
      else if (s.estimate < 0.8 * s.peak)
        apply(std::min(std::pow(1.4, dt), 0.8 * s.peak / s.estimate));  // back towards the rate before the losses
      else
        apply(std::pow(1.15, dt));
    }
  }
  s.estimate = std::min(s.ceiling, std::max(kMinEstimate, s.estimate));
  return {s.latest_rtt, s.estimate, s.last_loss};
}

bool bwe_legacy_option(const std::optional<std::filesystem::path>& data_dir) {
  if (!data_dir) return false;
  struct stat st {};
  return ::stat((*data_dir / "bwe-legacy").c_str(), &st) == 0;
}

bool wallpaper_auto_decide(WallpaperAuto& s, TimePoint now, session::QualityMode mode, double estimate) {
  if (s.override != 2) {
    s.hidden = s.override == 1;
    return s.hidden;
  }
  if (estimate < 3000000) {
    if (!s.low_since) s.low_since = now;
  } else {
    s.low_since.reset();
  }
  if (estimate > 6000000) {
    if (!s.high_since) s.high_since = now;
  } else {
    s.high_since.reset();
  }
  switch (mode) {
    case session::QualityMode::speed:
      s.hidden = true;
      return true;
    case session::QualityMode::best:
    case session::QualityMode::balanced:
      s.hidden = false;
      return false;
    case session::QualityMode::automatic:
      break;
  }
  if (s.low_since && now - *s.low_since >= 5s) {
    s.hidden = true;
    return true;
  }
  if (!s.hidden) return false;
  if (!s.high_since || now - *s.high_since < 30s) return true;
  s.hidden = false;
  return false;
}

std::optional<FailureCode> encoder_failure_code(const EncoderStatus& encoder, std::uint64_t seconds_since_start,
                                                capture::CodecProfile profile, const CaptureStatus& capture) {
  if ((profile == capture::CodecProfile::H265Main || profile == capture::CodecProfile::Av1Main) &&
      encoder.hardware_failed)
    return FailureCode{"hq_encoder_failed",
                       fmt::format("hardware {} encoder failed", capture::codec_profile_label(profile))};
  if (capture.frames > 0) {
    if (seconds_since_start < 4 || encoder.frames > 0) return std::nullopt;
    return FailureCode{"encode_failed", fmt::format("encoder {} produced no frames", encoder.name)};
  }
  if (seconds_since_start <= 3) return std::nullopt;
  return FailureCode{"capture_failed", capture.error.value_or("no frames from screen capture")};
}

std::optional<capture::CodecProfile> codec_id_from_name(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  if (lower == "h265" || lower == "hevc") return capture::CodecProfile::H265Main;
  if (lower == "av1") return capture::CodecProfile::Av1Main;
  return std::nullopt;
}

std::string opt_number_text(std::optional<double> value) {
  if (!value) return "?";
  char buf[512];
  const auto r = std::to_chars(buf, buf + sizeof buf, *value, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

}  // namespace pontra::media
