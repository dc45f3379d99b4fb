#pragma once

// A tone encoded with libopus at test time: 48 kHz stereo, 20 ms packets.

#include <opus/opus.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace pontra::media::test {

inline constexpr int kToneFrame = 960;  // 20 ms per channel

class OpusTone {
 public:
  OpusTone(double hz, double amplitude) : hz_(hz), amplitude_(amplitude) {
    int err = 0;
    enc_ = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &err);
    if (enc_ != nullptr) opus_encoder_ctl(enc_, OPUS_SET_BITRATE(96000));
  }
  ~OpusTone() {
    if (enc_ != nullptr) opus_encoder_destroy(enc_);
  }
  OpusTone(const OpusTone&) = delete;
  OpusTone& operator=(const OpusTone&) = delete;

  bool ok() const { return enc_ != nullptr; }

  // The next 20 ms of the tone as one Opus packet.
  std::vector<std::uint8_t> next() {
    std::vector<float> pcm(2 * kToneFrame);
    for (int i = 0; i < kToneFrame; ++i, ++n_) {
      const float v = static_cast<float>(amplitude_ * std::sin(2 * std::numbers::pi * hz_ * double(n_) / 48000.0));
      pcm[2 * i] = pcm[2 * i + 1] = v;
    }
    std::vector<std::uint8_t> out(4000);
    const int len = opus_encode_float(enc_, pcm.data(), kToneFrame, out.data(), static_cast<opus_int32>(out.size()));
    out.resize(len > 0 ? static_cast<std::size_t>(len) : 0);
    return out;
  }

 private:
  OpusEncoder* enc_ = nullptr;
  double hz_, amplitude_;
  std::uint64_t n_ = 0;
};

// The level of `hz` in one channel of interleaved stereo samples (Goertzel), as a sine's amplitude in sample units.
inline double tone_amplitude(const std::vector<std::int16_t>& stereo, double hz) {
  const std::size_t n = stereo.size() / 2;
  if (n == 0) return 0;
  const double w = 2 * std::numbers::pi * hz / 48000.0;
  double s1 = 0, s2 = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double s0 = double(stereo[2 * i]) + 2 * std::cos(w) * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double power = s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2;
  return 2 * std::sqrt(power) / double(n);
}

// The RMS of one channel of interleaved stereo samples.
inline double channel_rms(const std::vector<std::int16_t>& stereo) {
  const std::size_t n = stereo.size() / 2;
  if (n == 0) return 0;
  double sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += double(stereo[2 * i]) * double(stereo[2 * i]);
  return std::sqrt(sum / double(n));
}

}  // namespace pontra::media::test
