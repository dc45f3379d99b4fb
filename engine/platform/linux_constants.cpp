// The operations whose Linux answer is a constant. The callers build capabilities and refusals from them: a
// Linux session never offers resizing, lossless pictures, power actions before login, safe mode, hidden windows
// or privacy mode, and always treats the person at the computer as present.

#include "engine/platform/linux_platform.hpp"

namespace pontra::platform {

std::optional<json::Value> LinuxPlatform::privileged_foreground() { return std::nullopt; }
std::optional<json::Value> LinuxPlatform::session_start_info() { return std::nullopt; }
std::vector<std::string> LinuxPlatform::missing_permissions() { return {}; }
std::vector<DisplayMode> LinuxPlatform::display_modes(std::uint32_t) { return {}; }
Result<void> LinuxPlatform::resize_display(std::uint32_t, std::uint32_t, std::uint32_t) {
  return fail(std::string(kUnsupported));
}
void LinuxPlatform::restore_display_size(std::uint32_t) {}
bool LinuxPlatform::secure_attention_available() { return false; }
bool LinuxPlatform::power_supported() { return true; }
bool LinuxPlatform::power_before_login_supported() { return false; }
bool LinuxPlatform::safe_mode_supported() { return false; }
bool LinuxPlatform::privacy_mode_supported() { return false; }
bool LinuxPlatform::privacy_guard_active() { return false; }
bool LinuxPlatform::hidden_windows_supported() { return false; }
std::vector<json::Value> LinuxPlatform::extra_list(const json::Value&) { return {}; }
bool LinuxPlatform::agent_connected() { return false; }
bool LinuxPlatform::person_present() { return true; }
std::vector<json::Value> LinuxPlatform::tool_list() { return {}; }
bool LinuxPlatform::console_window_supported() { return false; }
std::optional<json::Value> LinuxPlatform::console_elevation(const json::Value&) { return std::nullopt; }
Result<json::Value> LinuxPlatform::tagged_action(const json::Value&, const json::Value&) {
  return fail(std::string(kUnsupported));
}
bool LinuxPlatform::takes_frame_channel() { return false; }
Result<void> LinuxPlatform::shared_start(std::shared_ptr<void> a, std::shared_ptr<void> b) {
  a.reset();
  b.reset();
  return fail(std::string(kUnsupported));
}
bool LinuxPlatform::lossless_supported() { return false; }
std::optional<json::Value> LinuxPlatform::optional_info(const json::Value&) { return std::nullopt; }
Result<void> LinuxPlatform::send_secure_attention() { return fail(std::string(kUnsupported)); }
std::uint64_t LinuxPlatform::user_session_id() { return 0; }
std::optional<StillImage> LinuxPlatform::display_still_image(std::uint32_t) { return std::nullopt; }

}  // namespace pontra::platform
