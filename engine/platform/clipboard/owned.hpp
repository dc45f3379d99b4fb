#pragma once

// What a clipboard service holds while it owns the selection, and the steps its X11 and Wayland forms share: the
// answers from what it owns, a picture read from PNG bytes, and the bytes it offers for a picture or for files.

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/platform/clipboard/clipboard.hpp"

namespace pontra::platform::clipboard {

using Bytes = std::shared_ptr<const std::string>;

// Kept for answers from memory as well as for pastes.
struct Owned {
  std::optional<std::string> text;
  std::optional<Picture> picture;
  std::optional<std::vector<std::string>> uris;

  ClipResult<std::string> own_text() const {
    if (text) return *text;
    return clip_fail(FailKind::conversion, "clipboard holds no text");
  }
  ClipResult<Picture> own_picture() const {
    if (picture) return *picture;
    return clip_fail(FailKind::conversion, "clipboard holds no picture");
  }
  ClipResult<std::vector<std::string>> own_uris() const {
    if (uris) return *uris;
    return clip_fail(FailKind::conversion, "clipboard holds no files");
  }
};

inline ClipResult<Picture> picture_from_png(std::string_view png) {
  auto picture = decode_png(std::span(reinterpret_cast<const std::uint8_t*>(png.data()), png.size()));
  if (!picture) return clip_fail(FailKind::conversion, "invalid PNG");
  return std::move(*picture);
}

// The PNG a picture is offered as.
inline ClipResult<Bytes> png_bytes(const Picture& picture) {
  auto png = encode_png(picture);
  if (!png) return clip_fail(FailKind::conversion, "picture sizes do not match its bytes");
  return std::make_shared<const std::string>(png->begin(), png->end());
}

// A file list as it is owned (its URIs) and as it is offered (text/uri-list and x-special/gnome-copied-files).
struct FileOffer {
  std::vector<std::string> uris;
  Bytes uri_list;
  Bytes gnome_files;
};

inline FileOffer file_offer(const std::vector<std::filesystem::path>& paths) {
  FileOffer offer;
  for (const auto& path : paths) offer.uris.push_back(file_uri(path));
  offer.uri_list = std::make_shared<const std::string>(uri_list_text(paths));
  offer.gnome_files = std::make_shared<const std::string>(gnome_copied_files_text(paths));
  return offer;
}

}  // namespace pontra::platform::clipboard
