#pragma once

// The frames a capture delivered, for tests that wait on its grab thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "engine/capture/frame.hpp"

namespace pontra::test {

class FrameLog {
 public:
  // Waits end after `limit`, which is reached only when something is broken.
  explicit FrameLog(std::chrono::nanoseconds limit = std::chrono::seconds(20)) : limit_(limit) {}

  capture::FrameSink sink() {
    return capture::make_frame_sink([this](capture::I420Frame f) {
      std::lock_guard lock(mu_);
      frames_.push_back(std::move(f));
      cv_.notify_all();
    });
  }
  std::size_t count() {
    std::lock_guard lock(mu_);
    return frames_.size();
  }
  bool wait_for_count(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit_, [&] { return frames_.size() >= n; });
  }
  // Frame n (from 1) once it came; nothing when the wait ran out.
  std::optional<capture::I420Frame> wait(std::size_t n) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit_, [&] { return frames_.size() >= n; })) return std::nullopt;
    return frames_[n - 1];
  }
  capture::I420Frame last() {
    std::lock_guard lock(mu_);
    return frames_.back();
  }

 private:
  std::chrono::nanoseconds limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<capture::I420Frame> frames_;
};

}  // namespace pontra::test
