#pragma once

// Reading a rectangle of the X11 screen into memory: through a System V shared-memory segment that the server
// writes into (MIT-SHM) or with plain GetImage requests, and painting the cursor into the picture.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "engine/capture/x11_monitors.hpp"

typedef struct xcb_connection_t xcb_connection_t;

namespace pontra::capture {

// A segment attached by this process and by the server, which knows it under `id`.
struct ShmSegment {
  void* address = nullptr;
  std::size_t size = 0;
  std::uint32_t id = 0;
};

// Whether the server answers MIT-SHM's version query.
bool x11_shm_available(xcb_connection_t* conn);

// Creates a private 0600 segment of `size` bytes and attaches it on both sides; the System V id is marked for
// removal at once, so the segment goes away when both sides detach, even if this process dies.
std::optional<ShmSegment> shm_segment_create(xcb_connection_t* conn, std::size_t size);
void shm_segment_release(xcb_connection_t* conn, const ShmSegment& segment);

// Whether ZPixmap images at the depth of `root` have 32 bits a pixel, the layout the grab reads as B, G, R, X.
bool x11_root_is_32bpp(xcb_connection_t* conn, std::uint32_t root);

// Sets `buffer` to the rectangle's pixels, width × height × 4 bytes without gaps between rows: through `segment`
// when it is large enough, else with GetImage. False on an error reply, short data or a missed deadline.
bool x11_grab(xcb_connection_t* conn, std::uint32_t root, const MonitorRect& rect, const ShmSegment* segment,
              std::vector<std::uint8_t>& buffer);

// Blends a premultiplied ARGB cursor image whose top-left pixel lands at (left, top) of a width × height B, G,
// R, X picture; the parts outside the picture are clipped.
void draw_cursor_pixels(std::span<std::uint8_t> picture, std::uint32_t width, std::uint32_t height,
                        std::span<const std::uint32_t> image, std::uint32_t image_width, std::uint32_t image_height,
                        std::int64_t left, std::int64_t top);

// Paints the current cursor into a picture of `rect`; the picture stays as it is when the image cannot be read.
void x11_draw_cursor(xcb_connection_t* conn, const MonitorRect& rect, std::vector<std::uint8_t>& buffer);

// The frame size for a width × height picture: scaled down proportionally to `max_width` when wider, both
// sides even and at least 2.
std::pair<std::uint32_t, std::uint32_t> capture_output_size(std::uint32_t width, std::uint32_t height,
                                                            std::uint32_t max_width);

}  // namespace pontra::capture
