#include "engine/media/video_shared.hpp"

#include <utility>

namespace pontra::media {

std::shared_ptr<VideoShared> VideoShared::create(std::uint32_t target_width) {
  return std::make_shared<VideoShared>(target_width);
}

VideoShared::VideoShared(std::uint32_t target_width) { settings_.target_width = target_width; }

void VideoShared::publish_frame(CapturedFrame frame) {
  {
    std::lock_guard lock(slot_mu_);
    slot_ = std::move(frame);
  }
  {
    std::lock_guard lock(stats_mu_);
    ++stats_.captured;
    stats_.capture_us = capture::capture_convert_us.load(std::memory_order_relaxed);
  }
  frame_ready_.notify_one();
}

std::optional<CapturedFrame> VideoShared::take_frame(std::chrono::microseconds wait) {
  std::unique_lock lock(slot_mu_);
  if (!slot_ && !stop.load()) frame_ready_.wait_for(lock, wait, [&] { return slot_.has_value(); });
  return std::exchange(slot_, std::nullopt);
}

EncoderSettings VideoShared::settings() const {
  std::lock_guard lock(settings_mu_);
  return settings_;
}

void VideoShared::set_settings(const EncoderSettings& settings) {
  std::lock_guard lock(settings_mu_);
  settings_ = settings;
}

EncoderStats VideoShared::stats() const {
  std::lock_guard lock(stats_mu_);
  return stats_;
}

EncoderStats VideoShared::take_stats() {
  std::lock_guard lock(stats_mu_);
  EncoderStats copy = stats_;
  stats_.qp_min.reset();
  stats_.qp_max.reset();
  return copy;
}

void VideoShared::attach_bwe(std::optional<SharedBwe> bwe) {
  std::lock_guard lock(bwe_mu_);
  bwe_ = std::move(bwe);
}

std::optional<SharedBwe> VideoShared::bwe() const {
  std::lock_guard lock(bwe_mu_);
  return bwe_;
}

void VideoShared::attach_tap(std::optional<EncodedSender> tap) {
  std::lock_guard lock(tap_mu_);
  tap_ = std::move(tap);
}

bool VideoShared::tap_attached() const {
  std::lock_guard lock(tap_mu_);
  return tap_.has_value();
}

std::optional<EncodedSender> VideoShared::take_tap() {
  std::lock_guard lock(tap_mu_);
  return std::exchange(tap_, std::nullopt);
}

void VideoShared::tap_send(const std::vector<std::uint8_t>& data, std::chrono::steady_clock::time_point at) {
  std::lock_guard lock(tap_mu_);
  if (!tap_) return;
  auto r = tap_->try_send(EncodedFrame{data, at});
  if (r.status == rt::SendStatus::full) {
    key_request.store(true);
  } else if (r.status == rt::SendStatus::closed) {
    tap_.reset();
  }
}

}  // namespace pontra::media
