#include "engine/capture/x11_cursor.hpp"

#include <png.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>

#include "crypto/encoding.hpp"
#include "engine/capture/session_type.hpp"
#include "engine/capture/x11_monitors.hpp"
#include "engine/capture/x11_reply.hpp"

namespace pontra::capture {

std::vector<std::uint8_t> cursor_rgba(std::span<const std::uint32_t> argb) {
  std::vector<std::uint8_t> out(argb.size() * 4);
  for (std::size_t i = 0; i < argb.size(); ++i) {
    const std::uint32_t v = argb[i];
    const std::uint32_t a = v >> 24;
    if (a == 0) continue;
    const auto straight = [a](std::uint32_t c) { return static_cast<std::uint8_t>(std::min(255u, c * 255 / a)); };
    out[i * 4 + 0] = straight((v >> 16) & 0xFF);
    out[i * 4 + 1] = straight((v >> 8) & 0xFF);
    out[i * 4 + 2] = straight(v & 0xFF);
    out[i * 4 + 3] = static_cast<std::uint8_t>(a);
  }
  return out;
}

std::optional<std::string> rgba_png_base64(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                           std::uint32_t height) {
  if (width == 0 || height == 0 || rgba.size() / 4 / width < height) return std::nullopt;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // The first call measures, the second writes.
  if (png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr) == 0) {
    png_image_free(&image);
    return std::nullopt;
  }
  std::vector<std::uint8_t> png(size);
  if (png_image_write_to_memory(&image, png.data(), &size, 0, rgba.data(), 0, nullptr) == 0) {
    png_image_free(&image);
    return std::nullopt;
  }
  png.resize(size);
  return crypto::base64_padded_encode(png);
}

bool CursorCache::observe(std::uint64_t serial, const std::function<std::optional<CursorShape>()>& make) {
  std::lock_guard cache_lock(cache_mu_);
  if (!shapes_.contains(serial)) {
    if (shapes_.size() > kLimit) shapes_.clear();
    auto shape = make();
    if (!shape) return false;
    shapes_.emplace(serial, std::move(*shape));
  }
  std::lock_guard current_lock(current_mu_);
  current_ = serial;
  return true;
}

std::optional<CursorShape> CursorCache::current() const {
  std::optional<std::uint64_t> serial;
  {
    std::lock_guard current_lock(current_mu_);
    serial = current_;
  }
  if (!serial) return std::nullopt;
  std::lock_guard cache_lock(cache_mu_);
  const auto it = shapes_.find(*serial);
  if (it == shapes_.end()) return std::nullopt;
  return it->second;
}

std::size_t CursorCache::size() const {
  std::lock_guard cache_lock(cache_mu_);
  return shapes_.size();
}

CursorCache& cursor_cache() {
  static CursorCache cache;
  return cache;
}

std::optional<CursorSample> x11_cursor_query(const X11State* state, CursorCache& cache) {
  if (state == nullptr) return std::nullopt;
  xcb_connection_t* conn = state->conn();
  // The request is made before any lock is taken.
  auto reply = x11_reply<xcb_xfixes_get_cursor_image_reply_t>(conn, xcb_xfixes_get_cursor_image(conn));
  if (!reply) return std::nullopt;
  const std::size_t pixels = std::size_t{reply->width} * reply->height;
  const int held = xcb_xfixes_get_cursor_image_cursor_image_length(reply.get());
  if (held < 0 || static_cast<std::size_t>(held) < pixels) return std::nullopt;
  const std::span<const std::uint32_t> argb(xcb_xfixes_get_cursor_image_cursor_image(reply.get()), pixels);

  const bool ok = cache.observe(reply->cursor_serial, [&]() -> std::optional<CursorShape> {
    auto png = rgba_png_base64(cursor_rgba(argb), reply->width, reply->height);
    if (!png) return std::nullopt;
    return CursorShape{std::move(*png),      reply->cursor_serial,  double(reply->xhot), double(reply->yhot),
                       double(reply->width), double(reply->height), reply->width,        reply->height};
  });
  if (!ok) return std::nullopt;
  return CursorSample{double(reply->x), double(reply->y), reply->cursor_serial};
}

std::optional<CursorShape> x11_cursor_shape(const CursorCache& cache) { return cache.current(); }

std::optional<CursorPosition> cursor_position(const X11State* state, CursorCache& cache, std::uint32_t display) {
  if (is_wayland()) return std::nullopt;
  const auto sample = x11_cursor_query(state, cache);
  if (!sample) return std::nullopt;
  const auto rect = x11_monitor_rect(state, display);
  if (!rect) return std::nullopt;
  const double across = std::max(static_cast<double>(rect->width) - 1, 1.0);
  const double down = std::max(static_cast<double>(rect->height) - 1, 1.0);
  return CursorPosition{sample->serial, (sample->x - rect->x) / across, (sample->y - rect->y) / down};
}

}  // namespace pontra::capture
