#pragma once

// The program's one Opus wrapper: thin owners of libopus encoder and decoder states.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "engine/util/result.hpp"

struct OpusDecoder;
struct OpusEncoder;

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
  // Conceals one lost packet: `frame_size` samples per channel of libopus's loss concealment into `pcm`. The
  // samples per channel written, or a negative libopus error code.
  int conceal_float(std::span<float> pcm, int frame_size);

  int channels() const noexcept { return channels_; }

 private:
  OpusDecoder(::OpusDecoder* d, int channels) : d_(d), channels_(channels) {}

  ::OpusDecoder* d_ = nullptr;
  int channels_ = 0;
};

class OpusEncoder {
 public:
  // An encoder for `sample_rate` Hz, 1 or 2 channels and the "audio" application; the error is libopus's code.
  static Result<OpusEncoder, int> create(int sample_rate, int channels);

  ~OpusEncoder();
  OpusEncoder(OpusEncoder&& o) noexcept;
  OpusEncoder& operator=(OpusEncoder&& o) noexcept;
  OpusEncoder(const OpusEncoder&) = delete;
  OpusEncoder& operator=(const OpusEncoder&) = delete;

  // Settings; each answers libopus's code (0 on success).
  int set_bitrate(int bits_per_second);
  int set_inband_fec(bool on);
  int set_packet_loss_perc(int percent);
  int set_dtx(bool on);
  // Whether the encoder is in discontinuous transmission; nothing when libopus cannot tell.
  std::optional<bool> in_dtx();

  // Encodes `frame_size` samples per channel of `pcm` (interleaved) into `out`: the packet's length, or a
  // negative libopus error code.
  int encode_float(std::span<const float> pcm, int frame_size, std::span<std::uint8_t> out);

 private:
  OpusEncoder(::OpusEncoder* e, int channels) : e_(e), channels_(channels) {}

  ::OpusEncoder* e_ = nullptr;
  int channels_ = 0;
};

// libopus's text for an error code.
std::string opus_error_text(int code);

}  // namespace pontra::media
