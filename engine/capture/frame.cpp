#include "engine/capture/frame.hpp"

namespace pontra::capture {

std::atomic<std::uint64_t> capture_convert_us{0};

std::vector<std::uint8_t> frame_signature(std::span<const std::uint8_t> data, std::size_t width, std::size_t height) {
  std::vector<std::uint8_t> signature;
  if (width == 0 || height == 0 || data.size() / width < height) return signature;
  signature.reserve(((height + 7) / 8) * ((width + 7) / 8));
  for (std::size_t y = 0; y < height; y += 8) {
    const std::uint8_t* row = data.data() + y * width;
    for (std::size_t x = 0; x < width; x += 8) signature.push_back(row[x]);
  }
  return signature;
}

}  // namespace pontra::capture
