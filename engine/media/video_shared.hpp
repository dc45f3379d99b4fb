#pragma once

// The record one host session's video path shares between capture, the session's main loop, the encoder thread
// and the media pump: the newest picture, the encoder's settings and counters, the stop and key-frame flags, the
// attached bandwidth estimate and the recording tap. Every member has a lock of its own (or is atomic); nobody
// holds two at once.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/capture/frame.hpp"
#include "engine/media/bwe.hpp"
#include "engine/media/encoder_settings.hpp"
#include "engine/rt/bounded_channel.hpp"

namespace pontra::media {

using CapturedFrame = capture::I420Frame;

// One Annex-B access unit and the instant it stands for: the element of the pump's channel and of the tap.
struct EncodedFrame {
  std::vector<std::uint8_t> data;
  std::chrono::steady_clock::time_point at{};
};

// The counters of the video path; the encoder thread writes most, the pump the send latency, capture the
// captured count. The session's main loop reads them all.
struct EncoderStats {
  std::optional<std::uint32_t> qp_min, qp_max;  // of the main encoder's frames since the last take_stats()
  std::optional<std::uint32_t> refine_qp;       // of the latest still, boosted or refine frame
  std::string encoder_name;
  std::string refine_name;  // "openh264" once a refine frame was sent
  std::uint64_t frames = 0;
  std::uint64_t bytes = 0;
  std::uint64_t encode_us = 0;
  std::uint64_t send_latency_us = 0;
  std::uint64_t send_count = 0;
  std::uint64_t captured = 0;
  std::uint64_t no_output_run = 0;
  std::uint64_t enc_width = 0, enc_height = 0;
  std::uint64_t qp_sum = 0, qp_count = 0;
  std::uint64_t key_frames = 0;
  std::uint64_t dropped = 0;
  std::uint64_t session_counter = 0;  // the session's main loop's own; the video path never touches it
  std::uint64_t capture_us = 0;
  std::uint64_t changed = 0;
  std::uint64_t distinct = 0;
  bool report_failure = false;
};

using EncodedSender = rt::BoundedSender<EncodedFrame>;

class VideoShared {
 public:
  // Settings at their defaults with this target width; capture_fps 60; nothing attached.
  static std::shared_ptr<VideoShared> create(std::uint32_t target_width);
  explicit VideoShared(std::uint32_t target_width);

  // Capture: the newest picture replaces one not yet taken.
  void publish_frame(CapturedFrame frame);
  // The encoder thread: takes the picture, waiting up to `wait` for one while the slot is empty and stop is clear.
  std::optional<CapturedFrame> take_frame(std::chrono::microseconds wait);

  EncoderSettings settings() const;
  void set_settings(const EncoderSettings& settings);

  // A copy of the counters; take_stats() also clears qp_min and qp_max for the next period.
  EncoderStats stats() const;
  EncoderStats take_stats();
  // Runs `fn` on the counters under their lock; `fn` must not take another lock of this record.
  template <class F>
  auto with_stats(F fn) {
    std::lock_guard lock(stats_mu_);
    return fn(stats_);
  }

  void attach_bwe(std::optional<SharedBwe> bwe);
  std::optional<SharedBwe> bwe() const;

  void attach_tap(std::optional<EncodedSender> tap);
  bool tap_attached() const;
  // Detaches the tap and hands it over; none when none was attached.
  std::optional<EncodedSender> take_tap();
  // A copy of the frame to the tap without waiting: a full tap drops it and sets key_request (so the recording
  // resumes on a key frame), a tap whose receiver is gone is detached.
  void tap_send(const std::vector<std::uint8_t>& data, std::chrono::steady_clock::time_point at);

  std::atomic<std::uint32_t> capture_fps{60};
  std::atomic<bool> stop{false};
  std::atomic<bool> key_request{false};

 private:
  mutable std::mutex slot_mu_;
  std::optional<CapturedFrame> slot_;
  std::condition_variable frame_ready_;
  mutable std::mutex stats_mu_;
  EncoderStats stats_;
  mutable std::mutex bwe_mu_;
  std::optional<SharedBwe> bwe_;
  mutable std::mutex tap_mu_;
  std::optional<EncodedSender> tap_;
  mutable std::mutex settings_mu_;
  EncoderSettings settings_;
};

}  // namespace pontra::media
