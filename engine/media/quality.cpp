#include "engine/media/quality.hpp"

#include <algorithm>
#include <cmath>
#include <span>

namespace pontra::media {
namespace {

using namespace std::chrono_literals;
using namespace quality;

constexpr double kEps = 0.000001;
constexpr double kU32Max = 4294967295.0;

double clamp_scale(double s) { return std::min(1.0, std::max(0.1, s)); }

// True once `since` is at least `wait` old; a clock that reads earlier counts as no time passed.
bool aged(std::optional<util::Clock::time_point> since, util::Clock::time_point now, util::Clock::duration wait) {
  return since && now - *since >= wait;
}

void start(std::optional<util::Clock::time_point>& since, util::Clock::time_point now) {
  if (!since) since = now;
}

// The largest scale-ladder value below `scale`, or `scale` itself when none is.
double ladder_below(double scale) {
  for (double v : kScaleLadder)
    if (v < scale - kEps) return v;
  return scale;
}

}  // namespace

PlaybackReport PlaybackReport::from(const session::viewer_msg::Vstats& v) {
  return PlaybackReport{v.recv_fps, v.dec_ms, v.dec_fps, v.drop_s};
}

QualityCtl QualityCtl::create(std::uint32_t capture_w, std::uint32_t capture_h, std::uint32_t max_w,
                              std::uint32_t max_h) {
  QualityCtl q;
  q.capture_w_ = capture_w;
  q.capture_h_ = capture_h;
  q.max_w_ = max_w;
  q.max_h_ = max_h;
  q.scale_ = q.fit();
  return q;
}

double QualityCtl::cw() const { return capture_w_ < 3 ? 2.0 : capture_w_; }
double QualityCtl::ch() const { return capture_h_ < 3 ? 2.0 : capture_h_; }

double QualityCtl::fit() const { return clamp_scale(std::min(max_w_ / cw(), max_h_ / ch())); }

double QualityCtl::bits_per_pixel() const { return efficient_codec_ ? kBitsPerPixelEfficient : kBitsPerPixel; }

std::uint32_t QualityCtl::top() const { return high_quality_ ? 240 : 60; }

std::uint32_t QualityCtl::even_width(double scale) const {
  const double w = std::round(static_cast<double>(capture_w_) * scale);
  const auto even = static_cast<std::uint32_t>(std::min(w, kU32Max)) / 2 * 2;
  return std::max<std::uint32_t>(2, even);
}

void QualityCtl::set_sizes(std::uint32_t capture_w, std::uint32_t capture_h, std::uint32_t max_w, std::uint32_t max_h) {
  capture_w_ = capture_w;
  capture_h_ = capture_h;
  max_w_ = max_w;
  max_h_ = max_h;
  scale_ = clamp_scale(std::min(scale_, fit()));
}

void QualityCtl::set_high_fps(bool high_quality, bool efficient_codec) {
  high_quality_ = high_quality;
  efficient_codec_ = efficient_codec;
  fps_ceiling_ = top();
  scale_ = clamp_scale(std::min(scale_, fit()));
}

void QualityCtl::apply_request(const Request& request) {
  request_ = request;
  pending_scale_.reset();
  scale_ = clamp_scale(std::min(scale_, fit()));
  ladder_scale_ = 1.0;
  scale_lower_since_.reset();
  scale_ = automatic_scale() ? fit() : scale_for();
}

double QualityCtl::scale_for() const {
  if (request_.lossless) return fit();
  double base = 1;
  if (request_.scale) {
    base = std::min(1.0, std::max(0.25, *request_.scale));
  } else if (request_.mode == QualityMode::balanced) {
    base = std::min(1.0, std::max(2560 / cw(), 0.75));
  } else if (request_.mode == QualityMode::speed) {
    base = std::min(1.0, std::max(1920 / cw(), 0.75));
  }
  return clamp_scale(std::min(base, fit()));
}

void QualityCtl::set_auto_limit(bool on) {
  if (!on) {
    auto_limit_.reset();
    fixed_width_.reset();
    return;
  }
  const double pixels = std::max(1.0, static_cast<double>(capture_w_) * static_cast<double>(capture_h_));
  auto_limit_ = static_cast<std::uint32_t>(std::min(kU32Max, std::round(pixels * kAutoLimitRate / kAutoLimitPixels)));
  if (!fixed_width_) fixed_width_ = even_width(scale_);
}

std::uint32_t QualityCtl::bitrate_limit(double estimate) const {
  const double cap = high_quality_ ? kMaxRateHigh : kMaxRate;
  const double upper = std::max(kMinRate, std::min({request_.max_bitrate ? double(*request_.max_bitrate) : cap,
                                                    auto_limit_ ? double(*auto_limit_) : cap, cap}));
  double floor = kMinRate;
  if (request_.mode == QualityMode::best && good_rtt_ && relayed_ == false &&
      (!request_.lossless || estimate >= kLosslessFloorMinEstimate)) {
    const double f = !high_quality_ ? kBestFloor : request_.lossless ? kBestFloorHighLossless : kBestFloorHigh;
    floor = std::min(upper, f);
  }
  const double e = std::isnan(estimate) ? 0.0 : std::trunc(std::min(kU32Max, std::max(0.0, estimate)));
  return static_cast<std::uint32_t>(std::min(upper, std::max(floor, e)));
}

std::pair<bool, std::uint32_t> QualityCtl::fps_step(TimePoint now, const PlaybackReport& report) {
  const double r = report.received_fps.value_or(measured_fps_);
  const bool slow = report.decode_ms && r > 0 && *report.decode_ms > 900 / r;
  bool bad = false, good = false;
  if (report.received_fps) {
    const double rf = *report.received_fps;
    bad = rf >= 8 && measured_fps_ >= 8 && (report.drops_per_s > 2 || report.decoded_fps < 0.8 * rf || slow);
    good = report.decoded_fps >= 0.9 * rf && report.drops_per_s < 0.5;
  } else {
    bad = measured_fps_ >= 8 && (report.drops_per_s > 2 || slow);
    good = report.drops_per_s < 0.5;
  }
  const std::uint32_t before = fps_ceiling_;
  const std::span<const std::uint32_t> ladder =
      high_quality_ ? std::span<const std::uint32_t>(kFpsLadderHigh) : std::span<const std::uint32_t>(kFpsLadder);
  if (bad) {
    fps_raise_since_.reset();
    start(fps_lower_since_, now);
    if (aged(fps_lower_since_, now, 2s)) {
      fps_lower_since_.reset();
      const double below = std::min(std::ceil(measured_fps_), static_cast<double>(fps_ceiling_));
      const auto it = std::find_if(ladder.begin(), ladder.end(),
                                   [&](std::uint32_t v) { return v >= kLowestLoweredFps && v < below; });
      if (it != ladder.end())
        fps_ceiling_ = *it;
      else if (automatic_scale())
        ladder_scale_ = ladder_below(scale_);  // the frame rate is at its floor: relief comes from the picture size
    }
  } else if (good) {
    fps_lower_since_.reset();
    if (slow || fps_ceiling_ >= top()) {
      fps_raise_since_.reset();
    } else {
      start(fps_raise_since_, now);
      if (aged(fps_raise_since_, now, 10s)) {
        fps_raise_since_.reset();
        std::uint32_t next = top();
        for (std::uint32_t v : ladder)
          if (v > fps_ceiling_) next = v;  // the ladder runs downwards: the last one above is the smallest
        fps_ceiling_ = next;
      }
    }
  } else {
    fps_lower_since_.reset();
    fps_raise_since_.reset();
  }
  return {fps_ceiling_ != before, fps_ceiling_};
}

void QualityCtl::scale_step(TimePoint now, bool motion, double measured_fps) {
  measured_fps_ = measured_fps;
  if (!automatic_scale()) return;
  if (motion && last_fps_ < 11 && measured_fps < 5) {
    scale_raise_since_.reset();
    start(scale_lower_since_, now);
    if (aged(scale_lower_since_, now, 2s)) {
      scale_lower_since_.reset();
      ladder_scale_ = ladder_below(scale_);
    }
    return;
  }
  scale_lower_since_.reset();
  if (ladder_scale_ < 1 && measured_fps >= 0.8 * last_fps_) {
    start(scale_raise_since_, now);
    if (aged(scale_raise_since_, now, 10s)) {
      scale_raise_since_.reset();
      double next = 1;
      for (double v : kScaleLadder)
        if (v > ladder_scale_ + kEps) next = v;  // the ladder runs downwards: the last one above is the smallest
      ladder_scale_ = std::min(1.0, next);
    }
  } else {
    scale_raise_since_.reset();
  }
}

EncoderSettings QualityCtl::step(TimePoint now, const NetStats& net, bool motion) {
  // 1. Network flags.
  const auto rtt_below = [&](double limit) { return !net.rtt_ms || *net.rtt_ms < limit; };
  good_rtt_ = net.loss < 0.01 && rtt_below(100);
  if (stable_) {
    stable_ = net.loss < 0.01 && rtt_below(300);
    stable_since_.reset();
  } else if (net.loss < 0.005 && rtt_below(300)) {
    start(stable_since_, now);
    if (aged(stable_since_, now, 3s)) stable_ = true;
  } else {
    stable_since_.reset();
  }

  // 2. Rate.
  const double rate = bitrate_limit(net.estimate);
  const double k = bits_per_pixel();
  const double px = static_cast<double>(capture_w_) * static_cast<double>(capture_h_);

  // 3. Scale.
  if (!automatic_scale()) {
    scale_ = scale_for();
  } else {
    const double min_scale = std::min(1.0, std::max(1920 / cw(), 800 / ch()));
    double s = std::min(fit(), std::max(ladder_scale_, min_scale));
    const bool link_ok = relayed_ == true || (net.loss < 0.01 && rtt_below(150));
    if (!(rate >= px * s * s * 5 * k && link_ok)) {
      double c = std::min(s, 0.25);
      for (double l : {1.0, 0.75, 0.5, 0.375}) {
        const double m = std::min(s, l);
        if (rate >= px * m * m * 10 * k) {
          c = m;
          break;
        }
      }
      s = std::max(c, std::min(min_scale, s));
    }
    if (std::abs(s - scale_) < kEps || (s > scale_ && px * s * s * 10 * k * 1.25 > rate)) {
      pending_scale_.reset();
    } else {
      const auto wait = s < scale_ ? util::Clock::duration(2s) : util::Clock::duration(30s);
      if (pending_scale_ && std::abs(pending_scale_->first - s) < kEps) {
        if (now - pending_scale_->second >= wait) {
          scale_ = s;
          pending_scale_.reset();
        }
      } else {
        pending_scale_ = {s, now};
      }
    }
  }

  // 4. Frame rate.
  const double per = std::max(1.0, px * scale_ * scale_ * k);
  const std::span<const std::uint32_t> ladder =
      high_quality_ ? std::span<const std::uint32_t>(kFpsLadderHigh) : std::span<const std::uint32_t>(kFpsLadder);
  network_limited_ = false;
  const auto fps_for = [&](std::uint32_t limit) -> std::uint32_t {
    bool first = true;
    for (std::uint32_t v : ladder) {
      if (v > limit) continue;
      if (v <= rate / per) {
        network_limited_ = !first;
        return v;
      }
      first = false;
    }
    network_limited_ = true;
    return 5;
  };
  std::uint32_t f = 30;
  switch (request_.mode) {
    case QualityMode::automatic:
      f = fps_for(motion ? top() : 30);
      break;
    case QualityMode::best:
      f = request_.lossless ? fps_for(30) : 30;
      break;
    case QualityMode::balanced:
      f = 30;
      break;
    case QualityMode::speed:
      f = fps_for(top());
      break;
  }
  std::uint32_t fps = std::min(f, fps_ceiling_);
  if (request_.max_fps) fps = std::min(fps, *request_.max_fps);
  if (fps < 6) fps = 5;
  fps = std::min(fps, top());
  last_fps_ = fps;

  // 5. The record.
  EncoderSettings out;
  const QualityMode mode = request_.mode;
  out.qp_cap_on = mode == QualityMode::speed ? 0 : 1;
  switch (mode) {
    case QualityMode::automatic:
      out.qp_cap = kQpCapAuto;
      break;
    case QualityMode::best:
      out.qp_cap = request_.lossless ? kQpCapBestLossless : kQpCapBest;
      break;
    case QualityMode::balanced:
      out.qp_cap = kQpCapBalanced;
      break;
    case QualityMode::speed:
      out.qp_cap = kQpCapSpeed;
      break;
  }
  out.bitrate = static_cast<std::uint32_t>(rate);
  out.fps = fps;
  out.target_width = fixed_width_ ? *fixed_width_ : even_width(scale_);
  out.openh264_main = 0;
  out.refine = 0;
  out.fixed_size = fixed_width_ ? 1 : 0;
  out.paused = 0;
  out.hq = mode == QualityMode::best ? 1 : (request_.lossless ? 1 : 0);
  out.max_detail = !fixed_width_ && request_.lossless ? 1 : 0;
  return out;
}

}  // namespace pontra::media
