#pragma once

// The desktop clipboard service: one owner of the CLIPBOARD selection for the whole process. It reads text,
// RGBA pictures and file lists with a limit on every answer of the selection's owner, and what it writes stays
// pasteable after the call returns, until another client takes the selection.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/util/result.hpp"

namespace pontra::platform::clipboard {

// Why a clipboard call failed.
enum class FailKind {
  no_display,  // no X11 display (or compositor) to talk to
  unavailable,  // nobody holds the clipboard: there is nothing to give
  no_answer,   // the owner did not answer in time
  conversion,  // the owner refused the format, or the data was invalid or too large
  other,       // anything else; the text says what
};

struct Failure {
  FailKind kind = FailKind::other;
  std::string text;
};

template <class T>
using ClipResult = Result<T, Failure>;

inline Unexpected<Failure> clip_fail(FailKind kind, std::string text) {
  return Unexpected<Failure>(Failure{kind, std::move(text)});
}

// An 8-bit RGBA picture, rows top to bottom.
struct Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;

  bool operator==(const Picture&) const = default;
};

struct Limits {
  std::chrono::milliseconds answer{500};              // each owner answer: the conversion's reply and every INCR chunk
  std::size_t text_bytes = std::size_t{16} << 20;     // text and URI lists
  std::size_t picture_bytes = std::size_t{32} << 20;  // PNG data
  std::size_t incr_above = std::size_t{256} << 10;    // larger offers go out in chunks of this size
  std::chrono::milliseconds incr_idle{5000};          // a requestor taking no chunk for this long is dropped
  std::chrono::milliseconds save_limit{1000};         // the clipboard manager's save at exit
};

class Service {
 public:
  virtual ~Service() = default;

  virtual ClipResult<std::string> text() = 0;
  virtual ClipResult<Picture> picture() = 0;
  // The clipboard's file list as the owner gave it: one URI (or plain path) per entry, in the owner's order.
  virtual ClipResult<std::vector<std::string>> file_uris() = 0;
  // Whether the owner marks its content as a password manager's secret.
  virtual ClipResult<bool> concealed() = 0;
  // Counts the owner changes of the clipboard seen so far, ours included.
  virtual std::uint64_t sequence() = 0;

  virtual ClipResult<void> set_text(std::string text) = 0;
  virtual ClipResult<void> set_picture(const Picture& picture) = 0;
  virtual ClipResult<void> set_files(const std::vector<std::filesystem::path>& paths) = 0;

  // False once the connection to the display is lost; a new service is then needed.
  virtual bool alive() const = 0;
};

// The X11 service on `display` (DISPLAY when null), with its own connection and thread.
ClipResult<std::unique_ptr<Service>> open_x11_service(const char* display = nullptr, const Limits& limits = {});

// The Wayland service over the wlr data-control protocol on `display` (WAYLAND_DISPLAY when null); fails when the
// compositor does not offer data-control.
ClipResult<std::unique_ptr<Service>> open_wl_service(const char* display = nullptr, const Limits& limits = {});

// The process's service: the live one when there is one, else a new one for the current environment (Wayland
// data-control when WAYLAND_DISPLAY is set and the compositor offers it, else X11). Fails (and the next call tries
// again) when none can be made.
ClipResult<std::shared_ptr<Service>> shared_service();

// --- PNG ---

// Pictures wider or taller than this, or with more pixels than kPngMaxPixels, are refused before decoding.
inline constexpr std::uint32_t kPngMaxSide = 16384;
inline constexpr std::uint64_t kPngMaxPixels = std::uint64_t{64} << 20;

// Decodes a PNG to 8-bit RGBA; nothing for an invalid or oversized PNG.
std::optional<Picture> decode_png(std::span<const std::uint8_t> png);
// 8-bit RGBA PNG at a fast compression level; nothing when the sizes do not match the bytes.
std::optional<std::vector<std::uint8_t>> encode_png(const Picture& picture);

// --- File lists ---

// "file://" and the path percent-encoded except unreserved characters and "/".
std::string file_uri(const std::filesystem::path& path);
// The text/uri-list form: one URI per line, each line ended by CR LF.
std::string uri_list_text(const std::vector<std::filesystem::path>& paths);
// The x-special/gnome-copied-files form: "copy", then one URI per line.
std::string gnome_copied_files_text(const std::vector<std::filesystem::path>& paths);
// The entries of a text/uri-list: lines without comments and blank lines.
std::vector<std::string> parse_uri_list(std::string_view text);
// The entries of x-special/gnome-copied-files: the lines after the first ("copy" or "cut").
std::vector<std::string> parse_gnome_copied_files(std::string_view text);
// A file-list entry as a local path: "file://" (and "localhost") removed, %XX decoded, invalid UTF-8 replaced,
// trailing "/" removed; other strings unchanged.
std::filesystem::path entry_to_path(std::string_view entry);
// The absolute local paths of a list of entries, in order.
std::vector<std::filesystem::path> absolute_paths(const std::vector<std::string>& entries);

}  // namespace pontra::platform::clipboard
