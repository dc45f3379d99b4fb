#include "engine/media/opus.hpp"

#include <opus/opus.h>

#include <utility>

namespace pontra::media {

Result<OpusDecoder> OpusDecoder::create(int sample_rate, int channels) {
  int err = OPUS_OK;
  ::OpusDecoder* d = opus_decoder_create(sample_rate, channels, &err);
  if (d == nullptr || err != OPUS_OK) {
    if (d != nullptr) opus_decoder_destroy(d);
    return fail("opus: " + opus_error_text(err));
  }
  return OpusDecoder(d, channels);
}

OpusDecoder::~OpusDecoder() {
  if (d_ != nullptr) opus_decoder_destroy(d_);
}

OpusDecoder::OpusDecoder(OpusDecoder&& o) noexcept
    : d_(std::exchange(o.d_, nullptr)), channels_(std::exchange(o.channels_, 0)) {}

OpusDecoder& OpusDecoder::operator=(OpusDecoder&& o) noexcept {
  if (this != &o) {
    if (d_ != nullptr) opus_decoder_destroy(d_);
    d_ = std::exchange(o.d_, nullptr);
    channels_ = std::exchange(o.channels_, 0);
  }
  return *this;
}

int OpusDecoder::decode_float(std::span<const std::uint8_t> packet, std::span<float> pcm, int frame_size, bool fec) {
  if (d_ == nullptr) return OPUS_INVALID_STATE;
  if (frame_size <= 0 || pcm.size() < static_cast<std::size_t>(frame_size) * static_cast<std::size_t>(channels_))
    return OPUS_BAD_ARG;
  // An empty packet would ask libopus to conceal a loss; the player never wants that.
  if (packet.empty()) return OPUS_INVALID_PACKET;
  return opus_decode_float(d_, packet.data(), static_cast<opus_int32>(packet.size()), pcm.data(), frame_size,
                           fec ? 1 : 0);
}

std::string opus_error_text(int code) { return opus_strerror(code); }

}  // namespace pontra::media
