// Sound operations: built by "Host sound and the viewer's voice".

#include "engine/platform/linux_platform.hpp"

namespace pontra::platform {

bool LinuxPlatform::has_parec() { return false; }
Result<std::unique_ptr<CaptureHandle>> LinuxPlatform::capture_computer_sound(std::shared_ptr<SampleSink>) {
  return fail(std::string(kUnsupported));
}
bool LinuxPlatform::has_pacat() { return false; }
Result<std::unique_ptr<CaptureHandle>> LinuxPlatform::capture_microphone(std::shared_ptr<SampleSink>) {
  return fail(std::string(kUnsupported));
}
Result<std::unique_ptr<CaptureHandle>> LinuxPlatform::capture_microphone_from(const std::string&,
                                                                              std::shared_ptr<SampleSink>) {
  return fail(std::string(kUnsupported));
}
Result<std::unique_ptr<VoiceSink>> LinuxPlatform::voice_playback() { return fail(std::string(kUnsupported)); }

}  // namespace pontra::platform
