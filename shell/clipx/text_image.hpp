#pragma once

// The local clipboard's text and picture for the pages, which cannot reach the desktop clipboard themselves.
// Everything goes through the process's clipboard service.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "engine/platform/clipboard/clipboard.hpp"
#include "engine/util/result.hpp"

namespace pontra::commands {
class Registry;
}

namespace pontra::clipx {

// Pictures in both directions: at most this many bytes of PNG or JPEG data.
inline constexpr std::size_t kPictureMaxBytes = 33'554'432;

// Keeps the service that last put something on the clipboard alive, so that it goes on serving it.
void clipboard_owner_keep(std::shared_ptr<platform::clipboard::Service> service);

// The clipboard's text; none on any failure.
std::optional<std::string> clip_read();
// Sets the clipboard's text; a failure answers one of the fixed texts of its kind.
Result<void> clip_write(std::string text);
// The fixed text a failed clipboard write answers.
std::string clip_write_failure_text(const platform::clipboard::Failure& failure);

// A PNG or a JPEG (told by its first bytes) as 8-bit RGBA, within the PNG decoder's size limits. Anything else
// answers "nieobslugiwany format obrazu".
Result<platform::clipboard::Picture> decode_picture(std::span<const std::uint8_t> bytes);
// The clipboard's picture as an 8-bit RGBA PNG; empty when there is none or it is too large.
std::string clipx_image_get();
// Decodes `bytes` and puts the picture on the clipboard; the clipboard is untouched on any failure.
Result<void> clipx_image_set(std::span<const std::uint8_t> bytes);

void register_clipx_text_image_commands(commands::Registry& reg);

}  // namespace pontra::clipx
