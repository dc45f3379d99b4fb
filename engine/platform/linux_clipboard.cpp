// The clipboard operations: thin calls into the process's clipboard service. Every failure gives the empty answer;
// only a failed file offer is logged.

#include <string_view>

#include "engine/log/log.hpp"
#include "engine/platform/linux_platform.hpp"

namespace pontra::platform {
namespace {
constexpr std::string_view kLogTarget = "krv_core::platform_linux";
}  // namespace

clipboard::Service* LinuxPlatform::clipboard_service() {
  if (!clipboard_ || !clipboard_->alive()) {
    clipboard_.reset();
    auto made = clipboard::shared_service();
    if (!made) return nullptr;
    clipboard_ = std::move(*made);
  }
  return clipboard_.get();
}

std::optional<std::string> LinuxPlatform::clipboard_text() {
  std::lock_guard lock(clipboard_mu_);
  clipboard::Service* service = clipboard_service();
  if (service == nullptr) return std::nullopt;
  auto text = service->text();
  if (!text) return std::nullopt;
  return std::move(*text);
}

bool LinuxPlatform::clipboard_concealed() {
  std::lock_guard lock(clipboard_mu_);
  clipboard::Service* service = clipboard_service();
  if (service == nullptr) return false;
  auto concealed = service->concealed();
  return concealed && *concealed;
}

std::optional<std::uint64_t> LinuxPlatform::clipboard_sequence() {
  std::lock_guard lock(clipboard_mu_);
  clipboard::Service* service = clipboard_service();
  if (service == nullptr) return std::nullopt;
  return service->sequence();
}

void LinuxPlatform::set_clipboard_text(const std::string& text) {
  std::lock_guard lock(clipboard_mu_);
  if (clipboard::Service* service = clipboard_service()) (void)service->set_text(text);
}

std::optional<ClipboardImage> LinuxPlatform::clipboard_image() {
  std::lock_guard lock(clipboard_mu_);
  clipboard::Service* service = clipboard_service();
  if (service == nullptr) return std::nullopt;
  auto picture = service->picture();
  if (!picture) return std::nullopt;
  return ClipboardImage{picture->width, picture->height, std::move(picture->rgba)};
}

void LinuxPlatform::set_clipboard_image(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgba) {
  std::lock_guard lock(clipboard_mu_);
  if (clipboard::Service* service = clipboard_service()) {
    (void)service->set_picture(clipboard::Picture{width, height, {rgba.begin(), rgba.end()}});
  }
}

std::vector<std::filesystem::path> LinuxPlatform::clipboard_files() {
  std::lock_guard lock(clipboard_mu_);
  clipboard::Service* service = clipboard_service();
  if (service == nullptr) return {};
  auto uris = service->file_uris();
  if (!uris) return {};
  return clipboard::absolute_paths(*uris);
}

bool LinuxPlatform::set_clipboard_files(const std::vector<std::filesystem::path>& paths) {
  std::lock_guard lock(clipboard_mu_);
  clipboard::Service* service = clipboard_service();
  if (service == nullptr || !service->set_files(paths)) {
    log::warn(kLogTarget, "schowek: wstawienie plikow nieudane");
    return false;
  }
  return true;
}

}  // namespace pontra::platform
