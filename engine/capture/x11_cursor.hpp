#pragma once

// Where the mouse cursor is and what it looks like, for viewers that draw the cursor themselves. Each distinct
// shape is converted to a PNG once and cached by its XFIXES serial.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/capture/x11_state.hpp"

namespace pontra::capture {

struct CursorShape {
  std::string png;  // standard padded Base64 of an 8-bit RGBA PNG at the cursor's natural size
  std::uint64_t serial = 0;
  double hot_x = 0, hot_y = 0;
  double width = 0, height = 0;
  std::uint32_t width_px = 0, height_px = 0;

  bool operator==(const CursorShape&) const = default;
};

// Premultiplied ARGB pixels as straight R, G, B, A bytes; fully transparent pixels become all zero.
std::vector<std::uint8_t> cursor_rgba(std::span<const std::uint32_t> argb);

// An 8-bit RGBA PNG (colour type 6) of `rgba`, Base64-encoded with padding; nothing when encoding fails.
std::optional<std::string> rgba_png_base64(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                           std::uint32_t height);

// The shapes seen so far and the serial of the latest one. At most 65 shapes: a new shape arriving when more
// than 64 are held empties the cache first. The cache lock is taken before the current-shape lock, never the
// other way round.
class CursorCache {
 public:
  static constexpr std::size_t kLimit = 64;

  // Makes the shape `serial` current, first building and storing it with `make` when it is new. False, with
  // nothing changed, when `make` fails.
  bool observe(std::uint64_t serial, const std::function<std::optional<CursorShape>()>& make);
  // A copy of the current shape, or nothing before the first observation or once it has been evicted.
  std::optional<CursorShape> current() const;
  std::size_t size() const;

 private:
  mutable std::mutex cache_mu_;
  std::unordered_map<std::uint64_t, CursorShape> shapes_;
  mutable std::mutex current_mu_;
  std::optional<std::uint64_t> current_;
};

// The process-wide cache of the platform's cursor operations.
CursorCache& cursor_cache();

struct CursorSample {
  double x = 0, y = 0;  // root coordinates
  std::uint64_t serial = 0;
};

// Reads the cursor image, caches its shape and makes it current.
std::optional<CursorSample> x11_cursor_query(const X11State* state, CursorCache& cache);
std::optional<CursorShape> x11_cursor_shape(const CursorCache& cache);

// The cursor relative to display n (0..1 across it, not clamped) with its shape id; nothing under Wayland.
struct CursorPosition {
  std::uint64_t shape = 0;
  double x = 0, y = 0;
};
std::optional<CursorPosition> cursor_position(const X11State* state, CursorCache& cache, std::uint32_t display);

inline std::optional<CursorPosition> cursor_position(std::uint32_t display) {
  return cursor_position(x11_state(), cursor_cache(), display);
}
// The platform's shape query answers from the cache on any session type.
inline std::optional<CursorShape> cursor_shape() { return x11_cursor_shape(cursor_cache()); }

}  // namespace pontra::capture
