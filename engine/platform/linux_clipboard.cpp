// Clipboard operations: built by "Desktop clipboard service: one owner of the clipboard for the host and the viewer".

#include "engine/platform/linux_platform.hpp"

namespace pontra::platform {

std::optional<std::string> LinuxPlatform::clipboard_text() { return std::nullopt; }
void LinuxPlatform::set_clipboard_text(const std::string&) {}
std::optional<ClipboardImage> LinuxPlatform::clipboard_image() { return std::nullopt; }
void LinuxPlatform::set_clipboard_image(std::uint32_t, std::uint32_t, std::span<const std::uint8_t>) {}
std::vector<std::filesystem::path> LinuxPlatform::clipboard_files() { return {}; }
void LinuxPlatform::set_clipboard_files(const std::vector<std::filesystem::path>&) {}

}  // namespace pontra::platform
