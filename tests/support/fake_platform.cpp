#include "support/fake_platform.hpp"

namespace pontra::test {

Result<capture::CaptureHandle> FakePlatform::capture_start(std::uint32_t display, std::uint32_t, std::uint32_t width,
                                                           capture::FrameSink) {
  ++capture_starts;
  capture_args.emplace_back(display, width);
  if (!capture_ok) return fail(capture_failure);
  return capture::CaptureHandle(nullptr, [] {});
}

}  // namespace pontra::test
