#include "support/fake_platform.hpp"

namespace pontra::test {

Result<capture::CaptureHandle> FakePlatform::capture_start(std::uint32_t, std::uint32_t, std::uint32_t,
                                                           capture::FrameSink) {
  return unsupported();
}

}  // namespace pontra::test
