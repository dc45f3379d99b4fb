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

int OpusDecoder::conceal_float(std::span<float> pcm, int frame_size) {
  if (d_ == nullptr) return OPUS_INVALID_STATE;
  if (frame_size <= 0 || pcm.size() < static_cast<std::size_t>(frame_size) * static_cast<std::size_t>(channels_))
    return OPUS_BAD_ARG;
  return opus_decode_float(d_, nullptr, 0, pcm.data(), frame_size, 0);
}

Result<OpusEncoder, int> OpusEncoder::create(int sample_rate, int channels) {
  int err = OPUS_OK;
  ::OpusEncoder* e = opus_encoder_create(sample_rate, channels, OPUS_APPLICATION_AUDIO, &err);
  if (e == nullptr || err != OPUS_OK) {
    if (e != nullptr) opus_encoder_destroy(e);
    return Unexpected<int>(err != OPUS_OK ? err : OPUS_ALLOC_FAIL);
  }
  return OpusEncoder(e, channels);
}

OpusEncoder::~OpusEncoder() {
  if (e_ != nullptr) opus_encoder_destroy(e_);
}

OpusEncoder::OpusEncoder(OpusEncoder&& o) noexcept
    : e_(std::exchange(o.e_, nullptr)), channels_(std::exchange(o.channels_, 0)) {}

OpusEncoder& OpusEncoder::operator=(OpusEncoder&& o) noexcept {
  if (this != &o) {
    if (e_ != nullptr) opus_encoder_destroy(e_);
    e_ = std::exchange(o.e_, nullptr);
    channels_ = std::exchange(o.channels_, 0);
  }
  return *this;
}

int OpusEncoder::set_bitrate(int bits_per_second) { return opus_encoder_ctl(e_, OPUS_SET_BITRATE(bits_per_second)); }
int OpusEncoder::set_inband_fec(bool on) { return opus_encoder_ctl(e_, OPUS_SET_INBAND_FEC(on ? 1 : 0)); }
int OpusEncoder::set_packet_loss_perc(int percent) { return opus_encoder_ctl(e_, OPUS_SET_PACKET_LOSS_PERC(percent)); }
int OpusEncoder::set_dtx(bool on) { return opus_encoder_ctl(e_, OPUS_SET_DTX(on ? 1 : 0)); }

std::optional<bool> OpusEncoder::in_dtx() {
  opus_int32 v = 0;
  if (opus_encoder_ctl(e_, OPUS_GET_IN_DTX(&v)) != OPUS_OK) return std::nullopt;
  return v != 0;
}

int OpusEncoder::encode_float(std::span<const float> pcm, int frame_size, std::span<std::uint8_t> out) {
  if (e_ == nullptr) return OPUS_INVALID_STATE;
  if (frame_size <= 0 || pcm.size() < static_cast<std::size_t>(frame_size) * static_cast<std::size_t>(channels_))
    return OPUS_BAD_ARG;
  return opus_encode_float(e_, pcm.data(), frame_size, out.data(), static_cast<opus_int32>(out.size()));
}

std::string opus_error_text(int code) { return opus_strerror(code); }

}  // namespace pontra::media
