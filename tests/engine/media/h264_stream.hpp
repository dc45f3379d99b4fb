#pragma once

// H.264 test streams encoded at test time by our encoder over Debian's build of the codec library, with the
// pictures they came from.

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "engine/capture/encoder.hpp"
#include "engine/capture/openh264_lib.hpp"

namespace pontra::media::test {

// Debian's library, verified against its own digest; the state object lives as long as the process.
inline capture::LibrarySource debian_openh264() {
  static capture::H264Lib* lib = new capture::H264Lib();
  static const std::string digest = [] {
    std::ifstream in(PONTRA_TEST_OPENH264_SO, std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return capture::sha256_hex(bytes);
  }();
  return [] { return lib->open(PONTRA_TEST_OPENH264_SO, digest); };
}

// A picture with a luma ramp moved by `shift` and flat chroma.
inline capture::I420Frame ramp_picture(std::size_t w, std::size_t h, std::size_t shift) {
  capture::I420Frame f{std::vector<std::uint8_t>(w * h * 3 / 2, 128), w, h, {}};
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x)
      f.data[y * w + x] = static_cast<std::uint8_t>(16 + ((x + shift) * 3 + y) % 200);
  return f;
}

// An encoder of ramp pictures; `next(key)` encodes the next one.
class RampEncoder {
 public:
  RampEncoder(std::size_t w, std::size_t h) : w_(w), h_(h) {
    auto enc = capture::openh264_encoder_new({w, h, 1'000'000, 30, capture::CodecProfile::H264ConstrainedBaseline},
                                             40, debian_openh264());
    if (enc) enc_ = std::make_unique<capture::OpenH264Encoder>(std::move(*enc));
  }
  bool ok() const { return enc_ != nullptr; }
  std::vector<std::uint8_t> next(bool key) {
    auto f = enc_->encode(ramp_picture(w_, h_, n_++ * 4), key);
    return f ? std::move(f->bytes) : std::vector<std::uint8_t>();
  }
  // The picture the last `next` encoded.
  capture::I420Frame last() const { return ramp_picture(w_, h_, (n_ - 1) * 4); }

 private:
  std::size_t w_, h_;
  std::size_t n_ = 0;
  std::unique_ptr<capture::OpenH264Encoder> enc_;
};

}  // namespace pontra::media::test
