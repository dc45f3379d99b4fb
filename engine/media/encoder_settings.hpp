#pragma once

// What the encoder thread encodes with, written whole by the session's main loop after each quality step. Not the
// codec's build parameters (capture::EncoderSettings).

#include <cstdint>

namespace pontra::media {

struct EncoderSettings {
  std::uint32_t qp_cap_on = 0;  // 1: the main encoder's maximum QP is limited to `qp_cap`
  std::uint32_t qp_cap = 0;
  std::uint32_t bitrate = 6000000;  // bit/s
  std::uint32_t fps = 30;
  std::uint32_t target_width = 0;  // the picture width the quality controller plans
  std::uint8_t openh264_main = 0;  // the codec library with maximum QP 16 as the main encoder
  std::uint8_t refine = 0;         // refine still pictures
  std::uint8_t fixed_size = 0;     // keep the encoder's picture size, letterboxing others into it
  std::uint8_t paused = 0;
  std::uint8_t hq = 0;          // high-quality values for still pictures
  std::uint8_t max_detail = 0;  // count distinct frames; highest still-picture quality

  bool operator==(const EncoderSettings&) const = default;
};

}  // namespace pontra::media
