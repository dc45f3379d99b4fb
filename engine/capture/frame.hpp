#pragma once

// The picture type of the host's media path and the handles every capture backend shares with its caller.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace pontra::capture {

// One captured picture in I420: the Y plane (width × height), then U and V (floor(width/2) × floor(height/2) each),
// rows without gaps. The buffer is floor(width × height × 3 / 2) bytes; for odd sizes the surplus at its end is 0.
// Moved from owner to owner, never shared.
struct I420Frame {
  std::vector<std::uint8_t> data;
  std::size_t width = 0;
  std::size_t height = 0;
  std::chrono::steady_clock::time_point captured{};
};

// Where a capture backend delivers its frames, called on the backend's own thread once per converted frame.
using FrameSinkFn = std::function<void(I420Frame)>;
using FrameSink = std::shared_ptr<const FrameSinkFn>;

inline FrameSink make_frame_sink(FrameSinkFn fn) { return std::make_shared<const FrameSinkFn>(std::move(fn)); }

// The error text of a running capture, written by the capture code and read through its handle.
class ErrorSlot {
 public:
  void set(std::string text) {
    std::lock_guard lock(mu_);
    text_ = std::move(text);
  }
  std::optional<std::string> get() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    text_.reset();
  }

 private:
  mutable std::mutex mu_;
  std::optional<std::string> text_;
};

// A running capture of either backend. Dropping the handle stops the capture: the backend's stop action runs once.
class CaptureHandle {
 public:
  CaptureHandle(std::shared_ptr<ErrorSlot> errors, std::function<void()> stop)
      : errors_(std::move(errors)), stop_(std::move(stop)) {}
  ~CaptureHandle() { stop(); }
  CaptureHandle(CaptureHandle&& other) noexcept
      : errors_(std::move(other.errors_)), stop_(std::exchange(other.stop_, nullptr)) {}
  CaptureHandle& operator=(CaptureHandle&& other) noexcept {
    if (this != &other) {
      stop();
      errors_ = std::move(other.errors_);
      stop_ = std::exchange(other.stop_, nullptr);
    }
    return *this;
  }
  CaptureHandle(const CaptureHandle&) = delete;
  CaptureHandle& operator=(const CaptureHandle&) = delete;

  std::optional<std::string> last_error() const { return errors_ ? errors_->get() : std::nullopt; }

 private:
  void stop() {
    if (auto fn = std::exchange(stop_, nullptr)) fn();
  }

  std::shared_ptr<ErrorSlot> errors_;
  std::function<void()> stop_;
};

// Microseconds spent producing captured frames, summed over every capture of the process. Only grows.
extern std::atomic<std::uint64_t> capture_convert_us;

// Every eighth byte of every eighth row of the luma plane, row-major: a coarse sample for the scene-change test.
// `data` must hold at least width × height bytes; the result has ceil(height/8) × ceil(width/8) bytes.
std::vector<std::uint8_t> frame_signature(std::span<const std::uint8_t> data, std::size_t width, std::size_t height);

}  // namespace pontra::capture
