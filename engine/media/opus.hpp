#pragma once

// The program's one Opus decoder: a thin owner of a libopus decoder state.

#include <cstdint>
#include <span>
#include <string>

#include "engine/util/result.hpp"

struct OpusDecoder;

namespace pontra::media {

class OpusDecoder {
 public:
  // A decoder for `sample_rate` Hz (8000, 12000, 16000, 24000 or 48000) and 1 or 2 channels; the error names
  // libopus's reason.
  static Result<OpusDecoder> create(int sample_rate, int channels);

  ~OpusDecoder();
  OpusDecoder(OpusDecoder&& o) noexcept;
  OpusDecoder& operator=(OpusDecoder&& o) noexcept;
  OpusDecoder(const OpusDecoder&) = delete;
  OpusDecoder& operator=(const OpusDecoder&) = delete;

  // Decodes one packet into `pcm` (interleaved, at least frame_size × channels samples), `frame_size` being the
  // most samples per channel it may write; with `fec` the packet's in-band FEC data stands in for the one before
  // it. The samples per channel written, or a negative libopus error code.
  int decode_float(std::span<const std::uint8_t> packet, std::span<float> pcm, int frame_size, bool fec);

  int channels() const noexcept { return channels_; }

 private:
  OpusDecoder(::OpusDecoder* d, int channels) : d_(d), channels_(channels) {}

  ::OpusDecoder* d_ = nullptr;
  int channels_ = 0;
};

// libopus's text for an error code.
std::string opus_error_text(int code);

}  // namespace pontra::media
