#include "engine/platform/audio_ring.hpp"

#include <algorithm>

namespace pontra::media {

void AudioRing::push(std::span<const float> samples) {
  std::lock_guard lock(mu_);
  samples_.insert(samples_.end(), samples.begin(), samples.end());
  if (samples_.size() > limit_) {
    const std::size_t drop = (samples_.size() - target_) & ~std::size_t{1};
    samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(drop));
  }
}

std::size_t AudioRing::take(std::span<float> block) {
  std::size_t n = 0;
  {
    std::lock_guard lock(mu_);
    if (!primed_ && samples_.size() >= target_) primed_ = true;
    if (primed_) {
      n = std::min(samples_.size(), block.size());
      std::copy_n(samples_.begin(), n, block.begin());
      samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(n));
      if (n < block.size()) primed_ = false;
    }
  }
  std::fill(block.begin() + static_cast<std::ptrdiff_t>(n), block.end(), 0.0f);
  return n;
}

std::size_t AudioRing::size() const {
  std::lock_guard lock(mu_);
  return samples_.size();
}

bool AudioRing::primed() const {
  std::lock_guard lock(mu_);
  return primed_;
}

}  // namespace pontra::media
